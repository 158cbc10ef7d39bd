/*
 * Polls the threat detector through a stub and turns the age of its last good answer into an UP or
 * DOWN status. A connection leads to RequestStub and then OnStub, which installs the stub; from
 * then on each tick of ThreatStateTimerCB judges the age and sends the next request, and
 * ThreatStateRequestCB stores the answer for a later tick to judge. request_ready_ keeps the timer
 * from sending while its last request is unanswered. status_ and last_state_ are written under
 * mutex_ because other threads read them; the remaining fields belong to the loop.
 */
#include "proxy/health/threat_state_monitor.h"

#include <utility>

#include "proto/util/message_text.h"
#include "proxy/health/daemon_health.h"
#include "proxy/health/log.h"
#include "rpc/connection/weak_callback.h"
#include "services/provider/asio_zyn_provider.h"

namespace zyn::ZynProxy {

namespace {

constexpr const char* kStubEndpoint = "zyn://threat-detector";

}  // namespace

ThreatStateMonitor::ThreatStateMonitor(std::string endpoint, zyn::AsioZynProvider& provider,
                                       const HealthTimings& timings)
    : timings_(timings),
      status_(AGENT_DOWN),
      link_(std::move(endpoint), provider, timings, "ThreatStateMonitor: received echo response") {}

ThreatStateMonitor::~ThreatStateMonitor() = default;

void ThreatStateMonitor::Connect() {
  using Self = ThreatStateMonitor;
  std::weak_ptr<Self> weak = weak_from_this();
  // Starts the age at the moment of connecting; ticks within the UP window of it pass the age test
  // even before a first answer.
  last_answer_ns_ = SteadyNowNs();
  link_.Connect(
      WeakCallback1<Self, const rpc::ConnectionInfo&>(&Self::OnConnectionInfo, weak),
      [weak](zyn::net::Endpoint, rpc::CloseReason) {
        if (auto self = weak.lock()) self->OnRpcClosed();
      },
      {}, WeakCallback0<Self>(&Self::ThreatStateTimerCB, weak));
}

void ThreatStateMonitor::GetThreatState(uint32_t& status, StateMsg& state) {
  // One lock covers both reads, so the status and the state handed out belong to the same moment.
  boost::recursive_mutex::scoped_lock lock(mutex_);
  status = status_;
  if (status_ == AGENT_UP) {
    state = last_state_;
  } else {
    // last_state_ survives a DOWN period but is not handed out, and clearing removes whatever the
    // caller's message held before.
    state.Clear();
    state.set_state(quorix::zyn::sha::TnThreatStateMsg::TN_STATE_1);
  }
}

void ThreatStateMonitor::OnConnectionInfo(const rpc::ConnectionInfo& info) {
  link_.OnConnected(info);
  RequestStub();
  ZYN_HEALTH_LOG(LibraryLogLevel::DEBUG).put("ThreatStateMonitor: rpc connection info: %s", info.to_string().c_str());
}

void ThreatStateMonitor::RequestStub() {
  using Self = ThreatStateMonitor;
  ZYN_HEALTH_LOG(LibraryLogLevel::INFO).put("ThreatStateMonitor: requesting stub");
  link_.RequestStub(kStubEndpoint,
                    WeakCallback2<Self, std::optional<Stub>, rpc::StubCreationStatus>(&Self::OnStub, weak_from_this()));
}

void ThreatStateMonitor::OnStub(std::optional<Stub> stub, rpc::StubCreationStatus status) {
  using Self = ThreatStateMonitor;
  if (status != rpc::CREATED) {
    ZYN_HEALTH_LOG(LibraryLogLevel::WARNING)
        .put("ThreatStateMonitor: failed to get stub to %s", link_.endpoint().c_str());
    // The retry enters RequestStub again, so failures repeat this path until a stub is created.
    link_.RetryStubLater(WeakCallback0<Self>(&Self::RequestStub, weak_from_this()));
    return;
  }
  // A request on the stub replaced is no longer waited for.
  link_.ClearCalls();
  link_.stub() = std::move(stub);
  // Forgotten calls never reach ThreatStateRequestCB, so the flag must be set here; left false, it
  // would stop the timer from sending again.
  request_ready_ = true;
  ZYN_HEALTH_LOG(LibraryLogLevel::INFO).put("ThreatStateMonitor: stub achieved");
}

void ThreatStateMonitor::OnRpcClosed() { ZYN_HEALTH_LOG(LibraryLogLevel::DEBUG).put("ThreatStateMonitor: rpc closed"); }

void ThreatStateMonitor::ThreatStateTimerCB() {
  using Self = ThreatStateMonitor;
  const int64_t now = SteadyNowNs();
  ZYN_HEALTH_LOG(LibraryLogLevel::DEBUG).put("ThreatStateMonitor: ThreatStateTimerCB");
  // Judged before the next request goes out, so an answer shows in the status only from the tick
  // after it. With the default 15 s window, an age of exactly 15 s is still UP.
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
    // Without a call no callback will come to set the flag again. The status goes DOWN at once,
    // whatever the age test above decided.
    request_ready_ = true;
    ZYN_HEALTH_LOG(LibraryLogLevel::DEBUG).put("ThreatStateMonitor: Agent DOWN");
    boost::recursive_mutex::scoped_lock lock(mutex_);
    status_ = AGENT_DOWN;
  }
}

bool ThreatStateMonitor::ThreatStateRequest(StateCallback callback) {
  ZYN_HEALTH_LOG(LibraryLogLevel::DEBUG).put("ThreatStateMonitor: ThreatStateRequest");
  const quorix::zyn::sha::TnThreatStateRequestMsg request;
  return link_.Call(
      [&](const Stub& stub, rpc::CallObserver<StateMsg>* observer) { return stub.GetThreatState(request, observer); },
      std::move(callback));
}

void ThreatStateMonitor::ThreatStateRequestCB(const StateMsg& state, const rpc::Status& status) {
  // Set before the status check, so that a failed or timed-out request also lets the next tick
  // send.
  request_ready_ = true;
  if (!status.ok()) {
    ZYN_HEALTH_LOG(LibraryLogLevel::WARNING).put("ThreatStateRequestCB: status %s", status.ToString().c_str());
    // Leaves last_answer_ns_ alone: one failure does not mean DOWN, but the age keeps growing
    // until the window is passed.
    return;
  }
  ZYN_HEALTH_LOG(LibraryLogLevel::DEBUG).put("ThreatStateRequestCB: %s", zyn::proto::ToString(state).c_str());
  last_answer_ns_ = SteadyNowNs();
  boost::recursive_mutex::scoped_lock lock(mutex_);
  last_state_ = state;
}

}  // namespace zyn::ZynProxy
