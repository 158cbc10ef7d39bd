// zyn::rpc::RpcNameResolver: the one implementation behind the RPC
// provider's two resolvers, RpcEndpointResolver (endpoint ids, "zyn://"
// names) and RpcServiceResolver (service full names, "service://" names).
// It is a zyn::Resolver named "<kind>[<provider id>]" whose answers are
// posted to the provider's network dispatcher and whose shut-down error is
// "zyn.rpc" shut_down; `Interface` is the resolver interface it serves.
//
// Owned by the RPC provider; the dispatcher and the timer factory must
// outlive it. Thread-safe (see zyn::Resolver).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "platform/net/endpoint.h"
#include "platform/runtime/dispatcher.h"
#include "platform/runtime/timer.h"
#include "rpc/transport/resolve_callback.h"
#include "rpc/transport/resolver.h"
#include "rpc/wire/status.h"

namespace zyn::rpc {

template <class Interface>
class RpcNameResolver : public Interface {
 public:
  RpcNameResolver(const char* kind, uint32_t id, Dispatcher& dispatcher, TimerFactory& timers)
      : resolver_(std::string(kind) + "[" + std::to_string(id) + "]", error::make_error_code(error::shut_down),
                  &dispatcher, timers) {}

  void SetDefault(const std::optional<zyn::net::Endpoint>& endpoint) override {
    if (endpoint) {
      resolver_.AddDefault(*endpoint);
    } else {
      resolver_.RemoveDefault();
    }
  }

  std::optional<zyn::net::Endpoint> TryGet(const std::string& key) override { return resolver_.TryGet(key); }

  using Interface::Resolve;
  void Resolve(const std::string& key, ResolveCallback callback,
               std::optional<std::chrono::milliseconds> deadline) override {
    resolver_.Resolve(key, Resolver::Callback(std::move(callback)), deadline);
  }

  bool Add(const std::string& key, const zyn::net::Endpoint& endpoint, PeerCertificate certificate) override {
    return resolver_.Add(key, endpoint, certificate == PeerCertificate::VERIFIED);
  }

  void Remove(const std::string& key, const zyn::net::Endpoint& endpoint) override {
    resolver_.RemoveMapping(key, endpoint);
  }

  void Shutdown() override { resolver_.Shutdown(); }

  const std::string& name() const { return resolver_.name(); }

 private:
  Resolver resolver_;
};

}  // namespace zyn::rpc
