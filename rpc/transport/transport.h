// zyn::rpc::TransportInterface and zyn::rpc::Transport: the RPC transport as
// its users see it. TransportInterface hands out connections for endpoint
// URIs, "zyn://" endpoint ids and "service://" names, closes and enumerates
// them, reports connections going up and down and shuts everything down;
// Transport adds this process's endpoint ids, creating connections and
// listening. Implemented by RpcTransport; tests implement it with doubles.
//
// Owned by the RPC provider through a shared pointer. Every operation may be
// called from any thread. Answers to connect handlers are posted to the
// provider's network dispatcher, the up and down handlers to its user
// dispatcher; accept handlers and enumeration callbacks are called inline.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/system/error_code.hpp>

#include "platform/net/connection_options.h"
#include "platform/net/endpoint.h"
#include "rpc/connection/rpc_connection_options.h"
#include "rpc/transport/result.h"

namespace zyn::rpc {

class Connection;
class ConnectionInfo;
class RpcStreamInfo;

class TransportInterface {
 public:
  // Answer to a connection request: success with a connection, or an error
  // (with the connection when it failed after it was created).
  using ConnectHandler = std::function<void(const boost::system::error_code&, const std::shared_ptr<Connection>&)>;
  // Called inline for every connection accepted on a listened endpoint.
  using AcceptCallback = ConnectHandler;
  using ConnectionInfoHandler = std::function<void(const ConnectionInfo&)>;
  using StreamInfoCallback = std::function<void(const RpcStreamInfo&)>;
  using ServiceNameCallback = std::function<void(const std::string&)>;

  virtual ~TransportInterface() = default;

  // Posts a close ("closed by user") of the registered connection `id`.
  virtual void CloseConnection(uint32_t id) = 0;
  // Replace the handlers posted, on the user dispatcher, when a connection
  // becomes active or unregisters; an empty handler clears. Ignored after
  // the shut-down.
  virtual void SetOnConnectionUp(ConnectionInfoHandler handler) = 0;
  virtual void SetOnConnectionDown(ConnectionInfoHandler handler) = 0;
  // Call `callback` inline for each registered connection, stream or local
  // service; return how many were visited (an empty callback: the number of
  // connections, or 0 for streams and services).
  virtual size_t EnumerateConnections(const ConnectionInfoHandler& callback) = 0;
  virtual size_t EnumerateStreams(const StreamInfoCallback& callback) = 0;
  virtual size_t EnumerateServices(const ServiceNameCallback& callback) = 0;
  virtual bool IsShutdown() const = 0;
  // Answers `handler` later, on the network dispatcher, with a shared,
  // waited-for or new connection to `endpoint`. The handler is kept until
  // then (for a name nobody announced, until the resolver answers): callers
  // that may go away meanwhile pass a WeakConnectHandler.
  virtual void GetConnectionImpl(const zyn::net::Endpoint& endpoint, const zyn::net::ConnectionOptions& net_options,
                                 const RpcConnectionOptions& rpc_options, ConnectHandler handler) = 0;
  // The same for a caller with a deadline of its own: a request for a name
  // that nobody announced waits at most `deadline`, then is answered with
  // "zyn.rpc" timed_out, so that nothing of the caller stays behind in a
  // resolver. The default, for transports that resolve no names, ignores it.
  virtual void GetConnectionWithDeadlineImpl(const zyn::net::Endpoint& endpoint,
                                             const zyn::net::ConnectionOptions& net_options,
                                             const RpcConnectionOptions& rpc_options,
                                             std::chrono::milliseconds deadline, ConnectHandler handler) {
    (void)deadline;
    GetConnectionImpl(endpoint, net_options, rpc_options, std::move(handler));
  }
  // Answers `handler` later, on the network dispatcher, with the registered
  // connection whose id is `id` (the one a keeper or connector reported
  // up), or with generic not_connected when no such connection is
  // registered any more. No name is resolved and nothing is opened, so an
  // answer can only be that connection.
  virtual void GetConnectionByIdImpl(uint32_t id, ConnectHandler handler) = 0;
  // Switches stream forwarding on, for good.
  virtual void EnableForwardingImpl() = 0;
  // Adds a connection to the tables; false after the shut-down or when its
  // id is taken.
  virtual bool RegisterConnection(const std::shared_ptr<Connection>& connection) = 0;
  // Drops a closing connection from the tables and posts the down handler.
  virtual void UnregisterConnection(const std::shared_ptr<Connection>& connection) = 0;
  // Posts the ordered shut-down: resolvers, forwarding table, connections.
  virtual void Shutdown() = 0;

  void GetConnection(const zyn::net::Endpoint& endpoint, ConnectHandler handler) {
    GetConnectionImpl(endpoint, zyn::net::ConnectionOptions(), RpcConnectionOptions(), std::move(handler));
  }
  void GetConnection(const zyn::net::Endpoint& endpoint, const zyn::net::ConnectionOptions& net_options,
                     const RpcConnectionOptions& rpc_options, ConnectHandler handler) {
    GetConnectionImpl(endpoint, net_options, rpc_options, std::move(handler));
  }
  void GetConnection(const zyn::net::Endpoint& endpoint, const zyn::net::ConnectionOptions& net_options,
                     const RpcConnectionOptions& rpc_options, std::chrono::milliseconds deadline,
                     ConnectHandler handler) {
    GetConnectionWithDeadlineImpl(endpoint, net_options, rpc_options, deadline, std::move(handler));
  }
  void GetConnectionById(uint32_t id, ConnectHandler handler) { GetConnectionByIdImpl(id, std::move(handler)); }
  void EnableForwarding() { EnableForwardingImpl(); }
};

class Transport : public TransportInterface {
 public:
  // This process's endpoint ids, announced to every peer when its
  // connection starts. Each add is one holder of the id and each remove
  // drops one: an id stays announced until its last holder removes it.
  virtual void AddLocalEndpointIdsImpl(const std::vector<std::string>& ids) = 0;
  virtual void RemoveLocalEndpointIdsImpl(const std::vector<std::string>& ids) = 0;
  // An unregistered, unstarted connection to `endpoint`, or the failure.
  virtual zyn::result<std::shared_ptr<Connection>> NewConnectionImpl(const zyn::net::Endpoint& endpoint,
                                                                     const zyn::net::ConnectionOptions& net_options,
                                                                     const RpcConnectionOptions& rpc_options) = 0;
  // Listens on `endpoint`; accepted connections are started and registered
  // by the transport, then handed to `handler` (may be empty). Returns the
  // network layer's bind or listen error, success when listening. Without a
  // handler, an endpoint this transport already listens on is served by that
  // listener: the call succeeds and changes nothing.
  virtual boost::system::error_code ListenImpl(const zyn::net::Endpoint& endpoint,
                                               const zyn::net::ConnectionOptions& net_options,
                                               const RpcConnectionOptions& rpc_options, AcceptCallback handler) = 0;

  void AddLocalEndpointIds(const std::vector<std::string>& ids) { AddLocalEndpointIdsImpl(ids); }
  void RemoveLocalEndpointIds(const std::vector<std::string>& ids) { RemoveLocalEndpointIdsImpl(ids); }
  void AddLocalEndpointId(const std::string& id) { AddLocalEndpointIdsImpl({id}); }
  void RemoveLocalEndpointId(const std::string& id) { RemoveLocalEndpointIds({id}); }
  zyn::result<std::shared_ptr<Connection>> NewConnection(const zyn::net::Endpoint& endpoint,
                                                         const zyn::net::ConnectionOptions& net_options,
                                                         const RpcConnectionOptions& rpc_options) {
    return NewConnectionImpl(endpoint, net_options, rpc_options);
  }
  boost::system::error_code Listen(const zyn::net::Endpoint& endpoint, AcceptCallback handler) {
    return ListenImpl(endpoint, zyn::net::ConnectionOptions(), RpcConnectionOptions(), std::move(handler));
  }
  boost::system::error_code Listen(const zyn::net::Endpoint& endpoint, const zyn::net::ConnectionOptions& net_options,
                                   const RpcConnectionOptions& rpc_options, AcceptCallback handler) {
    return ListenImpl(endpoint, net_options, rpc_options, std::move(handler));
  }
};

// A connect handler that holds `owner` weakly: the transport (or a resolver
// it waits in) keeping the handler does not keep the owner alive, and the
// answer is dropped once the owner is gone.
template <typename Owner, typename Fn>
TransportInterface::ConnectHandler WeakConnectHandler(std::weak_ptr<Owner> owner, Fn fn) {
  return [owner = std::move(owner), fn = std::move(fn)](const boost::system::error_code& ec,
                                                        const std::shared_ptr<Connection>& connection) {
    if (std::shared_ptr<Owner> self = owner.lock()) fn(*self, ec, connection);
  };
}

}  // namespace zyn::rpc
