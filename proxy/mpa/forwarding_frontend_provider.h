// zyn::mpa::ForwardingFrontendProvider: one TCP forwarding frontend of the
// agent: it owns the relay (zyn::proxy::ProxyFrontend) of one local
// listening endpoint and points it at the hub the forwarding engine chooses
// ("zyn://" + hub uuid). Running exactly while a backend is set.
//
// Held by shared pointers (start-up's frontend map, the agent's copy, the
// engine). Start and Stop take the provider's mutex and are called from the
// agent thread (the master's frontend) and the main loop (the others); the
// relay itself works on the main loop.
//
// FrontendProviderMap: the frontends start-up builds, each to its master
// flag; keyed by the provider's pointer value.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/unordered_map.hpp>

#include "platform/net/endpoint.h"

namespace zyn {
class AsioZynProvider;
}

namespace zyn::proxy {
class ProxyFrontend;
}

namespace zyn::mpa {

class ForwardingFrontendProvider {
 public:
  ForwardingFrontendProvider(AsioZynProvider& provider, const zyn::net::Endpoint& listening_endpoint);
  ForwardingFrontendProvider(AsioZynProvider& provider, const std::string& listening_url);
  ~ForwardingFrontendProvider();

  ForwardingFrontendProvider(const ForwardingFrontendProvider&) = delete;
  ForwardingFrontendProvider& operator=(const ForwardingFrontendProvider&) = delete;

  // Relays the listening endpoint to `backend`; nothing when it does so
  // already. A relay that cannot start is logged and leaves the provider
  // stopped, so that the next Start tries again; the error is rethrown.
  void Start(const zyn::net::Endpoint& backend);
  // Ends the relay; only warns when stopped.
  void Stop();

  bool running() const;
  // The backend relayed to; empty when stopped.
  std::string backend() const;
  const zyn::net::Endpoint& listening_endpoint() const { return listening_endpoint_; }
  // The relay's bound port while running; 0 otherwise.
  uint16_t port() const;

 private:
  mutable std::mutex lock_;
  AsioZynProvider& provider_;
  // A copy: the configuration that named it may go before the provider.
  const zyn::net::Endpoint listening_endpoint_;
  std::optional<zyn::net::Endpoint> backend_endpoint_;
  std::unique_ptr<zyn::proxy::ProxyFrontend> frontend_;
};

struct FrontendPtrHash {
  size_t operator()(const std::shared_ptr<ForwardingFrontendProvider>& p) const noexcept {
    return std::hash<const void*>()(p.get());
  }
};

using FrontendProviderMap = boost::unordered_map<std::shared_ptr<ForwardingFrontendProvider>, bool, FrontendPtrHash>;

}  // namespace zyn::mpa
