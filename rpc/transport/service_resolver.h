// zyn::rpc::ServiceResolver: the resolver of service full names
// ("service://" names) as the transport sees it (NameResolver). Implemented
// by zyn::rpc::RpcServiceResolver.
#pragma once

#include "rpc/transport/name_resolver.h"

namespace zyn::rpc {

struct ServiceNameTag {};
using ServiceResolver = NameResolver<ServiceNameTag>;

}  // namespace zyn::rpc
