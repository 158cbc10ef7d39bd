/*
 * Turns an asynchronous RPC into a blocking question to one hub. Discover wraps the request in two
 * envelopes, obtains a stub, starts the call with a self-deleting observer and sleeps on cv_ until
 * the observer reports the end of the call or the deadline passes. The observer delivers the
 * answer through SetResponse and the end through SetCallStatus, both under lock_. A counter raised
 * before the call and again after the wait tells a current callback from a late one.
 */
#include "proxy/mpa/discovery_manager.h"

#include <optional>

#include <boost/chrono.hpp>
#include <boost/thread/locks.hpp>

#include "proto/util/uuid_msg.h"
#include "proxy/mpa/agent.h"
#include "proxy/mpa/log.h"
#include "rpc/stubs/stub_factory.h"
#include "rpc/transport/asio_zyn_rpc_provider.h"

namespace zyn::mpa {

namespace msg = quorix::zyn::messaging;

namespace {

constexpr const char* kRequestType = "com.quorix.zyn.messaging.DiscoveryRequestMsg";
constexpr const char* kResponseType = "com.quorix.zyn.messaging.DiscoveryResponseMsg";
// Covers obtaining the stub. The wait for the answer has its own limit, wait_s_, which starts once
// the call is issued, so one Discover can last for both periods: 30 s plus 30 s with the default
// wait.
constexpr int64_t kStubTimeoutMs = 30000;

}  // namespace

DiscoveryManager::DiscoveryObserver::DiscoveryObserver(boost::weak_ptr<DiscoveryManager> manager, std::string endpoint,
                                                       std::string aph_uuid, uint64_t counter)
    : manager_(std::move(manager)), endpoint_(std::move(endpoint)), aph_uuid_(std::move(aph_uuid)), counter_(counter) {}

// Stores the answer but does not wake Discover. That happens in CallStatus, so an answer is used
// once the call has ended with an OK status.
void DiscoveryManager::DiscoveryObserver::Next(const msg::GenericUnifiedMsg& message) {
  ZYN_MPA_LOG(zyn::DEBUG).put("DiscoveryManager: Generic unified message: %s", message.DebugString().c_str());
  msg::FrameworkHostUnifiedMsg unified;
  // A payload that does not parse carries no answer.
  if (!unified.ParseFromString(message.payload())) {
    // A failed parse can leave some fields filled in. Clearing them makes object_type empty, so
    // the type check below rejects the message.
    unified.Clear();
  } else {
    ZYN_MPA_LOG(zyn::DEBUG).put("DiscoveryManager: FrameworkHostUnifiedMsg received in GenericUnifiedMsg");
  }
  ZYN_MPA_LOG(zyn::DEBUG)
      .put("DiscoveryManager: ObjectType of response received is: %s", unified.object_type().c_str());
  if (unified.object_type() != kResponseType) {
    ZYN_MPA_LOG(zyn::ERROR)
        .tag("errorCode:MPA0141")
        .put("DiscoveryManager: Unexpected ObjectType(%s), expected (%s)", unified.object_type().c_str(),
             kResponseType);
    return;
  }
  ZYN_MPA_LOG(zyn::INFO).put("DiscoveryManager: DiscoveryResponse received is: %s",
                             unified.discovery_response().DebugString().c_str());
  auto manager = manager_.lock();
  if (!manager) {
    ZYN_MPA_LOG(zyn::ERROR)
        .tag("errorCode:MPA1028")
        .put("DiscoveryManager: Received discovery response from %s after time out", endpoint_.c_str());
  } else if (counter_ == manager->GetDiscoveryCounter()) {
    // The stamp matches while Discover still waits for this call. If the observer was stamped 1
    // and Discover then gave up, the counter is 2 and the answer is dropped below instead of
    // overwriting response_.
    manager->SetResponse(unified.discovery_response());
  } else {
    ZYN_MPA_LOG(zyn::WARNING)
        .put("Dropping Discovery response from APH (%s), counter_ (%lu),discover_counter_ (%lu)", aph_uuid_.c_str(),
             static_cast<unsigned long>(counter_), static_cast<unsigned long>(manager->GetDiscoveryCounter()));
  }
}

void DiscoveryManager::DiscoveryObserver::CallStatus(const rpc::Status& status) {
  ZYN_MPA_LOG(zyn::INFO).put("DiscoveryManager: Received following call status from endpoint %s: %s", endpoint_.c_str(),
                             status.ToString().c_str());
  auto manager = manager_.lock();
  if (!manager) {
    ZYN_MPA_LOG(zyn::ERROR)
        .tag("errorCode:MPA1028")
        .put("DiscoveryManager: Received following call status from %s after time out: %s", endpoint_.c_str(),
             status.ToString().c_str());
  } else if (counter_ == manager->GetDiscoveryCounter()) {
    manager->SetCallStatus(status);
  } else {
    ZYN_MPA_LOG(zyn::WARNING)
        .put("Dropping Discovery response from APH (%s), counter_ (%lu),discover_counter_ (%lu)", aph_uuid_.c_str(),
             static_cast<unsigned long>(counter_), static_cast<unsigned long>(manager->GetDiscoveryCounter()));
  }
  // The manager reference goes first, so a manager kept alive by it alone is destroyed while the
  // observer still exists. After the delete no member may be touched.
  manager.reset();
  delete this;
}

DiscoveryManager::DiscoveryManager(rpc::ZynRpcProvider& rpc_provider, const std::string& client_id,
                                   uint32_t build_number, uint32_t wait_s)
    : rpc_provider_(rpc_provider),
      client_id_(client_id),
      build_number_(build_number),
      wait_s_(wait_s),
      status_(rpc::StatusCode::UNKNOWN) {}

std::string DiscoveryManager::DiscoveryEndpoint(const AphInfo& hub) const {
  if (hub.uuid == client_id_) return std::string("service://") + msg::DiscoveryService::Stub::kFullName;
  return "zyn://" + hub.uuid;
}

// Returns true with or without hubs to avoid. The two build numbers have different sources: the
// suffix is AgentBuildNumber() as text, build_number is the value given to the constructor.
bool DiscoveryManager::CreateDiscoveryRequest(const std::vector<AphInfo>& excluded, msg::DiscoveryRequestMsg* request) {
  ZYN_MPA_LOG(zyn::DEBUG).put("CreateDiscoveryRequest");
  const ProductVersion v = CompiledProductVersion();
  quorix::zyn::ProductVersionMsg* version = request->mutable_product_version();
  version->set_major(static_cast<uint32_t>(v.major));
  version->set_minor(static_cast<uint32_t>(v.minor));
  version->set_maintenance(static_cast<uint32_t>(v.maintenance));
  version->set_patch(static_cast<uint32_t>(v.patch));
  version->set_suffix(std::to_string(AgentBuildNumber()));
  version->set_build_number(build_number_);
  if (excluded.empty()) {
    ZYN_MPA_LOG(zyn::DEBUG).put("DiscoveryManager: blacklist is empty");
    return true;
  }
  for (const AphInfo& hub : excluded) {
    std::string mp;
    auto entity = hub.entities.find(EntityType::MP);
    if (entity != hub.entities.end()) {
      mp = entity->second.uuid;
      *request->add_blacklisted_mps() = UuidTextToMsgOrNil(mp);
    }
    ZYN_MPA_LOG(zyn::INFO).put("DiscoveryManager: Added blacklisted APH %s - MP %s to discovery request",
                               hub.endpoint.host().c_str(), mp.c_str());
  }
  return true;
}

void DiscoveryManager::NewDiscoveryCounter() {
  const uint64_t value = ++discover_counter_;
  ZYN_MPA_LOG(zyn::INFO).put("DiscoveryManager::NewDiscoveryCounter (%lu)", static_cast<unsigned long>(value));
}

void DiscoveryManager::SetResponse(const ResponseMsg& response) {
  boost::lock_guard<boost::mutex> lock(lock_);
  response_ = response;
}

// Status and done_ change under lock_, which Discover holds from testing done_ until it sleeps, so
// the notification cannot fall into that gap and be missed.
void DiscoveryManager::SetCallStatus(const rpc::Status& status) {
  boost::lock_guard<boost::mutex> lock(lock_);
  status_ = status;
  done_ = true;
  cv_.notify_all();
}

// Returns false and leaves out untouched when no stub is obtained, when the deadline passes or
// when the call ends with a status that is not OK. Needs a manager owned by a boost shared
// pointer, because of shared_from_this.
bool DiscoveryManager::Discover(const AphInfo& hub, const std::vector<AphInfo>& excluded, ResponseMsg* out) {
  msg::DiscoveryRequestMsg request;
  if (!CreateDiscoveryRequest(excluded, &request)) {
    ZYN_MPA_LOG(zyn::ERROR).tag("errorCode:MPA1015").put("DiscoveryManager: Failed to create discovery request");
    return false;
  }
  msg::FrameworkMpUnifiedMsg unified;
  unified.set_object_type(kRequestType);
  *unified.mutable_discovery_request() = request;
  msg::GenericUnifiedMsg generic;
  generic.set_payload(unified.SerializeAsString());
  ZYN_MPA_LOG(zyn::DEBUG).put("DiscoveryManager: Generic message for Discovery Request prepared");

  const std::string endpoint = DiscoveryEndpoint(hub);
  ZYN_MPA_LOG(zyn::INFO).put("DiscoveryManager: Requesting stub on %s with uuid %s, with ep %s",
                             hub.endpoint.uri().c_str(), hub.uuid.c_str(), endpoint.c_str());
  using Stub = msg::DiscoveryService::Stub;
  rpc::StubFactory& factory = rpc_provider_.stub_factory();
  auto creator = std::make_shared<rpc::StubFactory::StubCreator<Stub>>(
      client_id_, endpoint, rpc::ClientContext(), zyn::RetryPolicy(1000, 4000, 2.0, zyn::RetryPolicy::kUnlimited),
      kStubTimeoutMs, factory, rpc::StubFactory::DefaultChannelOptions(), factory.timers());
  std::optional<Stub> stub = creator->CreateSync();
  if (!stub) {
    ZYN_MPA_LOG(zyn::INFO).put("DiscoveryManager: Stub creation timed out on endpoint %s", hub.endpoint.uri().c_str());
    return false;
  }
  rpc::ClientContext context;
  context.set_client_id(client_id_);
  NewDiscoveryCounter();
  ZYN_MPA_LOG(zyn::INFO).put("DiscoveryManager: Invoking discovery (%lu) on the stub",
                             static_cast<unsigned long>(GetDiscoveryCounter()));
  auto* observer = new DiscoveryObserver(shared_from_this(), hub.endpoint.uri(), hub.uuid, GetDiscoveryCounter());
  {
    // Must come before the call: the callbacks run on another thread and may finish at once.
    // Resetting done_ afterwards could erase their result and leave Discover waiting until the
    // deadline.
    boost::lock_guard<boost::mutex> lock(lock_);
    current_aph_uuid_ = hub.uuid;
    status_ = rpc::Status(rpc::StatusCode::UNKNOWN);
    done_ = false;
  }
  stub->RpcMsgHandler(context, generic, observer);

  boost::unique_lock<boost::mutex> lock(lock_);
  // One deadline on the steady clock, taken once.
  const auto deadline = boost::chrono::steady_clock::now() + boost::chrono::seconds(wait_s_);
  while (!done_) {
    // The loop absorbs spurious wake-ups, and done_ is tested again after a timeout, so a call
    // that ended just as the deadline passed still counts as finished.
    if (cv_.wait_until(lock, deadline) == boost::cv_status::timeout && !done_) break;
  }
  if (!done_) {
    ZYN_MPA_LOG(zyn::INFO).put("DiscoveryManager: Discovery response timed out on endpoint %s",
                               hub.endpoint.uri().c_str());
    current_aph_uuid_.clear();
    // Makes the abandoned call's stamp stale. NewDiscoveryCounter works on an atomic and does not
    // take lock_, so calling it with the lock held cannot deadlock.
    NewDiscoveryCounter();
    return false;
  }
  const rpc::Status status = status_;
  const ResponseMsg response = response_;
  lock.unlock();
  NewDiscoveryCounter();
  {
    boost::lock_guard<boost::mutex> again(lock_);
    current_aph_uuid_.clear();
  }
  if (!status.ok()) {
    ZYN_MPA_LOG(zyn::INFO).put("DiscoveryManager: Discovery failed on endpoint %s, status (%s)",
                               hub.endpoint.uri().c_str(), status.ToString().c_str());
    return false;
  }
  *out = response;
  return true;
}

}  // namespace zyn::mpa
