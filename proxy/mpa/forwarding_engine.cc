#include "proxy/mpa/forwarding_engine.h"

#include <exception>
#include <vector>

#include <boost/thread/locks.hpp>

#include "platform/services/provider/asio_zyn_provider.h"
#include "proxy/mpa/log.h"

namespace zyn::mpa {

namespace {

// The monotonic clock and the condition variable's own timed wait.
class SteadyQueueClock final : public ForwardingEngine::QueueClock {
 public:
  ForwardingEngine::Clock::time_point now() override { return ForwardingEngine::Clock::now(); }
  bool WaitUntil(boost::condition_variable_any& cv, ForwardingEngine::QueueLock& lock,
                 ForwardingEngine::Clock::time_point deadline) override {
    return cv.wait_until(lock, deadline) == boost::cv_status::timeout;
  }
};

bool Coalescable(ForwardingEngine::Event event) {
  return event == ForwardingEngine::RESET || event == ForwardingEngine::DISCOVERY ||
         event == ForwardingEngine::CONNECTED;
}

}  // namespace

const char* ForwardingEngine::StateToString(uint32_t state) {
  switch (state) {
    case INIT:
      return "INIT";
    case PENDING:
      return "PENDING";
    case WAIT:
      return "WAIT";
    case RDY:
      return "RDY";
    case FIN:
      return "FIN";
    case BUSY:
      return "BUSY";
    case RCVY:
      return "RCVY";
  }
  return "Unknown State";
}

const char* ForwardingEngine::EventToString(uint32_t event) {
  switch (event) {
    case INVALID:
      return "INVALID";
    case START:
      return "START";
    case DISCOVERY:
      return "DISCOVERY";
    case CONNECTED:
      return "CONNECTED";
    case TERM:
      return "TERM";
    case IDLE:
      return "IDLE";
    case ERROR:
      return "ERROR";
    case CLEANUP:
      return "CLEANUP";
    case RESET:
      return "RESET";
    case CONTROL_EVENT:
      return "CONTROL_EVENT";
  }
  return "Unknown Event";
}

std::shared_ptr<ForwardingEngine::ControlEventContext::CfgUpdateContext>
ForwardingEngine::ControlEventContext::CfgUpdateContext::Create(
    const quorix::zyn::messaging::ConfigurationMsg& configuration, uint64_t sequence) {
  auto context = std::make_shared<CfgUpdateContext>();
  context->configuration = configuration;
  context->sequence = sequence;
  return context;
}

std::shared_ptr<ForwardingEngine::ControlEventContext> ForwardingEngine::ControlEventContext::Create(
    ControlEventType type, std::shared_ptr<SubContext> payload) {
  auto context = std::make_shared<ControlEventContext>();
  context->type = type;
  context->payload = std::move(payload);
  return context;
}

ForwardingEngine::ForwardingEngine(const std::string& tn_uuid, boost::shared_ptr<AphConfigManager> aph_config_manager,
                                   AsioZynProvider& provider, boost::shared_ptr<UAconnection> connection,
                                   const FrontendProviderMap& frontends, const std::string& aph_info_endpoint,
                                   const std::string& stub_forwarding_endpoint,
                                   boost::shared_ptr<TnSecurityContextUpdateHandler> security_context_handler,
                                   uint32_t build_number, uint64_t queue_capacity)
    : ForwardingEngine(tn_uuid, std::move(aph_config_manager), provider, std::move(connection), frontends,
                       aph_info_endpoint, stub_forwarding_endpoint, std::move(security_context_handler), build_number,
                       queue_capacity, Tuning()) {}

ForwardingEngine::ForwardingEngine(const std::string& tn_uuid, boost::shared_ptr<AphConfigManager> aph_config_manager,
                                   AsioZynProvider& provider, boost::shared_ptr<UAconnection> connection,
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
      clock_(tuning.clock ? tuning.clock : std::make_shared<SteadyQueueClock>()) {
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

ForwardingEngine::~ForwardingEngine() {
  try {
    Shutdown();
    if (aph_provider_) aph_provider_->StopAndWait(true);
  } catch (...) {
    ZYN_MPA_LOG(zyn::DEBUG).put("Exception in ForwardingEngine d'tor");
  }
  ZYN_MPA_LOG(zyn::INFO).put("~ForwardingEngine(): Done");
}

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

bool ForwardingEngine::OnAgentThread() const {
  return consumer_known_.load(std::memory_order_acquire) && consumer_ == boost::this_thread::get_id();
}

bool ForwardingEngine::OnMainLoop() const { return provider_.dispatcher().IsLoopThread(); }

void ForwardingEngine::BindConsumerThread() {
  if (consumer_known_.load(std::memory_order_acquire)) return;
  consumer_ = boost::this_thread::get_id();
  consumer_known_.store(true, std::memory_order_release);
}

bool ForwardingEngine::Run() {
  BindConsumerThread();
  Init();
  if (!SignalWithDefaultTimeout(START, tuning_.default_limit_s)) return false;
  Dispatch();
  return true;
}

void ForwardingEngine::Init() {
  ZYN_MPA_LOG(zyn::INFO).put("Initializing Services");
  aph_provider_->RunAsync(1);
  if (!tn_uuid_.empty()) provider_.rpc().transport().AddLocalEndpointIds({tn_uuid_});
  if (connection_ && aph_config_manager_) {
    if (auto cluster = aph_config_manager_->GetCluster()) connection_->UpdateAphList(cluster->GetAphList());
  }
}

void ForwardingEngine::Append(const EventEntry& entry) {
  event_queue_.push_back(entry);
  if (event_queue_.size() == 1) queue_not_empty_.notify_one();
}

bool ForwardingEngine::CoalesceOrRefuse(const EventEntry& entry) {
  if (Coalescable(entry.first)) {
    for (const EventEntry& pending : event_queue_) {
      if (pending.first == entry.first) {
        ZYN_MPA_LOG(zyn::INFO).put("Event queue is full. Event %s already pending.", EventToString(entry.first));
        return true;
      }
    }
    Append(entry);
    return true;
  }
  if (entry.first == CONTROL_EVENT) {
    auto control = std::dynamic_pointer_cast<ControlEventContext>(entry.second);
    if (control && control->type == CFG_UPDATE) {
      for (EventEntry& pending : event_queue_) {
        auto other = std::dynamic_pointer_cast<ControlEventContext>(pending.second);
        if (pending.first == CONTROL_EVENT && other && other->type == CFG_UPDATE) {
          ZYN_MPA_LOG(zyn::INFO).put("Event queue is full. Pending configuration update replaced by a newer one.");
          pending.second = entry.second;
          return true;
        }
      }
      Append(entry);
      return true;
    }
  }
  ZYN_MPA_LOG(zyn::ERROR).tag("errorCode:MPA0109").put("Event queue is full. Failed to enqueue event.");
  return false;
}

bool ForwardingEngine::SignalEvent(const EventEntry& entry, uint32_t limit_s) {
  ZYN_MPA_LOG(zyn::INFO).put("ForwardingEngine: Processing SignalEvent(%s)", EventToString(entry.first));
  QueueLock lock(queue_lock_);
  if (event_queue_.size() >= queue_capacity_) {
    // The consumer's own follow-up events: nothing else would drain it.
    if (OnAgentThread()) {
      Append(entry);
      return true;
    }
    // The main loop carries every connection of the node: it never waits.
    if (OnMainLoop()) return CoalesceOrRefuse(entry);
  }
  while (event_queue_.size() >= queue_capacity_) {
    const Clock::time_point deadline = clock_->now() + boost::chrono::seconds(limit_s);
    const bool timed_out = clock_->WaitUntil(queue_not_full_, lock, deadline);
    if (timed_out && event_queue_.size() >= queue_capacity_) {
      ZYN_MPA_LOG(zyn::ERROR).tag("errorCode:MPA0109").put("Event queue is full. Failed to enqueue event.");
      return false;
    }
  }
  Append(entry);
  return true;
}

bool ForwardingEngine::SignalWithDefaultTimeout(Event event, uint32_t limit_s) {
  return SignalEvent(EventEntry(event, nullptr), limit_s);
}

void ForwardingEngine::SignalReset() {
  ZYN_MPA_LOG(zyn::DEBUG).put("ForwardingEngine: Sending RESET Signal");
  if (!SignalWithDefaultTimeout(RESET, tuning_.default_limit_s)) {
    ZYN_MPA_LOG(zyn::ERROR).tag("errorCode:\"Failed to send RESET event to FE.\"").put("%s", "");
  }
}

void ForwardingEngine::QueueConfigUpdate(const quorix::zyn::messaging::ConfigurationMsg& configuration,
                                         uint64_t sequence) {
  auto payload = ControlEventContext::CfgUpdateContext::Create(configuration, sequence);
  auto context = ControlEventContext::Create(CFG_UPDATE, payload);
  SignalEvent(EventEntry(CONTROL_EVENT, context), tuning_.default_limit_s);
}

ForwardingEngine::EventEntry ForwardingEngine::GetNextEvent(uint32_t limit_s) {
  QueueLock lock(queue_lock_);
  while (event_queue_.empty()) {
    const Clock::time_point deadline = clock_->now() + boost::chrono::seconds(limit_s);
    const bool timed_out = clock_->WaitUntil(queue_not_empty_, lock, deadline);
    if (timed_out && event_queue_.empty()) {
      // The lock is recursive and the queue empty: IDLE goes in at once.
      SignalWithDefaultTimeout(IDLE, tuning_.default_limit_s);
    }
  }
  EventEntry entry = event_queue_.front();
  event_queue_.pop_front();
  if (event_queue_.size() == queue_capacity_ - 1) queue_not_full_.notify_one();
  return entry;
}

void ForwardingEngine::WakeQueueWaiters() {
  QueueLock lock(queue_lock_);
  queue_not_full_.notify_all();
  queue_not_empty_.notify_all();
}

size_t ForwardingEngine::queue_size() {
  QueueLock lock(queue_lock_);
  return event_queue_.size();
}

ForwardingEngine::State ForwardingEngine::LockState(uint32_t limit_s) {
  // Every caller passes 10 s; the tuning shortens it for tests.
  const auto limit = limit_s == 10 ? tuning_.state_lock_limit : std::chrono::milliseconds(limit_s * 1000LL);
  boost::unique_lock<boost::recursive_timed_mutex> lock(state_lock_, boost::defer_lock);
  if (!lock.try_lock_for(boost::chrono::milliseconds(limit.count()))) {
    ZYN_MPA_LOG(zyn::WARNING).put("Unable to acquire state lock in %u secs. Returning BUSY state", limit_s);
    return BUSY;
  }
  return state_;
}

ForwardingEngine::State ForwardingEngine::SetState(State state, State& old_state) {
  {
    boost::lock_guard<boost::recursive_timed_mutex> lock(state_lock_);
    old_state = state_;
    state_ = state;
  }
  ZYN_MPA_LOG(zyn::INFO).put("ForwardingEngine: State transition '%s' -> '%s'", StateToString(old_state),
                             StateToString(state));
  return state;
}

void ForwardingEngine::UnexpectedEvent(Event event) {
  ZYN_MPA_LOG(zyn::ERROR)
      .tag("errorCode:MPA0010")
      .put("Unexpected event %s at state %s", EventToString(event), StateToString(LockState(10)));
}

void ForwardingEngine::Terminate(const std::string& reason) {
  boost::lock_guard<boost::recursive_timed_mutex> lock(state_lock_);
  ZYN_MPA_LOG(zyn::INFO).put("%s (current state: %d). Terminating mpa", reason.c_str(), static_cast<int>(state_));
  state_ = FIN;
}

void ForwardingEngine::Dispatch() {
  BindConsumerThread();
  {
    boost::lock_guard<boost::recursive_timed_mutex> lock(state_lock_);
    if (state_ == FIN) return;
  }
  try {
    for (;;) {
      EventEntry entry = GetNextEvent(tuning_.default_limit_s);
      const State next = HandleEvent(entry);
      ZYN_MPA_LOG(zyn::DEBUG)
          .put("Got event %s, Complete transition to %s", EventToString(entry.first), StateToString(next));
      entry.second.reset();
      boost::lock_guard<boost::recursive_timed_mutex> lock(state_lock_);
      if (state_ == FIN) return;
    }
  } catch (const std::exception& e) {
    ZYN_MPA_LOG(zyn::ERROR)
        .tag("errorCode:MPA0101")
        .put("Fatal generic exception caught in ForwardingEngine: %s. Stopping ForwardingEngine", e.what());
  }
}

ForwardingEngine::State ForwardingEngine::HandleEvent(const EventEntry& entry) {
  const State state = LockState(10);
  const Event event = entry.first;
  if (event == CONTROL_EVENT) {
    HandleControlEvent(entry);
    return state;
  }
  const uint32_t limit = tuning_.default_limit_s;
  State old_state = state;
  switch (state) {
    case INIT:
      switch (event) {
        case START: {
          auto cluster = aph_config_manager_ ? aph_config_manager_->GetCluster() : nullptr;
          if (!cluster || cluster->GetMemberCount() == 0) {
            ZYN_MPA_LOG(zyn::ERROR).tag("errorCode:MPA1046").put("ForwardingEngine: No APHs found in the aph config");
            return INIT;
          }
          if (ActionStart()) {
            ZYN_MPA_LOG(zyn::INFO).put(
                "ForwardingEngine: ActionStart() succeeded. Move to PENDING state and raise DISCOVERY event.");
            SetState(PENDING, old_state);
            SignalWithDefaultTimeout(DISCOVERY, limit);
          } else {
            SetState(PENDING, old_state);
          }
          return PENDING;
        }
        case TERM:
          Terminate("");
          return FIN;
        case IDLE:
          ZYN_MPA_LOG(zyn::WARNING).put("Idle event during INIT. Signaling a START event.");
          SignalWithDefaultTimeout(START, limit);
          return INIT;
        case ERROR:
          ZYN_MPA_LOG(zyn::ERROR).tag("errorCode:MPA0010").put("Got an ERROR during INIT");
          SetState(RCVY, old_state);
          SignalWithDefaultTimeout(CLEANUP, limit);
          return RCVY;
        default:
          UnexpectedEvent(event);
          return INIT;
      }
    case PENDING:
      switch (event) {
        case DISCOVERY: {
          if (!aph_config_manager_ || !aph_config_manager_->GetCluster() || aph_config_manager_->AllFailedToConnect()) {
            SetState(INIT, old_state);
            SignalWithDefaultTimeout(START, limit);
            return INIT;
          }
          if (ActionDiscovery()) {
            ZYN_MPA_LOG(zyn::INFO).put("Discovery success. Moving to WAIT state");
            SetState(WAIT, old_state);
            SignalWithDefaultTimeout(CONNECTED, limit);
            return WAIT;
          }
          State next = PENDING;
          if (discovery_failed_) {
            ZYN_MPA_LOG(zyn::INFO).put("ForwardingEngine: Discovery Sequence failed. RESET");
            SetState(WAIT, old_state);
            SignalWithDefaultTimeout(RESET, limit);
            discovery_failed_ = false;
            next = WAIT;
          }
          ZYN_MPA_LOG(zyn::INFO).put("Discovery failed. No state transition");
          return next;
        }
        case TERM:
          Terminate("");
          return FIN;
        case IDLE:
          ZYN_MPA_LOG(zyn::WARNING).put("Idle event during PENDING.");
          SignalWithDefaultTimeout(DISCOVERY, limit);
          return PENDING;
        default:
          UnexpectedEvent(event);
          return PENDING;
      }
    case WAIT:
      switch (event) {
        case CONNECTED:
          ZYN_MPA_LOG(zyn::INFO).put("CONNECTED event during WAIT");
          if (ActionConnected()) {
            SetState(RDY, old_state);
            ZYN_MPA_LOG(zyn::INFO).put("MPA connection fully established");
            return RDY;
          }
          return WAIT;
        case TERM:
          Terminate("");
          return FIN;
        case IDLE:
          ZYN_MPA_LOG(zyn::WARNING).put("Idle event during WAIT");
          return WAIT;
        case ERROR:
          ZYN_MPA_LOG(zyn::ERROR).tag("errorCode:MPA0010").put("Got an ERROR during WAIT");
          SetState(RCVY, old_state);
          SignalWithDefaultTimeout(CLEANUP, limit);
          return RCVY;
        case RESET:
          SetState(RCVY, old_state);
          SignalWithDefaultTimeout(CLEANUP, limit);
          return RCVY;
        default:
          UnexpectedEvent(event);
          return WAIT;
      }
    case RDY:
      switch (event) {
        case TERM:
          // Heartbeat supervision stops here once it exists.
          Terminate("");
          return FIN;
        case IDLE:
          ZYN_MPA_LOG(zyn::DEBUG).put("Idle event during ready");
          return RDY;
        case ERROR:
          ZYN_MPA_LOG(zyn::ERROR).tag("errorCode:MPA0010").put("Got an ERROR in RDY state");
          SetState(RCVY, old_state);
          SignalWithDefaultTimeout(CLEANUP, limit);
          return RCVY;
        case RESET:
          SetState(RCVY, old_state);
          SignalWithDefaultTimeout(CLEANUP, limit);
          return RCVY;
        default:
          UnexpectedEvent(event);
          return RDY;
      }
    case RCVY:
      switch (event) {
        case CLEANUP:
          ZYN_MPA_LOG(zyn::INFO).put("Error/Cleanup handler. Signaling FE to restart");
          if (master_frontend_) {
            master_frontend_->Stop();
            ZYN_MPA_LOG(zyn::INFO).put("Master forwarding proxy provider stopped");
          }
          SetState(INIT, old_state);
          SignalWithDefaultTimeout(START, limit);
          return INIT;
        case ERROR:
          ZYN_MPA_LOG(zyn::INFO).put("Duplicate ERROR event detected during recovery");
          return RCVY;
        case TERM:
          Terminate("");
          return FIN;
        default:
          UnexpectedEvent(event);
          return RCVY;
      }
    default:
      UnexpectedEvent(event);
      return state;
  }
}

void ForwardingEngine::HandleControlEvent(const EventEntry& entry) {
  auto control = std::dynamic_pointer_cast<ControlEventContext>(entry.second);
  if (control && control->type == CFG_UPDATE) {
    ZYN_MPA_LOG(zyn::INFO).put("Handling CFG_UPDATE control event");
    if (cfg_update_delay_s_ > 0) boost::this_thread::sleep_for(boost::chrono::seconds(cfg_update_delay_s_));
    auto update = std::dynamic_pointer_cast<ControlEventContext::CfgUpdateContext>(control->payload);
    const quorix::zyn::messaging::ConfigurationMsg empty;
    if (!ProcessConfig(update ? update->configuration : empty, update ? update->sequence : 0)) {
      ZYN_MPA_LOG(zyn::WARNING).put("ProcessConfig returned error");
    }
    return;
  }
  ZYN_MPA_LOG(zyn::WARNING)
      .put("Unknown control event %d at state %s", control ? static_cast<int>(control->type) : 0,
           StateToString(LockState(10)));
}

bool ForwardingEngine::Shutdown() {
  {
    QueueLock lock(queue_lock_);
    event_queue_.clear();
    queue_not_full_.notify_all();
    event_queue_.push_back(EventEntry(TERM, nullptr));
    queue_not_empty_.notify_one();
  }
  boost::unique_lock<boost::recursive_timed_mutex> lock(state_lock_, boost::defer_lock);
  if (!lock.try_lock_for(boost::chrono::milliseconds(tuning_.state_lock_limit.count()))) {
    ZYN_MPA_LOG(zyn::ERROR).tag("errorCode:MPA0010").put("ForwardingEngine dispatch not returning during termination");
    return false;
  }
  return true;
}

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

bool ForwardingEngine::ActionDiscovery() {
  ZYN_MPA_LOG(zyn::INFO).put("ForwardingEngine: master discovery is not available in this build");
  return false;
}

bool ForwardingEngine::ActionConnected() {
  zyn::net::Endpoint endpoint;
  std::string uuid;
  if (!aph_config_manager_->MasterConnected(endpoint, uuid)) {
    ZYN_MPA_LOG(zyn::INFO).put("ForwardingEngine: ActionConnected() returning false");
    return false;
  }
  ZYN_MPA_LOG(zyn::INFO).put("ForwardingEngine: ActionConnected() connected to master %s uuid %s",
                             endpoint.uri().c_str(), uuid.c_str());
  if (master_frontend_) StartForwardingProxyProvider(uuid, true);
  ZYN_MPA_LOG(zyn::INFO).put("ForwardingEngine: ActionConnected() returning true");
  return true;
}

bool ForwardingEngine::ProcessConfig(const quorix::zyn::messaging::ConfigurationMsg&, uint64_t sequence) {
  ZYN_MPA_LOG(zyn::INFO).put(
      "ForwardingEngine: configuration %lu taken; configuration processing is not available in this build",
      static_cast<unsigned long>(sequence));
  return true;
}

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

std::string ForwardingEngine::GetMasterMp() {
  return aph_config_manager_ ? aph_config_manager_->GetMasterMp() : std::string();
}

void ForwardingEngine::StartForwardingProxyProvider(const std::string& hub_uuid, bool is_master) {
  const zyn::net::Endpoint backend("zyn://" + hub_uuid);
  try {
    if (is_master) {
      master_frontend_->Start(backend);
      return;
    }
    std::shared_ptr<ForwardingFrontendProvider> frontend;
    {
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
    std::lock_guard<std::mutex> lock(master_lock_);
    master_connected_ = true;
    master_cv_.notify_one();
  }
  bool idle = false;
  {
    std::lock_guard<std::mutex> lock(frontends_lock_);
    idle = !idle_frontends_.empty();
  }
  if (idle) StartForwardingProxyProvider(uuid, false);
  if (state == INIT || state == PENDING) {
    ZYN_MPA_LOG(zyn::INFO).put("ForwardingEngine: ConnectionUp Raising DISCOVERY event");
    SignalWithDefaultTimeout(DISCOVERY, tuning_.default_limit_s);
  } else if (state == WAIT) {
    ZYN_MPA_LOG(zyn::INFO).put("ForwardingEngine: ConnectionUp Raising CONNECTED event");
    SignalWithDefaultTimeout(CONNECTED, tuning_.default_limit_s);
  }
}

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
    BlacklistMp(GetMasterMp());
    SignalWithDefaultTimeout(RESET, tuning_.default_limit_s);
  } else if (membership == Membership::FOUND_NON_MASTER) {
    ZYN_MPA_LOG(zyn::INFO).put("ForwardingEngine: Lost connection to a non-master APH");
  } else {
    ZYN_MPA_LOG(zyn::INFO).put("ForwardingEngine: Lost connection to an unknown APH");
  }
  StopForwardingProxyProvider(uuid);
}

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
    ZYN_MPA_LOG(zyn::INFO).put("ForwardingEngine: Raising DISCOVERY event");
    SignalWithDefaultTimeout(DISCOVERY, tuning_.default_limit_s);
  }
}

}  // namespace zyn::mpa
