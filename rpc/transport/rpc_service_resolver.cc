/*
 * Adapts the service-name resolver calls to a zyn::Resolver member that does the matching, waiting
 * and locking; no other state is kept here.
 */
#include "rpc/transport/rpc_service_resolver.h"

#include <utility>

#include "rpc/wire/status.h"

namespace zyn::rpc {

// With id 3 the resolver is named "RpcServiceResolver[3]". The dispatcher is passed by address, so
// answers are posted to it and do not run on the caller's thread.
RpcServiceResolver::RpcServiceResolver(uint32_t id, Dispatcher& dispatcher, TimerFactory& timers,
                                       std::chrono::milliseconds default_timeout)
    : resolver_("RpcServiceResolver[" + std::to_string(id) + "]", error::make_error_code(error::shut_down), &dispatcher,
                timers, default_timeout) {}

// Both directions go through this one call: a value sets the default, and nullopt removes it.
void RpcServiceResolver::SetDefault(const std::optional<zyn::net::Endpoint>& endpoint) {
  if (endpoint) {
    resolver_.AddDefault(*endpoint);
  } else {
    resolver_.RemoveDefault();
  }
}

std::optional<zyn::net::Endpoint> RpcServiceResolver::TryGet(const std::string& key) {
  return resolver_.TryGet(key);
}

void RpcServiceResolver::Resolve(const std::string& key, ResolveCallback callback, std::chrono::milliseconds timeout) {
  resolver_.Resolve(key, Resolver::Callback(std::move(callback)), timeout);
}

// Only VERIFIED yields true; any other certificate state is forwarded as false, with no further
// distinction.
bool RpcServiceResolver::Add(const std::string& key, const zyn::net::Endpoint& endpoint, PeerCertificate certificate) {
  return resolver_.Add(key, endpoint, certificate == PeerCertificate::VERIFIED);
}

void RpcServiceResolver::Remove(const std::string& key, const zyn::net::Endpoint& endpoint) {
  resolver_.RemoveMapping(key, endpoint);
}

void RpcServiceResolver::Shutdown() {
  resolver_.Shutdown();
}

}  // namespace zyn::rpc
