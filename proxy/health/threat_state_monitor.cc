#include "proxy/health/threat_state_monitor.h"

#include <utility>

#include "platform/services/provider/asio_zyn_provider.h"
#include "proto/util/message_text.h"
#include "proxy/health/daemon_health.h"
#include "proxy/health/log.h"
#include "rpc/connection/weak_callback.h"

namespace zyn::ZynProxy {

namespace {

constexpr const char* kClientName = "zyn-proxy";
constexpr const char* kStubEndpoint = "zyn://threat-detector";

}  // namespace

ThreatStateMonitor::ThreatStateMonitor(std::string endpoint, zyn::AsioZynProvider& provider,
                                       const HealthTimings& timings)
    : endpoint_(std::move(endpoint)),
      timings_(timings),
      status_(AGENT_DOWN),
      rpc_(provider.rpc()),
      timers_(provider.timers()),
      stub_retry_policy_(timings.stub_retry.count()),
      calls_(
          std::make_shared<DeadlineCalls<StateMsg>>(provider.timers(), "ThreatStateMonitor: received echo response")) {}

ThreatStateMonitor::~ThreatStateMonitor() { Stop(); }

void ThreatStateMonitor::Stop() {
  calls_->Clear();
  stub_.reset();
  keeper_.reset();
  periodic_timer_.reset();
  stub_retry_timer_.reset();
}

void ThreatStateMonitor::Connect() {
  using Self = ThreatStateMonitor;
  std::weak_ptr<Self> weak = weak_from_this();
  rpc::ConnectionKeeperBuilder builder = rpc_.NewConnectionKeeperBuilder(zyn::net::Endpoint(endpoint_));
  builder.setRetryPolicy(zyn::RetryPolicy(timings_.keeper_initial.count(), timings_.keeper_max.count(), 2.0,
                                          zyn::RetryPolicy::kUnlimited));
  builder.setReconnectPolicy(rpc::ReconnectPolicy(rpc::ReconnectPolicy::RECONNECT, zyn::RetryPolicy()));
  builder.setConnectCallback(WeakCallback1<Self, const rpc::ConnectionInfo&>(&Self::OnConnectionInfo, weak));
  builder.setCloseCallback([weak](zyn::net::Endpoint, rpc::CloseReason) {
    if (auto self = weak.lock()) self->OnRpcClosed();
  });
  keeper_ = builder.build();
  keeper_->Connect();
  last_answer_ns_ = SteadyNowNs();
  periodic_timer_ = timers_.ScheduleRepeated(ToNs(timings_.tick), WeakCallback0<Self>(&Self::ThreatStateTimerCB, weak));
}

void ThreatStateMonitor::GetThreatState(uint32_t& status, StateMsg& state) {
  boost::recursive_mutex::scoped_lock lock(mutex_);
  status = status_;
  if (status_ == AGENT_UP) {
    state = last_state_;
  } else {
    state.Clear();
    state.set_state(quorix::zyn::sha::TnThreatStateMsg::TN_STATE_1);
  }
}

void ThreatStateMonitor::OnConnectionInfo(const rpc::ConnectionInfo& info) {
  RequestStub();
  ZYN_HEALTH_LOG(LibraryLogLevel::DEBUG).put("ThreatStateMonitor: rpc connection info: %s", info.to_string().c_str());
}

void ThreatStateMonitor::RequestStub() {
  using Self = ThreatStateMonitor;
  ZYN_HEALTH_LOG(LibraryLogLevel::INFO).put("ThreatStateMonitor: requesting stub");
  rpc::ClientContext context;
  context.set_client_id(kClientName);
  rpc_.stub_factory().CreateStub<Stub>(
      kClientName, kStubEndpoint, context, zyn::RetryPolicy(1, 1, 1.0, 0), -1,
      WeakCallback2<Self, std::optional<Stub>, rpc::StubCreationStatus>(&Self::OnStub, weak_from_this()));
}

void ThreatStateMonitor::OnStub(std::optional<Stub> stub, rpc::StubCreationStatus status) {
  using Self = ThreatStateMonitor;
  if (status != rpc::CREATED) {
    ZYN_HEALTH_LOG(LibraryLogLevel::WARNING).put("ThreatStateMonitor: failed to get stub to %s", endpoint_.c_str());
    stub_retry_timer_ = timers_.Schedule(stub_retry_policy_.NextDelay() * 1000000,
                                         WeakCallback0<Self>(&Self::RequestStub, weak_from_this()));
    return;
  }
  // A request on the stub replaced is no longer waited for.
  calls_->Clear();
  stub_ = std::move(stub);
  request_ready_ = true;
  ZYN_HEALTH_LOG(LibraryLogLevel::INFO).put("ThreatStateMonitor: stub achieved");
}

void ThreatStateMonitor::OnRpcClosed() { ZYN_HEALTH_LOG(LibraryLogLevel::DEBUG).put("ThreatStateMonitor: rpc closed"); }

void ThreatStateMonitor::ThreatStateTimerCB() {
  using Self = ThreatStateMonitor;
  const int64_t now = SteadyNowNs();
  ZYN_HEALTH_LOG(LibraryLogLevel::DEBUG).put("ThreatStateMonitor: ThreatStateTimerCB");
  if (now - last_answer_ns_ <= ToNs(timings_.up_window)) {
    ZYN_HEALTH_LOG(LibraryLogLevel::DEBUG).put("ThreatStateMonitor: Agent UP");
    boost::recursive_mutex::scoped_lock lock(mutex_);
    status_ = AGENT_UP;
  } else {
    ZYN_HEALTH_LOG(LibraryLogLevel::DEBUG).put("ThreatStateMonitor: Agent DOWN");
    boost::recursive_mutex::scoped_lock lock(mutex_);
    status_ = AGENT_DOWN;
  }
  if (!request_ready_) return;
  request_ready_ = false;
  if (!ThreatStateRequest(
          WeakCallback2<Self, const StateMsg&, const rpc::Status&>(&Self::ThreatStateRequestCB, weak_from_this()))) {
    request_ready_ = true;
    ZYN_HEALTH_LOG(LibraryLogLevel::DEBUG).put("ThreatStateMonitor: Agent DOWN");
    boost::recursive_mutex::scoped_lock lock(mutex_);
    status_ = AGENT_DOWN;
  }
}

bool ThreatStateMonitor::ThreatStateRequest(StateCallback callback) {
  ZYN_HEALTH_LOG(LibraryLogLevel::DEBUG).put("ThreatStateMonitor: ThreatStateRequest");
  if (!stub_) return false;
  const Stub stub = *stub_;
  const quorix::zyn::sha::TnThreatStateRequestMsg request;
  return calls_->Call([&](rpc::CallObserver<StateMsg>* observer) { return stub.GetThreatState(request, observer); },
                      timings_.call_deadline, std::move(callback));
}

void ThreatStateMonitor::ThreatStateRequestCB(const StateMsg& state, const rpc::Status& status) {
  request_ready_ = true;
  if (!status.ok()) {
    ZYN_HEALTH_LOG(LibraryLogLevel::WARNING).put("ThreatStateRequestCB: status %s", status.ToString().c_str());
    return;
  }
  ZYN_HEALTH_LOG(LibraryLogLevel::DEBUG).put("ThreatStateRequestCB: %s", zyn::proto::ToString(state).c_str());
  last_answer_ns_ = SteadyNowNs();
  boost::recursive_mutex::scoped_lock lock(mutex_);
  last_state_ = state;
}

}  // namespace zyn::ZynProxy
