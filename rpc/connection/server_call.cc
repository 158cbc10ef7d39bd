/*
 * Connects an incoming call to the handler of its method. Accept picks a consumer by call type and
 * passes it to RpcCall::Accept with a fresh server context; from then on the consumer's operations
 * translate the call's events into handler operations. Prepare has to come first in both
 * consumers, as it stores what Next relies on: the context for a single request, the handler for a
 * stream.
 */
#include "rpc/connection/server_call.h"

#include <string>
#include <utility>

#include "rpc/wire/call_channel.h"

namespace zyn::rpc::server {

namespace {

std::string MethodName(const RpcServiceMethod* method) {
  return method != nullptr && method->full_name() != nullptr ? method->full_name() : "<no method>";
}

// The call's own ServerContext, which a server call hands to Prepare.
const ServerContext* AsServerContext(const BaseContext& context) {
  // The pointer form of dynamic_cast gives null for another kind of context, which both Prepare
  // methods turn into INTERNAL.
  return dynamic_cast<const ServerContext*>(&context);
}

Status NoServerContext() { return Status(StatusCode::INTERNAL, "server call without a server context"); }

}  // namespace

ServerCall::ServerCall(CallType type, uint64_t call_id, const std::shared_ptr<CallChannel>& channel,
                       const RpcServiceMethod* method)
    : RpcCall(CallSide::SERVER, type, call_id, channel, method != nullptr ? &method->method() : nullptr),
      service_method_(method) {}

void ServerCall::Accept(const ZynRpcMessage& message, const zyn::net::Endpoint& endpoint,
                        const zyn::net::PeerAuthentication& authentication, uint32_t connection_id) {
  std::shared_ptr<MessageConsumer> consumer;
  // The choice depends on what the peer sends, not on what the server answers: a method that
  // streams just its responses still gets the single-message consumer.
  if (RemoteStreams(type())) {
    consumer = std::make_shared<detail::RpcServiceMethodConsumer<true>>(service_method_, this);
  } else {
    consumer = std::make_shared<detail::RpcServiceMethodConsumer<false>>(service_method_, this);
  }
  RpcCall::Accept(message, consumer, ServerContext(endpoint, authentication, connection_id));
}

namespace detail {

RpcServiceMethodConsumer<false>::RpcServiceMethodConsumer(const RpcServiceMethod* method, ServerCall* call)
    : method_(method), call_(call) {}

Status RpcServiceMethodConsumer<false>::Prepare(const BaseContext& context) {
  // Just the address is kept, so the context must outlive the consumer's last Next.
  context_ = AsServerContext(context);
  if (context_ == nullptr) return NoServerContext();
  return Status(StatusCode::SUCCESS);
}

Status RpcServiceMethodConsumer<false>::Next(const PayloadView& payload) {
  if (context_ == nullptr) return NoServerContext();
  MethodHandler* handler = method_ != nullptr ? method_->GetHandler() : nullptr;
  if (handler == nullptr) {
    return Status(StatusCode::UNIMPLEMENTED, "no request handler for " + MethodName(method_));
  }
  // The consumer itself holds a plain pointer to the call; the counted reference made here lets a
  // handler copy `params.call` and answer after Invoke has returned.
  const MethodHandler::Parameters params(RpcCallPtr(call_), *context_, payload);
  return handler->Invoke(params);
}

Status RpcServiceMethodConsumer<false>::RemoteStatus(const Status& /*status*/) { return Status(StatusCode::SUCCESS); }

Status RpcServiceMethodConsumer<false>::CallStatus(const Status& /*status*/) { return Status(StatusCode::SUCCESS); }

RpcServiceMethodConsumer<true>::RpcServiceMethodConsumer(const RpcServiceMethod* method, ServerCall* call)
    : method_(method), call_(call) {}

RpcServiceMethodConsumer<true>::~RpcServiceMethodConsumer() = default;

Status RpcServiceMethodConsumer<true>::Prepare(const BaseContext& context) {
  const ServerContext* server_context = AsServerContext(context);
  if (server_context == nullptr) return NoServerContext();
  // Assigning destroys the handler of an earlier Prepare, if there was one.
  handler_ = method_ != nullptr ? method_->NewStreamHandler() : nullptr;
  if (handler_ == nullptr) {
    return Status(StatusCode::UNIMPLEMENTED, "no stream handler for " + MethodName(method_));
  }
  const MethodHandler::Parameters params(RpcCallPtr(call_), *server_context, PayloadView());
  // `handler_` stays set even when Invoke refuses the call, so a CallStatus that follows still
  // reaches the handler.
  return handler_->Invoke(params);
}

Status RpcServiceMethodConsumer<true>::Next(const PayloadView& payload) {
  // Also covers a Prepare that failed to make a handler, since `handler_` is null then too.
  if (handler_ == nullptr) return Status(StatusCode::INTERNAL, "message before the stream handler started");
  return handler_->Next(payload);
}

Status RpcServiceMethodConsumer<true>::RemoteStatus(const Status& status) {
  if (handler_ == nullptr) return Status(StatusCode::INTERNAL, "status before the stream handler started");
  return handler_->RemoteStatus(status);
}

Status RpcServiceMethodConsumer<true>::CallStatus(const Status& status) {
  // Without a handler there is nobody left to tell.
  if (handler_ == nullptr) return Status(StatusCode::SUCCESS);
  return handler_->CallStatus(status);
}

}  // namespace detail
}  // namespace zyn::rpc::server
