/*
 * Watches a connection for silence and probes the peer when no data message has come for
 * max_idle_time seconds. Run enters MONITOR, where an idle timer re-arms itself for the time still
 * left; when that runs out, SEND_PROBE posts a probe through the dispatcher and waits for the
 * answer. A matching response leads back to MONITOR, a failed send to STOP, and used-up retries to
 * CLOSE_CONNECTION, which is only reported to the callback, so the owner has to do the closing.
 * The idle wait and the response wait share one timer handle. Timers and posted tasks refer to the
 * object weakly, so a shared_ptr must own it before Run.
 */
#include "rpc/connection/rpc_keepalive.h"

#include <cinttypes>
#include <utility>

#include "rpc/connection/weak_callback.h"
#include "rpc/wire/rpc_log.h"

namespace zyn::rpc {

namespace {

constexpr int64_t kNsPerSecond = 1000000000;

// A caller's name is expected to carry its own brackets and id, so the id is used only when the
// name is empty: 7 gives "RpcKeepAlive[7 ]".
std::string KeepAliveName(uint32_t connection_id, const std::string& name) {
  if (name.empty()) return "RpcKeepAlive[" + std::to_string(connection_id) + " ]";
  return "RpcKeepAlive" + name;
}

}  // namespace

// Nothing is timed until Run. A clock passed in must count nanoseconds, as its differences are
// divided by kNsPerSecond; an empty one is replaced by SteadyNowNs.
RpcKeepAlive::RpcKeepAlive(ControlSender send, uint32_t connection_id, TimerFactory& timers, Dispatcher& dispatcher,
                           const StateChangeCallback& on_state_change, const RpcKeepaliveOptions& options,
                           std::string name, SteadyClockFn clock)
    : send_(std::move(send)),
      timers_(timers),
      dispatcher_(dispatcher),
      on_state_change_(on_state_change),
      options_(options),
      clock_(clock ? std::move(clock) : SteadyClockFn(SteadyNowNs)),
      name_(KeepAliveName(connection_id, name)) {
  ZYN_RPC_LOG(zyn::INFO).put("%s Create Rpc KeepAlive with options %s", name_.c_str(), options_.to_string().c_str());
}

RpcKeepAlive::~RpcKeepAlive() {
  ZYN_RPC_LOG(zyn::DEBUG).put("%s Destroying", name_.c_str());
  // Reports STOP to the callback during destruction, unless the object had already stopped. No
  // weak reference to this object can be locked by now, and the STOP path needs none.
  ChangeState(STOP);
  ZYN_RPC_LOG(zyn::INFO).put("%s Destroyed", name_.c_str());
}

const char* RpcKeepAlive::StateToCStr(RpcKAState state) {
  switch (state) {
    case INACTIVE:
      return "INACTIVE";
    case MONITOR:
      return "MONITOR";
    case SEND_PROBE:
      return "SEND_PROBE";
    case CLOSE_CONNECTION:
      return "CLOSE_CONNECTION";
    case STOP:
      return "STOP";
  }
  return "<RpcKeepAlive::RpcKAState::INVALID>";
}

void RpcKeepAlive::Run() {
  ZYN_RPC_LOG(zyn::DEBUG).put("%s started", name_.c_str());
  ChangeState(MONITOR);
}

// Only notes the time and leaves the timer alone, which keeps the cost per message low;
// OnIdleConnection works out the remaining wait later. Data that arrives during probing is not
// counted and does not end the probing.
void RpcKeepAlive::OnDataMsgReceived() {
  if (state_ != MONITOR) return;
  ZYN_RPC_LOG(zyn::TRACE).put("%s Recieved data message on connection.", name_.c_str());
  last_data_ = clock_();
}

// Returns false only for a response outside SEND_PROBE, which also stops the keep-alive. A wrong
// id or timestamp returns true but leaves the probe outstanding with its timer running, so a late
// answer to probe 4 is ignored once probe 6 has been sent.
bool RpcKeepAlive::HandleKeepAliveResponse(const KeepAliveResponseMsg& response) {
  const uint64_t ts = response.has_timestamp() ? response.timestamp() : 0;
  if (state_ != SEND_PROBE) {
    ZYN_RPC_LOG(zyn::ERROR)
        .tag("errorCode:RPC30")
        .put("%s Response is unexpected in %s state", name_.c_str(), StateToCStr(state_));
    ChangeState(STOP);
    return false;
  }
  ZYN_RPC_LOG(zyn::DEBUG)
      .put("%s Processing response with id %" PRIu64 " ts %" PRIu64, name_.c_str(), response.id(), ts);
  const uint64_t expected_ts = static_cast<uint64_t>(probes_.sent_at);
  if (response.id() != probes_.id) {
    ZYN_RPC_LOG(zyn::ERROR)
        .tag("errorCode:RPC32")
        .put("%s Received response with unexpected request id: %" PRIu64 " (expected %" PRIu64 ")", name_.c_str(),
             response.id(), probes_.id);
    return true;
  }
  // The timestamp is optional: without one, the id alone decides.
  if (response.has_timestamp() && ts != expected_ts) {
    ZYN_RPC_LOG(zyn::ERROR)
        .tag("errorCode:RPC33")
        .put("%s Received response with unexpected timestamp: %" PRIu64 " (expected %" PRIu64 ")", name_.c_str(), ts,
             expected_ts);
    return true;
  }
  ChangeState(MONITOR);
  return true;
}

// The old state is left before the new one is stored, and OnEnter runs last, so the callback
// already sees the new state. Asking for the current state changes nothing, so a second Run in
// MONITOR does not restart the idle wait.
void RpcKeepAlive::ChangeState(RpcKAState state) {
  if (state == state_) {
    ZYN_RPC_LOG(zyn::WARNING).put("%s Can't transition to same state as current %s", name_.c_str(), StateToCStr(state));
    return;
  }
  OnExit(state_);
  ZYN_RPC_LOG(zyn::TRACE)
      .put("%s Changing state from %s to %s", name_.c_str(), StateToCStr(state_), StateToCStr(state));
  state_ = state;
  OnEnter(state);
}

void RpcKeepAlive::OnExit(RpcKAState state) {
  if (state == MONITOR || state == SEND_PROBE) timer_.reset();
}

void RpcKeepAlive::OnEnter(RpcKAState state) {
  switch (state) {
    case SEND_PROBE:
      // Numbers each entry into SEND_PROBE; retries within the same entry keep the number.
      ++probe_episode_;
      SendProbeAsync();
      break;
    case STOP:
      timer_.reset();
      break;
    case MONITOR:
      ZYN_RPC_LOG(zyn::DEBUG)
          .put("%s scheduling idle connection check after %" PRId64 " seconds.", name_.c_str(), options_.max_idle_time);
      // Idle time counts from this entry, so time spent probing is left out. Clearing the count
      // gives the next round its full number of attempts, while the probe ids go on rising.
      last_data_ = clock_();
      probes_.count = 0;
      ScheduleIdleCheck(options_.max_idle_time);
      break;
    case INACTIVE:
    case CLOSE_CONNECTION:
      break;
  }
  if (on_state_change_) on_state_change_(state);
}

void RpcKeepAlive::ScheduleIdleCheck(int64_t delay_s) {
  // The name is copied because the callback still logs it when the object is gone.
  timer_ = timers_.Schedule(delay_s * kNsPerSecond,
                            [self = weak_from_this(), name = name_] { OnIdleConnection_(self, name); });
}

void RpcKeepAlive::OnIdleConnection_(const std::weak_ptr<RpcKeepAlive>& self, const std::string& name) {
  std::shared_ptr<RpcKeepAlive> keepalive = self.lock();
  if (!keepalive) {
    ZYN_RPC_LOG(zyn::DEBUG).put("%s Ignoring idle timer callback - already destroyed", name.c_str());
    return;
  }
  keepalive->OnIdleConnection();
}

void RpcKeepAlive::OnIdleConnection() {
  ZYN_RPC_LOG(zyn::DEBUG).put("%s OnIdleConnection invoked.", name_.c_str());
  // Whole seconds, rounded down. With a limit of 10 and data 4.6 seconds ago, idle is 4 and the
  // next check comes in 6 seconds, so rounding can delay a probe by up to a second but not bring
  // it forward.
  const int64_t idle = (clock_() - last_data_) / kNsPerSecond;
  if (idle < options_.max_idle_time) {
    const int64_t next = options_.max_idle_time - idle;
    ZYN_RPC_LOG(zyn::DEBUG)
        .put("%s scheduling next idle connection check after %" PRId64 " seconds. Last message was received %" PRId64
             " seconds ago.",
             name_.c_str(), next, idle);
    ScheduleIdleCheck(next);
    return;
  }
  ZYN_RPC_LOG(zyn::DEBUG)
      .put("%s Connection idle detected. No msg received since %" PRId64 " seconds.", name_.c_str(), idle);
  ChangeState(SEND_PROBE);
}

// Posting keeps a failed send from changing the state to STOP inside OnEnter, where STOP would be
// reported before SEND_PROBE.
void RpcKeepAlive::SendProbeAsync() {
  dispatcher_.Post([self = weak_from_this(), episode = probe_episode_] { SendProbeTask(self, episode); });
}

void RpcKeepAlive::SendProbeTask(const std::weak_ptr<RpcKeepAlive>& self, uint64_t episode) {
  std::shared_ptr<RpcKeepAlive> keepalive = self.lock();
  if (!keepalive) {
    ZYN_RPC_LOG(zyn::WARNING).put("SendProbeAsync: instance already destroyed");
    return;
  }
  // The state alone is not enough: if round 1 was answered and round 2 began before this task ran,
  // the state is SEND_PROBE again, but 2 differs from 1 and the old task must not send an extra
  // probe.
  if (keepalive->state_ != SEND_PROBE || keepalive->probe_episode_ != episode) {
    ZYN_RPC_LOG(zyn::DEBUG)
        .put("%s Not sending probe - probing ended before it was sent (%s state)", keepalive->name_.c_str(),
             StateToCStr(keepalive->state_));
    return;
  }
  keepalive->SendProbe();
  // Armed even when the connection was found gone: the time-out then meets
  // the STOP state and only logs.
  keepalive->timer_ =
      keepalive->timers_.Schedule(keepalive->options_.probe_rsp_timeout * kNsPerSecond,
                                  WeakCallback0<RpcKeepAlive>(&RpcKeepAlive::OnProbeResponseTimeout, keepalive));
}

// The count, time and id are stored before sending, so a quick response is compared with the right
// values. Ids go up by two, for example from 4 to 6. An empty sender is handled like a failed
// send.
void RpcKeepAlive::SendProbe() {
  ++probes_.count;
  probes_.sent_at = clock_();
  probes_.id += 2;
  const uint64_t timestamp = static_cast<uint64_t>(probes_.sent_at);
  ZynRpcMessage probe = MakeKeepAliveRequest(probes_.id, timestamp);
  ZYN_RPC_LOG(zyn::DEBUG).put("%s Sending probe %" PRIu64 " ts %" PRIu64, name_.c_str(), probes_.id, timestamp);
  if (!send_ || !send_(probe, kKeepAlivePriority)) {
    ZYN_RPC_LOG(zyn::WARNING).put("%s connection already closed", name_.c_str());
    ChangeState(STOP);
  }
}

void RpcKeepAlive::OnProbeResponseTimeout() {
  switch (state_) {
    case MONITOR:
      ZYN_RPC_LOG(zyn::DEBUG).put(" Received response for the last probe");
      return;
    case SEND_PROBE:
      // The limit counts all probes of a round, the first included: with 3, the first two
      // time-outs send again and the third closes.
      if (probes_.count >= options_.probe_max_retry) {
        ZYN_RPC_LOG(zyn::ERROR)
            .tag("errorCode:RPC31")
            .put("%s attempts exhausted, terminate connection", name_.c_str());
        ChangeState(CLOSE_CONNECTION);
        return;
      }
      ZYN_RPC_LOG(zyn::WARNING)
          .put("%s Last probe sent %" PRId64 " seconds ago has timed out.", name_.c_str(),
               (clock_() - probes_.sent_at) / kNsPerSecond);
      ZYN_RPC_LOG(zyn::INFO).put("%s attempting to send probe again", name_.c_str());
      SendProbeAsync();
      return;
    // A failed send ends up here, since its timer is armed after the change to STOP; the state is
    // left as it is.
    default:
      ZYN_RPC_LOG(zyn::ERROR)
          .tag("errorCode:RPC30")
          .put("%s Response timeout is unexpected in %s state", name_.c_str(), StateToCStr(state_));
      return;
  }
}

}  // namespace zyn::rpc
