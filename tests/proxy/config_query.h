// zyn::ZynProxy::testing::ConfigQuery: asks the configuration query service
// (quorix.zyn.cli.ProxyConfigCliService) of a process through the generated
// stub, one call at a time, each bounded by the peer deadline.
//
// One thread uses a ConfigQuery at a time. A call that has not ended by its
// deadline leaves its recorder behind (leaked), so that a late answer never
// reaches freed memory.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorix/zyn/cli/proxy_config_cli.zyn.h"
#include "tests/rpc/peer/peer_node.h"
#include "tests/support/call_recorder.h"

namespace zyn::ZynProxy::testing {

// Calls `call(stub, recorder)` and waits for its answer
// (zyn::testing::CallAndWait).
template <class Response, class Stub, class Call>
std::optional<Response> AskQuery(Stub& stub, Call call) {
  return zyn::testing::CallAndWait<Response>(
      [&](zyn::testing::CallRecorder<Response>* recorder) { return call(stub, recorder); }, rpc::peer::kPeerDeadline);
}

// The query endpoint a proxy configuration file names (its
// rpcCliListeningEndpoint), or the daemon's default.
inline std::string QueryEndpointOf(const std::string& proxy_config) {
  const std::string open = "<rpcCliListeningEndpoint>", close = "</rpcCliListeningEndpoint>";
  const size_t at = proxy_config.find(open);
  const size_t end = at == std::string::npos ? at : proxy_config.find(close, at);
  if (end == std::string::npos) return "tcp://127.0.0.1:2080";
  return proxy_config.substr(at + open.size(), end - at - open.size());
}

class ConfigQuery {
 public:
  using Service = quorix::zyn::cli::ProxyConfigCliService;

  // Connects to the service at `uri` ("tcp://127.0.0.1:2080"); throws when
  // no channel can be opened.
  explicit ConfigQuery(const std::string& uri) {
    std::string error;
    auto connection = node_.Connect(zyn::net::Endpoint(uri), &error);
    if (!connection) throw std::runtime_error("no connection to " + uri + ": " + error);
    auto channel = node_.OpenChannel(connection, Service::Stub::kFullName, &error);
    if (!channel) throw std::runtime_error("no channel to " + uri + ": " + error);
    stub_ = std::make_unique<Service::Stub>("test", uri, rpc::ClientContext(), channel);
  }
  ~ConfigQuery() { stub_.reset(); }

  template <class Response, class Call>
  std::optional<Response> Ask(Call call) {
    return AskQuery<Response>(*stub_, call);
  }

  // The handshake state of each controller, the connection state of each
  // and the master controller, as the daemon answers them.
  std::optional<quorix::zyn::cli::VmhStateResponseMsg> States() {
    return Ask<quorix::zyn::cli::VmhStateResponseMsg>([](Service::Stub& stub, auto* observer) {
      return stub.GetVmhState(quorix::zyn::cli::ProxyConfigQueryMsg(), observer);
    });
  }
  std::optional<quorix::zyn::cli::VmhConnectionStateResponseMsg> Connections() {
    return Ask<quorix::zyn::cli::VmhConnectionStateResponseMsg>([](Service::Stub& stub, auto* observer) {
      return stub.GetVmhConnectionState(quorix::zyn::cli::ProxyConfigQueryMsg(), observer);
    });
  }
  // The controller uuids of the controller list, sorted.
  std::optional<std::vector<std::string>> AllUuids() {
    auto answer = Ask<quorix::zyn::cli::AllCcpUuidResponseMsg>([](Service::Stub& stub, auto* observer) {
      return stub.GetAllCcpUuid(quorix::zyn::cli::ProxyConfigQueryMsg(), observer);
    });
    if (!answer) return std::nullopt;
    std::vector<std::string> uuids(answer->uuids().begin(), answer->uuids().end());
    std::sort(uuids.begin(), uuids.end());
    return uuids;
  }
  std::optional<std::string> Master() {
    auto answer = Ask<quorix::zyn::cli::VmhMasterCcpUuidResponseMsg>([](Service::Stub& stub, auto* observer) {
      return stub.GetVmhMasterCcpUuid(quorix::zyn::cli::ProxyConfigQueryMsg(), observer);
    });
    if (!answer) return std::nullopt;
    return answer->uuid();
  }

 private:
  rpc::peer::PeerNode node_{rpc::peer::PeerNode::Options{}};
  std::unique_ptr<Service::Stub> stub_;
};

}  // namespace zyn::ZynProxy::testing
