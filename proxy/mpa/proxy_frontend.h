// zyn::proxy::ProxyFrontend: the TCP relay of a forwarding frontend. It
// listens on a local TCP endpoint and carries each accepted connection as
// one call of quorix.zyn.relay.TcpRelay/Relay to a backend endpoint (for the
// agent "zyn://" followed by a hub's uuid, which the transport resolves to
// that hub's connection), relaying the bytes both ways with the relay's
// end-to-end flow control (RelayPump).
//
// Start binds the listening socket at once (throwing when it cannot) and
// accepts on the provider's loop; each accepted connection asks the stub
// factory for a stream to the backend and is closed when none can be made.
// Destruction stops listening before it returns (so a new relay can bind
// the same endpoint at once) and ends every relayed connection on the loop.
// Start and the destructor may be called from any thread; everything else
// runs on the provider's loop, which must run on one thread.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/net/endpoint.h"

namespace zyn {
class AsioZynProvider;
}

namespace zyn::proxy {

class ProxyFrontend {
 public:
  explicit ProxyFrontend(AsioZynProvider& provider);
  ~ProxyFrontend();

  ProxyFrontend(const ProxyFrontend&) = delete;
  ProxyFrontend& operator=(const ProxyFrontend&) = delete;

  // Listens on `listening` ("tcp://address:port"; port 0 picks one) and
  // relays to `backend`. Throws std::runtime_error naming the endpoint when
  // it cannot listen, or when already started.
  void Start(const zyn::net::Endpoint& listening, const zyn::net::Endpoint& backend);

  // The bound port (after Start).
  uint16_t port() const;
  // Connections being relayed now.
  size_t active_connections() const;

  class impl;

 private:
  std::shared_ptr<impl> impl_;
};

}  // namespace zyn::proxy
