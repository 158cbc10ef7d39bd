// RpcChannelImpl: construction, the stream's open/acknowledge handshake, the
// activation timeout, sending, stream flow control, close and the channel's
// descriptions. The operation queue and the calls are in
// rpc_channel_calls.cc.
#include "rpc/connection/rpc_channel_impl.h"

#include <cerrno>
#include <cinttypes>
#include <utility>

#include "quorix/zyn/rpc/rpc.pb.h"
#include "rpc/connection/channel_scheduler.h"
#include "rpc/connection/connection.h"
#include "rpc/connection/flow_control.h"
#include "rpc/connection/rpc_version.h"
#include "rpc/connection/weak_callback.h"
#include "rpc/wire/endpoint_ids.h"
#include "rpc/wire/rpc_frame.h"
#include "rpc/wire/rpc_log.h"
#include "rpc/wire/zyn_rpc_message.h"

namespace zyn::rpc {

using quorix::zyn::rpc::StreamSettingsMsg;

namespace {

// An absent field and a zero both mean not requested; every other value, negatives included,
// counts as a request.
bool FlagRequested(bool present, int32_t value) { return present && value != 0; }

// The message's debug text only at TRACE, where it is affordable.
std::string MessageText(const ZynRpcMessage& message) {
  // The load is relaxed because no other data hangs on it: a stale level costs at most one
  // message's text.
  if (zyn::Logger::logLevel.load(std::memory_order_relaxed) >= zyn::TRACE) return message.DebugString(true);
  return "...";
}

// Text that does not parse gives a default Endpoint and a warning instead of a failure, so
// construction goes on. An endpoint that is a remote net id is replaced by the connection's own
// remote endpoint, which needs a connection; without one the parsed form stays.
zyn::net::Endpoint ChannelEndpoint(const std::string& text, const std::shared_ptr<Connection>& connection) {
  std::optional<zyn::net::Endpoint> parsed = zyn::net::Endpoint::Parse(text);
  if (!parsed) {
    ZYN_RPC_LOG(zyn::WARNING).put("RpcChannel: unparseable endpoint '%s'", text.c_str());
    return zyn::net::Endpoint();
  }
  if (connection && is_remote_net_endpoint_id(*parsed)) return connection->GetRemoteEndpoint();
  return *parsed;
}

// The value is the configured one as it stands; the constructor passes it through SelectRpcVersion
// before the channel works with it.
uint32_t ConfiguredVersion(const RpcChannelOptions& options) {
  if (options.internal && options.internal->rpc_version) {
    return static_cast<uint32_t>(*options.internal->rpc_version);
  }
  return kMaxSupportedRpcVersion;
}

}  // namespace

// Returns 0 when there is no common version, which RxFrame answers by closing. A versions list
// takes precedence over the single version field, and a peer that sends neither, or no settings at
// all, is taken at version 1. For example, a list of 1, 2, 3 beside version 2 is settled from the
// list, and the 2 is not looked at.
uint32_t NegotiateStreamVersion(const StreamSettingsMsg* settings) {
  if (settings == nullptr) return 1;
  if (settings->versions_size() > 0) return SelectRpcVersion(settings->versions());
  if (settings->has_version()) {
    const int32_t version = settings->version();
    // A peer that names only version 3 is taken at version 2.
    if (version == 3) return SelectRpcVersion(2u);
    // The list 1..n is empty for n <= 0: nothing in common.
    if (version <= 0) return 0;
    // The cast is sound only after the test above: -1 would otherwise turn into 4294967295 and
    // pass for a very high version.
    return SelectRpcVersion(static_cast<uint32_t>(version));
  }
  return 1;
}

// The version goes in first because RpcChannelImpl::SetRpcVersion rewrites both feature flags from
// it; setting the flags earlier would lose them. Settings can then only add features: version 2
// with flow_control 1 ends with short names and flow control on, while version 3 with
// short_method_names 0 keeps short names on. Trace does not depend on the version and is set
// either way.
void ApplyStreamSettings(RpcChannel& channel, const StreamSettingsMsg* settings, uint32_t version) {
  const bool short_names =
      settings != nullptr && FlagRequested(settings->has_short_method_names(), settings->short_method_names());
  const bool flow_control =
      settings != nullptr && FlagRequested(settings->has_flow_control(), settings->flow_control());
  const bool trace = settings != nullptr && FlagRequested(settings->has_trace_flow(), settings->trace_flow());
  channel.SetRpcVersion(static_cast<quorix::zyn::rpc::RpcVersion>(version));
  if (short_names) channel.SetShortMethodNamesEnabled(true);
  if (flow_control) channel.SetFlowControlEnabled(true);
  channel.SetTraceEnabled(trace);
}

// Accepts null so that log lines can print settings the peer left out.
std::string StreamSettingsToString(const StreamSettingsMsg* settings) {
  return settings == nullptr ? std::string("<null>") : settings->ShortDebugString();
}

// --- construction and destruction ---

RpcChannelImpl::RpcChannelImpl(const std::string& endpoint, const std::string& service,
                               const boost::uuids::uuid& stream_id, RpcChannelSide side,
                               std::shared_ptr<Connection> connection, std::shared_ptr<RpcServiceRegistry> registry,
                               std::shared_ptr<ChannelScheduler> scheduler, TimerFactory& timers,
                               const RpcChannelOptions& options, std::chrono::nanoseconds activation_timeout)
    : name_("RpcChannel[" + UuidTail(stream_id) + " " + service + "]"),
      endpoint_(ChannelEndpoint(endpoint, connection)),
      service_(service),
      stream_id_(stream_id),
      options_(options),
      side_(side),
      connection_id_(connection ? connection->id() : 0),
      priority_(options.priority),
      activation_timeout_(activation_timeout),
      flow_control_global_flag_(connection && connection->IsFlowControlGlobalFlagSet()),
      window_(options.flow_control.max_rx_window),
      registry_(std::move(registry)),
      scheduler_(std::move(scheduler)),
      timers_(timers),
      connection_(std::move(connection)),
      rpc_version_(ConfiguredVersion(options)),
      egress_(new EgressBacklog) {
  ZYN_RPC_LOG(zyn::TRACE).put("Created %s", ToString().c_str());
  // Only the client side retains the connection. ReleaseConnection undoes it under the same side
  // test, so the two conditions must change together.
  if (side_ == RPC_CHANNEL_SIDE_CLIENT && connection_) connection_->Retain();
  if (side_ == RPC_CHANNEL_SIDE_SERVER) egress_->set_answers(true);
  // Needed even when the number stays the same, since SetRpcVersion also derives the short-name
  // and flow-control flags from it. The log line below reads those flags and so has to follow.
  SetRpcVersion(static_cast<quorix::zyn::rpc::RpcVersion>(SelectRpcVersion(rpc_version_.load())));
  ZYN_RPC_LOG(zyn::DEBUG)
      .put("%s StreamFlowControl local %s", ToString().c_str(), IsLocalFlowControlEnabled() ? "enabled" : "disabled");
}

// Shared state is swapped into locals under the mutex and destroyed after it is released, so
// destructors of calls and callbacks do not run inside the lock. The callbacks are dropped without
// being called; only DoClose reports a close to them.
RpcChannelImpl::~RpcChannelImpl() {
  ZYN_RPC_LOG(zyn::TRACE).put("%s Destroying", ToString().c_str());
  std::shared_ptr<Connection> connection;
  CallMap calls;
  ActivationCallback activation_callback;
  CloseCallback close_callback;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    activation_timer_.reset();
    // Has to precede the swap of connection_, which Send still reads. Send locks mutex_ again on
    // this thread, which works because the mutex is recursive. A channel that is not active sends
    // nothing here.
    if (!closed_ && active_) DoCloseStream();
    connection.swap(connection_);
    calls.swap(calls_);
    activation_callback.swap(activation_callback_);
    close_callback.swap(close_callback_);
  }
  ReleaseConnection(connection);
  // Operations never run are dropped here; received messages among them give
  // their back-pressure count back to the connection as they go.
  queue_.Clear();
  ZYN_RPC_LOG(zyn::TRACE).put("%s Destroyed", name_.c_str());
}

// --- open and acknowledge ---

void RpcChannelImpl::Open(ActivationCallback callback) {
  ZYN_RPC_LOG(zyn::DEBUG).put("%s Open on client", ToString().c_str());
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Stored before registration, because a failed registration closes the channel and DoClose
    // delivers the error through this callback.
    activation_callback_ = std::move(callback);
    // Copied so that RegisterChannel runs without this channel's mutex held.
    connection = connection_;
  }
  if (!connection || !connection->RegisterChannel(shared_from_this())) {
    // The connection has closed this channel; its close reports ENOTCONN.
    ZYN_RPC_LOG(zyn::WARNING).put("%s Open on client channel register failed", ToString().c_str());
    return;
  }
  // The open is queued only after registration has succeeded, so the connection knows the channel
  // before the peer can answer.
  Append([this] { DoOpenStream(); });
}

bool RpcChannelImpl::Open() {
  ZYN_RPC_LOG(zyn::DEBUG).put("%s Open on server", ToString().c_str());
  if (std::shared_ptr<Connection> connection = this->connection()) {
    connection->RegisterChannel(shared_from_this());
  }
  // The stopwatch starts when the work is queued, so DoAckStream measures the time spent waiting
  // to run.
  Append([this, since_open = Stopwatch::StartNew()] { DoAckStream(since_open); });
  return true;
}

// Offers every version from 1 up to the current one: at version 3 the list is 1, 2, 3, while the
// single version field stays at 2. With offer_all, as in an open, all features are listed whatever
// the local flags; an ack lists only those switched on here. A feature that is off is left out
// instead of being sent as 0, which FlagRequested reads the same way.
void RpcChannelImpl::FillStreamSettings(StreamSettingsMsg* settings, bool offer_all) const {
  settings->set_version(2);
  const uint32_t version = rpc_version_.load();
  for (uint32_t v = 1; v <= version; ++v) settings->add_versions(v);
  if (offer_all || ShortMethodNamesEnabled()) settings->set_short_method_names(1);
  if (offer_all || FlowControlEnabled()) settings->set_flow_control(1);
  if (offer_all || TraceEnabled()) settings->set_trace_flow(1);
}

ZynRpcMessage RpcChannelImpl::NewStreamMessage() const {
  ZynRpcMessage message;
  message.set_stream_id(stream_id_);
  return message;
}

void RpcChannelImpl::DoOpenStream() {
  ZYN_RPC_LOG(zyn::INFO).put("%s DoOpenStream", ToString().c_str());
  ZynRpcMessage message = NewStreamMessage();
  StreamControlMsg* control = message.mutable_stream_control();
  control->set_service(service_);
  control->set_open_stream(true);
  // Only an endpoint of the zyn scheme names a destination; for other schemes the field stays
  // unset.
  if (endpoint_.scheme() == "zyn") control->set_destination(endpoint_.host());
  FillStreamSettings(control->mutable_stream_settings(), true);
  ZYN_RPC_LOG(zyn::DEBUG)
      .put("%s Open stream: sending stream settings %s", ToString().c_str(),
           control->stream_settings().ShortDebugString().c_str());
  // Send copies the trace flag into each message, so it must be on before the open goes out.
  // ApplyStreamSettings later sets it to what the ack asks for.
  SetTraceEnabled(true);
  Send(message);

  // A zero or negative timeout means no timer: the channel then waits for the ack without limit.
  if (activation_timeout_.count() <= 0) return;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The mutex was free during Send, so the state is checked again. A timer armed after activation
  // or close would come too late for the code that cancels it.
  if (closed_ || active_) return;
  // The callback holds the channel weakly, so a pending timer does not keep it alive and does
  // nothing once it is gone.
  activation_timer_ =
      timers_.Schedule(activation_timeout_.count(),
                       WeakCallback0<RpcChannelImpl>(&RpcChannelImpl::OnActivatingTimeout, weak_from_this()));
}

void RpcChannelImpl::DoAckStream(const Stopwatch& since_open) {
  const int64_t elapsed = since_open.ElapsedMilliseconds();
  if (elapsed > kAckDelayWarningMs) {
    ZYN_RPC_LOG(zyn::WARNING)
        .put("%s Ackstream delayed. Time elapsed between openstream & ackstream = %" PRId64 " milliseconds",
             ToString().c_str(), elapsed);
  }
  ZynRpcMessage message = NewStreamMessage();
  StreamControlMsg* control = message.mutable_stream_control();
  control->set_ack_stream(true);
  // Passing false makes the ack state what is in force on this side, not what it could do.
  FillStreamSettings(control->mutable_stream_settings(), false);
  ZYN_RPC_LOG(zyn::DEBUG)
      .put("%s Ack stream: sending stream settings %s", ToString().c_str(),
           control->stream_settings().ShortDebugString().c_str());
  Send(message);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // A channel closed while the ack was being sent must not become active again. While active_ is
  // set, the destructor of an unclosed channel sends a stream close.
  if (!closed_) active_ = true;
}

// RxFrame has already applied the negotiated settings; the activation itself, with its user
// callback, is queued as an operation of the channel.
void RpcChannelImpl::ReceiveAckStream() {
  ZYN_RPC_LOG(zyn::DEBUG).put("%s ReceiveAckStream", ToString().c_str());
  Append([this] { DoReceiveAckStream(); });
}

// The callback is swapped out under the mutex, as in DoClose, so whichever of the two runs first
// takes it and it is called at most once. A repeated ack finds both the callback and the timer
// empty and has no further effect.
void RpcChannelImpl::DoReceiveAckStream() {
  ZYN_RPC_LOG(zyn::DEBUG).put("%s DoReceiveAckStream", ToString().c_str());
  ActivationCallback callback;
  TimerHandle timer;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (closed_) return;
    active_ = true;
    callback.swap(activation_callback_);
    timer.swap(activation_timer_);
  }
  // Cancel and the user callback run after the mutex is released, so neither holds up a thread
  // waiting for it, such as one in OnActivatingTimeout.
  if (timer) timer->Cancel();
  if (callback) callback(boost::system::error_code(), shared_from_this());
}

// The timer can fire just as an ack or a close takes effect, so both states are checked under the
// mutex before the channel is given up. The activation callback is not called here: the queued
// DoClose calls it with an error.
void RpcChannelImpl::OnActivatingTimeout() {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    activation_timer_.reset();
    if (closed_) return;
    if (active_) {
      ZYN_RPC_LOG(zyn::DEBUG).put("%s Ignoring Activation Timeout in current state", ToString().c_str());
      return;
    }
  }
  ZYN_RPC_LOG(zyn::WARNING).put("%s Activation timeout expired", ToString().c_str());
  // The peer has not acknowledged the stream, so no stream close is sent to it.
  Close(false, CloseReason::ACK_STREAM_TIMEOUT);
}

// Returns true for a close from the peer and for a message passed on to Receive. An ack returns
// false even when it is accepted, as do the failures, so false alone does not mean an error. The
// steps are ordered: a close ends the handling, then a window update is taken from whatever else
// the frame holds, and only then is an ack told from ordinary traffic.
bool RpcChannelImpl::RxFrame(const boost::intrusive_ptr<RpcFrame>& frame, const std::shared_ptr<Connection>&) {
  ZYN_RPC_LOG(zyn::DEBUG).put("%s RxFrame", ToString().c_str());
  ZynRpcMessage message;
  // A null frame is treated like one that does not parse; the test comes first so that Deserialize
  // is not given null.
  if (!frame || !message.Deserialize(frame)) {
    ZYN_RPC_LOG(zyn::ERROR).tag("errorCode:RPC53").put("%s Failed to deserialize frame", ToString().c_str());
    Close(true, CloseReason::PROTOCOL_ERROR);
    return false;
  }
  if (message.close_stream()) {
    ZYN_RPC_LOG(zyn::DEBUG).put("%s Received stream close", ToString().c_str());
    // The peer already knows, so no stream close is sent back.
    Close(false, CloseReason::CLOSED_BY_REMOTE);
    return true;
  }
  if (message.has_stream_byte_offset()) {
    ZYN_RPC_LOG(zyn::DEBUG)
        .put("%s StreamFlowControl received window update %" PRIu64, ToString().c_str(), message.stream_byte_offset());
    // Done before the message is dispatched, so that anything sent in response already sees the
    // wider window.
    SetRemoteByteOffset(message.stream_byte_offset());
  }
  const StreamControlMsg& control = message.stream_control();
  if (!control.has_ack_stream()) {
    ZYN_RPC_LOG(zyn::DEBUG).put("%s Received frame", ToString().c_str());
    // control refers into message and is not used after this move.
    Receive(std::move(message));
    return true;
  }
  if (!control.ack_stream()) {
    ZYN_RPC_LOG(zyn::ERROR).tag("errorCode:RPC55").put("%s Failed to open a channel", ToString().c_str());
    return false;
  }
  const StreamSettingsMsg* settings = control.has_stream_settings() ? &control.stream_settings() : nullptr;
  const uint32_t version = NegotiateStreamVersion(settings);
  // Reached for instance when the peer names only version 0 or a negative one. The peer is
  // notified, since it regards the stream as open.
  if (version == 0) {
    ZYN_RPC_LOG(zyn::ERROR)
        .tag("errorCode:RPC55")
        .put("%s ack stream: unsupported version %s, closing", ToString().c_str(),
             StreamSettingsToString(settings).c_str());
    Close(true, CloseReason::VERSION_NOT_SUPPORTED);
    return false;
  }
  // Must come before ReceiveAckStream: the activation callback may send at once and needs the
  // negotiated version and flags.
  ApplyStreamSettings(*this, settings, version);
  ZYN_RPC_LOG(zyn::DEBUG)
      .put(
          "%s Received ack stream settings %s, negotiated: version %i short method names %i flow control %i trace "
          "flow %i",
          ToString().c_str(), StreamSettingsToString(settings).c_str(), static_cast<int>(rpc_version()),
          ShortMethodNamesEnabled() ? 1 : 0, FlowControlEnabled() ? 1 : 0, TraceEnabled() ? 1 : 0);
  ReceiveAckStream();
  return false;
}

// --- close ---

void RpcChannelImpl::Close(CloseReason reason) { Close(true, reason); }

// Closing has two stages: the channel leaves the connection's register at once, while the rest is
// queued for DoClose. Until that runs closed_ stays false, so a second Close in between also
// queues its work, and the later DoClose finds the channel closed and returns.
void RpcChannelImpl::Close(bool notify_peer, CloseReason reason) {
  ZYN_RPC_LOG(zyn::DEBUG).put("%s Close(%d, %s)", ToString().c_str(), notify_peer ? 1 : 0, CloseReasonToCStr(reason));
  // Null while the channel is being destroyed: a send refused from the
  // destructor has nothing left to close.
  std::shared_ptr<RpcChannelImpl> self = weak_from_this().lock();
  if (!self) return;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (closed_) {
      ZYN_RPC_LOG(zyn::ERROR).tag("errorCode:RPC56").put("%s Couldn't close - already closed", ToString().c_str());
      return;
    }
    // Called with mutex_ held, so code in the connection must not wait on this channel from
    // another thread while unregistering.
    if (connection_) connection_->UnregisterChannel(self);
    // Keeps the destructor from sending a stream close that the caller asked not to send.
    if (!notify_peer) active_ = false;
  }
  // The operation holds the channel, so that the close work runs even when
  // every other holder lets go first.
  Append([self, notify_peer, reason] { self->DoClose(notify_peer, reason); });
}

// Changes the state and takes the callbacks, calls, timer and connection under the mutex, then
// works on them outside it, so user callbacks may use the channel freely. Swapping the members
// empty also means each callback is handed out once. The activation callback is still present only
// if the channel did not become active, and it hears of the failure before the close callback
// runs.
void RpcChannelImpl::DoClose(bool notify_peer, CloseReason reason) {
  ZYN_RPC_LOG(zyn::DEBUG).put("%s DoClose(%d, %s)", ToString().c_str(), notify_peer ? 1 : 0, CloseReasonToCStr(reason));
  std::shared_ptr<Connection> connection;
  CallMap calls;
  CloseCallback close_callback;
  ActivationCallback activation_callback;
  TimerHandle timer;
  bool refused = false;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    refused = refused_;
    if (closed_) {
      // A close queued before the refusal closed the channel is no fault.
      if (refused) return;
      ZYN_RPC_LOG(zyn::ERROR).tag("errorCode:RPC56").put("%s Couldn't close - already closed", ToString().c_str());
      return;
    }
    timer.swap(activation_timer_);
    // Must precede closed_ = true and the swap of connection_, since Send refuses a closed
    // channel. If this Send fails and calls Close, the extra DoClose it queues finds the channel
    // already closed.
    if (notify_peer) DoCloseStream();
    closed_ = true;
    active_ = false;
    close_reason_ = reason;
    ZYN_RPC_LOG(zyn::DEBUG).put("%s is closed", ToString().c_str());
    connection.swap(connection_);
    calls.swap(calls_);
    held_.clear();
    held_count_.store(0);
    close_callback.swap(close_callback_);
    activation_callback.swap(activation_callback_);
  }
  if (timer) timer->Cancel();
  ReleaseConnection(connection);
  ReleaseCalls(calls);
  // Cleared here and not at the end of the function, so that this map's references are gone before
  // user code runs.
  calls.clear();
  if (activation_callback) {
    ZYN_RPC_LOG(zyn::DEBUG).put("%s Calling user callback for channel active", ToString().c_str());
    // EINVAL marks a channel that was refused, ENOTCONN every other end before activation, the
    // timeout included.
    activation_callback(boost::system::error_code(refused ? EINVAL : ENOTCONN, boost::system::generic_category()),
                        shared_from_this());
  }
  if (close_callback) {
    ZYN_RPC_LOG(zyn::DEBUG).put("%s Calling user callback for channel down", ToString().c_str());
    close_callback(GetInfo(), reason);
  }
}

// Both callers hold mutex_ and call this while closed_ is still false; afterwards Send would
// reject the message.
void RpcChannelImpl::DoCloseStream() {
  ZYN_RPC_LOG(zyn::DEBUG).put("%s DoCloseStream", ToString().c_str());
  ZynRpcMessage message = NewStreamMessage();
  message.mutable_stream_control()->set_close_stream(true);
  Send(message);
}

void RpcChannelImpl::SetOnClose(CloseCallback callback) {
  Append([this, callback = std::move(callback)] { DoSetOnClose(callback); });
}

// A callback set after the close is called straight away with the recorded reason, so a late
// caller does not miss the event. Before the close, a new callback replaces the earlier one.
// get_info is used because the mutex is already held.
void RpcChannelImpl::DoSetOnClose(const CloseCallback& callback) {
  ZYN_RPC_LOG(zyn::TRACE).put("%s DoSetOnClose", ToString().c_str());
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!closed_) {
    close_callback_ = callback;
    return;
  }
  ZYN_RPC_LOG(zyn::DEBUG).put("%s is already closed, calling user callback", ToString().c_str());
  if (callback) callback(get_info(), close_reason_);
}

// Callers pass the pointer they swapped out of connection_. A later caller gets null and returns,
// so the client's Retain is matched by a single Unretain.
void RpcChannelImpl::ReleaseConnection(const std::shared_ptr<Connection>& connection) {
  if (!connection) return;
  ZYN_RPC_LOG(zyn::DEBUG).put("%s Releasing connection", ToString().c_str());
  if (side_ == RPC_CHANNEL_SIDE_CLIENT) connection->Unretain();
}

// --- sending and stream flow control ---

Status RpcChannelImpl::Send(ZynRpcMessage& message) {
  std::shared_ptr<Connection> connection;
  {
    // Takes its own reference under the lock, so a concurrent DoClose cannot free the connection
    // while this send is using it.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!closed_) connection = connection_;
  }
  if (!connection) {
    ZYN_RPC_LOG(zyn::ERROR).tag("errorCode:RPC51").put("%s Can't send message - channel is closed", ToString().c_str());
    return Status(StatusCode::COMMUNICATION_ERROR);
  }

  const uint64_t payload = message.payload_size();
  // The stream window applies only when flow control is on, the connection's global flag is not
  // set, the message has payload and the peer has advertised an offset at least once. Until that
  // first offset there is no limit to compare with. A message that does not fit is not held back:
  // it closes the stream.
  if (FlowControlEnabled() && !flow_control_global_flag_ && payload > 0 && remote_flow_control_.load() &&
      !IsMessageFitRemoteWindow(payload)) {
    Close(true, CloseReason::STREAM_CONGESTED);
    return Status(StatusCode::STREAM_CONGESTED);
  }
  // A peer that takes nothing while its stream's messages pile up on this
  // side loses the stream, not the connection. Messages without payload
  // (statuses, the stream close itself) still go.
  if (payload > 0 && egress_->over_close_bound()) {
    ZYN_RPC_LOG(zyn::WARNING)
        .put("%s Stream backlog of %" PRIu64 " bytes is over %" PRIu64 " - closing", ToString().c_str(),
             egress_->queued(), EgressBacklog::kCloseAbove);
    // What the peer did not take is no use to it once the stream is gone.
    connection->DropQueuedFrames(egress_.get());
    Close(true, CloseReason::STREAM_CONGESTED);
    return Status(StatusCode::STREAM_CONGESTED);
  }
  message.set_egress_backlog(egress_.get());

  message.set_trace(TraceEnabled());
  ZYN_RPC_LOG(zyn::DEBUG).put("%s Sending message %s", ToString().c_str(), MessageText(message).c_str());
  const RpcStreamPriority stream_priority = Priority_ChannelToStream(priority_);
  // Set here for every message, so callers need not fill in the id and cannot send under another
  // one.
  message.set_stream_id(stream_id_);
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Only the first message carries the priority. The flag is tested and set under the mutex, so
    // that two concurrent senders do not both attach it.
    if (!priority_sent_) {
      message.set_priority(stream_priority);
      priority_sent_ = true;
    }
  }
  // Outgoing messages carry the window update along, which saves a separate one. A message that
  // already has an offset, as from DoWindowUpdate, keeps it.
  if (IsLocalFlowControlEnabled() && !message.has_stream_byte_offset()) {
    const uint64_t offset = CalculateByteOffset();
    ZYN_RPC_LOG(zyn::DEBUG).put("%s StreamFlowControl attach window update: %" PRIu64, ToString().c_str(), offset);
    message.set_stream_byte_offset(offset);
  }

  const Status status = connection->Send(message, stream_priority);
  if (status.ok()) {
    // Counted only after the connection accepted the message, so a failed send uses up none of the
    // peer's window.
    if (payload > 0 && remote_flow_control_.load()) {
      const uint64_t total = sent_.fetch_add(payload) + payload;
      ZYN_RPC_LOG(zyn::DEBUG)
          .put("%s StreamFlowControl sent:%" PRIu64 " total:%" PRIu64, ToString().c_str(), payload, total);
    }
    // Recorded only on success, so advertised_offset_ does not run ahead of what was handed to the
    // connection.
    if (message.has_stream_byte_offset()) SetByteOffset(message.stream_byte_offset());
    ZYN_RPC_LOG(zyn::DEBUG).put("%s Successfully sent message", ToString().c_str());
  } else {
    ZYN_RPC_LOG(zyn::ERROR)
        .tag("errorCode:RPC51")
        .put("%s Couldn't send message: %s", ToString().c_str(), status.ToString().c_str());
    // Only congestion of the connection closes the channel here; other errors are logged and left
    // to the caller.
    if (status.code == static_cast<int32_t>(StatusCode::CONNECTION_CONGESTED)) {
      Close(true, CloseReason::CONNECTION_CONGESTED);
    }
  }
  // Cleared on success and failure alike, so that a further update can be scheduled. The early
  // returns above do not reach this.
  window_update_scheduled_.store(false);
  return status;
}

// Both figures are running totals for the stream, not remaining credit. With 900 sent and a remote
// offset of 1000, a payload of 100 fits exactly and one of 101 does not.
bool RpcChannelImpl::IsMessageFitRemoteWindow(uint64_t payload_size) const {
  const uint64_t sent = sent_.load();
  const uint64_t remote = remote_offset_.load();
  if (sent + payload_size <= remote) return true;
  ZYN_RPC_LOG(zyn::WARNING)
      .put("%s StreamFlowControl can't send message (%" PRIu64 "+%" PRIu64 "=%" PRIu64 ") > %" PRIu64,
           ToString().c_str(), sent, payload_size, sent + payload_size, remote);
  return false;
}

// The offset can only grow. A failed exchange reloads current, so the loop ends once this value is
// stored or another thread has stored one at least as large: with 500 stored, racing updates of
// 700 and 800 leave 800 in either order.
void RpcChannelImpl::SetRemoteByteOffset(uint64_t offset) {
  uint64_t current = remote_offset_.load();
  while (offset > current && !remote_offset_.compare_exchange_weak(current, offset)) {
  }
  bool off = false;
  // Switched on after the offset is stored, so a sender that sees the flag also sees a valid
  // limit. The exchange succeeds for one caller, which makes the log line appear once.
  if (remote_flow_control_.compare_exchange_strong(off, true)) {
    ZYN_RPC_LOG(zyn::INFO).put("%s StreamFlowControl remote enabled", ToString().c_str());
  }
}

// Needs both the feature flag and a window size that qualifies; either one alone leaves updates
// unattached.
bool RpcChannelImpl::IsLocalFlowControlEnabled() const {
  return FlowControlEnabled() && flowcontrol::IsFlowControlEnabledForWindow(window_);
}

// The result is an absolute position in the stream: 3000 bytes processed with a window of 65536
// gives 68536. Since it is not an increment, a later update makes up for one that was not sent.
uint64_t RpcChannelImpl::CalculateByteOffset() const { return processed_.load() + window_; }

// Raised in the same way as the remote offset, so that sends finishing out of order cannot move it
// back.
void RpcChannelImpl::SetByteOffset(uint64_t offset) {
  uint64_t current = advertised_offset_.load();
  while (offset > current && !advertised_offset_.compare_exchange_weak(current, offset)) {
  }
}

void RpcChannelImpl::DoWindowUpdate() {
  ZynRpcMessage message = NewStreamMessage();
  const uint64_t offset = CalculateByteOffset();
  // Setting the offset here stops Send from computing its own, so the value logged below is the
  // one sent.
  message.set_stream_byte_offset(offset);
  const Status status = Send(message);
  if (status.ok()) {
    ZYN_RPC_LOG(zyn::DEBUG).put("%s StreamFlowControl window update sent %" PRIu64, ToString().c_str(), offset);
  } else {
    ZYN_RPC_LOG(zyn::ERROR)
        .tag("errorCode:RPC51")
        .put("%s StreamFlowControl couldn't send window update: %s", ToString().c_str(), status.ToString().c_str());
  }
  // Repeated because Send can return early, for example on a closed channel, without clearing the
  // flag; left set, it would still mark an update as pending.
  window_update_scheduled_.store(false);
}

// --- settings and descriptions ---

void RpcChannelImpl::SetRpcVersion(quorix::zyn::rpc::RpcVersion version) {
  const uint32_t v = static_cast<uint32_t>(version);
  // The exchange yields the old value for the log. The switch below runs even without a change,
  // because the constructor relies on it to set the flags for a version already stored.
  const uint32_t old = rpc_version_.exchange(v);
  if (old != v) {
    ZYN_RPC_LOG(zyn::DEBUG)
        .put("%s Adjusting stream version local:(%i) remote:(%i)", ToString().c_str(), static_cast<int>(old),
             static_cast<int>(v));
  }
  switch (v) {
    case 1:
      SetShortMethodNamesEnabled(false);
      SetFlowControlEnabled(false);
      break;
    case 2:
      SetShortMethodNamesEnabled(true);
      SetFlowControlEnabled(false);
      break;
    case 3:
      SetShortMethodNamesEnabled(true);
      SetFlowControlEnabled(true);
      break;
    // Other numbers, 0 included, leave the flags as they were.
    default:
      break;
  }
}

// The result is null once DoClose has run. The returned copy keeps the connection alive for as
// long as the caller holds it.
std::shared_ptr<Connection> RpcChannelImpl::connection() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return connection_;
}

// A snapshot that may be out of date on return. It stays false between Close and the queued
// DoClose.
bool RpcChannelImpl::is_closed() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return closed_;
}

bool RpcChannelImpl::is_active() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return active_;
}

RpcStreamInfo RpcChannelImpl::GetInfo() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return get_info();
}

// The caller must hold mutex_; GetInfo is the form that takes it. The connection id comes from a
// stored number because connection_ is already gone when the close callback receives this. A
// channel still waiting for its ack is reported as open.
RpcStreamInfo RpcChannelImpl::get_info() const {
  RpcStreamInfo info;
  info.id = stream_id_;
  info.priority = Priority_ChannelToStream(priority_);
  info.service = service_;
  info.dst = endpoint_.uri();
  info.side = side_ == RPC_CHANNEL_SIDE_CLIENT ? RPC_STREAM_SIDE_CLIENT : RPC_STREAM_SIDE_SERVICE;
  info.state = closed_ ? RPC_STREAM_STATE_CLOSED : RPC_STREAM_STATE_OPEN;
  info.conn_id = connection_id_;
  return info;
}

// Takes mutex_, yet is called for log lines in code that already holds it, as in DoClose, so the
// mutex has to stay recursive. The number before the closing bracket is the local receive window.
std::string RpcChannelImpl::ToString() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::string text = "RpcChannel[" + service_ + (side_ == RPC_CHANNEL_SIDE_CLIENT ? " to " : " on ") + endpoint_.uri() +
                     " cid:" + std::to_string(connection_id_) + " " + UuidTail(stream_id_) +
                     (closed_ ? " CLOSED " : " OPEN ") + std::to_string(window_) + "]";
  return text;
}

}  // namespace zyn::rpc
