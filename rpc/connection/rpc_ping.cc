/*
 * Runs a request and answer cycle in which each round is a race between the peer's answer and a
 * single timer. Entering SEND_REQUEST posts EnterTask, which sends the request and then arms the
 * timer. If the answer wins, the timer is left running and starts the next round; if the timer
 * wins, none is armed until the late answer starts that round itself. The state, the expected id
 * and the send time link these steps without a lock, so they depend on running on one dispatcher.
 */
#include "rpc/connection/rpc_ping.h"

#include <cinttypes>
#include <utility>

#include "rpc/connection/weak_callback.h"
#include "rpc/wire/rpc_log.h"

namespace zyn::rpc {

namespace {

constexpr int64_t kNsPerSecond = 1000000000;

// With connection id 7, an empty name gives "RpcPing[7 ]" and the name "[7 a]" gives "RpcPing[7
// a]".
std::string PingName(uint32_t connection_id, const std::string& name) {
  if (name.empty()) return "RpcPing[" + std::to_string(connection_id) + " ]";
  return "RpcPing" + name;
}

}  // namespace

// An empty `clock` is replaced by SteadyNowNs, so clock_ can be called later without a check.
RpcPing::RpcPing(ControlSender send, uint32_t connection_id, TimerFactory& timers, Dispatcher& dispatcher,
                 const RttCallback& on_rtt, const RpcPingOptions& options, std::string name, SteadyClockFn clock)
    : send_(std::move(send)),
      timers_(timers),
      dispatcher_(dispatcher),
      on_rtt_(on_rtt),
      options_(options),
      clock_(clock ? std::move(clock) : SteadyClockFn(SteadyNowNs)),
      name_(PingName(connection_id, name)) {
  ZYN_RPC_LOG(zyn::INFO).put("%s Create Rpc ping with options %s", name_.c_str(), options_.to_string().c_str());
}

RpcPing::~RpcPing() {
  ZYN_RPC_LOG(zyn::DEBUG).put("%s RpcPing Destroying", name_.c_str());
  // Entering STOP only drops the timer and posts nothing, so it does not need weak_from_this,
  // which can no longer be locked during destruction. If the ping has already stopped, this just
  // logs a warning.
  ChangeState(STOP);
  ZYN_RPC_LOG(zyn::INFO).put("%s RpcPing Destroyed", name_.c_str());
}

const char* RpcPing::StateToCStr(RpcPingState state) {
  switch (state) {
    case INACTIVE:
      return "INACTIVE";
    case SEND_REQUEST:
      return "SEND_REQUEST";
    case RECEIVED_RESPONSE:
      return "RECEIVED_RESPONSE";
    case RESPONSE_DELAYED:
      return "RESPONSE_DELAYED";
    case STOP:
      return "STOP";
  }
  return "<RpcPing::RpcPingState::INVALID>";
}

void RpcPing::Run() {
  ZYN_RPC_LOG(zyn::DEBUG).put("%s RpcPing started", name_.c_str());
  ChangeState(SEND_REQUEST);
}

bool RpcPing::HandlePingResponse(const KeepAliveResponseMsg& response) {
  RpcPingState next;
  // Only picks the next state; it is applied after ProcessResponse accepts the answer, so a
  // refused answer leaves the state as it was.
  switch (state_) {
    case SEND_REQUEST:
      next = RECEIVED_RESPONSE;
      break;
    case RESPONSE_DELAYED:
      next = SEND_REQUEST;
      break;
    case INACTIVE:
      next = INACTIVE;
      break;
    default:
      ZYN_RPC_LOG(zyn::ERROR)
          .tag("errorCode:RPC30")
          .put("%s Ping - response is unexpected in %s state", name_.c_str(), StateToCStr(state_));
      return false;
  }
  if (!ProcessResponse(response)) return false;
  // In INACTIVE the next state is the current one, and ChangeState would log a warning for that.
  if (next != state_) ChangeState(next);
  return true;
}

bool RpcPing::ProcessResponse(const KeepAliveResponseMsg& response) {
  // The 0 for a missing timestamp serves the log line only; the comparison below is skipped when
  // the response carries none.
  const uint64_t ts = response.has_timestamp() ? response.timestamp() : 0;
  ZYN_RPC_LOG(zyn::DEBUG)
      .put("%s Ping - processing response with id %" PRIu64 " ts %" PRIu64, name_.c_str(), response.id(), ts);
  if (response.id() != next_id_) {
    ZYN_RPC_LOG(zyn::ERROR)
        .tag("errorCode:RPC32")
        .put("%s Ping - received response with unexpected request id: %" PRIu64 " (expected %" PRIu64 ")",
             name_.c_str(), response.id(), next_id_);
    return false;
  }
  // A matching id is used up before the timestamp is checked. The step of 2 keeps the ids odd:
  // after 1 the ping expects 3, so a second answer with id 1 is refused.
  next_id_ += 2;
  const uint64_t expected_ts = static_cast<uint64_t>(sent_at_);
  if (response.has_timestamp() && ts != expected_ts) {
    ZYN_RPC_LOG(zyn::ERROR)
        .tag("errorCode:RPC33")
        .put("%s Ping - received response with unexpected timestamp: %" PRIu64 " (expected %" PRIu64 ")", name_.c_str(),
             ts, expected_ts);
    return false;
  }
  // An answer that came before any request was sent has nothing to be
  // measured against.
  if (sent_at_ != kNotSent) {
    // Nanoseconds to whole microseconds, rounded down: 2500999 ns is reported as 2500.
    const std::chrono::microseconds rtt((clock_() - sent_at_) / 1000);
    if (on_rtt_) on_rtt_(rtt);
  }
  return true;
}

void RpcPing::ChangeState(RpcPingState state) {
  if (state == state_) {
    ZYN_RPC_LOG(zyn::WARNING).put("%s Can't transition to same state as current %s", name_.c_str(), StateToCStr(state));
    return;
  }
  OnExit(state_);
  ZYN_RPC_LOG(zyn::TRACE)
      .put("%s RpcPing Changing state from %s to %s", name_.c_str(), StateToCStr(state_), StateToCStr(state));
  // Set before OnEnter, so whatever that starts already sees the new state.
  state_ = state;
  OnEnter(state);
}

void RpcPing::OnExit(RpcPingState) {}

void RpcPing::OnEnter(RpcPingState state) {
  if (state == SEND_REQUEST) {
    // Needs the ping to be owned by a shared pointer; otherwise the weak pointer is empty and the
    // posted task sends nothing.
    dispatcher_.Post([self = weak_from_this()] { EnterTask(self); });
  } else if (state == STOP) {
    timer_.reset();
  }
}

void RpcPing::EnterTask(const std::weak_ptr<RpcPing>& self) {
  // The strong reference keeps the ping alive for the whole task, even if the send leads its owner
  // to let go of it.
  std::shared_ptr<RpcPing> ping = self.lock();
  if (!ping) {
    ZYN_RPC_LOG(zyn::WARNING).put("RpcPing already destroyed");
    return;
  }
  ping->SendPingRequest();
  // The timer counts from the request, not from its answer: with a frequency of 10, an answer
  // after 0.2 seconds still leaves the next request due at about 10 seconds.
  ping->timer_ = ping->timers_.Schedule(ping->options_.frequency * kNsPerSecond,
                                        WeakCallback0<RpcPing>(&RpcPing::OnTimerCallback, ping));
}

void RpcPing::SendPingRequest() {
  // One clock reading serves as the timestamp on the wire, the value the answer must echo and the
  // start of the round-trip measurement.
  sent_at_ = clock_();
  const uint64_t timestamp = static_cast<uint64_t>(sent_at_);
  ZynRpcMessage request = MakeKeepAliveRequest(next_id_, timestamp);
  ZYN_RPC_LOG(zyn::DEBUG).put("%s Ping - sending request %" PRIu64 " ts %" PRIu64, name_.c_str(), next_id_, timestamp);
  // A missing sender is treated like one that returns false: the connection counts as closed and
  // the ping stops.
  if (!send_ || !send_(request, kKeepAlivePriority)) {
    ZYN_RPC_LOG(zyn::WARNING).put("%s RpcPing: connection already closed", name_.c_str());
    ChangeState(STOP);
  }
}

void RpcPing::OnTimerCallback() {
  // The handle is dropped first (from inside its own callback, which the
  // timer service allows); a request posted below arms a fresh one.
  timer_.reset();
  switch (state_) {
    case SEND_REQUEST:
      ZYN_RPC_LOG(zyn::WARNING)
          .put("%s Ping response not received in time. Ping request was sent %" PRId64
               " seconds ago. Wait until response is recieved.",
               name_.c_str(), (clock_() - sent_at_) / kNsPerSecond);
      // No timer is armed on this path, so requests do not pile up behind a silent peer; the late
      // answer is what resumes the cycle.
      ChangeState(RESPONSE_DELAYED);
      return;
    case RECEIVED_RESPONSE:
      ChangeState(SEND_REQUEST);
      return;
    default:
      ZYN_RPC_LOG(zyn::ERROR)
          .tag("errorCode:RPC30")
          .put("%s Not sending new ping request in %s state.", name_.c_str(), StateToCStr(state_));
      return;
  }
}

}  // namespace zyn::rpc
