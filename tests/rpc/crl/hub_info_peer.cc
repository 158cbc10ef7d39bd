/*
 * Serves a scripted hub list to a test's clients. A subscriber's responder is stored and the
 * current list sent to it in one step under the mutex; later lists and raw messages go out through
 * the stored responders. The outer class forwards its calls to the inner service, which holds the
 * list, the responders and the subscription count. Teardown runs in order: stored responders are
 * dropped on the node's loop, then the node goes, then the service it was registered with.
 */
#include "tests/rpc/crl/hub_info_peer.h"

#include <boost/uuid/uuid.hpp>

#include "proto/util/uuid_msg.h"
#include "rpc/wire/rpc_call.h"

namespace zyn::rpc::testing {

using quorix::zyn::messaging::ApplProxyInfoReqMsg;
using quorix::zyn::messaging::ApplProxyInfoRspMsg;

namespace {

// `text` as a uuid with both halves present; not a uuid: all zero.
void SetUuid(const std::string& text, quorix::zyn::UuidMsg* out) {
  *out = zyn::UuidTextToMsg(text).value_or(zyn::UuidToMsg(boost::uuids::uuid{}));
}

}  // namespace

// Entries keep the order of `hubs`. A malformed uuid text does not fail: ("abc", true) becomes an
// entry with an all-zero id and the master flag set.
ApplProxyInfoRspMsg HubMessage(const HubList& hubs, const std::string& node) {
  ApplProxyInfoRspMsg message;
  SetUuid(node, message.mutable_uuid());
  for (const auto& [uuid, master] : hubs) {
    auto* info = message.add_appl_proxy_info();
    SetUuid(uuid, info->mutable_id());
    info->set_master(master);
  }
  return message;
}

class HubInfoPeer::Service : public quorix::zyn::messaging::ApplProxyInfoService::Service {
 public:
  using Responder = zyn::rpc::Responder<ApplProxyInfoRspMsg>;

  Status GetApplProxyInfo(const ServerContext&, const ApplProxyInfoReqMsg&, Responder responder) override {
    std::lock_guard<std::mutex> lock(mutex_);
    responder.Complete(HubMessage(hubs_));
    return Status(StatusCode::SUCCESS);
  }

  Status Subscribe(const ServerContext&, const ApplProxyInfoReqMsg&, Responder responder) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Storing and sending under the same lock that SetHubs takes means a concurrent change is
      // neither missed nor sent twice: the subscriber gets it here or from SetHubs' loop.
      subscribers_.push_back(responder);
      ++subscriptions_;
      if (!hubs_.empty()) responder.Send(HubMessage(hubs_));
    }
    cv_.notify_all();
    return Status(StatusCode::SUCCESS);
  }

  // An empty list is stored but not announced, so current subscribers keep the last one they got;
  // Push can send an empty message. A list equal to the stored one is sent again.
  void SetHubs(const HubList& hubs) {
    std::lock_guard<std::mutex> lock(mutex_);
    hubs_ = hubs;
    if (hubs_.empty()) return;
    for (const Responder& subscriber : subscribers_) subscriber.Send(HubMessage(hubs_));
  }
  void Push(const ApplProxyInfoRspMsg& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Responder& subscriber : subscribers_) subscriber.Send(message);
  }
  // Takes the responders out under the lock and closes their channels after releasing it, so Close
  // never runs with the mutex held.
  void DropStreams() {
    std::vector<Responder> subscribers;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      subscribers.swap(subscribers_);
    }
    for (const Responder& subscriber : subscribers) subscriber.call()->channel()->Close(CloseReason::CLOSED_BY_USER);
  }
  size_t subscriptions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return subscriptions_;
  }
  // The count is a running total that DropStreams does not lower: after one subscription and a
  // drop, wait for 2 to see the client return.
  bool WaitSubscriptions(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return subscriptions_ >= count; });
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    subscribers_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  HubList hubs_;
  std::vector<Responder> subscribers_;
  size_t subscriptions_ = 0;
};

HubInfoPeer::HubInfoPeer(const std::string& uri) : service_(std::make_unique<Service>()) {
  zyn::rpc::peer::PeerNode::Options options;
  options.name = "hub-info";
  node_ = std::make_unique<zyn::rpc::peer::PeerNode>(options);
  node_->RegisterService(service_.get());
  endpoint_ = node_->Listen(uri);
}

HubInfoPeer::~HubInfoPeer() {
  // Runs while the node's loop still exists; the stored responders must not outlive the node.
  node_->RunSync([this] { service_->Clear(); });
  node_.reset();
}

void HubInfoPeer::SetHubs(const HubList& hubs) { service_->SetHubs(hubs); }
void HubInfoPeer::Push(const ApplProxyInfoRspMsg& message) { service_->Push(message); }
void HubInfoPeer::DropStreams() { service_->DropStreams(); }
size_t HubInfoPeer::subscriptions() const { return service_->subscriptions(); }
bool HubInfoPeer::WaitSubscriptions(size_t count, std::chrono::milliseconds timeout) {
  return service_->WaitSubscriptions(count, timeout);
}

}  // namespace zyn::rpc::testing
