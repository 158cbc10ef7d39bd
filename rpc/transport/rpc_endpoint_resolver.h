// zyn::rpc::RpcEndpointResolver: the RPC provider's resolver of endpoint ids ("zyn://" names),
// named "RpcEndpointResolver[<provider id>]" (see RpcNameResolver).
#pragma once

#include <cstdint>

#include "rpc/transport/endpoint_resolver.h"
#include "rpc/transport/rpc_name_resolver.h"

namespace zyn::rpc {

class RpcEndpointResolver : public RpcNameResolver<EndpointResolver> {
 public:
  RpcEndpointResolver(uint32_t id, Dispatcher& dispatcher, TimerFactory& timers)
      : RpcNameResolver("RpcEndpointResolver", id, dispatcher, timers) {}
};

}  // namespace zyn::rpc
