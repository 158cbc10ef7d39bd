// zyn::rpc::RpcServiceResolver: the RPC provider's resolver of service full names ("service://" names),
// named "RpcServiceResolver[<provider id>]" (see RpcNameResolver).
#pragma once

#include <cstdint>

#include "rpc/transport/service_resolver.h"
#include "rpc/transport/rpc_name_resolver.h"

namespace zyn::rpc {

class RpcServiceResolver : public RpcNameResolver<ServiceResolver> {
 public:
  RpcServiceResolver(uint32_t id, Dispatcher& dispatcher, TimerFactory& timers)
      : RpcNameResolver("RpcServiceResolver", id, dispatcher, timers) {}
};

}  // namespace zyn::rpc
