// zyn::rpc::client::ClientCall: the client side of an RPC call, and the
// concrete ClientCallT of each call type that a channel's NewCall creates.
// Adds nothing to RpcCall but the side; thread-safety is RpcCall's.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/intrusive_ptr.hpp>

#include "rpc/wire/rpc_call.h"

namespace zyn::rpc::client {

class ClientCall : public RpcCall {
 public:
  // A client call of `type` with `call_id` on `channel` for `method` (not
  // owned; must outlive the call).
  ClientCall(CallType type, uint64_t call_id, std::shared_ptr<CallChannel> channel, const RpcMethod* method);
};

namespace detail {

// The concrete call of one call type (1, 2, 4 or 8); adds nothing but it.
template <CallType kType>
class ClientCallT final : public ClientCall {
 public:
  ClientCallT(uint64_t call_id, std::shared_ptr<CallChannel> channel, const RpcMethod* method)
      : ClientCall(kType, call_id, std::move(channel), method) {}
};

}  // namespace detail

// The ClientCallT for `method`'s type (RMT_SIMPLE 1, RMT_CLIENT_STREAMING 2,
// RMT_SERVER_STREAMING 4, RMT_BIDI_STREAMING 8); empty for any other type.
// For the channel's NewCall.
boost::intrusive_ptr<ClientCall> CreateClientCall(const RpcMethod& method, uint64_t call_id,
                                                  std::shared_ptr<CallChannel> channel);

}  // namespace zyn::rpc::client
