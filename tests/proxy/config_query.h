// zyn::ZynProxy::testing::ConfigQuery: asks the configuration query service
// (quorix.zyn.cli.ProxyConfigCliService) of a process through the generated
// stub, one call at a time, each bounded by the peer deadline. QueryObserver
// records one call's answer and status.
//
// One thread uses a ConfigQuery at a time. A call that has not ended by its
// deadline leaves its observer behind (leaked), so that a late answer never
// reaches freed memory.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorix/zyn/cli/proxy_config_cli.zyn.h"
#include "tests/rpc/peer/peer_node.h"

namespace zyn::ZynProxy::testing {

template <class Response>
class QueryObserver : public rpc::CallObserver<Response> {
 public:
  void Next(const Response& answer) override {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = answer;
  }
  void CallStatus(const rpc::Status& status) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ok_ = status.ok();
    done_ = true;
    cv_.notify_all();
  }
  // The answer of a call that ended successfully; nullopt on a failure or
  // at the deadline.
  std::optional<Response> Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, rpc::peer::kPeerDeadline, [this] { return done_; }) || !ok_) return std::nullopt;
    return answer_;
  }
  bool done() {
    std::lock_guard<std::mutex> lock(mutex_);
    return done_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  bool ok_ = false;
  Response answer_;
};

// Calls `call(stub, observer)` and waits for its answer.
template <class Response, class Stub, class Call>
std::optional<Response> AskQuery(Stub& stub, Call call) {
  auto observer = std::make_unique<QueryObserver<Response>>();
  if (!call(stub, observer.get())) return std::nullopt;
  auto answer = observer->Wait();
  if (!observer->done()) observer.release();  // a late answer must not reach freed memory
  return answer;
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
