// zyn::rpc::ServerBuilder: collects what one component serves on an RPC
// provider (service objects with their options, listening endpoints, local
// endpoint ids) and builds a started ZynRpcServer from it.
//
// BuildStarted registers every service in the provider's registry, then
// creates the server and starts it. Whatever could not be done (a service the
// registry refused, an endpoint URI that does not parse, an endpoint that
// could not be listened to) is logged at ERROR and reported by the server:
// its error() is the first failure and failures() lists them all. Callers
// check it: a server with failures does not serve everything it was asked
// to.
//
// The builder owns none of the service objects; they must outlive their
// registration. It is not locked: one caller fills it and builds. Building
// leaves its contents in place.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/net/connection_options.h"
#include "platform/net/endpoint.h"
#include "rpc/connection/rpc_connection_options.h"
#include "rpc/connection/rpc_service_registry.h"
#include "rpc/transport/zyn_rpc_server.h"

namespace zyn::rpc {

class ServiceBase;
class Transport;

class ServerBuilder {
 public:
  ServerBuilder(Transport& transport, RpcServiceRegistry& registry);

  ServerBuilder& AddLocalEndpointId(const std::string& endpoint_id);
  ServerBuilder& AddListeningEndpoint(const zyn::net::Endpoint& endpoint,
                                      const zyn::net::ConnectionOptions& net_options,
                                      const RpcConnectionOptions& rpc_options);
  // With the default network and RPC connection options. A URI that does
  // not parse is logged and reported by the built server.
  ServerBuilder& AddListeningEndpoint(const std::string& uri);
  // Sets the options of `service`, adding it when new; a second call for
  // the same object replaces its options.
  ServerBuilder& RegisterService(ServiceBase* service, const RpcServiceOptions& options = RpcServiceOptions());

  // Registers the services and returns the started server; check its
  // error() before believing it serves.
  [[nodiscard]] std::unique_ptr<ZynRpcServer> BuildStarted();

 private:
  Transport& transport_;
  std::unordered_map<ServiceBase*, RpcServiceOptions> services_;
  RpcServiceRegistry& registry_;
  std::vector<ZynRpcServer::ListeningEndpoint> listening_endpoints_;
  std::vector<std::string> local_endpoint_ids_;
  // Endpoint URIs that did not parse, with the parser's reason.
  std::vector<ZynRpcServer::Failure> bad_endpoints_;
};

}  // namespace zyn::rpc
