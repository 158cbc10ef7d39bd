// zyn::rpc::ZynRpcServer: the Server of this library, a started set of
// listening endpoints and local endpoint ids on one RPC transport.
// ServerBuilder makes and starts them; the server takes no part in the
// calls, which reach the services through the provider's registry.
//
// Start announces the local endpoint ids through the transport in one call
// and listens on every endpoint in the order added. A listen that fails is
// logged at ERROR and remembered: the start returns the first failure and
// the server keeps every failure (with its endpoint) and every endpoint it
// does listen on, so a caller never takes an endpoint for served when it is
// not. The other endpoints are still listened to.
//
// A server is started once; a second start is refused and changes nothing.
// Stop is not implemented. Deleting a server leaves its listeners and
// endpoint ids with the transport, which owns them until its shut-down.
//
// Thread-safe: the start holds the server's mutex throughout (including the
// calls into the transport, which locks for itself); the accessors take it.
#pragma once

#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <boost/system/error_code.hpp>

#include "platform/net/connection_options.h"
#include "platform/net/endpoint.h"
#include "rpc/connection/rpc_connection_options.h"
#include "rpc/transport/server.h"

namespace zyn::rpc {

class Transport;

class ZynRpcServer : public Server {
 public:
  using ListeningEndpoint = std::tuple<zyn::net::Endpoint, zyn::net::ConnectionOptions, RpcConnectionOptions>;

  // An endpoint that could not be served, and why.
  struct Failure {
    zyn::net::Endpoint endpoint;
    boost::system::error_code error;
    std::string reason;  // text for the operator: what failed, with the error
  };

  ZynRpcServer(Transport& transport, std::vector<ListeningEndpoint> listening_endpoints,
               std::vector<std::string> local_endpoint_ids);
  // Leaves the listeners and the endpoint ids with the transport.
  ~ZynRpcServer() override;

  ZynRpcServer(const ZynRpcServer&) = delete;
  ZynRpcServer& operator=(const ZynRpcServer&) = delete;

  // Records a failure found before the start (an endpoint that could not be
  // parsed, a service that could not be registered): the start then
  // reports it as its result even when every listen succeeds.
  void AddFailure(Failure failure);

  bool started() const;
  // The endpoints listened to, as requested (port 0 stays 0).
  std::vector<zyn::net::Endpoint> listening() const;
  std::vector<Failure> failures() const;
  // Success, or the first failure.
  boost::system::error_code error() const;

 protected:
  boost::system::error_code StartImpl() override;
  void StopImpl() override;

 private:
  Transport& transport_;
  const std::vector<ListeningEndpoint> listening_endpoints_;
  const std::vector<std::string> local_endpoint_ids_;
  mutable std::mutex mutex_;
  bool started_ = false;
  std::vector<zyn::net::Endpoint> listening_;
  std::vector<Failure> failures_;
};

}  // namespace zyn::rpc
