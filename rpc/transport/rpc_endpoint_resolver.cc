/*
 * Forwards each call to one zyn::Resolver, which holds the mappings, the waiting requests and the
 * lock, so the methods here only adapt arguments.
 */
#include "rpc/transport/rpc_endpoint_resolver.h"

#include <utility>

#include "rpc/wire/status.h"

namespace zyn::rpc {

// The id only makes the name distinct: 7 gives "RpcEndpointResolver[7]". The shut_down error is
// what requests still waiting at shutdown are answered with.
RpcEndpointResolver::RpcEndpointResolver(uint32_t id, Dispatcher& dispatcher, TimerFactory& timers,
                                         std::chrono::milliseconds default_timeout)
    : resolver_("RpcEndpointResolver[" + std::to_string(id) + "]", error::make_error_code(error::shut_down), &dispatcher,
                timers, default_timeout) {}

// An empty optional withdraws the current default; it does not mean "leave unchanged".
void RpcEndpointResolver::SetDefault(const std::optional<zyn::net::Endpoint>& endpoint) {
  if (endpoint) {
    resolver_.AddDefault(*endpoint);
  } else {
    resolver_.RemoveDefault();
  }
}

std::optional<zyn::net::Endpoint> RpcEndpointResolver::TryGet(const std::string& key) {
  return resolver_.TryGet(key);
}

void RpcEndpointResolver::Resolve(const std::string& key, ResolveCallback callback, std::chrono::milliseconds timeout) {
  resolver_.Resolve(key, Resolver::Callback(std::move(callback)), timeout);
}

// The certificate state is reduced to a yes or no: every value except VERIFIED is passed on as
// false.
bool RpcEndpointResolver::Add(const std::string& key, const zyn::net::Endpoint& endpoint, PeerCertificate certificate) {
  return resolver_.Add(key, endpoint, certificate == PeerCertificate::VERIFIED);
}

void RpcEndpointResolver::Remove(const std::string& key, const zyn::net::Endpoint& endpoint) {
  resolver_.RemoveMapping(key, endpoint);
}

void RpcEndpointResolver::Shutdown() {
  resolver_.Shutdown();
}

}  // namespace zyn::rpc
