#include "proxy/mpa/appl_proxy_info_service.h"

#include <utility>
#include <vector>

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
  Subscriber& subscriber = subscribers_[key];
  subscriber.client_id = client_id;
  subscriber.responder = responder;
  std::weak_ptr<ApplProxyInfoService> weak = weak_from_this();
  responder.call()->SetStatusCallback([weak, key](const rpc::Status&) {
    if (auto self = weak.lock()) self->RemoveSubscriber(key);
  });
  if (!SendHistoryToSubscriber(subscriber)) {
    subscribers_.erase(key);
    if (!client_id.empty()) by_client_.erase(client_id);
  }
  return rpc::Status(rpc::StatusCode::SUCCESS);
}

void ApplProxyInfoService::RemoveSubscriber(uint64_t key) {
  std::lock_guard<std::mutex> lock(subscribers_lock_);
  auto it = subscribers_.find(key);
  if (it == subscribers_.end()) return;
  auto known = by_client_.find(it->second.client_id);
  if (known != by_client_.end() && known->second == key) by_client_.erase(known);
  subscribers_.erase(it);
}

bool ApplProxyInfoService::SendHistoryToSubscriber(const Subscriber& subscriber) {
  ZYN_MPA_LOG(zyn::INFO).put("ApplProxyInfoService: SendHistoryToSubscriber");
  RspMsg response;
  *response.mutable_uuid() = UuidTextToMsgOrNil(tn_uuid_);
  {
    std::lock_guard<std::mutex> lock(master_map_lock_);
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
  if (subscriber.responder.call()->status().code != static_cast<int32_t>(rpc::StatusCode::NOT_SET)) return false;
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
      master_map[uuid] = entity.has_is_master() && entity.is_master();
    }
  }
  {
    std::lock_guard<std::mutex> lock(master_map_lock_);
    master_map_.swap(master_map);
    product_version_ = product_version;
  }
  std::lock_guard<std::mutex> lock(subscribers_lock_);
  std::vector<uint64_t> failed;
  for (const auto& [key, subscriber] : subscribers_) {
    if (!SendHistoryToSubscriber(subscriber)) {
      failed.push_back(key);
      continue;
    }
    ZYN_MPA_LOG(zyn::INFO).put("ApplProxyInfoService: Sent aph info to client - %s", subscriber.client_id.c_str());
  }
  for (uint64_t key : failed) {
    auto it = subscribers_.find(key);
    auto known = by_client_.find(it->second.client_id);
    if (known != by_client_.end() && known->second == key) by_client_.erase(known);
    subscribers_.erase(it);
  }
  ZYN_MPA_LOG(zyn::INFO).put("ApplProxyInfoService: Sent aph info to all subscribers.");
}

size_t ApplProxyInfoService::subscriber_count() {
  std::lock_guard<std::mutex> lock(subscribers_lock_);
  return subscribers_.size();
}

}  // namespace zyn::mpa
