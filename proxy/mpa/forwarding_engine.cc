#include "proxy/mpa/forwarding_engine.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <limits>
#include <set>
#include <stdexcept>
#include <vector>

#include <boost/asio/ip/address.hpp>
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
    const quorix::zyn::messaging::ConfigurationMsg& configuration, uint64_t sequence, Reply reply) {
  auto context = std::make_shared<CfgUpdateContext>();
  context->configuration = configuration;
  context->sequence = sequence;
  context->reply = std::move(reply);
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
      std::shared_ptr<MessagingClientService> service = std::move(messaging_service_);
      std::shared_ptr<rpc::ZynRpcServer> server(std::move(messaging_server_));
      provider_.dispatcher().Post([service, server]() mutable {
        server.reset();
        service.reset();
      });
    }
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
  appl_proxy_info_service_ = std::make_shared<ApplProxyInfoService>(tn_uuid_);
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
    for (const auto& failure : messaging_server_->failures()) why += (why.empty() ? "" : "; ") + failure.reason;
    throw std::runtime_error("MessagingClientService not served" +
                             (stub_forwarding_endpoint_.empty() ? std::string() : " on " + stub_forwarding_endpoint_) +
                             ": " + (why.empty() ? messaging_server_->error().message() : why));
  }
  ZYN_MPA_LOG(zyn::INFO).put("Build complete");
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
                                         uint64_t sequence, ControlEventContext::CfgUpdateContext::Reply reply) {
  auto payload = ControlEventContext::CfgUpdateContext::Create(configuration, sequence, std::move(reply));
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

ForwardingEngine::State ForwardingEngine::EnterRecovery(State& old_state, uint32_t limit_s) {
  SetState(RCVY, old_state);
  SignalWithDefaultTimeout(CLEANUP, limit_s);
  return RCVY;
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
          return EnterRecovery(old_state, limit);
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
          return EnterRecovery(old_state, limit);
        case RESET:
          return EnterRecovery(old_state, limit);
        default:
          UnexpectedEvent(event);
          return WAIT;
      }
    case RDY:
      switch (event) {
        case TERM:
          if (messaging_service_) messaging_service_->StopHeartbeatMonitoring();
          Terminate("");
          return FIN;
        case IDLE:
          ZYN_MPA_LOG(zyn::DEBUG).put("Idle event during ready");
          return RDY;
        case ERROR:
          ZYN_MPA_LOG(zyn::ERROR).tag("errorCode:MPA0010").put("Got an ERROR in RDY state");
          return EnterRecovery(old_state, limit);
        case RESET:
          return EnterRecovery(old_state, limit);
        default:
          UnexpectedEvent(event);
          return RDY;
      }
    case RCVY:
      switch (event) {
        case CLEANUP:
          ZYN_MPA_LOG(zyn::INFO).put("Error/Cleanup handler. Signaling FE to restart");
          if (messaging_service_) messaging_service_->StopHeartbeatMonitoring();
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
    config_written_ = true;
    if (!ProcessConfig(update ? update->configuration : empty, update ? update->sequence : 0)) {
      ZYN_MPA_LOG(zyn::WARNING).put("ProcessConfig returned error");
    }
    if (update) update->Answer(config_written_);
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

namespace {

bool HostsMp(const AphInfo& member) { return member.entities.count(EntityType::MP) != 0; }

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string Ipv4Text(uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xff) + "." +
         std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

bool IsIpText(const std::string& text) {
  boost::system::error_code error;
  boost::asio::ip::make_address(text, error);
  return !error;
}

}  // namespace

bool ForwardingEngine::ActionDiscovery() {
  auto cluster = aph_config_manager_->GetCluster();
  AphInfoList list = cluster ? cluster->GetAphList() : AphInfoList();
  for (size_t turns = 0; turns < list.size(); ++turns) {
    if (AphAddressCluster::CalculateMembership(list.front()) == Membership::FOUND_MASTER) break;
    std::rotate(list.begin(), list.begin() + 1, list.end());
  }
  if (list.size() <= 1) BlacklistMp("");
  std::string remembered_uuid;
  AphInfo remembered;
  {
    std::lock_guard<std::mutex> lock(blacklist_lock_);
    remembered_uuid = blacklisted_aph_uuid_;
    remembered = blacklisted_aph_;
  }
  for (;;) {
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
        excluded.push_back(member);
        excluded_set.insert(member.uuid);
        continue;
      }
      manager.reset();
      ZYN_MPA_LOG(zyn::INFO).put("Received discovery response on: fqdn - %s, ip - %s, port - %u", member.fqdn.c_str(),
                                 member.endpoint.host().c_str(), static_cast<unsigned>(member.endpoint.port()));
      if (!ProcessConfigFromDiscovery(response.configuration())) {
        ZYN_MPA_LOG(zyn::ERROR)
            .tag("errorCode:MPA0139")
            .put("ActionStart: Failed to process configuration from discovery response.");
        return false;
      }
      ZYN_MPA_LOG(zyn::INFO).put("ActionDiscovery: Successfully processed discovery response.");
      std::unique_lock<std::mutex> lock(master_lock_);
      zyn::net::Endpoint endpoint;
      std::string uuid;
      if (aph_config_manager_->MasterConnected(endpoint, uuid)) {
        ZYN_MPA_LOG(zyn::INFO).put("ActionDiscovery: Master APH is connected.");
        lock.unlock();
        BlacklistMp("");
        return true;
      }
      master_connected_ = false;
      // One deadline on the steady clock, taken once.
      const auto deadline = boost::chrono::steady_clock::now() + boost::chrono::seconds(tuning_.master_wait_s);
      while (!master_connected_) {
        if (master_cv_.wait_until(lock, deadline) == boost::cv_status::timeout) break;
      }
      if (master_connected_) {
        ZYN_MPA_LOG(zyn::INFO).put("ActionDiscovery: Master APH is connected, after wait.");
        lock.unlock();
        BlacklistMp("");
        return true;
      }
      ZYN_MPA_LOG(zyn::INFO).put("ActionDiscovery: Timed out waiting to get connected with Master APH.");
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
    std::lock_guard<std::mutex> lock(blacklist_lock_);
    blacklisted_aph_uuid_ = remembered_uuid;
    blacklisted_aph_ = remembered;
  }
  discovery_failed_ = true;
  return false;
}

bool ForwardingEngine::ProcessConfigFromDiscovery(const quorix::zyn::messaging::ConfigurationMsg& configuration) {
  return ProcessConfig(configuration, ++config_version_);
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
  if (messaging_service_) messaging_service_->StartHeartbeatMonitoring(heartbeat_interval_ms_.load());
  if (master_frontend_) StartForwardingProxyProvider(uuid, true);
  ZYN_MPA_LOG(zyn::INFO).put("ForwardingEngine: ActionConnected() returning true");
  return true;
}

bool ForwardingEngine::EffectiveProductVersion(const quorix::zyn::ProductVersionMsg& received,
                                               quorix::zyn::ProductVersionMsg& out) {
  const ProductVersion own = CompiledProductVersion();
  out.Clear();
  out.set_major(static_cast<uint32_t>(own.major));
  out.set_minor(static_cast<uint32_t>(own.minor));
  out.set_maintenance(static_cast<uint32_t>(own.maintenance));
  out.set_patch(static_cast<uint32_t>(own.patch));
  out.set_suffix(std::to_string(AgentBuildNumber()));
  out.set_build_number(build_number_);
  if (out.major() > received.major()) {
    out.set_major(received.major());
    out.set_minor(received.minor());
    out.set_maintenance(received.maintenance());
    out.set_patch(received.patch());
    out.set_suffix(received.suffix());
  }
  return true;
}

bool ForwardingEngine::ProcessConfig(const quorix::zyn::messaging::ConfigurationMsg& configuration, uint64_t sequence) {
  namespace msg = quorix::zyn::messaging;
  ZYN_MPA_LOG(zyn::INFO).put("Processing Configuration Update. Config version: %lu",
                             static_cast<unsigned long>(sequence));
  auto cluster = boost::make_shared<AphAddressCluster>();
  // The master MPs the entries name, recorded once the update is taken.
  struct MasterMp {
    std::string uuid, fqdn, ip;
  };
  std::vector<MasterMp> masters;
  for (const msg::ApplProxyCfgMsg& hub : configuration.appl_proxy_cfg()) {
    if (!hub.has_ipv4()) {
      ZYN_MPA_LOG(zyn::ERROR)
          .tag("errorCode:MPA1036")
          .put("ProcessConfig: Missing APH's host address information in ApplProxyCfgMsg");
      continue;
    }
    if (hub.ipv4().addresses_size() == 0 && hub.ipv6().addresses_size() == 0 && !hub.ipv4().has_fqdn() &&
        !hub.ipv6().has_fqdn()) {
      ZYN_MPA_LOG(zyn::ERROR)
          .tag("errorCode:MPA1036")
          .put("ProcessConfig: Missing APH's host ip and fqdn information in ApplProxyCfgMsg");
      continue;
    }
    std::string ipv4, ipv6;
    for (const auto& address : hub.ipv4().addresses()) {
      if (address.has_address()) {
        ipv4 = Ipv4Text(address.address());
        break;
      }
    }
    for (const auto& address : hub.ipv6().addresses()) {
      if (IsIpText(address.address())) {
        ipv6 = address.address();
        break;
      }
      ZYN_MPA_LOG(zyn::INFO).put("ProcessConfig: Received invalid ipv6 address %s", address.address().c_str());
    }
    const std::string fqdnv4 = Lower(hub.ipv4().fqdn());
    const std::string fqdnv6 = Lower(hub.ipv6().fqdn());
    ZYN_MPA_LOG(zyn::INFO).put("ProcessConfig: ipv4 = %s, fqdnv4 = %s, ipv6 = %s, fqdnv6 = %s", ipv4.c_str(),
                               fqdnv4.c_str(), ipv6.c_str(), fqdnv6.c_str());
    if (!hub.has_port()) {
      ZYN_MPA_LOG(zyn::ERROR)
          .tag("errorCode:MPA1041")
          .put("ProcessConfig: Missing port for the APH with ipv4 = %s ipv6 = %s in its ApplProxyCfgMsg", ipv4.c_str(),
               ipv6.c_str());
      continue;
    }
    const bool v6_managed = aph_config_manager_->IsIPv6Enabled();
    ZYN_MPA_LOG(zyn::INFO).put("isIPv6Enabled = %d", v6_managed ? 1 : 0);
    std::string fqdn, ip;
    bool is_v6 = false;
    if (v6_managed && (!fqdnv6.empty() || !ipv6.empty())) {
      fqdn = fqdnv6;
      ip = "[" + ipv6 + "]";
      is_v6 = true;
    } else {
      fqdn = fqdnv4;
      ip = ipv4;
    }
    if (fqdn.empty() && (ip.empty() || ip == "[]")) {
      // Nothing to connect to on this node's address family.
      ZYN_MPA_LOG(zyn::ERROR)
          .tag("errorCode:MPA1036")
          .put("ProcessConfig: No usable host for the APH with ipv4 = %s, ipv6 = %s; skipping it", ipv4.c_str(),
               ipv6.c_str());
      continue;
    }
    const bool tls = hub.has_certificate();
    const std::string text = AphConfigManager::BuildAphUrl(tls, ip, fqdn, std::to_string(hub.port()));
    std::string why;
    const std::optional<zyn::net::Endpoint> endpoint = zyn::net::Endpoint::Parse(text, &why);
    if (!endpoint) {
      ZYN_MPA_LOG(zyn::ERROR)
          .tag("errorCode:MPA1036")
          .put("ProcessConfig: Invalid endpoint %s for the APH with ipv4 = %s, ipv6 = %s (%s); skipping it",
               text.c_str(), ipv4.c_str(), ipv6.c_str(), why.c_str());
      continue;
    }
    if (!hub.has_uuid()) {
      // An all-zero uuid would name one TLS context and endpoint id for
      // every such hub: the entry is left out.
      ZYN_MPA_LOG(zyn::ERROR)
          .tag("errorCode:MPA1042")
          .put("ProcessConfig: Missing uuid for the APH with ipv4 = %s, ipv6 = %s", ipv4.c_str(), ipv6.c_str());
      continue;
    }
    const std::string uuid = MsgToUuidText(hub.uuid());
    // What the file's reader would refuse is left out here, as the reader
    // leaves it out: the file written must read back.
    if (const auto refusal = AphConfigManager::CheckHub(*cluster, ipv4, ipv6, uuid, hub.port())) {
      ZYN_MPA_LOG(zyn::ERROR)
          .tag(refusal->tag)
          .put("ProcessConfig: APH %s with ipv4 = %s, ipv6 = %s left out: %s", uuid.c_str(), ipv4.c_str(), ipv6.c_str(),
               refusal->text.c_str());
      continue;
    }
    ZYN_MPA_LOG(zyn::INFO).put(
        "ProcessConfig: APH Info: ip = %s, fqdn = %s, address = %s, port = %u, uuid = %s, isEndpointV6= %s.",
        ip.c_str(), fqdn.c_str(), endpoint->host().c_str(), static_cast<unsigned>(endpoint->port()), uuid.c_str(),
        is_v6 ? "true" : "false");
    AphEntityMap entities;
    for (const msg::EntityInfoMsg& entity : hub.entities()) {
      if (!entity.has_entity_type()) {
        ZYN_MPA_LOG(zyn::ERROR).tag("errorCode:MPA1037").put("ProcessConfig: Missing entity type in ApplProxyCfgMsg.");
        continue;
      }
      EntityType key;
      switch (entity.entity_type()) {
        case msg::EntityInfoMsg::UNKNOWN:
          ZYN_MPA_LOG(zyn::ERROR)
              .tag("errorCode:MPA1038")
              .put("ProcessConfig: Unknown entity type in ApplProxyCfgMsg.");
          continue;
        case msg::EntityInfoMsg::MP:
          key = EntityType::MP;
          break;
        case msg::EntityInfoMsg::CCP:
          key = EntityType::CCP;
          break;
        default:
          ZYN_MPA_LOG(zyn::ERROR)
              .tag("errorCode:MPA1039")
              .put(
                  "ProcessConfig: If new entity types were added to EntityInfoMsg, update this switch statement "
                  "accordingly.");
          key = static_cast<EntityType>(0);
          break;
      }
      if (entities.count(key) != 0) {
        ZYN_MPA_LOG(zyn::ERROR)
            .tag("errorCode:MPA1040")
            .put("ProcessConfig: Found duplicate entity. Overwriting old entity information with that of the new one.");
      }
      const std::string entity_uuid = entity.has_entity_uuid() ? MsgToUuidText(entity.entity_uuid()) : std::string();
      const bool master = entity.has_is_master() && entity.is_master();
      ZYN_MPA_LOG(zyn::INFO).put("ProcessConfig: Entity Info: entity_type = %s, entity_uuid = %s, is_master = %s",
                                 EntityTypeToString(key), entity_uuid.c_str(), master ? "true" : "false");
      entities[key] = AphEntity{entity_uuid, master ? 1u : 2u};
      // Only a management-plane entity can be the master MP.
      if (master && key == EntityType::MP) masters.push_back(MasterMp{entity_uuid, fqdn, ip});
    }
    const std::string certificate = hub.certificate();
    cluster->AddMember(*endpoint, ipv4, ipv6, fqdnv4, fqdnv6, entities, uuid, tls, certificate, is_v6);
    ZYN_MPA_LOG(zyn::INFO).put("APH Info added to cluster");
  }
  const size_t count = cluster->GetMemberCount();
  ZYN_MPA_LOG(zyn::INFO).put("ProcessConfig: Received info for %lu APH nodes", static_cast<unsigned long>(count));
  if (count == 0) {
    ZYN_MPA_LOG(zyn::WARNING).put("ProcessConfig: %lu APH nodes, bailing out.", static_cast<unsigned long>(count));
    return false;
  }
  quorix::zyn::ProductVersionMsg effective;
  if (configuration.has_product_version()) {
    const auto& v = configuration.product_version();
    ZYN_MPA_LOG(zyn::INFO).put(
        "ProcessConfig: received product version : major %u : minor %u : maintenance %u : patch %u : suffix %s : "
        "buildnumder %u",
        v.major(), v.minor(), v.maintenance(), v.patch(), v.suffix().c_str(), v.build_number());
    EffectiveProductVersion(v, effective);
    ZYN_MPA_LOG(zyn::INFO).put(
        "ProcessConfig: effective product version : major %u : minor %u : maintenance %u : patch %u : suffix %s : "
        "buildnumder %u",
        effective.major(), effective.minor(), effective.maintenance(), effective.patch(), effective.suffix().c_str(),
        effective.build_number());
  }
  IntentCertCache::CertMap certificates;
  if (intent_cert_cache_) {
    for (const auto& intent : configuration.intent_certs().intent_certs()) {
      const std::string uuid = MsgToUuidText(intent.uuid());
      ZYN_MPA_LOG(zyn::INFO).put("ProcessConfig: Adding intent cert for APH: %s, Cert: %s", uuid.c_str(),
                                 intent.certificate().c_str());
      certificates[uuid] = intent.certificate();
    }
  }
  auto old_cluster = aph_config_manager_->GetCluster();
  const AphInfoList old_list = old_cluster ? old_cluster->GetAphList() : AphInfoList();
  // The new members take the old ones' connection states before they are
  // current, so that a reader never sees a connected hub as down.
  for (const AphInfo& member : old_list) cluster->SetConnectionState(member);
  // The file first: an update it cannot hold is not taken at all, so that
  // memory, file and the recorded hash keep agreeing and the management
  // plane, told so, sends it again.
  if (!aph_config_manager_->Serialize(cluster, certificates)) {
    ZYN_MPA_LOG(zyn::ERROR).tag("errorCode:MPA1032").put("Failed to serialize mpa configuration to the file");
    config_written_ = false;
    return false;
  }
  const bool written = true;
  if (intent_cert_cache_) intent_cert_cache_->SetIntentCerts(std::move(certificates));
  aph_config_manager_->SetCluster(cluster);
  for (const MasterMp& master : masters) {
    if (messaging_service_) messaging_service_->ClearMpConnectionAlarm();
    node_info_.SetMpInfo(master.uuid, master.fqdn, master.ip);
  }
  if (connection_) connection_->UpdateAphList(cluster->GetAphList());
  if (configuration.has_heartbeat_interval_ms()) {
    // Taken in 32 bits: a negative interval is 0 (supervision stays off), a
    // larger one the largest.
    const int64_t wanted = configuration.heartbeat_interval_ms();
    const uint32_t interval = wanted <= 0 ? 0u
                              : wanted > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())
                                  ? std::numeric_limits<uint32_t>::max()
                                  : static_cast<uint32_t>(wanted);
    heartbeat_interval_ms_ = interval;
    ZYN_MPA_LOG(zyn::INFO).put("ProcessConfig: Setting heartbeat interval to %u milli-seconds", interval);
  } else {
    ZYN_MPA_LOG(zyn::INFO).put("ProcessConfig: heartbeat interval untouched at %u milli-seconds",
                               heartbeat_interval_ms_.load());
  }
  bool hashed = configuration.has_configuration_hash();
  if (hashed) {
    {
      std::lock_guard<std::mutex> lock(config_hash_.mutex);
      config_hash_.hash = configuration.configuration_hash();
    }
    ZYN_MPA_LOG(zyn::INFO).put("ProcessConfig: Found configuration hash '%s'",
                               configuration.configuration_hash().c_str());
  } else {
    ZYN_MPA_LOG(zyn::ERROR)
        .tag("errorCode:MPA1020")
        .put("ProcessConfig: No configuration hash in configuration message.");
  }
  ReconcileConnections(old_list, cluster, sequence);
  ZYN_MPA_LOG(zyn::INFO).put("Updating Downstream clients.");
  if (appl_proxy_info_service_) appl_proxy_info_service_->UpdateConfiguration(configuration, effective);
  return written && hashed;
}

namespace {

// The appliance-info file's reader trims its values, so a certificate read
// back from the file lacks the line feed the management plane sent after it:
// the surrounding blanks never make two certificates differ.
bool SameCertificate(const std::string& a, const std::string& b) {
  auto trimmed = [](const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
  };
  return trimmed(a) == trimmed(b);
}

}  // namespace

std::pair<AphInfoList, AphInfoList> ForwardingEngine::ReconcileConnections(
    const AphInfoList& old_list, const boost::shared_ptr<AphAddressCluster>& cluster, uint64_t version) {
  ZYN_MPA_LOG(zyn::INFO).put("ForwardingEngine::ReconcileConnections called");
  std::unordered_map<std::string, const AphInfo*> old_by_uuid;
  for (const AphInfo& member : old_list) old_by_uuid.emplace(member.uuid, &member);
  const AphInfoList new_list = cluster->GetAphList();
  AphInfoList add, remove;
  std::set<std::string> added;
  for (const AphInfo& member : new_list) {
    if (member.connection_state != AphConnectionState::CONNECTED) {
      add.push_back(member);
      added.insert(member.uuid);
      ZYN_MPA_LOG(zyn::INFO).put(
          "ForwardingEngine::ReconcileConnections adding %s uuid %s --  existing connection state is %s",
          member.endpoint.uri().c_str(), member.uuid.c_str(), AphConnectionStateToString(member.connection_state));
      continue;
    }
    ZYN_MPA_LOG(zyn::INFO).put(
        "ForwardingEngine::ReconcileConnections not adding %s -- existing connection state is %s",
        member.endpoint.uri().c_str(), AphConnectionStateToString(member.connection_state));
    auto same = old_by_uuid.find(member.uuid);
    if (same != old_by_uuid.end()) {
      const AphInfo& old = *same->second;
      if ((member.is_endpoint_v6 && member.endpoint.uri() != old.endpoint.uri()) ||
          !SameCertificate(member.certificate, old.certificate)) {
        add.push_back(member);
        added.insert(member.uuid);
        remove.push_back(old);
      }
    }
    for (const AphInfo& old : old_list) {
      if (old.endpoint.uri() == member.endpoint.uri() && old.uuid != member.uuid) {
        add.push_back(member);
        added.insert(member.uuid);
        ZYN_MPA_LOG(zyn::INFO).put(
            "ForwardingEngine::ReconcileConnections adding %s with new uuidas uuid has changed from %s to %s",
            member.endpoint.uri().c_str(), old.uuid.c_str(), member.uuid.c_str());
      }
    }
    if (intent_cert_cache_ && intent_cert_cache_->GetIntentCert(member.uuid) && added.count(member.uuid) == 0) {
      ZYN_MPA_LOG(zyn::INFO).put("Intent cert present for APH %s. Adding to add list.", member.uuid.c_str());
      add.push_back(member);
    }
  }
  for (const AphInfo& old : old_list) {
    const bool kept = std::any_of(new_list.begin(), new_list.end(), [&](const AphInfo& member) {
      return member.endpoint.uri() == old.endpoint.uri() && member.uuid == old.uuid;
    });
    if (kept) continue;
    ZYN_MPA_LOG(zyn::INFO).put("ForwardingEngine::ReconcileConnections deleting %s -- existing connection state is %s",
                               old.endpoint.uri().c_str(), AphConnectionStateToString(old.connection_state));
    remove.push_back(old);
  }
  if (connection_) connection_->APHInfoReload(add, remove, version);
  return {add, remove};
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

bool ForwardingEngine::IsMpInCluster(const std::string& uuid) {
  auto cluster = aph_config_manager_ ? aph_config_manager_->GetCluster() : nullptr;
  return cluster && cluster->IsMpInCluster(uuid);
}

std::string ForwardingEngine::GetHubUuidOfConnection(uint32_t connection_id) {
  return connection_ ? connection_->GetHubUuidOfConnection(connection_id) : std::string();
}

std::string ForwardingEngine::config_hash() {
  std::lock_guard<std::mutex> lock(config_hash_.mutex);
  return config_hash_.hash;
}

namespace {

// The answer to an update that was not taken: the management plane keeps
// its configuration hash unconfirmed and sends the update again.
rpc::Status NotTaken() {
  return rpc::Status(rpc::StatusCode::UNAVAILABLE,
                     "configuration update not applied: it could not be queued or its file could not be written");
}

}  // namespace

void ForwardingEngine::OnConfigurationUpdated(const quorix::zyn::messaging::ConfigurationMsg& configuration,
                                              const rpc::Responder<quorix::zyn::VoidMsg>& responder) {
  const uint64_t version = ++config_version_;
  QueueConfigUpdate(configuration, version, [responder](bool taken) {
    if (taken) {
      responder.Complete(quorix::zyn::VoidMsg());
      ZYN_MPA_LOG(zyn::INFO).put("MessagingClientService: ConfigurationUpdated Response Sent");
    } else {
      responder.Done(NotTaken());
    }
  });
}

void ForwardingEngine::OnUnifiedConfigurationUpdated(
    const quorix::zyn::messaging::ConfigurationMsg& configuration,
    const rpc::Responder<quorix::zyn::messaging::GenericUnifiedMsg>& responder) {
  const uint64_t version = ++config_version_;
  QueueConfigUpdate(configuration, version, [responder](bool taken) {
    if (taken) {
      responder.Complete(quorix::zyn::messaging::GenericUnifiedMsg());
      ZYN_MPA_LOG(zyn::INFO).put("MessagingClientService: ConfigurationUpdated Response Sent");
    } else {
      responder.Done(NotTaken());
    }
  });
}

std::string ForwardingEngine::GetMasterMp() {
  return aph_config_manager_ ? aph_config_manager_->GetMasterMp() : std::string();
}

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
