// zyn::rpc::RpcPing: measures a connection's round-trip time. It sends a ping
// request (odd ids 1, 3, 5, ...) every `frequency` seconds, and for each
// accepted answer reports the time since the request, in microseconds, to its
// round-trip callback (the connection logs it and reports it to its
// ConnectionMetrics). It never closes anything: an unanswered request only
// leaves it waiting in RESPONSE_DELAYED; the keep-alive closes silent
// connections.
//
// States: INACTIVE until Run; SEND_REQUEST from posting a request until its
// answer (then RECEIVED_RESPONSE until the frequency timer starts the next
// one) or until the timer fires first (then RESPONSE_DELAYED until the late
// answer, which starts the next request at once); STOP when the connection is
// gone or on destruction.
//
// Owned through a shared pointer by its connection, which hands it every
// response with an odd id; requests go out through the ControlSender. The
// ping holds no strong reference to the connection; its timer and posted task
// hold only its weak self and do nothing once it is gone.
//
// No lock: construction, HandlePingResponse, the timer and the posted task
// all run on the connection's asio dispatcher (the `dispatcher` and the loop
// of `timers`).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "platform/runtime/dispatcher.h"
#include "platform/runtime/timer.h"
#include "rpc/connection/keepalive_messages.h"
#include "rpc/connection/rpc_connection_options.h"

namespace zyn::rpc {

class RpcPing : public std::enable_shared_from_this<RpcPing> {
 public:
  enum RpcPingState {
    INACTIVE = 0,
    SEND_REQUEST = 1,
    RECEIVED_RESPONSE = 2,
    RESPONSE_DELAYED = 3,
    STOP = 4,
  };

  // Called with each measured round-trip time.
  using RttCallback = std::function<void(const std::chrono::microseconds& rtt)>;

  // `name` follows "RpcPing" in every log line; an empty one becomes
  // "[<connection_id> ]". `on_rtt` may be empty. Starts nothing.
  RpcPing(ControlSender send, uint32_t connection_id, TimerFactory& timers, Dispatcher& dispatcher,
          const RttCallback& on_rtt, const RpcPingOptions& options, std::string name,
          SteadyClockFn clock = SteadyNowNs);
  // Changes to STOP, dropping a pending timer.
  ~RpcPing();

  RpcPing(const RpcPing&) = delete;
  RpcPing& operator=(const RpcPing&) = delete;

  // Changes to SEND_REQUEST, which posts the first request.
  void Run();

  // A ping response (odd id) arrived. False when none was expected (in
  // RECEIVED_RESPONSE or STOP) or it does not answer the current request; the
  // connection then closes with "keepalive error".
  bool HandlePingResponse(const KeepAliveResponseMsg& response);

  // "INACTIVE", "SEND_REQUEST", "RECEIVED_RESPONSE", "RESPONSE_DELAYED",
  // "STOP"; "<RpcPing::RpcPingState::INVALID>" otherwise.
  static const char* StateToCStr(RpcPingState state);

  RpcPingState state() const { return state_; }
  const std::string& name() const { return name_; }
  // The id of the current request.
  uint64_t next_id() const { return next_id_; }

 private:
  static constexpr int64_t kNotSent = std::numeric_limits<int64_t>::min();

  void ChangeState(RpcPingState state);
  void OnEnter(RpcPingState state);
  void OnExit(RpcPingState state);
  static void EnterTask(const std::weak_ptr<RpcPing>& self);
  void SendPingRequest();
  void OnTimerCallback();
  bool ProcessResponse(const KeepAliveResponseMsg& response);

  ControlSender send_;
  TimerFactory& timers_;
  Dispatcher& dispatcher_;
  RttCallback on_rtt_;
  const RpcPingOptions options_;
  SteadyClockFn clock_;
  TimerHandle timer_;  // the frequency timer
  RpcPingState state_ = INACTIVE;
  std::string name_;
  int64_t sent_at_ = kNotSent;  // steady ns of the last request
  uint64_t next_id_ = 1;
};

}  // namespace zyn::rpc
