// zyn::mpa::ApplProxyInfoService: the hub-information service of the
// node's daemons (quorix.zyn.messaging.ApplProxyInfoService). It tells them
// which hubs host a management-plane node, which of them hosts the master,
// the node's own uuid and the product version: once (GetApplProxyInfo) or
// as a subscription that gets the current information at once and again
// after every configuration update (Subscribe; the call stays open).
//
// Subscriptions of a non-empty client id replace that client's earlier one;
// subscriptions without a client id (the revocation manager's among them)
// are each kept on their own. An entry goes once its call has ended (marked
// by the call's status callback, dropped at the next subscription or
// update) or a write to it finds the call ended.
//
// Threads: the handlers run on the engine's "APH" provider thread,
// UpdateConfiguration on the agent thread. `subscribers_lock_` guards the
// subscriptions and every write to them; `master_map_lock_` the hub map and
// the product version; the first is taken before the second. A new hub map
// is built aside and swapped in whole, so a reader never sees a partial
// update. Owned by the engine by shared pointer.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "quorix/zyn/messaging/appl_proxy_info.zyn.h"
#include "quorix/zyn/messaging/messaging.pb.h"

namespace zyn::mpa {

class ApplProxyInfoService : public quorix::zyn::messaging::ApplProxyInfoService::Service {
 public:
  using ReqMsg = quorix::zyn::messaging::ApplProxyInfoReqMsg;
  using RspMsg = quorix::zyn::messaging::ApplProxyInfoRspMsg;

  explicit ApplProxyInfoService(const std::string& tn_uuid);

  rpc::Status GetApplProxyInfo(const rpc::ServerContext& context, const ReqMsg& request,
                               rpc::Responder<RspMsg> responder) override;
  rpc::Status Subscribe(const rpc::ServerContext& context, const ReqMsg& request,
                        rpc::Responder<RspMsg> responder) override;

  // Rebuilds the hub map from `configuration` and pushes the information
  // to every subscriber. Agent thread.
  void UpdateConfiguration(const quorix::zyn::messaging::ConfigurationMsg& configuration,
                           const quorix::zyn::ProductVersionMsg& product_version);

  size_t subscriber_count();

 private:
  struct Subscriber {
    std::string client_id;
    rpc::Responder<RspMsg> responder{nullptr};
    // Set by the call's status callback, which takes no lock of ours.
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  };
  // Writes the current information to one subscriber; false when the
  // write failed. Caller holds subscribers_lock_.
  bool SendHistoryToSubscriber(const Subscriber& subscriber);
  // Drops the entries whose call has ended. Caller holds subscribers_lock_.
  void PruneEnded();
  void Erase(std::map<uint64_t, Subscriber>::iterator it);

  const std::string tn_uuid_;
  // Keyed by a number of our own; `by_client_` maps a non-empty client id
  // to its entry.
  std::map<uint64_t, Subscriber> subscribers_;
  std::unordered_map<std::string, uint64_t> by_client_;
  uint64_t next_key_ = 1;
  quorix::zyn::ProductVersionMsg product_version_;
  std::map<std::string, bool> master_map_;
  std::mutex subscribers_lock_;
  std::mutex master_map_lock_;
};

}  // namespace zyn::mpa
