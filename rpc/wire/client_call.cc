/*
 * Builds the client end of a call: the factory maps the method's type to a call type as the client
 * sees it and creates the class for that type, which passes it down to the RpcCall base.
 */
#include "rpc/wire/client_call.h"

#include <utility>

namespace zyn::rpc::client {

ClientCall::ClientCall(CallType type, uint64_t call_id, std::shared_ptr<CallChannel> channel, const RpcMethod* method)
    : RpcCall(CallSide::CLIENT, type, call_id, std::move(channel), method) {}

boost::intrusive_ptr<ClientCall> CreateClientCall(const RpcMethod& method, uint64_t call_id,
                                                  std::shared_ptr<CallChannel> channel) {
  CallType type;
  // On failure `type` is still uninitialised, so the return has to come before the switch reads
  // it.
  if (!CallTypeForMethod(method.type(), CallSide::CLIENT, &type)) return nullptr;
  switch (type) {
    case CALL_TYPE_UNARY:
      return new detail::ClientCallT<CALL_TYPE_UNARY>(call_id, std::move(channel), &method);
    case CALL_TYPE_LOCAL_STREAMING:
      return new detail::ClientCallT<CALL_TYPE_LOCAL_STREAMING>(call_id, std::move(channel), &method);
    case CALL_TYPE_REMOTE_STREAMING:
      return new detail::ClientCallT<CALL_TYPE_REMOTE_STREAMING>(call_id, std::move(channel), &method);
    case CALL_TYPE_BIDI_STREAMING:
      return new detail::ClientCallT<CALL_TYPE_BIDI_STREAMING>(call_id, std::move(channel), &method);
  }
  return nullptr;
}

}  // namespace zyn::rpc::client
