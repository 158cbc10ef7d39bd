/*
 * Binds a method to the source of its handlers and supplies default answers for the stream events
 * a handler does not override. Each constructor sets one source and leaves the other empty, so the
 * getter of the other source yields null and callers have to test the result.
 */
#include "rpc/connection/rpc_service_method.h"

#include <utility>

namespace zyn::rpc {

MethodHandler::Parameters::Parameters(const boost::intrusive_ptr<RpcCall>& call, const ServerContext& context,
                                      const PayloadView& payload)
    : call(call), context(context), payload(payload) {}

Status MethodHandler::Next(const PayloadView& /*payload*/) {
  return Status(StatusCode::UNIMPLEMENTED, "the method handler takes no message stream");
}

Status MethodHandler::RemoteStatus(const Status& /*status*/) { return Status(StatusCode::SUCCESS); }

Status MethodHandler::CallStatus(const Status& /*status*/) { return Status(StatusCode::SUCCESS); }

RpcServiceMethod::RpcServiceMethod(const RpcMethod& method, MethodHandler* handler)
    : method_(method), handler_(handler) {}

RpcServiceMethod::RpcServiceMethod(const RpcMethod& method, StreamHandlerFactory factory)
    : method_(method), factory_(std::move(factory)) {}

MethodHandler* RpcServiceMethod::GetHandler() const { return handler_; }

std::unique_ptr<MethodHandler> RpcServiceMethod::NewStreamHandler() const {
  // Calling an empty std::function throws std::bad_function_call, so a descriptor built with a
  // shared handler answers null here instead.
  if (!factory_) return nullptr;
  return factory_();
}

const char* RpcServiceMethod::full_name() const { return method_.full_name(); }

}  // namespace zyn::rpc
