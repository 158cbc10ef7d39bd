// zyn::rpc::RpcEndpointResolver: the RPC provider's resolver of endpoint ids ("zyn://" names),
// a zyn::Resolver named "RpcEndpointResolver[<provider id>]" whose answers
// are posted to the provider's network dispatcher and whose shut-down error
// is "zyn.rpc" shut_down.
//
// Owned by the RPC provider; the dispatcher and the timer factory must
// outlive it. Thread-safe (see zyn::Resolver).
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/runtime/dispatcher.h"
#include "platform/runtime/timer.h"
#include "rpc/transport/endpoint_resolver.h"
#include "rpc/transport/resolver.h"

namespace zyn::rpc {

class RpcEndpointResolver : public EndpointResolver {
 public:
  RpcEndpointResolver(uint32_t id, Dispatcher& dispatcher, TimerFactory& timers,
                      std::chrono::milliseconds default_timeout = kDefaultResolveTimeout);

  void SetDefault(const std::optional<zyn::net::Endpoint>& endpoint) override;
  std::optional<zyn::net::Endpoint> TryGet(const std::string& key) override;
  using EndpointResolver::Resolve;
  void Resolve(const std::string& key, ResolveCallback callback, std::chrono::milliseconds timeout) override;
  bool Add(const std::string& key, const zyn::net::Endpoint& endpoint, PeerCertificate certificate) override;
  void Remove(const std::string& key, const zyn::net::Endpoint& endpoint) override;
  void Shutdown() override;

  const std::string& name() const { return resolver_.name(); }

 private:
  Resolver resolver_;
};

}  // namespace zyn::rpc
