/*
 * Gathers endpoints, endpoint ids and services through chainable calls, then turns them into one
 * started server. The adding calls only store their input; the registry and the server are first
 * touched in BuildStarted. Failures travel as values beside the good entries, so one bad entry
 * doesn't keep the rest from being served.
 */
#include "rpc/transport/server_builder.h"

#include <optional>
#include <utility>

#include "rpc/connection/rpc_service_method.h"
#include "rpc/transport/transport.h"
#include "rpc/wire/rpc_log.h"
#include "rpc/wire/status.h"

namespace zyn::rpc {

ServerBuilder::ServerBuilder(Transport& transport, RpcServiceRegistry& registry)
    : transport_(transport), services_(16), registry_(registry) {
  // With at least 16 buckets and one entry per bucket allowed, the first 16 services go in without
  // a rehash.
  services_.max_load_factor(1.0f);
}

ServerBuilder& ServerBuilder::AddLocalEndpointId(const std::string& endpoint_id) {
  local_endpoint_ids_.push_back(endpoint_id);
  return *this;
}

ServerBuilder& ServerBuilder::AddListeningEndpoint(const zyn::net::Endpoint& endpoint,
                                                   const zyn::net::ConnectionOptions& net_options,
                                                   const RpcConnectionOptions& rpc_options) {
  listening_endpoints_.emplace_back(endpoint, net_options, rpc_options);
  return *this;
}

ServerBuilder& ServerBuilder::AddListeningEndpoint(const std::string& uri) {
  std::string why;
  std::optional<zyn::net::Endpoint> endpoint = zyn::net::Endpoint::Parse(uri, &why);
  if (!endpoint) {
    ZYN_RPC_LOG(zyn::ERROR).put("ServerBuilder: not serving '%s': bad endpoint URI: %s", uri.c_str(), why.c_str());
    // Kept apart from the listening endpoints, so the server is never asked to listen on it; the
    // empty Endpoint stands in because parsing gave none.
    bad_endpoints_.push_back(ZynRpcServer::Failure{
        zyn::net::Endpoint(), boost::system::errc::make_error_code(boost::system::errc::invalid_argument),
        "bad endpoint URI '" + uri + "': " + why});
    return *this;
  }
  return AddListeningEndpoint(*endpoint, zyn::net::ConnectionOptions(), RpcConnectionOptions());
}

ServerBuilder& ServerBuilder::RegisterService(ServiceBase* service, const RpcServiceOptions& options) {
  services_[service] = options;
  return *this;
}

std::unique_ptr<ZynRpcServer> ServerBuilder::BuildStarted() {
  // A copy, so the builder keeps its own list. The order is bad URIs, then refused services, the
  // latter in the map's unspecified order.
  std::vector<ZynRpcServer::Failure> failures = bad_endpoints_;
  for (const auto& [service, options] : services_) {
    const Status status = registry_.RegisterService(service, options);
    if (status.ok()) continue;
    // A null service or a null name is logged as "(unnamed)" instead of being dereferenced.
    const char* name = service && service->service().full_name ? service->service().full_name : "(unnamed)";
    ZYN_RPC_LOG(zyn::ERROR).put("ServerBuilder: not serving service '%s': %s", name, status.ToString().c_str());
    // ALREADY_EXISTS becomes file_exists; every other refusal becomes invalid_argument, with the
    // full status kept in the text.
    const bool taken = status.code == static_cast<int32_t>(StatusCode::ALREADY_EXISTS);
    const auto why = taken ? boost::system::errc::file_exists : boost::system::errc::invalid_argument;
    failures.push_back(ZynRpcServer::Failure{zyn::net::Endpoint(), boost::system::errc::make_error_code(why),
                                             std::string("service '") + name + "': " + status.ToString()});
  }
  auto server = std::make_unique<ZynRpcServer>(transport_, listening_endpoints_, local_endpoint_ids_);
  // Handed over before Start, so these failures are on the server before it starts.
  for (auto& failure : failures) server->AddFailure(std::move(failure));
  // The outcome stays readable on the server through error() and failures().
  server->Start();
  return server;
}

}  // namespace zyn::rpc
