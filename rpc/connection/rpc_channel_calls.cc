// RpcChannelImpl: the operation queue, the call operations and the receive
// path from the connection's dispatch to the calls.
#include <cinttypes>
#include <limits>
#include <utility>

#include "quorix/zyn/rpc/rpc.pb.h"
#include "rpc/connection/channel_scheduler.h"
#include "rpc/connection/connection.h"
#include "rpc/connection/rpc_channel_impl.h"
#include "rpc/connection/rpc_service_method.h"
#include "rpc/connection/rpc_service_registry.h"
#include "rpc/connection/server_call.h"
#include "rpc/wire/client_call.h"
#include "rpc/wire/rpc_call.h"
#include "rpc/wire/rpc_log.h"
#include "rpc/wire/zyn_rpc_message.h"

namespace zyn::rpc {

namespace {

std::string MessageText(const ZynRpcMessage& message) {
  if (zyn::Logger::logLevel.load(std::memory_order_relaxed) >= zyn::TRACE) return message.DebugString(true);
  return "...";
}

// A message that names no call and carries neither payload nor status: what
// is left of a window update once the dispatch has applied its offset. There
// is nothing in it to deliver and nothing to answer.
bool CarriesNothingForACall(const ZynRpcMessage& message) {
  return !message.has_call_id() && message.method_name().empty() && !message.has_payload() &&
         message.payload_size() == 0 && !message.rpc_control().has_status() && !message.cancel_call();
}

}  // namespace

// One received message waiting in the operation queue. It was counted as
// queued at the connection; it is counted out exactly once, when its
// DoReceive takes it or, should that never happen (the channel closed or was
// destroyed first), when it is dropped. A dropped message also gives its
// connection-level credit back, since nobody else will consume it.
// A message held back while its stream is full is counted out of the
// connection's waiting messages at once (it must not pause the connection's
// reading) and consumed when it is delivered or dropped.
class RpcChannelImpl::PendingReceive {
 public:
  PendingReceive(std::weak_ptr<Connection> connection, ZynRpcMessage message)
      : connection_(std::move(connection)), message_(std::move(message)) {}
  ~PendingReceive() {
    if (!delivered_) Drop();
  }

  PendingReceive(const PendingReceive&) = delete;
  PendingReceive& operator=(const PendingReceive&) = delete;

  // Counts the message out of the connection's waiting messages (once).
  void Dequeue() {
    if (dequeued_) return;
    dequeued_ = true;
    if (std::shared_ptr<Connection> connection = connection_.lock()) connection->OnRxMsgDequeued();
  }

  // Counts the message out as taken for processing; returns the connection
  // to report its consumption to (may be empty).
  std::shared_ptr<Connection> Take() {
    Dequeue();
    delivered_ = true;
    return connection_.lock();
  }

  // Counts the message out without delivering it.
  void Drop() {
    Dequeue();
    delivered_ = true;
    if (std::shared_ptr<Connection> connection = connection_.lock()) connection->OnRxMsgConsumed(message_);
  }

  const ZynRpcMessage& message() const { return message_; }

 private:
  std::weak_ptr<Connection> connection_;
  const ZynRpcMessage message_;
  bool dequeued_ = false;
  bool delivered_ = false;
};

namespace {
// Messages a full stream holds back at most: messages without payload cost
// memory but no window, so their number is bounded on its own.
constexpr size_t kMaxHeldMessages = 4096;
}  // namespace

// --- operation queue ---

void RpcChannelImpl::Append(Operation operation, bool wake) {
  ZYN_RPC_LOG(zyn::TRACE).put("%s Appending operation", ToString().c_str());
  bool was_idle = false;
  queue_.Append(std::move(operation), &was_idle);
  if (!wake) {
    if (was_idle) wake_owed_.store(true);
    return;
  }
  if (was_idle || wake_owed_.exchange(false)) Schedule();
}

void RpcChannelImpl::Schedule() {
  // Null only while the channel is being destroyed: nothing more will run.
  std::shared_ptr<RpcChannelImpl> self = weak_from_this().lock();
  if (!self || scheduler_->Enqueue(self)) return;
  // The scheduler will never serve this channel (its priority has no queue
  // there). Rather than leave its callers waiting, it closes and runs what is
  // queued itself, on the loop. The task holds the channel, like a queued
  // close, so that the close work runs even when every other holder lets go.
  ZYN_RPC_LOG(zyn::ERROR)
      .put("%s Refused by the channel scheduler (channel priority %d), closing", ToString().c_str(),
           static_cast<int>(priority_));
  std::lock_guard<std::mutex> lock(refused_mutex_);
  refused_task_ = timers_.Schedule(0, [self] { self->RunRefused(); });
}

void RpcChannelImpl::RunRefused() {
  bool close = false;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!closed_) {
      close = true;
      refused_ = true;
      if (connection_) connection_->UnregisterChannel(shared_from_this());
    }
  }
  // A server channel's peer is waiting for the acknowledgement: it is told.
  // A client channel never sent its open request.
  if (close) DoClose(side_ == RPC_CHANNEL_SIDE_SERVER, CloseReason::UNKNOWN);
  // What is queued runs against the closed channel: calls not yet linked are
  // told that the channel is down, sends are refused.
  while (Process(std::numeric_limits<size_t>::max())) {
  }
}

bool RpcChannelImpl::Process(size_t max_operations) {
  ZYN_RPC_LOG(zyn::DEBUG).put("%s Processing up to %zu operations", ToString().c_str(), max_operations);
  const Stopwatch running = Stopwatch::StartNew();
  size_t processed = 0;
  while (processed < max_operations) {
    Operation operation;
    if (!queue_.TakeFront(&operation)) break;
    operation();
    ++processed;
  }
  const uint64_t pending = queue_.MarkIdleIfEmpty();
  ZYN_RPC_LOG(zyn::DEBUG)
      .put("%s Processed %zu operations in %" PRId64 " ms, %" PRIu64 " pending", ToString().c_str(), processed,
           running.ElapsedMilliseconds(), pending);
  return pending > 0;
}

// --- calls ---
// The operations capture copies of their const reference arguments with
// init-captures: those members are not const, so moving an operation into
// the queue moves them instead of copying them again.

RpcChannel::CallHandle RpcChannelImpl::NewCall(const RpcMethod& method) {
  CallType type;
  if (!CallTypeForMethod(method.type(), CallSide::CLIENT, &type)) return CallHandle();
  RpcCallPtr call = client::CreateClientCall(method, NextCallId(), shared_from_this());
  if (!call) return CallHandle();
  LinkCall(call);
  return call;
}

namespace {
// A client call that sends one message: its maker (a generated stub) sends
// it right after starting the call.
bool SendsAtOnce(const RpcCall& call) {
  return call.type() == CALL_TYPE_UNARY || call.type() == CALL_TYPE_REMOTE_STREAMING;
}
}  // namespace

void RpcChannelImpl::LinkCall(const RpcCallPtr& call) {
  Append([this, call = call] { DoLinkCall(call); }, !SendsAtOnce(*call));
}

void RpcChannelImpl::DoLinkCall(const RpcCallPtr& call) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (closed_) {
    ZYN_RPC_LOG(zyn::DEBUG)
        .put("%s Is already closed - won't link call %s", ToString().c_str(), call->ToString().c_str());
    call->HandleChannelDown();
    return;
  }
  calls_[call->call_id()] = call;
}

void RpcChannelImpl::UnlinkCall(uint64_t call_id) {
  RpcCallPtr released;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = calls_.find(call_id);
  if (it != calls_.end()) {
    ZYN_RPC_LOG(zyn::DEBUG).put("%s Releasing call 0x%04" PRIx64, ToString().c_str(), call_id);
    // The map's reference goes after the lock: the call may be the last
    // holder of this channel.
    released.swap(it->second);
    calls_.erase(it);
    return;
  }
  if (!closed_) {
    ZYN_RPC_LOG(zyn::WARNING).put("%s Couldn't release call 0x%04" PRIx64 " - not found", ToString().c_str(), call_id);
  }
}

void RpcChannelImpl::ReleaseCalls(const CallMap& calls) {
  for (const auto& entry : calls) {
    ZYN_RPC_LOG(zyn::DEBUG).put("%s Notifying and releasing call 0x%04" PRIx64, ToString().c_str(), entry.first);
    entry.second->HandleChannelDown();
  }
}

void RpcChannelImpl::Start(const RpcCallPtr& call, const ClientContext& context,
                           const std::shared_ptr<MessageConsumer>& consumer) {
  // The queued copy of the context moves on into the call.
  Append(
      [call = call, context = context, consumer = consumer]() mutable { DoStart(call, std::move(context), consumer); },
      !SendsAtOnce(*call));
}

// A payload handed over counts against the stream's backlog until its turn
// has framed it (the frame is charged before the payload is given back).
void RpcChannelImpl::Send(const RpcCallPtr& call, const SharedBufferPtr& payload) {
  const uint64_t bytes = payload ? payload->size() : 0;
  egress_->AddPending(bytes);
  EgressBacklogPtr egress = egress_;
  Append([call = call, payload = payload, egress = std::move(egress), bytes] {
    DoSend(call, payload);
    egress->RemovePending(bytes);
  });
}

void RpcChannelImpl::Complete(const RpcCallPtr& call, const SharedBufferPtr& payload, const Status& status) {
  const uint64_t bytes = payload ? payload->size() : 0;
  egress_->AddPending(bytes);
  EgressBacklogPtr egress = egress_;
  Append([call = call, payload = payload, status = status, egress = std::move(egress), bytes] {
    DoComplete(call, payload, status);
    egress->RemovePending(bytes);
  });
}

void RpcChannelImpl::WhenEgressDrained(std::function<void()> resume) {
  std::weak_ptr<RpcChannelImpl> weak = weak_from_this();
  egress_->WhenDrained([weak, resume = std::move(resume)] {
    if (std::shared_ptr<RpcChannelImpl> self = weak.lock()) self->Append(resume);
  });
}

void RpcChannelImpl::Done(const RpcCallPtr& call, const Status& status) {
  Append([call = call, status = status] { DoDone(call, status); });
}

void RpcChannelImpl::Cancel(const RpcCallPtr& call) {
  Append([call = call] { DoCancel(call); });
}

void RpcChannelImpl::DoStart(const RpcCallPtr& call, ClientContext context,
                             const std::shared_ptr<MessageConsumer>& consumer) {
  call->DoStart(std::move(context), consumer);
}

void RpcChannelImpl::DoSend(const RpcCallPtr& call, const SharedBufferPtr& payload) { call->DoSend(payload); }

void RpcChannelImpl::DoComplete(const RpcCallPtr& call, const SharedBufferPtr& payload, const Status& status) {
  call->DoComplete(payload, status);
}

void RpcChannelImpl::DoDone(const RpcCallPtr& call, const Status& status) { call->DoDone(status); }

void RpcChannelImpl::DoCancel(const RpcCallPtr& call) { call->DoCancel(); }

// --- receive path ---

void RpcChannelImpl::Receive(ZynRpcMessage message) {
  ZYN_RPC_LOG(zyn::DEBUG).put("%s Receive(msg=%s)", ToString().c_str(), MessageText(message).c_str());
  if (CarriesNothingForACall(message)) {
    ZYN_RPC_LOG(zyn::DEBUG).put("%s StreamFlowControl window update only - nothing to deliver", ToString().c_str());
    return;
  }
  std::weak_ptr<Connection> connection;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (closed_ || !connection_) {
      ZYN_RPC_LOG(zyn::ERROR).tag("errorCode:RPC52").put("%s Couldn't receive - already closed", ToString().c_str());
      return;
    }
    connection = connection_;
    connection_->OnRxMsgQueued();
  }
  const uint64_t payload = message.payload_size();
  if (IsLocalFlowControlEnabled() && payload > 0) {
    const uint64_t total = received_.fetch_add(payload) + payload;
    ZYN_RPC_LOG(zyn::DEBUG)
        .put("%s StreamFlowControl received:%" PRIu64 " total:%" PRIu64, ToString().c_str(), payload, total);
  }
  auto pending = std::make_shared<PendingReceive>(std::move(connection), std::move(message));
  Append([this, pending] { DoReceive(pending); });
}

void RpcChannelImpl::DoReceive(const std::shared_ptr<PendingReceive>& pending) {
  if (is_closed()) {
    ZYN_RPC_LOG(zyn::ERROR).tag("errorCode:RPC52").put("%s Couldn't receive - already closed", ToString().c_str());
    pending->Drop();
    return;
  }
  if (HoldWhileFull(pending)) return;
  Deliver(pending);
}

// A flow-controlled server stream whose replies are not being taken takes in
// no more requests: they wait here (so its window stops growing and a peer
// that keeps to it stops sending) until the backlog has drained. A peer that
// sends past the window it was given loses the stream.
bool RpcChannelImpl::HoldWhileFull(const std::shared_ptr<PendingReceive>& pending) {
  if (side_ != RPC_CHANNEL_SIDE_SERVER || !IsLocalFlowControlEnabled()) return false;
  if (held_.empty() && !egress_->full()) return false;
  pending->Dequeue();
  const uint64_t received = received_.load();
  const uint64_t offset = advertised_offset_.load();
  if ((offset != 0 && received > offset) || held_.size() >= kMaxHeldMessages) {
    ZYN_RPC_LOG(zyn::WARNING)
        .put("%s StreamFlowControl peer sent past its window (received:%" PRIu64 " offset:%" PRIu64
             " held:%zu) - closing",
             ToString().c_str(), received, offset, held_.size());
    Close(true, CloseReason::STREAM_CONGESTED);
    return true;
  }
  held_.push_back(pending);
  held_count_.store(held_.size());
  if (!release_armed_) {
    release_armed_ = true;
    ZYN_RPC_LOG(zyn::DEBUG)
        .put("%s Stream backlog full (%" PRIu64 " bytes) - holding received messages", ToString().c_str(),
             egress_->total());
    WhenEgressDrained([this] { DoReleaseHeld(); });
  }
  return true;
}

void RpcChannelImpl::DoReleaseHeld() {
  release_armed_ = false;
  while (!held_.empty() && !is_closed()) {
    if (egress_->full()) {
      release_armed_ = true;
      WhenEgressDrained([this] { DoReleaseHeld(); });
      return;
    }
    std::shared_ptr<PendingReceive> pending = std::move(held_.front());
    held_.pop_front();
    held_count_.store(held_.size());
    Deliver(pending);
  }
}

void RpcChannelImpl::Deliver(const std::shared_ptr<PendingReceive>& pending) {
  const ZynRpcMessage& message = pending->message();
  const std::shared_ptr<Connection> connection = pending->Take();
  const Status status = message.method_name().empty() ? ReceiveForEstablishedCall(message) : ReceiveForNewCall(message);
  if (connection) connection->OnRxMsgConsumed(message);

  const uint64_t payload = message.payload_size();
  if (payload > 0 && IsLocalFlowControlEnabled()) {
    const uint64_t total = processed_.fetch_add(payload) + payload;
    ZYN_RPC_LOG(zyn::DEBUG)
        .put("%s StreamFlowControl consumed:%" PRIu64 " total:%" PRIu64, ToString().c_str(), payload, total);
    ScheduleWindowUpdateIfDue();
  }

  if (status.code != static_cast<int32_t>(StatusCode::NOT_SET) && !status.ok()) {
    ZYN_RPC_LOG(zyn::DEBUG)
        .put("%s Receive failed for call %" PRIu64 " - replying with status %s", ToString().c_str(), message.call_id(),
             status.ToString().c_str());
    ReplyWithStatus(message, status);
  }
}

void RpcChannelImpl::ScheduleWindowUpdateIfDue() {
  const uint64_t processed = processed_.load();
  const uint64_t received = received_.load();
  const uint64_t offset = advertised_offset_.load();
  const bool due = received - processed < window_ / 2 && offset - processed < (2 * window_) / 3;
  if (!due) return;
  bool scheduled = false;
  if (!window_update_scheduled_.compare_exchange_strong(scheduled, true)) {
    ZYN_RPC_LOG(zyn::DEBUG).put("%s StreamFlowControl window update was already scheduled", ToString().c_str());
    return;
  }
  ZYN_RPC_LOG(zyn::DEBUG)
      .put("%s StreamFlowControl schedule window update, received:%" PRIu64 " processed:%" PRIu64 " offset:%" PRIu64,
           ToString().c_str(), received, processed, offset);
  Append([this] { DoWindowUpdate(); });
}

void RpcChannelImpl::ReplyWithStatus(const ZynRpcMessage& message, const Status& status) {
  ZynRpcMessage reply;
  reply.set_call_id(message.call_id());
  if (!FillStatusMsg(status, reply.mutable_rpc_control()->mutable_status())) {
    ZYN_RPC_LOG(zyn::ERROR)
        .tag("errorCode:RPC50")
        .put("%s Failed to report status %s - couldn't build StatusMsg", ToString().c_str(), status.ToString().c_str());
    return;
  }
  Send(reply);
}

Status RpcChannelImpl::ReceiveForNewCall(const ZynRpcMessage& message) {
  ZYN_RPC_LOG(zyn::DEBUG).put("%s ReceiveForNewCall method %s", ToString().c_str(), message.method_name().c_str());
  // Read once: the setting may change meanwhile. A full name is looked up
  // as it came, without a copy; a short one is joined to the service in a
  // buffer of the thread's own, which keeps its storage from call to call.
  const bool short_names = ShortMethodNamesEnabled();
  thread_local std::string joined;
  if (short_names) {
    joined.assign(service_);
    joined += '/';
    joined += message.method_name();
  }
  const std::string& name = short_names ? joined : message.method_name();
  const RpcServiceMethod* method = registry_ ? registry_->GetMethod(name) : nullptr;
  if (method == nullptr) {
    ZYN_RPC_LOG(zyn::ERROR)
        .tag("errorCode:RPC503")
        .put("%s Can't find RPC method %s", ToString().c_str(), message.method_name().c_str());
    return Status(StatusCode::UNIMPLEMENTED);
  }
  const uint64_t call_id = message.call_id();
  ZYN_RPC_LOG(zyn::DEBUG)
      .put("%s New call 0x%04" PRIx64 " for %s", ToString().c_str(), call_id, method->method().ToString().c_str());
  bool exists;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    exists = calls_.count(call_id) != 0;
  }
  if (exists) {
    ZYN_RPC_LOG(zyn::ERROR)
        .tag("errorCode:RPC50")
        .put("%s Can't start new call (0x%04" PRIx64 " for %s) - already exists", ToString().c_str(), call_id,
             method->method().ToString().c_str());
    return Status(StatusCode::INTERNAL);
  }
  std::shared_ptr<RpcChannel> self = shared_from_this();
  boost::intrusive_ptr<server::ServerCall> call;
  CallType type = CALL_TYPE_UNARY;
  const bool known_type = CallTypeForMethod(method->method().type(), CallSide::SERVER, &type);
  switch (known_type ? type : static_cast<CallType>(0)) {
    case CALL_TYPE_UNARY:
      call = new server::detail::ServerCallT<CALL_TYPE_UNARY>(call_id, self, method);
      break;
    case CALL_TYPE_LOCAL_STREAMING:
      call = new server::detail::ServerCallT<CALL_TYPE_LOCAL_STREAMING>(call_id, self, method);
      break;
    case CALL_TYPE_REMOTE_STREAMING:
      call = new server::detail::ServerCallT<CALL_TYPE_REMOTE_STREAMING>(call_id, self, method);
      break;
    case CALL_TYPE_BIDI_STREAMING:
      call = new server::detail::ServerCallT<CALL_TYPE_BIDI_STREAMING>(call_id, self, method);
      break;
    default:
      ZYN_RPC_LOG(zyn::ERROR)
          .tag("errorCode:RPC50")
          .put("%s Unexpected method type %i", ToString().c_str(), static_cast<int>(method->method().type()));
      return Status(StatusCode::SUCCESS);
  }
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    calls_[call_id] = call;
    connection = connection_;
  }
  if (connection) {
    call->Accept(message, connection->GetRemoteEndpoint(), connection->GetRemoteAuthentication(), connection->id());
  } else {
    call->Accept(message, zyn::net::Endpoint(), zyn::net::PeerAuthentication());
  }
  call->Receive(message);
  return Status(StatusCode::SUCCESS);
}

Status RpcChannelImpl::ReceiveForEstablishedCall(const ZynRpcMessage& message) {
  RpcCallPtr call;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    ZYN_RPC_LOG(zyn::DEBUG).put("%s ReceiveForEstablishedCall", ToString().c_str());
    auto it = calls_.find(message.call_id());
    if (it != calls_.end()) call = it->second;
  }
  if (call) {
    call->Receive(message);
    return Status(StatusCode::SUCCESS);
  }
  const RpcControlMsg& control = message.rpc_control();
  if (control.has_status() && control.status().has_code() && control.status().code() != 0) {
    const char* code_name = quorix::zyn::rpc::RpcStatusMsg::StatusCode_Name(control.status().code()).c_str();
    if (control.status().code() == quorix::zyn::rpc::RpcStatusMsg::UNAVAILABLE) {
      ZYN_RPC_LOG(zyn::ERROR)
          .tag("errorCode:RPC503")
          .put("%s Received failed status : %s with message : %s", ToString().c_str(), code_name,
               control.status().message().c_str());
    } else {
      ZYN_RPC_LOG(zyn::DEBUG)
          .put("%s Ignoring received message for non existing call 0x%04" PRIx64 " with status %s", ToString().c_str(),
               message.call_id(), code_name);
    }
    return Status(StatusCode::NOT_SET);
  }
  ZYN_RPC_LOG(zyn::ERROR)
      .tag("errorCode:RPC54")
      .put("%s Received message for non existing call 0x%04" PRIx64, ToString().c_str(), message.call_id());
  return Status(StatusCode::INTERNAL);
}

}  // namespace zyn::rpc
