// RpcConnection message dispatch: connection-level control messages
// (settings, keep-alive and ping) and stream messages, which go to the
// stream's channel, open a server channel for a local service, or are bound
// to a stream forwarder of the transport; refused streams are answered with
// status-only messages.
#include <algorithm>
#include <cstring>
#include <utility>

#include <boost/smart_ptr/bad_weak_ptr.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "logging/logger.h"
#include "platform/runtime/digest.h"
#include "rpc/connection/channel_factory.h"
#include "rpc/connection/connection_transport.h"
#include "rpc/connection/flow_control.h"
#include "rpc/connection/keepalive_messages.h"
#include "rpc/connection/remote_service_manager.h"
#include "rpc/connection/rpc_channel.h"
#include "rpc/connection/rpc_channel_impl.h"
#include "rpc/connection/rpc_connection.h"
#include "rpc/connection/rpc_ping.h"
#include "rpc/connection/rpc_service_registry.h"
#include "rpc/connection/rpc_stream_forwarder.h"
#include "rpc/connection/rpc_stream_info.h"
#include "rpc/wire/channel_priority.h"
#include "rpc/wire/rpc_log.h"

namespace zyn::rpc {

namespace {

// Key of the header that carries the digest of the peer's certificate to the forwarding target. It
// is compared exactly when received copies are removed, and the same constant is used when the new
// one is written.
constexpr char kThumbprintHeader[] = "source-connection-thumbprint";

// The short stream name below TRACE, the full uuid text at TRACE.
std::string StreamName(const boost::uuids::uuid& id) {
  return zyn::Logger::logLevel.load() >= zyn::TRACE ? boost::uuids::to_string(id) : UuidTail(id);
}

std::string FullName(const boost::uuids::uuid& id) { return boost::uuids::to_string(id); }

// Returns a pointer into the message, so it is valid only as long as the message lives and is not
// changed. Null means the peer sent no stream settings; callers pass that null on to the version
// negotiation and to the logging.
const quorix::zyn::rpc::StreamSettingsMsg* StreamSettingsOf(const ZynRpcMessage& message) {
  const StreamControlMsg& sc = message.stream_control();
  return sc.has_stream_settings() ? &sc.stream_settings() : nullptr;
}

}  // namespace

// --- Control messages (connection lock held by the receive path) ---

bool RpcConnection::ProcessControlMessage(const ZynRpcMessage& message, ConnectionTransport& transport,
                                          CloseReason& reason) {
  // A false result tells the receive path that the message was not accepted, with reason as the
  // explanation. For both keep-alive kinds the reason is set before the handler runs, so a handler
  // only has to return false. It is therefore also set when the call succeeds and means nothing
  // then.
  const FrameMsg& frame = message.frame();
  if (frame.has_keepalive_request()) {
    reason = CloseReason::KEEPALIVE_ERROR;
    return ProcessKeepAliveRequest(frame.keepalive_request());
  }
  if (frame.has_keepalive_response()) {
    reason = CloseReason::KEEPALIVE_ERROR;
    return ProcessKeepAliveResponse(frame.keepalive_response());
  }
  // A message of none of the three kinds is rejected here with reason left as the caller passed
  // it.
  if (!message.has_settings()) return false;

  // Settings are checked before any state changes. On failure the connection keeps its state, its
  // negotiation timer and its frame format, and the callee fills in reason.
  if (!ProcessConnectionSettings(message.settings(), transport, reason)) return false;
  ZYN_RPC_LOG(zyn::TRACE)
      .put("RpcConnection::ConnectCallback %s state switch to CONNECTION_STATE_CONNECTED", ToStringLocked().c_str());
  // Empties the member and keeps the handle in a local, which is destroyed when the method
  // returns, after the state and the frame format have been set.
  TimerHandle negotiation_timer = std::move(negotiation_timer_);
  state_ = CONNECTION_STATE_CONNECTED;
  PostConnectionEstablished();
  // The local option wins over what the peer announced: frame_version is not even looked at in
  // this branch.
  if (options_.internal && options_.internal->force_legacy_format) {
    frame_format_ = RpcFrame::FrameFormat::LEGACY;
    ZYN_RPC_LOG(zyn::DEBUG)
        .put("RpcConnection::ConnectCallback %s force to use legacy frame format", ToStringLocked().c_str());
  } else {
    // Version 0 selects LEGACY and any other number VERSION_2, so 1 and 7 give the same result.
    // The format chosen here is the one used later when a forwarded frame is serialized again.
    frame_format_ = message.frame_version() == 0 ? RpcFrame::FrameFormat::LEGACY : RpcFrame::FrameFormat::VERSION_2;
    ZYN_RPC_LOG(zyn::DEBUG)
        .put("RpcConnection::ConnectCallback %s select frame format %s", ToStringLocked().c_str(),
             RpcFrame::FrameFormatToCStr(frame_format_));
  }
  return true;
}

bool RpcConnection::ProcessKeepAliveRequest(const quorix::zyn::rpc::KeepAliveRequestMsg& request) {
  // The response is built from the request and is empty when the request has no id. Returning
  // false then becomes a KEEPALIVE_ERROR in ProcessControlMessage.
  std::optional<ZynRpcMessage> response = MakeKeepAliveResponse(request);
  if (!response) {
    ZYN_RPC_LOG(zyn::DEBUG).put("%s Keepalive - discarding keep alive request with no id", ToStringLocked().c_str());
    return false;
  }
  // Pings and keep-alives share one message type and differ only by id. Both get the same answer,
  // so this choice affects nothing but the log text.
  if (IsPingId(request.id())) {
    ZYN_RPC_LOG(zyn::DEBUG)
        .put("%s Ping - processing ping request with id %lu", ToStringLocked().c_str(),
             static_cast<unsigned long>(request.id()));
  } else {
    ZYN_RPC_LOG(zyn::DEBUG)
        .put("%s Keepalive - processing keep alive request with id %lu", ToStringLocked().c_str(),
             static_cast<unsigned long>(request.id()));
  }
  Send(*response, kKeepAlivePriority);
  return true;
}

bool RpcConnection::ProcessKeepAliveResponse(const quorix::zyn::rpc::KeepAliveResponseMsg& response) {
  // The id decides which component gets the response, so one without an id cannot be delivered and
  // is rejected.
  if (!response.has_id()) {
    ZYN_RPC_LOG(zyn::ERROR)
        .tag("errorCode:RPC32")
        .put("%s Keepalive - discarding response with no id", ToStringLocked().c_str());
    return false;
  }
  const unsigned long id = static_cast<unsigned long>(response.id());
  // Ids outside the ping range belong to keepalive_, the others to ping_. The component's own
  // result is returned, so it can still reject an id it does not expect. A response for a
  // component that does not exist is an error as well.
  if (!IsPingId(response.id())) {
    if (keepalive_) return keepalive_->HandleKeepAliveResponse(response);
    ZYN_RPC_LOG(zyn::ERROR)
        .tag("errorCode:RPC32")
        .put("%s Keepalive - unrecognized response recieved [id:%lu %s]", ToStringLocked().c_str(), id,
             options_.keepalive.enabled ? "Enabled" : "Disabled");
    return false;
  }
  if (ping_) return ping_->HandlePingResponse(response);
  ZYN_RPC_LOG(zyn::ERROR)
      .tag("errorCode:RPC32")
      .put("%s Ping - unrecognized response recieved [id:%lu %s]", ToStringLocked().c_str(), id,
           options_.ping.enabled ? "Enabled" : "Disabled");
  return false;
}

// --- Stream messages (no connection lock held) ---

void RpcConnection::ProcessZynRpcMessage(const RpcFramePtr& frame, ZynRpcMessage&& message,
                                         const std::shared_ptr<ConnectionTransport>& transport) {
  // Refers into message, so it must not be used once the message has been moved into the channel
  // below.
  const boost::uuids::uuid& stream_id = message.stream_id();
  // The shared pointer keeps the channel alive for the whole call, which matters because no
  // connection lock is held that would stop another thread from dropping it.
  const std::shared_ptr<RpcChannel> channel = GetChannel(stream_id);

  // The connection window belongs to all streams together, so it is updated before the channel is
  // tested. An update arriving on a frame for an unknown stream still counts.
  if (message.has_connection_byte_offset()) {
    ZYN_RPC_LOG(zyn::DEBUG)
        .put("%s ConnectionFlowControl received window update %lu", ToString().c_str(),
             static_cast<unsigned long>(message.connection_byte_offset()));
    SetRemoteByteOffset(message.connection_byte_offset());
  }
  if (!channel) {
    ProcessUnknownStream(frame, message, transport);
    return;
  }

  const StreamControlMsg& sc = message.stream_control();
  ZYN_RPC_LOG(zyn::TRACE)
      .put("%s Received frame on an existing channel %s", ToString().c_str(), StreamName(stream_id).c_str());
  // Close takes precedence over the rest of the frame: a stream offset, an ack or data in the same
  // message is not processed after it.
  if (message.close_stream()) {
    ZYN_RPC_LOG(zyn::DEBUG).put("%s Received stream close %s", ToString().c_str(), StreamName(stream_id).c_str());
    channel->Close(false, CloseReason::CLOSED_BY_REMOTE);
    return;
  }
  // There is no return here: a frame can carry a window update together with an ack or data, and
  // the offset is applied before those are handled.
  if (message.has_stream_byte_offset()) {
    ZYN_RPC_LOG(zyn::DEBUG)
        .put("%s StreamFlowControl received window update %lu", channel->ToString().c_str(),
             static_cast<unsigned long>(message.stream_byte_offset()));
    channel->SetRemoteByteOffset(message.stream_byte_offset());
  }
  // The ack field has three states. Absent means ordinary stream traffic, true means the peer
  // accepted the stream, and false means it refused.
  if (!sc.has_ack_stream()) {
    ZYN_RPC_LOG(zyn::DEBUG)
        .put("%s Received frame on an existing channel %s", ToString().c_str(), StreamName(stream_id).c_str());
    // Hands the whole message over to the channel, so neither message nor the references taken
    // from it may be read afterwards.
    channel->Receive(std::move(message));
    return;
  }
  if (!sc.ack_stream()) {
    ZYN_RPC_LOG(zyn::ERROR).tag("errorCode:RPC55").put("%s Failed to open a channel", ToString().c_str());
    return;
  }
  const quorix::zyn::rpc::StreamSettingsMsg* settings = StreamSettingsOf(message);
  // Zero is the result for no usable version. Only this channel is closed in that case; the
  // connection and its other streams go on.
  const uint32_t version = NegotiateStreamVersion(settings);
  if (version == 0) {
    ZYN_RPC_LOG(zyn::ERROR)
        .tag("errorCode:RPC55")
        .put("%s ack stream: unsupported version %s, closing", ToString().c_str(),
             StreamSettingsToString(settings).c_str());
    channel->Close(true, CloseReason::VERSION_NOT_SUPPORTED);
    return;
  }
  // Settings must be in place before ReceiveAckStream, so that the channel handles the ack with
  // the negotiated version and features. The log below also reads them back from the channel.
  ApplyStreamSettings(*channel, settings, version);
  ZYN_RPC_LOG(zyn::DEBUG)
      .put(
          "%s Received ack stream settings %s, negotiated: version %i short method names %i flow control %i trace "
          "flow %i",
          ToString().c_str(), StreamSettingsToString(settings).c_str(), static_cast<int>(version),
          channel->ShortMethodNamesEnabled() ? 1 : 0, channel->FlowControlEnabled() ? 1 : 0,
          channel->TraceEnabled() ? 1 : 0);
  channel->ReceiveAckStream();
}

void RpcConnection::ProcessUnknownStream(const RpcFramePtr& frame, const ZynRpcMessage& message,
                                         const std::shared_ptr<ConnectionTransport>& transport) {
  const boost::uuids::uuid& stream_id = message.stream_id();
  const StreamControlMsg& sc = message.stream_control();
  // Used for each reply and for the forwarder of this stream. A message without a priority is
  // treated as NORMAL.
  const RpcStreamPriority priority = message.has_priority() ? message.priority() : RPC_STREAM_PRIORITY_NORMAL;

  // Acks, closes and statuses are sorted out before the open_stream test, because none of them can
  // start a stream and they would otherwise be answered with an INTERNAL status. A positive ack
  // gets a close, since the peer believes the stream is open while there is no channel for it
  // here. A refusal needs no answer.
  if (sc.has_ack_stream()) {
    if (sc.ack_stream()) {
      ZYN_RPC_LOG(zyn::WARNING)
          .put("%s Received ack for unknown stream %s - replying with close", ToString().c_str(),
               FullName(stream_id).c_str());
      ZynRpcMessage close;
      close.set_stream_id(stream_id);
      close.mutable_stream_control()->set_close_stream(true);
      Send(close, priority);
    } else {
      ZYN_RPC_LOG(zyn::DEBUG)
          .put("%s Received nack for unknown stream %s - ignoring", ToString().c_str(), FullName(stream_id).c_str());
    }
    return;
  }
  // Tested by presence, not by value. With no channel left there is nothing to close, and no reply
  // is sent.
  if (sc.has_close_stream()) {
    ZYN_RPC_LOG(zyn::DEBUG)
        .put("%s Received close for unknown stream %s - ignoring", ToString().c_str(), StreamName(stream_id).c_str());
    return;
  }
  // A status is never answered with a status. The refusals sent from this class have this very
  // form, so two ends that both replied to them could keep bouncing messages for a stream neither
  // knows.
  if (message.frame().has_rpc_control() && message.rpc_control().has_status()) {
    ZYN_RPC_LOG(zyn::WARNING)
        .put("%s Dropping a frame received from an unknown stream %s with status %s", ToString().c_str(),
             FullName(stream_id).c_str(), MsgToStatus(message.rpc_control().status()).ToString().c_str());
    return;
  }
  // From here on only an opening that names a service is accepted. If both parts are missing, the
  // log names the service name.
  if (!message.open_stream() || message.service().empty()) {
    ZYN_RPC_LOG(zyn::WARNING)
        .put("%s Dropping a frame received from an unknown stream %s without %s", ToString().c_str(),
             FullName(stream_id).c_str(), message.service().empty() ? "service name" : "open_stream setting");
    ZynRpcMessage reply = MakeStatusReply(message, Status(StatusCode::INTERNAL));
    Send(reply, priority);
    return;
  }

  // Three combinations are possible. No destination gives final and not local, a destination that
  // is an endpoint of this process gives both true, and any other destination gives both false.
  // Only the last skips the local service lookup.
  bool final = true;
  bool local = false;
  if (message.has_destination()) {
    // An absent destination means that the service is looked up here; one that is present but
    // empty is an error by the sender and is refused.
    if (message.destination().empty()) {
      ZYN_RPC_LOG(zyn::WARNING)
          .put("%s Dropping open_stream received with explicitly empty destination (stream %s)", ToString().c_str(),
               FullName(stream_id).c_str());
      ZynRpcMessage reply = MakeStatusReply(message, Status(StatusCode::INVALID_ARGUMENT));
      Send(reply, priority);
      return;
    }
    local = transport->HasLocalEndpoint(message.destination());
    final = local;
  }
  ZYN_RPC_LOG(zyn::DEBUG)
      .put("%s Received frame with open_stream with%s destination %s (final:%s, local:%s)", ToString().c_str(),
           message.has_destination() ? "" : "out", message.destination().c_str(), final ? "y" : "n", local ? "y" : "n");

  if (!final) {
    ForwardNewStream(frame, message, priority, "zyn://" + message.destination(), final, local, transport);
    return;
  }
  const RpcServiceRegistry::RpcServiceEntry entry = transport->service_registry().GetServiceInfo(message.service());
  if (entry.service != nullptr) {
    OpenLocalServerStream(message, priority, entry.options.channel, *transport);
  } else {
    ForwardNewStream(frame, message, priority, "service://" + message.service(), final, local, transport);
  }
}

void RpcConnection::OpenLocalServerStream(const ZynRpcMessage& message, RpcStreamPriority priority,
                                          const RpcChannelOptions& channel_options, ConnectionTransport& transport) {
  // The channel and the window check need shared ownership of the connection, so this object must
  // already be held by a shared pointer.
  const std::shared_ptr<RpcConnection> self = shared_from_this();
  // A refused window (logged there) is dropped without a reply.
  if (!flowcontrol::IsConnectionAcceptStreamWithWindow(self, channel_options.flow_control.max_rx_window)) return;
  const quorix::zyn::rpc::StreamSettingsMsg* settings = StreamSettingsOf(message);
  const uint32_t version = NegotiateStreamVersion(settings);
  // Decided before the channel is created, so a refusal leaves nothing to tear down and the peer
  // gets UNIMPLEMENTED.
  if (version == 0) {
    ZYN_RPC_LOG(zyn::ERROR)
        .tag("errorCode:RPC55")
        .put("%s open stream: unsupported version %s, closing", ToString().c_str(),
             StreamSettingsToString(settings).c_str());
    ZynRpcMessage reply = MakeStatusReply(message, Status(StatusCode::UNIMPLEMENTED));
    Send(reply, priority);
    return;
  }
  std::shared_ptr<RpcChannel> channel;
  try {
    channel = channel_factory_->NewServerChannel(remote_endpoint_.uri(), message.service(), message.stream_id(), self,
                                                 channel_options);
  } catch (const boost::bad_weak_ptr&) {
    // The provider's registry or scheduler is gone: it is being destroyed.
    // Refused like a service that is not there, nothing thrown out of the
    // receive path.
    ZYN_RPC_LOG(zyn::WARNING)
        .put("%s open stream %s for %s refused: the provider is going away", ToString().c_str(),
             StreamName(message.stream_id()).c_str(), message.service().c_str());
    ZynRpcMessage reply = MakeStatusReply(message, Status(StatusCode::UNAVAILABLE));
    Send(reply, priority);
    return;
  }
  // As with an ack, the negotiated values go into the channel before it starts working, here
  // before Open.
  ApplyStreamSettings(*channel, settings, version);
  ZYN_RPC_LOG(zyn::DEBUG)
      .put(
          "%s Received frame on a new channel %s priority %s settings %s. Negotiated: version %d short method names "
          "%i flow control %i trace flow %i",
          ToString().c_str(), StreamName(message.stream_id()).c_str(),
          RpcChannelPriorityToCStr(Priority_StreamToChannel(priority)), StreamSettingsToString(settings).c_str(),
          static_cast<int>(version), channel->ShortMethodNamesEnabled() ? 1 : 0, channel->FlowControlEnabled() ? 1 : 0,
          channel->TraceEnabled() ? 1 : 0);
  channel->Open();
  // The info is taken once and captured by value with the callback, so the posted task needs
  // neither the channel nor this connection. The user's open callback is posted to
  // user_dispatcher_ instead of being called from the receive path.
  const RpcStreamInfo info = channel->GetInfo();
  RpcServiceRegistry& registry = transport.service_registry();
  if (ServiceRegistry::OnStreamOpen on_open = registry.GetOnStreamOpen()) {
    user_dispatcher_.Post([on_open, info] { on_open(info); });
  }
  if (ServiceRegistry::OnStreamClose on_close = registry.GetOnStreamClose()) channel->SetOnClose(on_close);
}

void RpcConnection::ForwardNewStream(const RpcFramePtr& frame, const ZynRpcMessage& message, RpcStreamPriority priority,
                                     const std::string& target, bool final, bool local,
                                     const std::shared_ptr<ConnectionTransport>& transport) {
  const boost::uuids::uuid& stream_id = message.stream_id();
  const std::string& service = message.service();
  // Reached both for a foreign destination and for a service not registered here. The registered
  // services are logged to help compare them with the requested name.
  if (!transport->IsForwardingEnabled()) {
    ZYN_RPC_LOG(zyn::WARNING)
        .put(
            "%s Dropping a frame received from an unknown stream %s for unknown service %s, destination ('%s') is "
            "%sfinal, forwarding is not enabled",
            ToString().c_str(), FullName(stream_id).c_str(), service.c_str(), message.destination().c_str(),
            final ? "" : "not ");
    transport->service_registry().LogServices();
    ZynRpcMessage reply = MakeStatusReply(message, Status(StatusCode::UNAVAILABLE, "No Service " + service));
    Send(reply, priority);
    return;
  }
  const std::shared_ptr<RpcConnection> self = shared_from_this();
  // The target comes from the peer; a destination that makes no URI is
  // refused like an empty one instead of throwing out of the read loop.
  const std::optional<zyn::net::Endpoint> target_endpoint = zyn::net::Endpoint::Parse(target);
  if (!target_endpoint) {
    ZYN_RPC_LOG(zyn::WARNING)
        .put("%s Dropping open_stream received with an invalid destination '%s' (stream %s)", ToString().c_str(),
             message.destination().c_str(), FullName(stream_id).c_str());
    ZynRpcMessage reply = MakeStatusReply(message, Status(StatusCode::INVALID_ARGUMENT));
    Send(reply, priority);
    return;
  }
  // The callback below may run after this method has returned, when the caller's message is gone.
  // It therefore captures its own copy, and self keeps the connection alive for the reply.
  ZynRpcMessage kept = message;
  std::shared_ptr<RpcStreamForwarder> forwarder = transport->RemoteServices().RequestForwarding(
      *target_endpoint, stream_id, priority, self,
      [kept, service, priority, self] { ReplyServiceNotRegistered(kept, service, priority, self); });
  // No forwarder was obtained, so the peer gets the same reply that the callback would send.
  // Nothing has been registered in forwarders_ yet.
  if (!forwarder) {
    ReplyServiceNotRegistered(message, service, priority, self);
    return;
  }

  // With the thumbprint switch on, every forwarded opening carries exactly
  // the header this hop makes for its peer; with it off, only a stream for
  // one of this process's ids changes (its destination is dropped).
  const bool own_destination = message.has_destination() && local;
  // Points to the received frame itself, not to a copy. ReplaceChunk below patches that frame in
  // place, so out then already refers to the patched one.
  RpcFramePtr out = frame;
  if (insert_src_cert_thumbprint_) {
    // For a stream addressed to this process the destination has to go, so the frame is always
    // rebuilt. Otherwise the helper may return the received frame unchanged.
    out = own_destination ? NewFrameWithSrcCertThumbprint(message) : WithSrcCertThumbprint(frame, message, false);
  } else if (own_destination) {
    // Only the stream control part is copied, stripped of its destination and written back. The
    // other fields of it are kept, and the rest of the frame, payload included, is not serialized
    // again.
    StreamControlMsg stream_control = message.stream_control();
    stream_control.clear_destination();
    const zyn::SharedBufferPtr data = serialize(stream_control);
    if (!frame->ReplaceChunk(ChunkHeader::STREAM_CONTROL,
                             zyn::array_view<const unsigned char>(data->data(), data->size()))) {
      out = nullptr;
    }
  }
  // Null means that the patch or the rebuild failed. The opening is then not sent on, and the peer
  // gets INTERNAL.
  if (!out) {
    ZYN_RPC_LOG(zyn::ERROR)
        .tag("errorCode:RPC60")
        .put("%s Failed to patch stream_control for stream %s", ToString().c_str(), StreamName(stream_id).c_str());
    // Give the unused forwarder back to the table rather than leave it
    // waiting for frames that never come.
    transport->RemoteServices().ReleaseStreamForwarder(forwarder, self);
    ZynRpcMessage reply =
        MakeStatusReply(message, Status(StatusCode::INTERNAL, "Failed to setup forwarding for " + service));
    Send(reply, priority);
    return;
  }

  // The lock covers both the table entry and the first send, so other code that takes this mutex
  // cannot find the forwarder before its opening frame has been handed over. The mutex is
  // recursive, so methods called here may take it again.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // An entry left under the same stream id would be replaced.
  forwarders_[stream_id] = forwarder;
  ZYN_RPC_LOG(zyn::DEBUG)
      .put("%s Forwarding open_stream message. stream id [%s] service [%s] open stream [%d]", ToStringLocked().c_str(),
           FullName(stream_id).c_str(), service.c_str(), message.open_stream() ? 1 : 0);
  // If the opening cannot be sent, the forwarder just entered is released at once, still under the
  // same lock. No status reply is sent from here.
  if (!forwarder->Send(out, self, true)) {
    ReleaseForwarder(forwarder->stream_id(), forwarder->stream_priority(), true);
  }
}

// Builds the refusal used throughout the dispatch. The stream id lets the peer find its stream,
// and the call id is copied only if present, so that a reply to an opening without a call does not
// claim one.
ZynRpcMessage RpcConnection::MakeStatusReply(const ZynRpcMessage& message, const Status& status) {
  ZynRpcMessage reply;
  reply.set_stream_id(message.stream_id());
  if (message.has_call_id()) reply.set_call_id(message.call_id());
  FillStatusMsg(status, reply.mutable_rpc_control()->mutable_status());
  return reply;
}

// Works only through its arguments, because the forwarding callback calls it without capturing
// this. The connection is passed in for the same reason.
void RpcConnection::ReplyServiceNotRegistered(const ZynRpcMessage& message, const std::string& service,
                                              RpcStreamPriority priority,
                                              const std::shared_ptr<RpcConnection>& connection) {
  ZynRpcMessage reply = MakeStatusReply(
      message, Status(StatusCode::UNAVAILABLE, "Requested service " + service +
                                                   " is not registered with forwarder. Check with service provider"));
  connection->Send(reply, priority);
}

RpcFramePtr RpcConnection::NewFrameWithSrcCertThumbprint(const ZynRpcMessage& message) {
  // Passing no frame rules out the shortcut of returning the received one, so a new frame is
  // always serialized.
  return WithSrcCertThumbprint(nullptr, message, true);
}

// Returns either the given frame unchanged or a new one serialized from an altered copy. Must be
// given a null frame or the frame that message was read from, since the shortcut treats the two as
// the same content.
RpcFramePtr RpcConnection::WithSrcCertThumbprint(const RpcFramePtr& frame, const ZynRpcMessage& message,
                                                 bool clear_destination) {
  // Kept in a local because digest is used through a reference further down.
  const zyn::net::PeerAuthentication authentication = GetRemoteAuthentication();
  const auto& digest = authentication.certificate_sha256_digest();
  const auto& received = message.header().headers();
  const bool has_copy = std::any_of(received.begin(), received.end(),
                                    [](const quorix::zyn::rpc::HeaderMsg& h) { return h.key() == kThumbprintHeader; });
  // Plain connections without a forged header relay the frame untouched.
  if (frame && !clear_destination && !digest && !has_copy) return frame;

  // The caller still needs the unaltered message for its error replies, so all changes go to a
  // copy.
  ZynRpcMessage copy = message;
  if (clear_destination) copy.mutable_stream_control()->clear_destination();
  // The peer may have sent headers of this name itself; only the one made
  // here from its certificate may reach the service.
  if (has_copy) {
    // Removes every match, not just the first, and does so even when there is no digest to put in
    // its place. Headers a, T, b, T, with T the thumbprint key, become a, b.
    auto* headers = copy.mutable_header()->mutable_headers();
    headers->erase(std::remove_if(headers->begin(), headers->end(),
                                  [](const quorix::zyn::rpc::HeaderMsg& h) { return h.key() == kThumbprintHeader; }),
                   headers->end());
  }
  // Must come after the removal, which would delete this header too. The result has exactly one
  // thumbprint header with a digest and none without; a, b from above becomes a, b, T.
  if (digest) {
    quorix::zyn::rpc::HeaderMsg* header = copy.mutable_header()->add_headers();
    header->set_key(kThumbprintHeader);
    header->set_value(zyn::crypto::DigestToHexString(*digest));
  }
  // Serialize writes only a payload buffer of the message's own, not the
  // received frame's payload.
  const zyn::array_view<const uint8_t> payload = message.get_payload();
  // Copies the bytes only if the message has no buffer of its own and there is something to copy.
  // An empty payload stays unset.
  if (!copy.payload_buffer() && !payload.empty()) {
    zyn::SharedBufferPtr buffer(new zyn::SharedBuffer(payload.size()));
    std::memcpy(buffer->data(), payload.data(), payload.size());
    copy.set_payload(std::move(buffer));
  }
  // frame_format_ is written under the connection lock when the settings arrive, so it is read
  // under the lock here. The copying above is done before taking it.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return copy.Serialize(frame_format_);
}

}  // namespace zyn::rpc
