// zyn::ZynProxy::AgentLink<Stub, Answer>: what a health monitor holds to
// reach one local agent: the connection keeper to the agent's endpoint (the
// monitors' retry and reconnect policies), the monitor's repeating tick, the
// stub it asks for on every established connection with its retry timer,
// and the monitor's unary calls, each with the call deadline. The stub is
// bound to the connection the keeper reported last: a process that
// connected to the daemon announcing the agent's id never answers for it. The monitor
// decides what a stub, a failure or a close means; the link only holds and
// drops.
//
// A member of its monitor; the callbacks handed to it hold the monitor
// weakly. Loop only (Connect may also run before the loop does). Stop, and
// the destructor, drop the calls, the stub, the keeper and the timers in
// that order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/runtime/retry_policy.h"
#include "platform/runtime/timer.h"
#include "proxy/health/deadline_calls.h"
#include "proxy/health/health_timings.h"
#include "rpc/stubs/stub_factory.h"
#include "rpc/transport/connection_keeper.h"
#include "services/provider/asio_zyn_provider.h"

namespace zyn::ZynProxy {

template <class StubT, class Answer>
class AgentLink {
 public:
  using StubCallback = std::function<void(std::optional<StubT> stub, rpc::StubCreationStatus status)>;
  using AnswerCallback = typename DeadlineCalls<Answer>::Callback;

  // `answer_text` is the DEBUG line logged for each answer received.
  AgentLink(std::string endpoint, zyn::AsioZynProvider& provider, const HealthTimings& timings, const char* answer_text)
      : endpoint_(std::move(endpoint)),
        timings_(timings),
        rpc_(provider.rpc()),
        timers_(provider.timers()),
        stub_retry_policy_(timings.stub_retry.count()),
        calls_(std::make_shared<DeadlineCalls<Answer>>(provider.timers(), answer_text)) {}
  ~AgentLink() { Stop(); }

  AgentLink(const AgentLink&) = delete;
  AgentLink& operator=(const AgentLink&) = delete;

  // Builds the keeper with the three callbacks (`on_failure` may be empty),
  // starts it and arms `on_tick` every tick. Once.
  void Connect(rpc::ConnectionKeeper::ConnectCallback on_connect, rpc::ConnectionKeeper::CloseCallback on_close,
               rpc::ConnectionKeeper::FailureCallback on_failure, std::function<void()> on_tick) {
    rpc::ConnectionKeeperBuilder builder = rpc_.NewConnectionKeeperBuilder(zyn::net::Endpoint(endpoint_));
    builder.setRetryPolicy(zyn::RetryPolicy(timings_.keeper_initial.count(), timings_.keeper_max.count(), 2.0,
                                            zyn::RetryPolicy::kUnlimited));
    builder.setReconnectPolicy(rpc::ReconnectPolicy(rpc::ReconnectPolicy::RECONNECT, zyn::RetryPolicy()));
    builder.setConnectCallback(on_connect);
    builder.setCloseCallback(on_close);
    if (on_failure) builder.setFailureCallback(on_failure);
    keeper_ = builder.build();
    keeper_->Connect();
    periodic_timer_ = timers_.ScheduleRepeated(ToNs(timings_.tick), std::move(on_tick));
  }

  // Remembers the keeper's connection, to which later stubs are bound.
  void OnConnected(const rpc::ConnectionInfo& info) { connection_id_ = info.id; }

  // Asks the stub factory once for a stub at `target` on the keeper's
  // connection, as the proxy's client. Before the keeper reported one, or
  // once that connection is gone, the request fails (and is retried).
  void RequestStub(const std::string& target, StubCallback on_stub) {
    rpc::ClientContext context;
    context.set_client_id(kClientName);
    context.set_connection_id(connection_id_ != 0 ? connection_id_ : kNoConnection);
    rpc_.stub_factory().CreateStub<StubT>(kClientName, target, context, zyn::RetryPolicy(1, 1, 1.0, 0), -1,
                                          std::move(on_stub));
  }

  // Runs `request` after the stub retry policy's next delay.
  void RetryStubLater(std::function<void()> request) {
    stub_retry_timer_ = timers_.Schedule(stub_retry_policy_.NextDelay() * 1000000, std::move(request));
  }

  // Starts one call on the stub held, `start(stub, observer)`, with the call
  // deadline; false, calling nothing, without a stub or when the call could
  // not be made.
  template <class Start>
  bool Call(Start start, AnswerCallback callback) {
    if (!stub_) return false;
    // A copy: the call may drop the stub held before it returns.
    const StubT stub = *stub_;
    return calls_->Call([&](rpc::CallObserver<Answer>* observer) { return start(stub, observer); },
                        timings_.call_deadline, std::move(callback));
  }

  // Forgets the calls in flight without calling back.
  void ClearCalls() { calls_->Clear(); }

  void Stop() {
    calls_->Clear();
    // A stream closed by its owner is no news to the monitor.
    if (stub_) stub_->SetOnStreamDown({});
    stub_.reset();
    keeper_.reset();
    periodic_timer_.reset();
    stub_retry_timer_.reset();
  }

  std::optional<StubT>& stub() { return stub_; }
  const std::string& endpoint() const { return endpoint_; }

 private:
  static constexpr const char* kClientName = "zyn-proxy";
  // No connection has this id (ids count up from 1): binding to it fails.
  static constexpr uint32_t kNoConnection = UINT32_MAX;

  const std::string endpoint_;
  const HealthTimings timings_;
  rpc::AsioZynRpcProvider& rpc_;
  zyn::TimerFactory& timers_;
  std::optional<rpc::ConnectionKeeper> keeper_;
  uint32_t connection_id_ = 0;
  zyn::TimerHandle periodic_timer_;
  zyn::TimerHandle stub_retry_timer_;
  zyn::RetryPolicy stub_retry_policy_;
  std::optional<StubT> stub_;
  std::shared_ptr<DeadlineCalls<Answer>> calls_;
};

}  // namespace zyn::ZynProxy
