// zyn::rpc::RpcKeepAlive: notices that nothing has arrived on a connection for
// `max_idle_time` seconds, then probes the peer with keep-alive requests (even
// ids 2, 4, 6, ...) every `probe_rsp_timeout` seconds, and after
// `probe_max_retry` unanswered probes (at least one) enters CLOSE_CONNECTION,
// on which its connection closes with "keepalive expired".
//
// States: INACTIVE until Run; MONITOR while watching for idleness (an idle
// timer checks the time since the last received message); SEND_PROBE while
// probes are outstanding (only the matching response ends it, other traffic
// does not); CLOSE_CONNECTION when the probes are exhausted; STOP when the
// connection is gone, a response came outside SEND_PROBE, or on destruction.
// Every entry into a state ends with the state-change callback.
//
// Owned through a shared pointer by its connection, which feeds it received
// messages (OnDataMsgReceived) and keep-alive responses, and is told of state
// changes only through the callback; probes go out through the ControlSender.
// The keep-alive holds no strong reference to the connection, and its timers
// and posted tasks hold only its weak self, so none of them keeps it alive
// and one that finds it gone does nothing but log.
//
// No lock: construction, the connection's calls, the timers and the posted
// tasks all run on the connection's asio dispatcher (the `dispatcher` and the
// loop of `timers`).
#pragma once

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

class RpcKeepAlive : public std::enable_shared_from_this<RpcKeepAlive> {
 public:
  enum RpcKAState {
    INACTIVE = 0,
    MONITOR = 1,
    SEND_PROBE = 2,
    CLOSE_CONNECTION = 3,
    STOP = 4,
  };

  using StateChangeCallback = std::function<void(RpcKAState)>;

  // The probes of the current idle episode.
  struct Probes {
    int64_t sent_at = std::numeric_limits<int64_t>::min();  // steady ns of the last probe
    uint64_t id = 0;                                        // id of the last probe
    uint32_t count = 0;                                     // probes since MONITOR was entered
  };

  // `name` follows "RpcKeepAlive" in every log line; an empty one becomes
  // "[<connection_id> ]". `on_state_change` may be empty. Starts nothing.
  RpcKeepAlive(ControlSender send, uint32_t connection_id, TimerFactory& timers, Dispatcher& dispatcher,
               const StateChangeCallback& on_state_change, const RpcKeepaliveOptions& options, std::string name,
               SteadyClockFn clock = SteadyNowNs);
  // Changes to STOP (calling the callback unless already stopped).
  ~RpcKeepAlive();

  RpcKeepAlive(const RpcKeepAlive&) = delete;
  RpcKeepAlive& operator=(const RpcKeepAlive&) = delete;

  // Starts monitoring: changes to MONITOR, arming the idle check.
  void Run();

  // A message arrived on the connection; counts as activity only in MONITOR.
  void OnDataMsgReceived();

  // A keep-alive response (even id) arrived. False only when it came in a
  // state other than SEND_PROBE; the keep-alive has then stopped and the
  // connection closes with "keepalive error". A response to another probe or
  // with a wrong timestamp is logged and ignored (true).
  bool HandleKeepAliveResponse(const KeepAliveResponseMsg& response);

  // "INACTIVE", "MONITOR", "SEND_PROBE", "CLOSE_CONNECTION", "STOP";
  // "<RpcKeepAlive::RpcKAState::INVALID>" otherwise.
  static const char* StateToCStr(RpcKAState state);

  RpcKAState state() const { return state_; }
  const std::string& name() const { return name_; }
  const Probes& probes() const { return probes_; }

 private:
  void ChangeState(RpcKAState state);
  void OnEnter(RpcKAState state);
  void OnExit(RpcKAState state);
  void ScheduleIdleCheck(int64_t delay_s);
  static void OnIdleConnection_(const std::weak_ptr<RpcKeepAlive>& self, const std::string& name);
  void OnIdleConnection();
  void SendProbeAsync();
  static void SendProbeTask(const std::weak_ptr<RpcKeepAlive>& self, uint64_t episode);
  void SendProbe();
  void OnProbeResponseTimeout();

  ControlSender send_;
  TimerFactory& timers_;
  Dispatcher& dispatcher_;
  StateChangeCallback on_state_change_;
  const RpcKeepaliveOptions options_;
  SteadyClockFn clock_;
  TimerHandle timer_;  // the idle check or the probe-response time-out
  RpcKAState state_ = INACTIVE;
  std::string name_;
  int64_t last_data_ = std::numeric_limits<int64_t>::min();
  Probes probes_;
  // Counts entries into SEND_PROBE. A posted probe task carries the episode
  // that posted it and is dropped once that episode has ended, so a late
  // matching response that returned the keep-alive to MONITOR is not
  // followed by a stray probe.
  uint64_t probe_episode_ = 0;
};

}  // namespace zyn::rpc
