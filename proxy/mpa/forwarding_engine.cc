/*
 * Keeps the agent attached to its master hub. ActionStart gives unconnected cluster members to the
 * connector, ActionDiscovery asks connected hubs for the configuration and waits for the master,
 * and ActionConnected starts heartbeat monitoring and the master frontend. The connector's
 * callbacks record a change in the config manager, then combine the hub's membership with the
 * current state to raise DISCOVERY, CONNECTED or RESET. Callbacks and discovery meet at
 * master_connected_ under master_lock_; blacklist_lock_ guards the hub to avoid, frontends_lock_
 * the frontend pool. Init and RegisterConnectionCallbacks need an engine already owned by a boost
 * shared pointer.
 */
#include "proxy/mpa/forwarding_engine.h"

#include <stdexcept>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>

#include "proto/util/uuid_msg.h"
#include "proxy/mpa/appl_proxy_info_service.h"
#include "proxy/mpa/discovery_manager.h"
#include "proxy/mpa/log.h"
#include "proxy/mpa/messaging_client_service.h"
#include "rpc/transport/zyn_rpc_server.h"
#include "services/provider/asio_zyn_provider.h"

namespace zyn::mpa {

ForwardingEngine::ForwardingEngine(const std::string& tn_uuid, boost::shared_ptr<AphConfigManager> aph_config_manager,
                                   AsioZynProvider& provider, boost::shared_ptr<HubConnector> connection,
                                   const FrontendProviderMap& frontends, const std::string& aph_info_endpoint,
                                   const std::string& stub_forwarding_endpoint,
                                   boost::shared_ptr<TnSecurityContextUpdateHandler> security_context_handler,
                                   uint32_t build_number, uint64_t queue_capacity)
    : ForwardingEngine(tn_uuid, std::move(aph_config_manager), provider, std::move(connection), frontends,
                       aph_info_endpoint, stub_forwarding_endpoint, std::move(security_context_handler), build_number,
                       queue_capacity, Tuning()) {}

ForwardingEngine::ForwardingEngine(const std::string& tn_uuid, boost::shared_ptr<AphConfigManager> aph_config_manager,
                                   AsioZynProvider& provider, boost::shared_ptr<HubConnector> connection,
                                   const FrontendProviderMap& frontends, const std::string& aph_info_endpoint,
                                   const std::string& stub_forwarding_endpoint,
                                   boost::shared_ptr<TnSecurityContextUpdateHandler> security_context_handler,
                                   uint32_t build_number, uint64_t queue_capacity, Tuning tuning)
    : tn_uuid_(tn_uuid),
      aph_config_manager_(std::move(aph_config_manager)),
      queue_capacity_(queue_capacity),
      provider_(provider),
      connection_(std::move(connection)),
      aph_info_endpoint_(aph_info_endpoint),
      stub_forwarding_endpoint_(stub_forwarding_endpoint),
      aph_provider_(std::make_unique<AsioZynProvider>("APH")),
      security_context_handler_(std::move(security_context_handler)),
      build_number_(build_number),
      cfg_update_delay_s_(tuning.cfg_update_delay_s),
      tuning_(tuning),
      clock_(tuning.clock ? tuning.clock : MonotonicClock()) {
  // With entries A (master), B (not master) and C (master) in iteration order, A becomes
  // master_frontend_ while B and C join the idle pool that serves the non-master starts.
  for (const auto& [frontend, is_master] : frontends) {
    // The first master-flagged frontend is the master's; others are idle.
    if (is_master && !master_frontend_) {
      master_frontend_ = frontend;
    } else {
      idle_frontends_.push_back(frontend);
    }
  }
  node_info_.SetTnUuid(tn_uuid_);
}

// Takes the engine apart in dependency order: the servers were built with raw pointers to the
// services, so a service has to outlive the registration that names it. If Init did not get as far
// as creating messaging_service_, the second half is skipped.
ForwardingEngine::~ForwardingEngine() {
  try {
    Shutdown();
    if (aph_provider_) aph_provider_->StopAndWait(true);
    // The "APH" provider's calls name the hub-information service's methods
    // until they are released: the server and the provider go before the
    // service.
    appl_proxy_info_server_.reset();
    aph_provider_.reset();
    if (messaging_service_) {
      // The main loop may be in a handler right now: the registration goes
      // at once, the service itself on the loop.
      provider_.rpc().registry().UnregisterService(messaging_service_.get());
      provider_.rpc().registry().SetOnStreamOpen({});
      provider_.rpc().registry().SetOnStreamClose({});
      // Shared pointers make the closure copyable. In the closure, as at the end of this block,
      // the server is released before the service it was built with.
      std::shared_ptr<MessagingClientService> service = std::move(messaging_service_);
      std::shared_ptr<rpc::ZynRpcServer> server(std::move(messaging_server_));
      provider_.dispatcher().Post([service, server]() mutable {
        server.reset();
        service.reset();
      });
    }
  } catch (...) {
    // An exception leaving a destructor would terminate the process, so it ends here; the teardown
    // steps after the throwing one are then skipped.
    ZYN_MPA_LOG(zyn::DEBUG).put("Exception in ForwardingEngine d'tor");
  }
  ZYN_MPA_LOG(zyn::INFO).put("~ForwardingEngine(): Done");
}

// The callbacks hold the engine weakly. The engine owns a reference to the connector, so strong
// captures would form a cycle and keep both alive. A callback that arrives after the engine is
// gone fails to lock and does nothing.
void ForwardingEngine::RegisterConnectionCallbacks() {
  if (!connection_) return;
  boost::weak_ptr<ForwardingEngine> weak = shared_from_this();
  connection_->RegisterConnectionUpCallback(
      [weak](const std::string& uuid, const zyn::net::Endpoint& endpoint, uint32_t id) {
        if (auto self = weak.lock()) self->ConnectionUp(uuid, endpoint, id);
      },
      ConnectionModule::MPA);
  connection_->RegisterConnectionDownCallback(
      [weak](const std::string& uuid, const zyn::net::Endpoint& endpoint, uint32_t id, zyn::rpc::CloseReason reason) {
        if (auto self = weak.lock()) self->ConnectionDown(uuid, endpoint, id, reason);
      },
      ConnectionModule::MPA);
  connection_->RegisterConnectionFailedCallback(
      [weak](const std::string& uuid, const zyn::net::Endpoint& endpoint, uint32_t id,
             zyn::rpc::ConnectionKeeper::FailureReason reason) {
        if (auto self = weak.lock()) self->ConnectionFailed(uuid, endpoint, id, reason);
      },
      ConnectionModule::MPA);
}

void ForwardingEngine::SetIntentCertCache(boost::shared_ptr<IntentCertCache> cache) {
  intent_cert_cache_ = std::move(cache);
}

// Throws std::runtime_error when either server fails to start; what was created before that stays
// in place for the destructor to take down.
void ForwardingEngine::Init() {
  ZYN_MPA_LOG(zyn::INFO).put("Initializing Services");
  aph_provider_->RunAsync(1);
  appl_proxy_info_service_ = std::make_shared<ApplProxyInfoService>(tn_uuid_);
  // With an empty endpoint the service object still exists but is not served, which is not an
  // error.
  if (!aph_info_endpoint_.empty()) {
    const zyn::net::Endpoint endpoint(aph_info_endpoint_);
    auto builder = aph_provider_->rpc().NewServerBuilder();
    builder.AddListeningEndpoint(endpoint, zyn::net::ConnectionOptions(), rpc::RpcConnectionOptions());
    ZYN_MPA_LOG(zyn::INFO).put("Added listening ep for ApplProxyInfoService -- %s", endpoint.uri().c_str());
    builder.RegisterService(appl_proxy_info_service_.get());
    appl_proxy_info_server_ = builder.BuildStarted();
    if (appl_proxy_info_server_->error()) {
      throw std::runtime_error("ApplProxyInfoService not served on " + endpoint.uri() + ": " +
                               appl_proxy_info_server_->error().message());
    }
  }
  if (!tn_uuid_.empty()) provider_.rpc().transport().AddLocalEndpointIds({tn_uuid_});
  // The service gets a weak reference because the engine owns it; a strong one would be a cycle
  // that keeps both from being destroyed.
  messaging_service_ = std::make_shared<MessagingClientService>(boost::weak_ptr<ForwardingEngine>(shared_from_this()),
                                                                provider_.timers(), &config_hash_, &node_info_,
                                                                security_context_handler_, tuning_.alarm_options);
  provider_.rpc().registry().SetOnStreamOpen([](const rpc::RpcStreamInfo& stream) {
    ZYN_MPA_LOG(zyn::INFO).put("OnStreamOpen: %s", stream.ToString().c_str());
  });
  provider_.rpc().registry().SetOnStreamClose([](const rpc::RpcStreamInfo& stream, rpc::CloseReason reason) {
    ZYN_MPA_LOG(zyn::INFO).put("OnStreamClose: %s %s", stream.ToString().c_str(), rpc::CloseReasonToCStr(reason));
  });
  auto builder = provider_.rpc().NewServerBuilder();
  // The listener is optional, the registration is not: with an empty endpoint the service is still
  // registered and the error check below still applies.
  if (!stub_forwarding_endpoint_.empty()) {
    builder.AddListeningEndpoint(stub_forwarding_endpoint_);
    ZYN_MPA_LOG(zyn::INFO).put("Added listening ep for stub forwarding -- %s", stub_forwarding_endpoint_.c_str());
  }
  builder.RegisterService(messaging_service_.get());
  ZYN_MPA_LOG(zyn::INFO).put("Registered service");
  messaging_server_ = builder.BuildStarted();
  if (messaging_server_->error()) {
    // Without the service the management plane's calls go unanswered, and
    // without the listener local daemons cannot reach the hubs.
    std::string why;
    // Joins the reasons with semicolons, so a and b become "a; b". If no reason was collected, the
    // server's general error message is used below.
    for (const auto& failure : messaging_server_->failures()) why += (why.empty() ? "" : "; ") + failure.reason;
    throw std::runtime_error("MessagingClientService not served" +
                             (stub_forwarding_endpoint_.empty() ? std::string() : " on " + stub_forwarding_endpoint_) +
                             ": " + (why.empty() ? messaging_server_->error().message() : why));
  }
  ZYN_MPA_LOG(zyn::INFO).put("Build complete");
  // Comes after both servers have started, so a failure above means the connector is not given
  // this list.
  if (connection_ && aph_config_manager_) {
    if (auto cluster = aph_config_manager_->GetCluster()) connection_->UpdateAphList(cluster->GetAphList());
  }
}

// Returns true when at least one member is already connected; the others go to the connector under
// a new config version. ClearBlacklist acts on the config manager. The engine's own
// blacklisted_aph_ is a separate record and survives unless the test further down clears it.
bool ForwardingEngine::ActionStart() {
  ZYN_MPA_LOG(zyn::INFO).put("ForwardingEngine: ActionStart()");
  aph_config_manager_->ClearBlacklist();
  auto cluster = aph_config_manager_->GetCluster();
  AphInfoList add;
  size_t connected = 0;
  std::string connected_uuid;
  bool result = false;
  for (const AphInfo& member : cluster->GetAphList()) {
    if (member.connection_state != AphConnectionState::CONNECTED) {
      ZYN_MPA_LOG(zyn::INFO).put("ForwardingEngine: APH %s is in %s connection state.", member.endpoint.uri().c_str(),
                                 AphConnectionStateToString(member.connection_state));
      add.push_back(member);
    } else {
      ++connected;
      connected_uuid = member.uuid;
      result = true;
      ZYN_MPA_LOG(zyn::INFO).put(
          "ForwardingEngine: Found connected APH %s. Setting ActionStart's return value to true.",
          member.endpoint.uri().c_str());
    }
  }
  // If the sole connected hub is the master, avoiding it would leave discovery nobody to ask, so
  // the remembered hub is forgotten. With three members, master index 1 and just that hub
  // connected, it is cleared; with two connected it stays. The index is checked against the list
  // because the two are fetched separately and there may be no master.
  if (connected == 1) {
    const int32_t master = cluster->GetMasterIndex();
    const AphInfoList list = cluster->GetAphList();
    if (master >= 0 && static_cast<size_t>(master) < list.size() && list[master].uuid == connected_uuid) {
      BlacklistMp("");
    }
  }
  aph_config_manager_->ClearFailedToConnect();
  const uint64_t version = ++config_version_;
  ZYN_MPA_LOG(zyn::INFO).put("ForwardingEngine: ActionStart changed config version to: %lu",
                             static_cast<unsigned long>(version));
  if (connection_) connection_->APHInfoReload(add, {}, version);
  return result;
}

namespace {

bool HostsMp(const AphInfo& member) { return member.entities.count(EntityType::MP) != 0; }

}  // namespace

// Returns true once a configuration was processed and the master is connected. It works in rounds:
// one round asks the eligible hubs in turn, and another follows while a connected MP host outside
// the excluded set remains. It blocks in Discover and in the wait for the master, so it must not
// run on the thread that delivers ConnectionUp, or the awaited signal could not arrive.
bool ForwardingEngine::ActionDiscovery() {
  auto cluster = aph_config_manager_->GetCluster();
  AphInfoList list = cluster ? cluster->GetAphList() : AphInfoList();
  // Brings the master to the front so that it is asked first: A, B, M becomes M, A, B after two
  // turns. Without a master the full set of turns restores the original order, and an empty list
  // never reaches front().
  for (size_t turns = 0; turns < list.size(); ++turns) {
    if (AphAddressCluster::CalculateMembership(list.front()) == Membership::FOUND_MASTER) break;
    std::rotate(list.begin(), list.begin() + 1, list.end());
  }
  // With one hub at most there is no alternative to it, so nothing is avoided. This has to precede
  // the block below, since BlacklistMp takes blacklist_lock_ itself.
  if (list.size() <= 1) BlacklistMp("");
  std::string remembered_uuid;
  AphInfo remembered;
  {
    std::lock_guard<std::mutex> lock(blacklist_lock_);
    remembered_uuid = blacklisted_aph_uuid_;
    remembered = blacklisted_aph_;
  }
  for (;;) {
    // Rebuilt for each round with just the remembered hub in it, so a hub that failed in one round
    // can be asked again in the next. The vector goes into the requests as hubs to avoid; the set
    // serves the lookups by uuid.
    AphInfoList excluded;
    std::set<std::string> excluded_set;
    if (!remembered_uuid.empty()) {
      excluded.push_back(remembered);
      excluded_set.insert(remembered_uuid);
    }
    for (const AphInfo& member : list) {
      if (!HostsMp(member)) {
        ZYN_MPA_LOG(zyn::INFO).put("APH %s doesn't contain an MP, skipping", member.uuid.c_str());
        continue;
      }
      // The state comes from the copied list, so a hub that connects during this round is skipped
      // here and picked up by the candidate count after it.
      if (member.connection_state != AphConnectionState::CONNECTED) {
        ZYN_MPA_LOG(zyn::INFO).put("APH %s is not connected, skipping", member.uuid.c_str());
        continue;
      }
      if (excluded_set.count(member.uuid) != 0) {
        ZYN_MPA_LOG(zyn::INFO).put("APH %s is in the excluded set, skipping", member.uuid.c_str());
        continue;
      }
      auto manager =
          boost::make_shared<DiscoveryManager>(provider_.rpc(), tn_uuid_, build_number_, tuning_.discovery_wait_s);
      quorix::zyn::messaging::DiscoveryResponseMsg response;
      if (!manager->Discover(member, excluded, &response)) {
        ZYN_MPA_LOG(zyn::INFO).put("Discovery failed on: fqdn - %s, ip - %s, port - %u, added to excluded list",
                                   member.fqdn.c_str(), member.endpoint.host().c_str(),
                                   static_cast<unsigned>(member.endpoint.port()));
        // From here on the hub is passed over for the rest of the round, and its MP is named as
        // one to avoid in the requests to the remaining hubs.
        excluded.push_back(member);
        excluded_set.insert(member.uuid);
        continue;
      }
      manager.reset();
      ZYN_MPA_LOG(zyn::INFO).put("Received discovery response on: fqdn - %s, ip - %s, port - %u", member.fqdn.c_str(),
                                 member.endpoint.host().c_str(), static_cast<unsigned>(member.endpoint.port()));
      // A configuration that cannot be processed ends discovery at once: no further hub is asked,
      // and discovery_failed_ is left as it was.
      if (!ProcessConfigFromDiscovery(response.configuration())) {
        ZYN_MPA_LOG(zyn::ERROR)
            .tag("errorCode:MPA0139")
            .put("ActionStart: Failed to process configuration from discovery response.");
        return false;
      }
      ZYN_MPA_LOG(zyn::INFO).put("ActionDiscovery: Successfully processed discovery response.");
      // The lock spans the check, the reset of master_connected_ and the start of the wait.
      // ConnectionUp sets the flag under the same lock, so a master coming up after the check can
      // set it only once the wait has released the lock, and its signal is not erased by the
      // reset.
      std::unique_lock<std::mutex> lock(master_lock_);
      zyn::net::Endpoint endpoint;
      std::string uuid;
      if (aph_config_manager_->MasterConnected(endpoint, uuid)) {
        ZYN_MPA_LOG(zyn::INFO).put("ActionDiscovery: Master APH is connected.");
        // Released first so that master_lock_ is not held while BlacklistMp takes blacklist_lock_.
        lock.unlock();
        BlacklistMp("");
        return true;
      }
      master_connected_ = false;
      // One deadline on the steady clock, taken once.
      const auto deadline = boost::chrono::steady_clock::now() + boost::chrono::seconds(tuning_.master_wait_s);
      while (!master_connected_) {
        // A spurious wake-up goes back to waiting for the same deadline. After a timeout the flag
        // is read once more below, so a master that came up at the last moment still counts.
        if (master_cv_.wait_until(lock, deadline) == boost::cv_status::timeout) break;
      }
      if (master_connected_) {
        ZYN_MPA_LOG(zyn::INFO).put("ActionDiscovery: Master APH is connected, after wait.");
        lock.unlock();
        BlacklistMp("");
        return true;
      }
      ZYN_MPA_LOG(zyn::INFO).put("ActionDiscovery: Timed out waiting to get connected with Master APH.");
      // Fetched again because the configuration just processed may have changed the cluster and
      // its master. The master that did not come up is then excluded, and the round goes on with
      // the remaining hubs of the older list.
      auto now_cluster = aph_config_manager_->GetCluster();
      const AphInfoList now_list = now_cluster ? now_cluster->GetAphList() : AphInfoList();
      auto master = std::find_if(now_list.begin(), now_list.end(), [](const AphInfo& m) {
        return AphAddressCluster::CalculateMembership(m) == Membership::FOUND_MASTER;
      });
      if (master == now_list.end()) {
        ZYN_MPA_LOG(zyn::WARNING).put("ActionDiscovery: No Master APH found.");
      } else {
        ZYN_MPA_LOG(zyn::INFO).put("ActionDiscovery: Adding Master APH.(%s) to excluded list", master->uuid.c_str());
        excluded.push_back(*master);
        excluded_set.insert(master->uuid);
      }
    }
    auto now_cluster = aph_config_manager_->GetCluster();
    const AphInfoList now_list = now_cluster ? now_cluster->GetAphList() : AphInfoList();
    // Counts the hubs that could still be asked. If A failed and B connected after it was skipped,
    // B is the one candidate and a new round starts, in which A is eligible again. If the excluded
    // list is as long as the member list, the count is skipped and stays 0.
    size_t candidates = 0;
    if (!now_list.empty() && now_list.size() != excluded.size()) {
      for (const AphInfo& member : now_list) {
        if (HostsMp(member) && member.connection_state == AphConnectionState::CONNECTED &&
            excluded_set.count(member.uuid) == 0) {
          ++candidates;
        }
      }
    }
    if (candidates == 0) break;
    ZYN_MPA_LOG(zyn::INFO).put("ActionDiscovery: Next discovery round.");
    list = now_list;
  }
  {
    // Restores the hub remembered at the start, replacing whatever BlacklistMp stored while the
    // rounds were running.
    std::lock_guard<std::mutex> lock(blacklist_lock_);
    blacklisted_aph_uuid_ = remembered_uuid;
    blacklisted_aph_ = remembered;
  }
  discovery_failed_ = true;
  return false;
}

// Returns false without starting anything when the master is not connected. A missing master
// frontend, or one whose start throws a standard exception, does not change the true result,
// because StartForwardingProxyProvider handles that exception itself.
bool ForwardingEngine::ActionConnected() {
  zyn::net::Endpoint endpoint;
  std::string uuid;
  if (!aph_config_manager_->MasterConnected(endpoint, uuid)) {
    ZYN_MPA_LOG(zyn::INFO).put("ForwardingEngine: ActionConnected() returning false");
    return false;
  }
  ZYN_MPA_LOG(zyn::INFO).put("ForwardingEngine: ActionConnected() connected to master %s uuid %s",
                             endpoint.uri().c_str(), uuid.c_str());
  if (messaging_service_) messaging_service_->StartHeartbeatMonitoring(heartbeat_interval_ms_.load());
  if (master_frontend_) StartForwardingProxyProvider(uuid, true);
  ZYN_MPA_LOG(zyn::INFO).put("ForwardingEngine: ActionConnected() returning true");
  return true;
}

// True only while the master is connected: the uuid of a configured master whose connection is
// down yields false. The tests short-circuit, so a missing config manager or cluster also yields
// false.
bool ForwardingEngine::IsCurrentMaster(const std::string& uuid) {
  std::lock_guard<std::mutex> lock(master_lock_);
  zyn::net::Endpoint endpoint;
  std::string master_uuid;
  if (!aph_config_manager_ || !aph_config_manager_->GetCluster() ||
      !aph_config_manager_->MasterConnected(endpoint, master_uuid)) {
    ZYN_MPA_LOG(zyn::INFO).put("IsCurrentMaster: uuid %s: master not connected", uuid.c_str());
    return false;
  }
  ZYN_MPA_LOG(zyn::DEBUG)
      .put("IsCurrentMaster: Master endpoint %s master_uuid %s", endpoint.uri().c_str(), master_uuid.c_str());
  return uuid == master_uuid;
}

// Maps an MP uuid to the hub hosting it and keeps a copy of that hub, which ActionDiscovery can
// use even after the cluster has changed. An empty uuid clears the record; a uuid found on no
// member leaves the earlier record in place.
void ForwardingEngine::BlacklistMp(const std::string& mp_uuid) {
  std::lock_guard<std::mutex> lock(blacklist_lock_);
  if (mp_uuid.empty()) {
    blacklisted_aph_uuid_.clear();
    blacklisted_aph_ = AphInfo();
    return;
  }
  if (!aph_config_manager_) return;
  auto cluster = aph_config_manager_->GetCluster();
  if (!cluster) return;
  for (const AphInfo& member : cluster->GetAphList()) {
    for (const auto& [type, entity] : member.entities) {
      if (type == EntityType::MP && entity.uuid == mp_uuid) {
        blacklisted_aph_uuid_ = member.uuid;
        blacklisted_aph_ = member;
        return;
      }
    }
  }
}

bool ForwardingEngine::IsMpInCluster(const std::string& uuid) {
  auto cluster = aph_config_manager_ ? aph_config_manager_->GetCluster() : nullptr;
  return cluster && cluster->IsMpInCluster(uuid);
}

std::string ForwardingEngine::GetHubUuidOfConnection(uint32_t connection_id) {
  return connection_ ? connection_->GetHubUuidOfConnection(connection_id) : std::string();
}

std::string ForwardingEngine::GetMasterMp() {
  return aph_config_manager_ ? aph_config_manager_->GetMasterMp() : std::string();
}

// Points a frontend at the hub's zyn endpoint. The master uses its dedicated frontend; another
// start takes one from the idle pool, and does nothing if the hub already has one or the pool is
// empty.
void ForwardingEngine::StartForwardingProxyProvider(const std::string& hub_uuid, bool is_master) {
  try {
    // Inside the try: a uuid that makes no endpoint costs this frontend, not
    // the caller (the main loop's hub callbacks, the agent's dispatch loop).
    const zyn::net::Endpoint backend("zyn://" + hub_uuid);
    if (is_master) {
      master_frontend_->Start(backend);
      return;
    }
    std::shared_ptr<ForwardingFrontendProvider> frontend;
    {
      // The lock covers the move from idle to active but not Start. The pool is first in, first
      // out: from F1, F2 hub X takes F1, and once X is stopped the pool holds F2, F1.
      std::lock_guard<std::mutex> lock(frontends_lock_);
      if (active_frontends_.count(hub_uuid) != 0 || idle_frontends_.empty()) return;
      frontend = idle_frontends_.front();
      idle_frontends_.pop_front();
      active_frontends_[hub_uuid] = frontend;
    }
    frontend->Start(backend);
  } catch (const std::exception& e) {
    // The provider has logged and cleared itself; a later start retries.
    ZYN_MPA_LOG(zyn::ERROR).put("ForwardingEngine: frontend towards %s not started: %s", hub_uuid.c_str(), e.what());
  }
}

// Does nothing for a hub without an active frontend. master_frontend_ is not kept in
// active_frontends_, so it is not stopped here.
void ForwardingEngine::StopForwardingProxyProvider(const std::string& hub_uuid) {
  std::shared_ptr<ForwardingFrontendProvider> frontend;
  {
    std::lock_guard<std::mutex> lock(frontends_lock_);
    auto it = active_frontends_.find(hub_uuid);
    if (it == active_frontends_.end()) return;
    frontend = it->second;
    active_frontends_.erase(it);
    idle_frontends_.push_back(frontend);
  }
  frontend->Stop();
}

// The config manager is updated before the state is read and an event raised, so whoever handles
// the event already sees the hub as connected. A hub that is not a member causes nothing further.
void ForwardingEngine::ConnectionUp(const std::string& uuid, const zyn::net::Endpoint& endpoint, uint32_t) {
  ZYN_MPA_LOG(zyn::INFO).put("ForwardingEngine: ConnectionUp uuid - %s, endpoint - %s", uuid.c_str(),
                             endpoint.uri().c_str());
  const Membership membership = aph_config_manager_->ConnectionUp(uuid, endpoint);
  const State state = LockState(10);
  ZYN_MPA_LOG(zyn::INFO).put("ForwardingEngine: ConnectionUp membership %s - current state %s",
                             MembershipToString(membership), StateToString(state));
  if (membership == Membership::NOT_FOUND) return;
  if (membership == Membership::FOUND_MASTER) {
    ZYN_MPA_LOG(zyn::INFO).put("ForwardingEngine: ConnectionUp Marking Master as Connected");
    // Wakes the wait in ActionDiscovery. The flag has to change under master_lock_, or it could be
    // set between that loop's test and its sleep and go unnoticed.
    std::lock_guard<std::mutex> lock(master_lock_);
    master_connected_ = true;
    master_cv_.notify_one();
  }
  // Only a quick look to avoid a pointless start; StartForwardingProxyProvider tests the pool
  // again under the lock. The lock must be released first, because that method takes it too. The
  // master hub also gets a pool frontend this way, besides master_frontend_.
  bool idle = false;
  {
    std::lock_guard<std::mutex> lock(frontends_lock_);
    idle = !idle_frontends_.empty();
  }
  if (idle) StartForwardingProxyProvider(uuid, false);
  // INIT and PENDING lead to DISCOVERY, since there is now a hub to ask, and WAIT leads to
  // CONNECTED. That holds for a non-master member too; ActionConnected checks for the master
  // itself. Other states raise nothing.
  if (state == INIT || state == PENDING) {
    ZYN_MPA_LOG(zyn::INFO).put("ForwardingEngine: ConnectionUp Raising DISCOVERY event");
    SignalWithDefaultTimeout(DISCOVERY, tuning_.default_limit_s);
  } else if (state == WAIT) {
    ZYN_MPA_LOG(zyn::INFO).put("ForwardingEngine: ConnectionUp Raising CONNECTED event");
    SignalWithDefaultTimeout(CONNECTED, tuning_.default_limit_s);
  }
}

// Outside RDY the loss is recorded in the config manager and nothing more happens. In RDY, losing
// the master raises RESET, while losing another hub costs just its frontend.
void ForwardingEngine::ConnectionDown(const std::string& uuid, const zyn::net::Endpoint& endpoint, uint32_t,
                                      zyn::rpc::CloseReason) {
  ZYN_MPA_LOG(zyn::INFO).put("ForwardingEngine::ConnectionDown uuid - %s, endpoint - %s", uuid.c_str(),
                             endpoint.uri().c_str());
  const Membership membership = aph_config_manager_->ConnectionDown(uuid, endpoint);
  const State state = LockState(10);
  ZYN_MPA_LOG(zyn::INFO).put("ForwardingEngine: ConnectionDown membership %s - current state %s",
                             MembershipToString(membership), StateToString(state));
  if (state != RDY) return;
  if (membership == Membership::FOUND_MASTER) {
    ZYN_MPA_LOG(zyn::INFO).put("ForwardingEngine: Marking Master as Not Connected");
    {
      std::lock_guard<std::mutex> lock(master_lock_);
      master_connected_ = false;
    }
    ZYN_MPA_LOG(zyn::INFO).put("ForwardingEngine: Raising RESET event");
    // Recorded before RESET is raised, so that the discovery that follows already avoids the lost
    // master. An empty master MP would clear the record instead.
    BlacklistMp(GetMasterMp());
    SignalWithDefaultTimeout(RESET, tuning_.default_limit_s);
  } else if (membership == Membership::FOUND_NON_MASTER) {
    ZYN_MPA_LOG(zyn::INFO).put("ForwardingEngine: Lost connection to a non-master APH");
  } else {
    ZYN_MPA_LOG(zyn::INFO).put("ForwardingEngine: Lost connection to an unknown APH");
  }
  StopForwardingProxyProvider(uuid);
}

// Differs from ConnectionDown in the states it acts on: a master that cannot be reached raises
// RESET in WAIT as well as in RDY, and no frontend is stopped.
void ForwardingEngine::ConnectionFailed(const std::string& uuid, const zyn::net::Endpoint& endpoint, uint32_t,
                                        zyn::rpc::ConnectionKeeper::FailureReason) {
  ZYN_MPA_LOG(zyn::INFO).put("ForwardingEngine::ConnectionFailed uuid - %s, endpoint - %s", uuid.c_str(),
                             endpoint.uri().c_str());
  const Membership membership = aph_config_manager_->ConnectionFailed(uuid, endpoint);
  const State state = LockState(10);
  ZYN_MPA_LOG(zyn::INFO).put("ForwardingEngine: ConnectionFailed membership %s - current state %s",
                             MembershipToString(membership), StateToString(state));
  if (state == WAIT || state == RDY) {
    if (membership == Membership::FOUND_MASTER) {
      ZYN_MPA_LOG(zyn::INFO).put("ForwardingEngine: Marking Master as Not Connected");
      {
        std::lock_guard<std::mutex> lock(master_lock_);
        master_connected_ = false;
      }
      ZYN_MPA_LOG(zyn::INFO).put("ForwardingEngine: Raising RESET event");
      BlacklistMp(GetMasterMp());
      SignalWithDefaultTimeout(RESET, tuning_.default_limit_s);
    } else if (membership == Membership::FOUND_NON_MASTER) {
      ZYN_MPA_LOG(zyn::INFO).put("ForwardingEngine: Lost connection to a non-master APH");
    } else {
      ZYN_MPA_LOG(zyn::INFO).put("ForwardingEngine: Lost connection to an unknown APH");
    }
  } else if ((state == INIT || state == PENDING) && membership != Membership::NOT_FOUND) {
    // During start-up a member that failed still triggers discovery, which then works with
    // whichever hubs are connected. A hub outside the cluster triggers nothing.
    ZYN_MPA_LOG(zyn::INFO).put("ForwardingEngine: Raising DISCOVERY event");
    SignalWithDefaultTimeout(DISCOVERY, tuning_.default_limit_s);
  }
}

}  // namespace zyn::mpa
