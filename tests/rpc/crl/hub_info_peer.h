// zyn::rpc::testing::HubInfoPeer: a hub-information service of the
// tests' own (quorix.zyn.messaging.ApplProxyInfoService) served over plain
// TCP by a PeerNode of its own. Like the daemon's service it sends the
// current hub list to a new subscriber when the list is not empty, and to
// every subscriber whenever SetHubs changes it; Push sends any message (an
// empty or malformed one) to every subscriber; DropStreams closes the
// subscribers' streams. GetApplProxyInfo answers with the current list.
//
// All operations may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/net/endpoint.h"
#include "quorix/zyn/messaging/appl_proxy_info.zyn.h"
#include "tests/rpc/peer/peer_node.h"

namespace zyn::rpc::testing {

// (uuid text, is master)
using HubList = std::vector<std::pair<std::string, bool>>;

// The message listing `hubs`, with the node uuid `node`.
quorix::zyn::messaging::ApplProxyInfoRspMsg HubMessage(
    const HubList& hubs, const std::string& node = "00000000-0000-0000-0000-00000000cafe");

class HubInfoPeer {
 public:
  // Serves on `uri` (an ephemeral loopback port by default).
  explicit HubInfoPeer(const std::string& uri = "tcp://127.0.0.1:0");
  ~HubInfoPeer();

  HubInfoPeer(const HubInfoPeer&) = delete;
  HubInfoPeer& operator=(const HubInfoPeer&) = delete;

  const zyn::net::Endpoint& endpoint() const { return endpoint_; }

  void SetHubs(const HubList& hubs);
  void Push(const quorix::zyn::messaging::ApplProxyInfoRspMsg& message);
  void DropStreams();

  // Subscribe calls received so far.
  size_t subscriptions() const;
  bool WaitSubscriptions(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  class Service;

  std::unique_ptr<Service> service_;
  std::unique_ptr<zyn::rpc::peer::PeerNode> node_;
  zyn::net::Endpoint endpoint_;
};

}  // namespace zyn::rpc::testing
