// zyn::rpc::ConnectionTransport: what an RPC connection asks of the
// transport that owns it: whether an endpoint id is this process's, the
// announcement of a peer's settings, its own unregistration, the forwarding
// switch, the forwarding table and the provider's service registry. The
// transport of the RPC provider implements it; tests implement it with a
// double.
//
// Connections hold the transport weakly and lock it for each use, so a
// transport that is gone is simply not called. Every operation may be
// called from any thread.
#pragma once

#include <memory>
#include <string>

namespace zyn::rpc {

class Connection;
class RemoteServiceManager;
class RpcConnection;
class RpcServiceRegistry;

class ConnectionTransport {
 public:
  // True when `endpoint_id` is one of this process's local endpoint ids.
  // No side effect; runs on the caller's thread under the transport's lock.
  virtual bool HasLocalEndpoint(const std::string& endpoint_id) const = 0;

  // The connection's peer settings were accepted: posts to the transport's
  // loop the registration of the peer's endpoint ids and services as
  // reachable through `connection`. Returns at once.
  virtual void OnConnectionSettings(const std::shared_ptr<RpcConnection>& connection) = 0;

  // Drops `connection` from the transport's tables and posts the
  // connection-down callback. Called once by the connection's Close, without
  // the connection's lock.
  virtual void UnregisterConnection(const std::shared_ptr<Connection>& connection) = 0;

  // The forwarding switch: false until forwarding is enabled, never cleared.
  // Lock-free.
  virtual bool IsForwardingEnabled() const = 0;

  // The forwarding table; present for the transport's whole life.
  virtual RemoteServiceManager& RemoteServices() = 0;

  // The provider's registry of local services; present for the transport's
  // whole life.
  virtual RpcServiceRegistry& service_registry() = 0;

  virtual ~ConnectionTransport() = default;
};

}  // namespace zyn::rpc
