/*
 * Takes the place of a socket connection by carrying serialized frames from one object to its
 * joined peer. Send records the message, lets a hook refuse it, and posts the serialized bytes to
 * the peer's delivery dispatcher; there Deliver parses them and Dispatch routes the message to a
 * known channel or opens a server one. mutex_ guards the peer link and the close callbacks and is
 * shared with the channel container, while record_mutex_ guards the sent record and the hook and
 * backs WaitFor. Join has to link the ends first, as an unjoined Send delivers nothing yet can
 * report success.
 */
#include "tests/rpc/connection/in_memory_connection.h"

#include <cstring>
#include <utility>

#include <boost/uuid/uuid_io.hpp>

#include "quorix/zyn/rpc/rpc.pb.h"
#include "rpc/connection/connection_info.h"
#include "rpc/connection/flow_control.h"
#include "rpc/connection/rpc_channel.h"
#include "rpc/connection/rpc_channel_impl.h"
#include "rpc/connection/rpc_service_registry.h"
#include "rpc/connection/rpc_stream_info.h"
#include "rpc/wire/rpc_log.h"

namespace zyn::rpc::testing {

namespace {

std::string FrameBytes(const RpcFrame& frame) {
  // The bytes are copied so that they outlive the frame, and the size is passed explicitly because
  // binary data may contain zero bytes.
  return std::string(reinterpret_cast<const char*>(frame.data()), frame.size());
}

// Reads `bytes` through the receive steps of a connection: the 24-byte
// header, then the body, then the body's chunk walk.
RpcFramePtr ReadFrame(const std::string& bytes) {
  // Allocated as UNDEFINED, the frame is not told which format the sender used, so whatever it
  // needs to know has to come from the bytes.
  RpcFramePtr frame = RpcFrame::Allocate(RpcFrame::FrameFormat::UNDEFINED);
  frame->PrepareToReadHeader();
  auto header = frame->header_view();
  if (bytes.size() < header.size()) return nullptr;
  std::memcpy(header.data(), bytes.data(), header.size());
  // The header has to be filled in before this call, which works out the body size from it. An
  // oversized frame is refused before its body view is used.
  if (!frame->PrepareToReadBody() || frame->too_big()) return nullptr;
  auto body = frame->body_view();
  // The length has to match exactly: a 24-byte header that announces 10 body bytes needs 34 in
  // all, and both 33 and 35 give null.
  if (bytes.size() != header.size() + body.size()) return nullptr;
  // An empty view may have a null pointer, which memcpy does not allow even for a length of zero.
  if (!body.empty()) std::memcpy(body.data(), bytes.data() + header.size(), body.size());
  if (!frame->ParseBody()) return nullptr;
  return frame;
}

}  // namespace

// Returns null both when the message cannot be serialized and when its bytes do not read back.
RpcFramePtr ReceivedFrame(const ZynRpcMessage& message, RpcFrame::FrameFormat format) {
  RpcFramePtr frame = message.Serialize(format);
  return frame ? ReadFrame(FrameBytes(*frame)) : nullptr;
}

InMemoryConnection::InMemoryConnection(uint32_t id, const std::string& remote_endpoint, Dispatcher& delivery,
                                       Dispatcher& user, std::shared_ptr<ChannelFactory> factory,
                                       std::shared_ptr<RpcServiceRegistry> registry)
    : InMemoryConnection(id, remote_endpoint, delivery, user, std::move(factory), std::move(registry), Options()) {}

InMemoryConnection::InMemoryConnection(uint32_t id, const std::string& remote_endpoint, Dispatcher& delivery,
                                       Dispatcher& user, std::shared_ptr<ChannelFactory> factory,
                                       std::shared_ptr<RpcServiceRegistry> registry, Options options)
    : Connection(id, CONNECTION_PRIORITY_NORMAL),
      ChannelContainer(mutex_),
      remote_endpoint_(remote_endpoint),
      delivery_(delivery),
      user_(user),
      factory_(std::move(factory)),
      registry_(std::move(registry)),
      options_(options) {}

InMemoryConnection::~InMemoryConnection() = default;

// The two locks are taken one after the other and never together, so joining the same pair in
// opposite order from two threads cannot deadlock. Each end refers to the other only weakly, so
// the test has to keep both alive.
void InMemoryConnection::Join(const std::shared_ptr<InMemoryConnection>& a,
                              const std::shared_ptr<InMemoryConnection>& b) {
  {
    std::lock_guard<std::recursive_mutex> lock(a->mutex_);
    a->peer_ = b;
  }
  std::lock_guard<std::recursive_mutex> lock(b->mutex_);
  b->peer_ = a;
}

std::string InMemoryConnection::ToString() const {
  return "InMemoryConnection[" + std::to_string(id()) + " " + remote_endpoint_.uri() + "]";
}

// The result is default-constructed, so the id and endpoint given to the constructor do not show
// up in it.
ConnectionInfo InMemoryConnection::GetInfo() const { return ConnectionInfo{}; }

void InMemoryConnection::set_send_hook(SendHook hook) {
  std::lock_guard<std::mutex> lock(record_mutex_);
  send_hook_ = std::move(hook);
}

std::vector<ZynRpcMessage> InMemoryConnection::sent_messages() const {
  std::lock_guard<std::mutex> lock(record_mutex_);
  return sent_;
}

size_t InMemoryConnection::sent_count() const {
  std::lock_guard<std::mutex> lock(record_mutex_);
  return sent_.size();
}

void InMemoryConnection::Notify() {
  // Taking the mutex orders the notification after a waiter's check.
  { std::lock_guard<std::mutex> lock(record_mutex_); }
  changed_.notify_all();
}

bool InMemoryConnection::WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(record_mutex_);
  while (true) {
    // `done` runs unlocked because it may call sent_count or sent_messages, which take this same
    // non-recursive mutex. A notification that lands before the lock is taken again is made up for
    // by the timed re-check.
    lock.unlock();
    const bool ok = done();
    lock.lock();
    if (ok) return true;
    // Re-check at least every few milliseconds: `done` may depend on the
    // other end of the pair, which notifies its own condition.
    if (changed_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                         std::chrono::milliseconds(5))) == std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      lock.unlock();
      // This last check catches a condition that became true during the final wait. With a 12 ms
      // timeout and no notifications, the checks fall at about 0, 5, 10 and 12 ms.
      return done();
    }
  }
}

Status InMemoryConnection::Send(ZynRpcMessage& message, RpcStreamPriority) {
  SendHook hook;
  {
    std::lock_guard<std::mutex> lock(record_mutex_);
    // Recording comes before the closed check and the hook, so the record also holds messages that
    // were refused or never delivered.
    if (options_.record_sent) sent_.push_back(message);
    // The hook is copied out and called without the lock, so it may itself use sent_messages or
    // replace the hook.
    hook = send_hook_;
  }
  Notify();
  if (closed_.load()) return Status(StatusCode::COMMUNICATION_ERROR);
  if (hook) {
    // A returned status ends the send with that value, so a hook that returns success drops the
    // message without the sender noticing. An empty optional lets the message go on.
    if (std::optional<Status> refused = hook(message)) return *refused;
  }
  RpcFramePtr frame = message.Serialize(options_.frame_format);
  if (!frame) return Status(StatusCode::INTERNAL);
  std::shared_ptr<InMemoryConnection> peer;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    peer = peer_.lock();
  }
  if (!peer) return Status(StatusCode::SUCCESS);  // unjoined: recorded only
  // The posted task holds the peer weakly, so queued frames do not keep it alive, and a frame for
  // a peer that is gone by then is dropped.
  std::weak_ptr<InMemoryConnection> weak_peer = peer;
  peer->delivery_.Post([weak_peer, bytes = FrameBytes(*frame)] {
    if (std::shared_ptr<InMemoryConnection> p = weak_peer.lock()) p->Deliver(bytes);
  });
  return Status(StatusCode::SUCCESS);
}

void InMemoryConnection::Deliver(const std::string& bytes) {
  // Send checked only the sender's end, and this end may have been closed after the frame was
  // posted.
  if (closed_.load()) return;
  RpcFramePtr frame = ReadFrame(bytes);
  ZynRpcMessage message;
  // A frame that does not read back is a serialisation fault under test.
  if (!frame || !message.Deserialize(frame)) {
    ZYN_RPC_LOG(zyn::ERROR).put("%s undecodable frame", ToString().c_str());
    Close(CloseReason::PROTOCOL_ERROR);
    return;
  }
  // The count goes up before Dispatch, so a test that polls it can see the new total while the
  // message is still being handled.
  delivered_total_.fetch_add(1);
  Dispatch(message);
  Notify();
}

void InMemoryConnection::Dispatch(const ZynRpcMessage& message) {
  const StreamControlMsg& control = message.stream_control();
  std::shared_ptr<RpcChannel> channel = GetChannel(message.stream_id());
  if (channel) {
    if (message.close_stream()) {
      channel->Close(false, CloseReason::CLOSED_BY_REMOTE);
      return;
    }
    // The offset is applied before the message is handed on, so both Receive and the ack path
    // below find it up to date.
    if (message.has_stream_byte_offset()) channel->SetRemoteByteOffset(message.stream_byte_offset());
    if (!control.has_ack_stream()) {
      channel->Receive(message);
      return;
    }
    if (!control.ack_stream()) {
      ZYN_RPC_LOG(zyn::ERROR).tag("errorCode:RPC55").put("%s Failed to open a channel", ToString().c_str());
      return;
    }
    // Missing settings are passed on as null and not as an empty message, so the negotiation can
    // tell the two apart.
    const auto* settings = control.has_stream_settings() ? &control.stream_settings() : nullptr;
    const uint32_t version = NegotiateStreamVersion(settings);
    if (version == 0) {
      ZYN_RPC_LOG(zyn::ERROR)
          .tag("errorCode:RPC55")
          .put("%s ack stream: unsupported version %s, closing", ToString().c_str(),
               StreamSettingsToString(settings).c_str());
      channel->Close(true, CloseReason::VERSION_NOT_SUPPORTED);
      return;
    }
    // The negotiated version has to be in the channel before ReceiveAckStream tells it that the
    // stream is open.
    ApplyStreamSettings(*channel, settings, version);
    channel->ReceiveAckStream();
    return;
  }

  const RpcStreamPriority priority = message.has_priority() ? message.priority() : RPC_STREAM_PRIORITY_NORMAL;
  if (control.has_ack_stream()) {
    // A positive ack for an unknown stream means the peer has opened one that this end no longer
    // has, for instance because the channel went away while the request was in flight. The peer is
    // told to close it; a negative ack left nothing open.
    if (control.ack_stream()) {
      ZynRpcMessage close;
      close.set_stream_id(message.stream_id());
      close.mutable_stream_control()->set_close_stream(true);
      Send(close, priority);
    }
    return;
  }
  // Late closes and statuses for unknown streams are dropped. Reply itself sends a status, so
  // answering one with another could bounce between the two ends without end.
  if (control.has_close_stream()) return;
  if (message.rpc_control().has_status()) return;
  if (!message.open_stream() || message.service().empty()) {
    Reply(message, Status(StatusCode::INTERNAL), priority);
    return;
  }
  OpenServerStream(message, priority);
}

void InMemoryConnection::OpenServerStream(const ZynRpcMessage& message, RpcStreamPriority priority) {
  // Without a registry the entry stays empty and takes the same refusal path as an unknown
  // service.
  const RpcServiceRegistry::RpcServiceEntry entry =
      registry_ ? registry_->GetServiceInfo(message.service()) : RpcServiceRegistry::RpcServiceEntry{};
  if (entry.service == nullptr || !factory_) {
    // No forwarding here: an unknown service is refused as a connection
    // without a forwarder refuses it.
    Reply(message,
          Status(StatusCode::UNAVAILABLE, "Requested service " + message.service() +
                                              " is not registered with forwarder. Check with service provider"),
          priority);
    return;
  }
  const RpcChannelOptions& options = entry.options.channel;
  if (!flowcontrol::IsConnectionAcceptStreamWithWindow(shared_from_this(), options.flow_control.max_rx_window)) {
    return;
  }
  const StreamControlMsg& control = message.stream_control();
  const auto* settings = control.has_stream_settings() ? &control.stream_settings() : nullptr;
  const uint32_t version = NegotiateStreamVersion(settings);
  // Version 0 means there is no common one. The refusal comes before the channel is made, so there
  // is nothing to undo.
  if (version == 0) {
    Reply(message, Status(StatusCode::UNIMPLEMENTED), priority);
    return;
  }
  std::shared_ptr<RpcChannel> channel = factory_->NewServerChannel(remote_endpoint_.uri(), message.service(),
                                                                   message.stream_id(), shared_from_this(), options);
  // Settings go in before Open, so the channel does not start without its negotiated version.
  ApplyStreamSettings(*channel, settings, version);
  channel->Open();
  // The info is taken once and copied into the posted task, so on_open describes the stream as it
  // was at opening even if it has closed by the time user_ runs the task.
  const RpcStreamInfo info = channel->GetInfo();
  if (ServiceRegistry::OnStreamOpen on_open = registry_->GetOnStreamOpen()) {
    user_.Post([on_open, info] { on_open(info); });
  }
  if (ServiceRegistry::OnStreamClose on_close = registry_->GetOnStreamClose()) channel->SetOnClose(on_close);
}

void InMemoryConnection::Reply(const ZynRpcMessage& message, const Status& status, RpcStreamPriority priority) {
  ZynRpcMessage reply;
  reply.set_stream_id(message.stream_id());
  // Setting the id only when the request carried one keeps an absent id absent, where an
  // unconditional copy would send a default value.
  if (message.has_call_id()) reply.set_call_id(message.call_id());
  FillStatusMsg(status, reply.mutable_rpc_control()->mutable_status());
  Send(reply, priority);
}

bool InMemoryConnection::RegisterChannel(const std::shared_ptr<RpcChannel>& channel) {
  // Close has already gone through the container's channels by then or is about to, so a latecomer
  // is closed here and the caller learns from the false result that it was not registered.
  if (closed_.load()) {
    channel->Close(false, CloseReason::UNKNOWN);
    return false;
  }
  ChannelContainer::RegisterChannel(channel);
  return true;
}

void InMemoryConnection::UnregisterChannel(const std::shared_ptr<RpcChannel>& channel) {
  ChannelContainer::UnregisterChannel(channel);
}

void InMemoryConnection::OnRxMsgQueued() {
  // rx_queued_ is the current depth and falls again on dequeue, while the totals only grow. After
  // 3 queued and 2 dequeued it is 1, and the totals are 3 and 2.
  rx_queued_.fetch_add(1);
  rx_queued_total_.fetch_add(1);
  Notify();
}

void InMemoryConnection::OnRxMsgDequeued() {
  rx_queued_.fetch_sub(1);
  rx_dequeued_total_.fetch_add(1);
  Notify();
}

void InMemoryConnection::OnRxMsgConsumed(const ZynRpcMessage&) {
  rx_consumed_total_.fetch_add(1);
  Notify();
}

void InMemoryConnection::Close(CloseReason reason) {
  // The exchange lets a single caller through, so the callbacks run once and with the first
  // reason. A later or concurrent call returns at once, without waiting for the first to finish.
  if (closed_.exchange(true)) return;
  std::vector<CloseCallback> callbacks;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The callbacks are moved out so that they run without mutex_ and the connection no longer
    // holds what they captured.
    callbacks.swap(on_close_);
  }
  // The container's channels are closed through the map variant, after the
  // lock, as the real connection does.
  ChannelContainer::NotifyChannelsOnDown(reason);
  for (const CloseCallback& callback : callbacks) callback(reason);
  Notify();
}

bool InMemoryConnection::RegisterOnClose(CloseCallback callback) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Close sets closed_ before it takes mutex_ to collect the callbacks. A callback that passes
  // this check under the lock is therefore in the list before the swap, and a later one is
  // refused, so none is accepted and then forgotten.
  if (closed_.load()) return false;
  on_close_.push_back(std::move(callback));
  return true;
}

}  // namespace zyn::rpc::testing
