/*
 * Watches one daemon by sending it echoes and deriving UP or DOWN from the age of the last good
 * answer. Connect starts the link; each connection leads to a stub request, and the stub that
 * arrives carries the echoes sent by the periodic timer. ResetStub is the common way out when a
 * stream or connection ends: it raises the generation number, so that a late event of an old stub
 * is recognised. Status changes are made in the timer callback alone, after the constructor's
 * initial DOWN.
 */
#include "proxy/health/daemon_health_monitor.h"

#include <utility>

#include "proxy/health/daemon_health.h"
#include "proxy/health/log.h"
#include "rpc/connection/weak_callback.h"
#include "services/provider/asio_zyn_provider.h"

namespace zyn::ZynProxy {

DaemonHealthMonitor::DaemonHealthMonitor(std::string endpoint, uint32_t agent_type, std::string daemon_name,
                                         zyn::AsioZynProvider& provider, const HealthTimings& timings)
    : agent_type_(agent_type),
      daemon_name_(std::move(daemon_name)),
      type_name_(AgentTypeToName(agent_type)),
      timings_(timings),
      status_(AGENT_DOWN),
      link_(std::move(endpoint), provider, timings, "DaemonHealthMonitor: received echo response") {}

DaemonHealthMonitor::~DaemonHealthMonitor() = default;

void DaemonHealthMonitor::Connect() {
  using Self = DaemonHealthMonitor;
  // The monitor must already be owned by a std::shared_ptr. Otherwise this pointer is empty and
  // none of the callbacks below would reach the monitor, which is why connecting is a step apart
  // from construction.
  std::weak_ptr<Self> weak = weak_from_this();
  ZYN_HEALTH_LOG(LibraryLogLevel::DEBUG)
      .put("%s DaemonHealthMonitor: connecting to %s", TypeName(), endpoint().c_str());
  // The daemon counts as answering for its first UP window.
  last_echo_ns_ = SteadyNowNs();
  link_.Connect(
      WeakCallback1<Self, const rpc::ConnectionInfo&>(&Self::OnConnectionInfo, weak),
      [weak](zyn::net::Endpoint, rpc::CloseReason) {
        if (auto self = weak.lock()) self->OnRpcClosed();
      },
      [weak](rpc::ConnectionKeeper::FailureReason) {
        if (auto self = weak.lock()) self->OnRpcFailed();
      },
      WeakCallback0<Self>(&Self::DaemonHealthTimerCB, weak));
}

void DaemonHealthMonitor::OnConnectionInfo(const rpc::ConnectionInfo& info) {
  link_.OnConnected(info);
  RequestStub();
  ZYN_HEALTH_LOG(LibraryLogLevel::DEBUG)
      .put("%s DaemonHealthMonitor: rpc connection info: %s", TypeName(), info.to_string().c_str());
}

void DaemonHealthMonitor::RequestStub() {
  using Self = DaemonHealthMonitor;
  ZYN_HEALTH_LOG(LibraryLogLevel::DEBUG).put("%s DaemonHealthMonitor: requesting stub", TypeName());
  link_.RequestStub("zyn://" + daemon_name_,
                    WeakCallback2<Self, std::optional<Stub>, rpc::StubCreationStatus>(&Self::OnStub, weak_from_this()));
}

void DaemonHealthMonitor::OnStub(std::optional<Stub> stub, rpc::StubCreationStatus status) {
  using Self = DaemonHealthMonitor;
  if (status != rpc::CREATED) {
    ZYN_HEALTH_LOG(LibraryLogLevel::DEBUG)
        .put("%s DaemonHealthMonitor: failed to get stub to %s", TypeName(), endpoint().c_str());
    link_.RetryStubLater(WeakCallback0<Self>(&Self::RequestStub, weak_from_this()));
    return;
  }
  // Runs before the new stub is stored: it detaches the old one and raises the generation, so the
  // number captured below belongs to the new stub alone.
  ResetStub();
  link_.stub() = std::move(stub);
  echo_ready_ = true;
  if (link_.stub()) {
    // Bound weakly and to this stub only: the close of a stub replaced or
    // dropped must not take the current one down.
    const uint64_t generation = stub_generation_;
    std::weak_ptr<Self> weak = weak_from_this();
    link_.stub()->SetOnStreamDown([weak, generation](rpc::CloseReason reason) {
      if (auto self = weak.lock()) self->OnStreamDownOf(generation, reason);
    });
  }
  ZYN_HEALTH_LOG(LibraryLogLevel::DEBUG).put("%s DaemonHealthMonitor: stub achieved", TypeName());
}

void DaemonHealthMonitor::OnStreamDownOf(uint64_t generation, rpc::CloseReason reason) {
  // If the stub of generation 4 has been replaced, the counter is at least 5, and a late close
  // carrying 4 is ignored.
  if (generation != stub_generation_ || !link_.stub()) return;
  OnStreamDown(reason);
}

void DaemonHealthMonitor::OnStreamDown(rpc::CloseReason reason) {
  ZYN_HEALTH_LOG(LibraryLogLevel::WARNING).put("DaemonHealthClient: stream is down %s", rpc::CloseReasonToCStr(reason));
  // Comes before any new request, so echoes on the dead stream are dropped first.
  ResetStub();
  // After a network error the keeper reconnects and asks for the stub then.
  if (reason != rpc::CloseReason::NETWORK_ERROR && reason != rpc::CloseReason::CLOSED_BY_USER &&
      reason != rpc::CloseReason::SHUTDOWN) {
    RequestStub();
  }
}

void DaemonHealthMonitor::OnRpcClosed() {
  ZYN_HEALTH_LOG(LibraryLogLevel::DEBUG).put("DaemonHealthMonitor: rpc closed");
  // The status is not touched here; the next timer run decides it.
  ResetStub();
}

void DaemonHealthMonitor::OnRpcFailed() {
  ZYN_HEALTH_LOG(LibraryLogLevel::DEBUG).put("DaemonHealthMonitor: rpc failed");
  ResetStub();
}

void DaemonHealthMonitor::ResetStub() {
  ++stub_generation_;
  // An echo on the old stub is no longer waited for.
  link_.ClearCalls();
  // A dropped echo will not report back, so the flag has to be restored here. If it stayed false,
  // the timer would return early and send no echo.
  echo_ready_ = true;
  std::optional<Stub>& stub = link_.stub();
  if (stub) {
    // The handler is removed first, so that letting go of the stub is not taken for a lost stream.
    stub->SetOnStreamDown({});
    stub.reset();
  }
}

void DaemonHealthMonitor::DaemonHealthTimerCB() {
  using Self = DaemonHealthMonitor;
  const int64_t now = SteadyNowNs();
  ZYN_HEALTH_LOG(LibraryLogLevel::DEBUG).put("%s DaemonHealthTimerCB", TypeName());
  // The boundary counts as UP: with a window of 10 s, an answer 10 s old is UP and anything older
  // is DOWN. The echo sent below can only affect a later tick through last_echo_ns_.
  if (now - last_echo_ns_ <= ToNs(timings_.up_window)) {
    ZYN_HEALTH_LOG(LibraryLogLevel::DEBUG).put("DaemonHealthMonitor: Agent UP");
    status_.store(AGENT_UP, std::memory_order_relaxed);
  } else {
    ZYN_HEALTH_LOG(LibraryLogLevel::DEBUG).put("DaemonHealthMonitor: Agent DOWN");
    status_.store(AGENT_DOWN, std::memory_order_relaxed);
  }
  // While an echo is outstanding no second one is sent, yet its silence still lets the window
  // above run out.
  if (!echo_ready_) return;
  echo_ready_ = false;
  if (!Echo("ping", WeakCallback2<Self, const std::string&, const rpc::Status&>(&Self::EchoCB, weak_from_this()))) {
    // No answer will come for an echo that was not sent, so the flag is restored for the next tick
    // and the daemon is DOWN at once, whatever the window says.
    echo_ready_ = true;
    status_.store(AGENT_DOWN, std::memory_order_relaxed);
    ZYN_HEALTH_LOG(LibraryLogLevel::DEBUG).put("DaemonHealthMonitor: Agent DOWN");
  }
}

bool DaemonHealthMonitor::Echo(const std::string& text, EchoCallback callback) {
  ZYN_HEALTH_LOG(LibraryLogLevel::DEBUG).put("%s DaemonHealthMonitor: Echo", TypeName());
  quorix::zyn::daemon::EchoMsg request;
  request.set_text(text);
  // The first lambda borrows request from this frame and must run before Call returns. The second
  // owns the callback, because the answer can come after this function has ended.
  return link_.Call(
      [&](const Stub& stub, rpc::CallObserver<quorix::zyn::daemon::EchoMsg>* observer) {
        return stub.Echo(request, observer);
      },
      [callback = std::move(callback)](const quorix::zyn::daemon::EchoMsg& answer, const rpc::Status& status) {
        callback(answer.text(), status);
      });
}

void DaemonHealthMonitor::EchoCB(const std::string&, const rpc::Status& status) {
  // Restored for errors as well, so probing goes on. Only a good answer moves the echo time; after
  // an error the window keeps running from the previous one.
  echo_ready_ = true;
  if (status.ok()) {
    last_echo_ns_ = SteadyNowNs();
  } else {
    ZYN_HEALTH_LOG(LibraryLogLevel::WARNING)
        .put("%s DaemonHealthMonitor::EchoCB: status %s", TypeName(), status.ToString().c_str());
  }
}

}  // namespace zyn::ZynProxy
