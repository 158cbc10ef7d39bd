/*
 * One-off queries and open subscriptions are answered from the same map of hub uuid to master
 * flag. UpdateConfiguration replaces that map and then pushes it; Subscribe registers an entry and
 * sends it the current map, both through SendHistoryToSubscriber. A false result from that method
 * means the call is over, and the caller then drops the entry with Erase, which keeps the id index
 * in step with the subscriptions.
 */
#include "proxy/mpa/appl_proxy_info_service.h"

#include <iterator>
#include <utility>

#include "proto/util/uuid_msg.h"
#include "proxy/mpa/log.h"

namespace zyn::mpa {

using quorix::zyn::messaging::ApplProxyInfoMsg;

ApplProxyInfoService::ApplProxyInfoService(const std::string& tn_uuid) : tn_uuid_(tn_uuid) {
  // Descriptors are built lazily; touch them here, before two threads can.
  (void)RspMsg::descriptor();
  (void)ReqMsg::descriptor();
}

rpc::Status ApplProxyInfoService::GetApplProxyInfo(const rpc::ServerContext&, const ReqMsg&,
                                                   rpc::Responder<RspMsg> responder) {
  ZYN_MPA_LOG(zyn::DEBUG).put("ApplProxyInfoService: GetApplProxyInfo invoked");
  RspMsg response;
  *response.mutable_uuid() = UuidTextToMsgOrNil(tn_uuid_);
  {
    std::lock_guard<std::mutex> lock(master_map_lock_);
    for (const auto& [uuid, master] : master_map_) {
      ApplProxyInfoMsg* info = response.add_appl_proxy_info();
      *info->mutable_id() = UuidTextToMsgOrNil(uuid);
      info->set_master(master);
    }
  }
  responder.Complete(response);
  return rpc::Status(rpc::StatusCode::SUCCESS);
}

rpc::Status ApplProxyInfoService::Subscribe(const rpc::ServerContext& context, const ReqMsg& request,
                                            rpc::Responder<RspMsg> responder) {
  ZYN_MPA_LOG(zyn::DEBUG)
      .put("ApplProxyInfoService: Subscribe called by %s with request = {\n%s}", context.client_id().c_str(),
           request.DebugString().c_str());
  std::lock_guard<std::mutex> lock(subscribers_lock_);
  // Pruning first also removes index entries of ended calls, so the lookup below finds only a
  // subscription not yet seen as ended.
  PruneEnded();
  const uint64_t key = next_key_++;
  const std::string& client_id = context.client_id();
  if (!client_id.empty()) {
    // A client that subscribes again replaces its earlier stream.
    auto known = by_client_.find(client_id);
    if (known != by_client_.end()) {
      subscribers_.erase(known->second);
      known->second = key;
    } else {
      by_client_.emplace(client_id, key);
    }
  }
  auto it = subscribers_.emplace(key, Subscriber()).first;
  it->second.client_id = client_id;
  it->second.responder = responder;
  // The callback holds a share of the flag, not the entry or this object, so it may still run
  // after the entry has been replaced or erased.
  std::shared_ptr<std::atomic<bool>> ended = it->second.ended;
  responder.call()->SetStatusCallback([ended](const rpc::Status&) { ended->store(true); });
  // The responder is not completed here, which leaves the call open for later updates.
  if (!SendHistoryToSubscriber(it->second)) Erase(it);
  return rpc::Status(rpc::StatusCode::SUCCESS);
}

void ApplProxyInfoService::Erase(std::map<uint64_t, Subscriber>::iterator it) {
  auto known = by_client_.find(it->second.client_id);
  // The index entry goes only if it names this key: were a client indexed under 7, erasing an
  // entry 3 of the same client would leave 7 in place. Empty ids are never indexed, so they find
  // nothing.
  if (known != by_client_.end() && known->second == it->first) by_client_.erase(known);
  subscribers_.erase(it);
}

void ApplProxyInfoService::PruneEnded() {
  for (auto it = subscribers_.begin(); it != subscribers_.end();) {
    // Erase invalidates its iterator, so the successor is taken first; other map iterators stay
    // valid.
    auto next = std::next(it);
    if (it->second.ended->load()) Erase(it);
    it = next;
  }
}

bool ApplProxyInfoService::SendHistoryToSubscriber(const Subscriber& subscriber) {
  ZYN_MPA_LOG(zyn::INFO).put("ApplProxyInfoService: SendHistoryToSubscriber");
  RspMsg response;
  *response.mutable_uuid() = UuidTextToMsgOrNil(tn_uuid_);
  {
    std::lock_guard<std::mutex> lock(master_map_lock_);
    // Nothing to send counts as success, so a subscriber that comes before the first configuration
    // stays registered and waits for an update.
    if (master_map_.empty()) {
      ZYN_MPA_LOG(zyn::INFO).put("ApplProxyInfoService: Empty master map");
      return true;
    }
    *response.mutable_product_version() = product_version_;
    for (const auto& [uuid, master] : master_map_) {
      ApplProxyInfoMsg* info = response.add_appl_proxy_info();
      *info->mutable_id() = UuidTextToMsgOrNil(uuid);
      info->set_master(master);
    }
  }
  // A call that has ended takes no more writes: its entry goes.
  if (subscriber.ended->load() ||
      subscriber.responder.call()->status().code != static_cast<int32_t>(rpc::StatusCode::NOT_SET)) {
    return false;
  }
  subscriber.responder.Send(response);
  return true;
}

void ApplProxyInfoService::UpdateConfiguration(const quorix::zyn::messaging::ConfigurationMsg& configuration,
                                               const quorix::zyn::ProductVersionMsg& product_version) {
  ZYN_MPA_LOG(zyn::INFO).put("ApplProxyInfoService: UpdateConfiguration");
  std::map<std::string, bool> master_map;
  for (const auto& hub : configuration.appl_proxy_cfg()) {
    if (!hub.has_uuid()) {
      // Only this entry is left out: the other hubs are still served.
      ZYN_MPA_LOG(zyn::ERROR).tag("errorCode:MPA1033").put("applProxyInfo msg has no uuid field");
      continue;
    }
    const std::string uuid = MsgToUuidText(hub.uuid());
    for (const auto& entity : hub.entities()) {
      if (!entity.has_entity_type()) {
        ZYN_MPA_LOG(zyn::ERROR).tag("errorCode:MPA1033").put("EntityInfoMsg is missing value for entity_type field");
        continue;
      }
      if (entity.entity_type() != quorix::zyn::messaging::EntityInfoMsg::MP) continue;
      // A missing is_master is stored as false, so the hub is still listed, as a non-master. A hub
      // without an MP entity gets no key at all.
      master_map[uuid] = entity.has_is_master() && entity.is_master();
    }
  }
  {
    // This lock must be released before the push, because SendHistoryToSubscriber takes it again
    // and std::mutex is not recursive. A client subscribing between the swap and the push gets the
    // new map twice, but never misses it.
    std::lock_guard<std::mutex> lock(master_map_lock_);
    master_map_.swap(master_map);
    product_version_ = product_version;
  }
  std::lock_guard<std::mutex> lock(subscribers_lock_);
  for (auto it = subscribers_.begin(); it != subscribers_.end();) {
    auto next = std::next(it);
    if (!SendHistoryToSubscriber(it->second)) {
      Erase(it);
    } else {
      ZYN_MPA_LOG(zyn::INFO).put("ApplProxyInfoService: Sent aph info to client - %s", it->second.client_id.c_str());
    }
    it = next;
  }
  ZYN_MPA_LOG(zyn::INFO).put("ApplProxyInfoService: Sent aph info to all subscribers.");
}

size_t ApplProxyInfoService::subscriber_count() {
  std::lock_guard<std::mutex> lock(subscribers_lock_);
  // Ended calls are dropped before counting, so asking for the count can change the subscriptions.
  PruneEnded();
  return subscribers_.size();
}

}  // namespace zyn::mpa
