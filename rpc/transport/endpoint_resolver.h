// zyn::rpc::EndpointResolver: the resolver of endpoint ids ("zyn://" names)
// as the transport sees it (NameResolver). Implemented by
// zyn::rpc::RpcEndpointResolver.
#pragma once

#include "rpc/transport/name_resolver.h"

namespace zyn::rpc {

struct EndpointIdTag {};
using EndpointResolver = NameResolver<EndpointIdTag>;

}  // namespace zyn::rpc
