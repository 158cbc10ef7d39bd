// The server side of an RPC call: zyn::rpc::server::ServerCall carries an
// incoming call from the channel that received its first message to the
// served method's handler.
//
// The channel looks the method up in the service registry, creates the
// ServerCallT of the call type that the method's RpcMethodType gives (RMT_SIMPLE
// 1, RMT_SERVER_STREAMING 2, RMT_CLIENT_STREAMING 4, RMT_BIDI_STREAMING 8) and
// calls Accept. Accept attaches the method consumer of that type, which the
// call's state machine then drives: RpcServiceMethodConsumer<false> hands the
// one request to the method's shared handler, RpcServiceMethodConsumer<true>
// makes a handler per call and hands it the peer's stream.
//
// A call is reference counted (atomic) and held by the channel and by every
// MethodHandler::Parameters that refers to it. It does not own its method
// descriptor, which belongs to the registered service object. Everything
// here runs on the provider's user dispatcher, one operation at a time per
// call; the consumers have no lock of their own.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/net/endpoint.h"
#include "platform/net/peer_authentication.h"
#include "rpc/connection/rpc_service_method.h"
#include "rpc/wire/call_context.h"
#include "rpc/wire/rpc_call.h"
#include "rpc/wire/status.h"

namespace zyn::rpc {

class CallChannel;
class ZynRpcMessage;

namespace server {

class ServerCall : public RpcCall {
 public:
  // Starts the call with its first message: attaches the method consumer of
  // the call's type and a server context holding copies of the peer's
  // `endpoint` and `authentication` and the carrying connection's id, then
  // runs RpcCall::Accept. The outcome
  // is the call's state; the channel then delivers the same message to
  // Receive. Runs on the user dispatcher.
  void Accept(const ZynRpcMessage& message, const zyn::net::Endpoint& endpoint,
              const zyn::net::PeerAuthentication& authentication, uint32_t connection_id = 0);

  // The method descriptor; null when the call was made without one.
  const RpcServiceMethod* service_method() const { return service_method_; }

 protected:
  // A server-side call of `type` with `call_id` on `channel` (the RpcChannel
  // that received its first message), for `method` (not owned; the call has
  // no RpcMethod when it is null). Only ServerCallT constructs it.
  ServerCall(CallType type, uint64_t call_id, const std::shared_ptr<CallChannel>& channel,
             const RpcServiceMethod* method);

 private:
  const RpcServiceMethod* const service_method_;
};

namespace detail {

// The concrete call of one call type (1, 2, 4 or 8); adds nothing but the
// type.
template <CallType kType>
class ServerCallT final : public ServerCall {
  static_assert(kType == CALL_TYPE_UNARY || kType == CALL_TYPE_LOCAL_STREAMING || kType == CALL_TYPE_REMOTE_STREAMING ||
                    kType == CALL_TYPE_BIDI_STREAMING,
                "a server call has call type 1, 2, 4 or 8");

 public:
  ServerCallT(uint64_t call_id, const std::shared_ptr<CallChannel>& channel, const RpcServiceMethod* method)
      : ServerCall(kType, call_id, channel, method) {}
};

template <bool kPeerStreams>
class RpcServiceMethodConsumer;

// The consumer of a call whose peer sends one message (call types 1, 2).
// The shared handler is fetched for the request, not before.
template <>
class RpcServiceMethodConsumer<false> final : public MessageConsumer {
 public:
  RpcServiceMethodConsumer(const RpcServiceMethod* method, ServerCall* call);

  // Remembers the call's own context; SUCCESS.
  Status Prepare(const BaseContext& context) override;
  // Invokes the method's shared handler with the call, the context and the
  // request; returns its status (INTERNAL when there is no handler).
  Status Next(const PayloadView& payload) override;
  // SUCCESS; a single-message handler is not told.
  Status RemoteStatus(const Status& status) override;
  Status CallStatus(const Status& status) override;

 private:
  const RpcServiceMethod* const method_;
  ServerCall* const call_;
  const ServerContext* context_ = nullptr;
};

// The consumer of a call whose peer sends a stream (call types 4, 8). Owns
// the call's handler from Prepare until it is destroyed.
template <>
class RpcServiceMethodConsumer<true> final : public MessageConsumer {
 public:
  RpcServiceMethodConsumer(const RpcServiceMethod* method, ServerCall* call);
  ~RpcServiceMethodConsumer() override;

  // Makes the call's handler (replacing an earlier one) and returns its
  // Invoke with an empty payload (INTERNAL when no handler can be made).
  Status Prepare(const BaseContext& context) override;
  // Forward to the handler and return its status (INTERNAL before Prepare).
  Status Next(const PayloadView& payload) override;
  Status RemoteStatus(const Status& status) override;
  Status CallStatus(const Status& status) override;

 private:
  const RpcServiceMethod* const method_;
  std::unique_ptr<MethodHandler> handler_;
  ServerCall* const call_;
};

}  // namespace detail
}  // namespace server
}  // namespace zyn::rpc
