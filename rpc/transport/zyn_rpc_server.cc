/*
 * Turns a stored list of endpoints and endpoint ids into listeners on a transport. The constructor
 * only keeps its arguments, so nothing reaches the transport before StartImpl. Failures added from
 * outside and failed listens share one list, whose first entry is the result of both StartImpl and
 * error(). The accessors return copies made under the mutex, so no caller holds a reference into a
 * list that a start is still filling.
 */
#include "rpc/transport/zyn_rpc_server.h"

#include <utility>

#include "rpc/transport/transport.h"
#include "rpc/wire/rpc_log.h"

namespace zyn::rpc {

ZynRpcServer::ZynRpcServer(Transport& transport, std::vector<ListeningEndpoint> listening_endpoints,
                           std::vector<std::string> local_endpoint_ids)
    : transport_(transport),
      listening_endpoints_(std::move(listening_endpoints)),
      local_endpoint_ids_(std::move(local_endpoint_ids)) {
  ZYN_RPC_LOG(zyn::TRACE).put("ZynRpcServer: is being created");
}

ZynRpcServer::~ZynRpcServer() { ZYN_RPC_LOG(zyn::TRACE).put("ZynRpcServer: is being destroyed"); }

// An entry added before the start sits ahead of any listen failure, so it is the one StartImpl
// returns.
void ZynRpcServer::AddFailure(Failure failure) {
  std::lock_guard<std::mutex> lock(mutex_);
  failures_.push_back(std::move(failure));
}

boost::system::error_code ZynRpcServer::StartImpl() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (started_) {
    ZYN_RPC_LOG(zyn::ERROR).tag("errorCode:RPC500").put("ZynRpcServer: already started");
    return boost::system::errc::make_error_code(boost::system::errc::operation_in_progress);
  }
  // Set before any listen is tried, so a start that ends with failures still counts as started and
  // can't be repeated.
  started_ = true;
  ZYN_RPC_LOG(zyn::INFO).put("ZynRpcServer: starting");
  transport_.AddLocalEndpointIds(local_endpoint_ids_);
  for (const auto& [endpoint, net_options, rpc_options] : listening_endpoints_) {
    const boost::system::error_code ec = transport_.Listen(endpoint, net_options, rpc_options, nullptr);
    if (ec) {
      ZYN_RPC_LOG(zyn::ERROR)
          .put("ZynRpcServer: not serving '%s': listen failed with %i-%s", endpoint.uri().c_str(), ec.value(),
               ec.message().c_str());
      failures_.push_back(Failure{endpoint, ec, "listen on '" + endpoint.uri() + "' failed: " + ec.message()});
    } else {
      listening_.push_back(endpoint);
    }
  }
  // The list may hold entries from AddFailure, so the counts below need not add up: two endpoints
  // that both listen plus one added failure log "2 of 2 endpoints, 1 failures".
  if (failures_.empty()) {
    ZYN_RPC_LOG(zyn::INFO).put("ZynRpcServer: started accepting connections");
  } else {
    ZYN_RPC_LOG(zyn::ERROR)
        .put("ZynRpcServer: started accepting connections on %zu of %zu endpoints, %zu failures", listening_.size(),
             listening_endpoints_.size(), failures_.size());
  }
  return failures_.empty() ? boost::system::error_code() : failures_.front().error;
}

void ZynRpcServer::StopImpl() {
  ZYN_RPC_LOG(zyn::ERROR).tag("errorCode:RPC501").put("ZynRpcServer: stop is not implemented!");
}

bool ZynRpcServer::started() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return started_;
}

std::vector<zyn::net::Endpoint> ZynRpcServer::listening() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return listening_;
}

std::vector<ZynRpcServer::Failure> ZynRpcServer::failures() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failures_;
}

boost::system::error_code ZynRpcServer::error() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failures_.empty() ? boost::system::error_code() : failures_.front().error;
}

}  // namespace zyn::rpc
