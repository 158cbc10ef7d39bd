// zyn::rpc::ConnectionManager: keeps the outgoing RPC connections the
// daemon's services request up, one connection keeper per endpoint, and
// listens on endpoints for them.
//
// A manager works on one RPC provider: its keepers come from the provider's
// keeper builders, and it listens through the provider's transport. It owns
// no thread. A second request for an endpoint that already has a keeper is
// refused; the keepers' events are handed on to the caller's callbacks,
// which run on the provider's user dispatcher.
//
// Every operation may be called from any thread. One mutex guards the
// keepers, the listening endpoints and the defaults; it ranks before a
// keeper's own lock. Keepers are created and destroyed under it; the
// callbacks and the accept handler run without it, so they may call back
// into the manager.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/system/error_code.hpp>

#include "platform/net/connection_options.h"
#include "platform/net/endpoint.h"
#include "platform/runtime/retry_policy.h"
#include "rpc/connection/reconnect_policy.h"
#include "rpc/connection/rpc_connection_options.h"
#include "rpc/transport/connection_keeper.h"

namespace zyn::rpc {

class AsioZynRpcProvider;
class Connection;

// How the manager keeps one requested connection. Unlike a keeper builder
// left at its defaults, a default record reconnects after a close.
struct ConnectionParams {
  // Spaces failed connection attempts.
  zyn::RetryPolicy retry_policy;
  ReconnectPolicy reconnect_policy{ReconnectPolicy::RECONNECT, zyn::RetryPolicy()};
  zyn::net::ConnectionOptions net_options;
  RpcConnectionOptions rpc_options;
  // Every connection the keeper establishes, the first and each reconnection.
  ConnectionKeeper::ConnectCallback connect_cb;
  // A kept connection closed by itself (not by the keeper).
  ConnectionKeeper::CloseCallback close_cb;
  // The keeper gave up.
  ConnectionKeeper::FailureCallback failure_cb;
};

struct ConnectionAcceptParams {
  // Every accepted connection, and listening errors (with a null
  // connection).
  std::function<void(const boost::system::error_code&, const std::shared_ptr<Connection>&)> accept_cb;
};

class ConnectionManager {
 public:
  explicit ConnectionManager(AsioZynRpcProvider& provider);
  // Destroys every keeper as a teardown does; the listeners keep running.
  virtual ~ConnectionManager();

  ConnectionManager(const ConnectionManager&) = delete;
  ConnectionManager& operator=(const ConnectionManager&) = delete;

  // Creates and starts a keeper for `endpoint` with the default parameters;
  // false, and nothing done, when the endpoint already has one (whatever its
  // state).
  virtual bool RequestConnection(const zyn::net::Endpoint& endpoint);
  // The same with `params`.
  virtual bool RequestConnection(const zyn::net::Endpoint& endpoint, const ConnectionParams& params);
  // The same with the default parameters and `connect_cb`.
  virtual bool RequestConnection(const zyn::net::Endpoint& endpoint,
                                 const ConnectionKeeper::ConnectCallback& connect_cb);
  // Destroys the endpoint's keeper, which closes its connection ("closed by
  // user") unless another holder uses it; no close or failure callback
  // follows. False when the endpoint has no keeper.
  virtual bool TeardownConnection(const zyn::net::Endpoint& endpoint);

  // Listens on `endpoint` through the transport; accepted connections get
  // the default RPC options. False when the manager listens there already,
  // or when the transport cannot listen there (the error then also goes to
  // `accept_cb`).
  bool AddListeningEndpoint(const zyn::net::Endpoint& endpoint, const ConnectionAcceptParams& params,
                            const zyn::net::ConnectionOptions& net_options);
  bool AddListeningEndpoint(const zyn::net::Endpoint& endpoint);
  bool AddListeningEndpoint(const zyn::net::Endpoint& endpoint, const ConnectionAcceptParams& params);
  bool AddListeningEndpoint(const zyn::net::Endpoint& endpoint, const zyn::net::ConnectionOptions& net_options);
  // Forgets the endpoint; the listener itself keeps running. False when it
  // is not in the set.
  bool DeleteListeningEndpoint(const zyn::net::Endpoint& endpoint);

  // Asks the transport to close the connection with `id` ("closed by
  // user"). A kept connection's keeper sees an ordinary close.
  void Close(uint32_t id);

  // Endpoints that have a keeper, whatever the keepers' states.
  size_t GetNumConnections() const;
  size_t GetNumListeningEndpoints() const;

  // Replaces the defaults of later requests; existing keepers keep theirs.
  void SetDefaultConnectionParams(const ConnectionParams& params);

  class impl;

 private:
  std::shared_ptr<impl> impl_;
};

}  // namespace zyn::rpc
