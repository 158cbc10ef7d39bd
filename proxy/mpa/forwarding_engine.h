// zyn::mpa::ForwardingEngine: the management-plane agent's event-driven
// state machine. It asks the hub connector for hub connections, finds the
// master management-plane node through a connected hub, waits for the
// master's hub, starts the master's forwarding frontend, applies
// configuration updates and starts over when the master is lost.
//
// Threads: the agent thread is the only consumer of the event queue and
// runs every action (Run, Dispatch). Producers are the main loop (the hub
// connection callbacks, the messaging service and heartbeat
// supervision), the agent thread itself and any other thread. The queue is
// bounded (`queue_capacity`) with these rules:
//   - a producer on another thread waits for room up to its limit, each
//     wake-up that still finds the queue full starting a new full wait;
//   - the agent thread's own follow-up events never wait: they go in past
//     the capacity (each handled event queues at most one), so the engine
//     can never strand itself;
//   - the main loop never waits: on a full queue RESET, DISCOVERY and
//     CONNECTED are kept once each (a pending one stands for the new one)
//     and a configuration update replaces the pending one (each is a whole
//     configuration); any other event is refused at once. The queue thus
//     holds at most the capacity plus a handful.
// The queue's waits are interruption points of the agent thread
// (boost::thread_interrupted passes through Dispatch and Run). `state_` is
// read and written under `state_lock_` only, never while an action runs; no
// operation holds the queue lock and the state lock together.
//
// Init starts the engine's services: the hub-information service on its
// own "APH" provider, the management plane's messaging service on the main
// provider (and its stub-forwarding listener). Discovery asks connected hubs
// for the master (DiscoveryManager) and applies the configuration in the
// answer (ProcessConfig), which also comes in the master's configuration
// updates.
//
// The work is split by concern:
//   forwarding_engine.cc         construction, the services it hosts (Init),
//                                attachment: start, discovery, the master's
//                                hub, the hub connection callbacks, the
//                                frontends, blacklist and master tracking
//   forwarding_engine_queue.cc   the bounded event queue and its clock
//   forwarding_engine_states.cc  the state machine: Run, Dispatch,
//                                HandleEvent, the state lock, Shutdown
//   forwarding_engine_config.cc  configuration processing, reconciling the
//                                hub connections, configuration updates
//
// Held by a boost shared pointer; the connection callbacks hold it weakly.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/chrono.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/thread/thread.hpp>

#include "platform/net/endpoint.h"
#include "proxy/mpa/aph_config.h"
#include "proxy/mpa/engine_view.h"
#include "proxy/mpa/forwarding_frontend_provider.h"
#include "proxy/mpa/heartbeat_manager.h"
#include "proxy/mpa/node_info.h"
#include "proxy/mpa/security_context_update_handler.h"
#include "proxy/mpa/ua_connection.h"
#include "quorix/zyn/common.pb.h"
#include "quorix/zyn/messaging/messaging.pb.h"
#include "rpc/connection/service_support.h"

namespace zyn {
class AsioZynProvider;
}

namespace zyn::rpc {
class ZynRpcServer;
}

namespace zyn::mpa {

class ApplProxyInfoService;
class MessagingClientService;

class ForwardingEngine : public EngineView, public boost::enable_shared_from_this<ForwardingEngine> {
 public:
  enum State : uint32_t { INIT = 0, PENDING = 1, WAIT = 2, RDY = 3, FIN = 4, BUSY = 5, RCVY = 6 };
  enum Event : uint32_t {
    INVALID = 0,
    START = 1,
    DISCOVERY = 2,
    CONNECTED = 3,
    TERM = 4,
    IDLE = 5,
    ERROR = 6,
    CLEANUP = 7,
    RESET = 8,
    CONTROL_EVENT = 9,
  };
  enum ControlEventType : uint32_t { CFG_UPDATE = 1 };

  // Names of the states and events; "Unknown State" / "Unknown Event".
  static const char* StateToString(uint32_t state);
  static const char* EventToString(uint32_t event);

  class EventContext {
   public:
    virtual ~EventContext() = default;
  };

  class ControlEventContext : public EventContext, public std::enable_shared_from_this<ControlEventContext> {
   public:
    class SubContext {
     public:
      virtual ~SubContext() = default;
    };
    // One update and the answer the management plane waits for: `reply`
    // gets whether the update was taken (memory and file), once; an update
    // dropped unprocessed (queue full, shut-down) is answered as not taken.
    class CfgUpdateContext : public SubContext, public std::enable_shared_from_this<CfgUpdateContext> {
     public:
      using Reply = std::function<void(bool taken)>;
      static std::shared_ptr<CfgUpdateContext> Create(const quorix::zyn::messaging::ConfigurationMsg& configuration,
                                                      uint64_t sequence, Reply reply = nullptr);
      ~CfgUpdateContext() override { Answer(false); }
      void Answer(bool taken) {
        Reply once = std::move(reply);
        reply = nullptr;
        if (once) once(taken);
      }
      quorix::zyn::messaging::ConfigurationMsg configuration;
      uint64_t sequence = 0;
      Reply reply;
    };
    static std::shared_ptr<ControlEventContext> Create(ControlEventType type, std::shared_ptr<SubContext> payload);
    ControlEventType type = CFG_UPDATE;
    std::shared_ptr<SubContext> payload;
  };

  using EventEntry = std::pair<Event, std::shared_ptr<EventContext>>;

  using Clock = boost::chrono::steady_clock;
  using QueueLock = boost::unique_lock<boost::recursive_timed_mutex>;

  // The time source of the queue's waits; tests hand in their own.
  class QueueClock {
   public:
    virtual ~QueueClock() = default;
    virtual Clock::time_point now() = 0;
    // Waits on `cv` until notified or `deadline`; true when the deadline
    // passed. An interruption point.
    virtual bool WaitUntil(boost::condition_variable_any& cv, QueueLock& lock, Clock::time_point deadline) = 0;
  };

  // What tests change; the defaults are the agent's.
  struct Tuning {
    std::shared_ptr<QueueClock> clock;  // null: the monotonic clock
    std::chrono::milliseconds state_lock_limit{10000};
    int64_t cfg_update_delay_s = 2;
    // GetNextEvent's and the agent's own producers' limit, in seconds.
    uint32_t default_limit_s = 180;
    // How long discovery waits for an answer and for the master's hub.
    uint32_t discovery_wait_s = 30;
    uint32_t master_wait_s = 30;
    // The connection alarm's event source paths and timings (null: the
    // daemon's).
    const monitoring::EventSource::Options* alarm_options = nullptr;
  };

  ForwardingEngine(const std::string& tn_uuid, boost::shared_ptr<AphConfigManager> aph_config_manager,
                   AsioZynProvider& provider, boost::shared_ptr<HubConnector> connection,
                   const FrontendProviderMap& frontends, const std::string& aph_info_endpoint,
                   const std::string& stub_forwarding_endpoint,
                   boost::shared_ptr<TnSecurityContextUpdateHandler> security_context_handler, uint32_t build_number,
                   uint64_t queue_capacity);
  ForwardingEngine(const std::string& tn_uuid, boost::shared_ptr<AphConfigManager> aph_config_manager,
                   AsioZynProvider& provider, boost::shared_ptr<HubConnector> connection,
                   const FrontendProviderMap& frontends, const std::string& aph_info_endpoint,
                   const std::string& stub_forwarding_endpoint,
                   boost::shared_ptr<TnSecurityContextUpdateHandler> security_context_handler, uint32_t build_number,
                   uint64_t queue_capacity, Tuning tuning);
  ~ForwardingEngine() override;

  ForwardingEngine(const ForwardingEngine&) = delete;
  ForwardingEngine& operator=(const ForwardingEngine&) = delete;

  // Registers the hub connection callbacks (held weakly). Called by the
  // agent right after construction, before Run.
  void RegisterConnectionCallbacks();
  void SetIntentCertCache(boost::shared_ptr<IntentCertCache> cache);

  // Agent thread: Init, START, then the dispatch loop until FIN. False when
  // START could not be queued.
  bool Run();

  bool IsCurrentMaster(const std::string& uuid) override;
  // Queues `entry`; see the header's rules. True when queued (or coalesced
  // with a pending equal event).
  virtual bool SignalEvent(const EventEntry& entry, uint32_t limit_s);
  bool SignalWithDefaultTimeout(Event event, uint32_t limit_s);
  void SignalReset() override;
  void QueueConfigUpdate(const quorix::zyn::messaging::ConfigurationMsg& configuration, uint64_t sequence,
                         ControlEventContext::CfgUpdateContext::Reply reply = nullptr);

  // Agent thread.
  EventEntry GetNextEvent(uint32_t limit_s);
  State HandleEvent(const EventEntry& entry);
  void Dispatch();
  State LockState(uint32_t limit_s);
  State SetState(State state, State& old_state);
  // Empties the queue and queues TERM; false when a transition did not end
  // within the state lock's limit.
  bool Shutdown();

  // Wakes every queue waiter (for a test clock that moved).
  void WakeQueueWaiters();
  // Makes the calling thread the consumer (Run and Dispatch do it).
  void BindConsumerThread();

  size_t queue_size();
  uint64_t config_version() const { return config_version_.load(); }
  MpaNodeInfo& node_info() { return node_info_; }
  const std::string& tn_uuid() const { return tn_uuid_; }

  // Hub connection callbacks (main loop).
  void ConnectionUp(const std::string& uuid, const zyn::net::Endpoint& endpoint, uint32_t connection_id);
  void ConnectionDown(const std::string& uuid, const zyn::net::Endpoint& endpoint, uint32_t connection_id,
                      zyn::rpc::CloseReason reason);
  void ConnectionFailed(const std::string& uuid, const zyn::net::Endpoint& endpoint, uint32_t connection_id,
                        zyn::rpc::ConnectionKeeper::FailureReason reason);

  // The engine view; the hub of a connection comes from the connector.
  void BlacklistMp(const std::string& mp_uuid) override;
  std::string GetMasterMp() override;
  bool IsMpInCluster(const std::string& uuid) override;
  std::string GetHubUuidOfConnection(uint32_t connection_id) override;

  // A configuration update accepted from the master (main loop): a new
  // configuration version and the update queued; the reply goes once the
  // agent thread has processed it, an error status when its appliance-info
  // file could not be written (nothing of it was then taken).
  void OnConfigurationUpdated(const quorix::zyn::messaging::ConfigurationMsg& configuration,
                              const rpc::Responder<quorix::zyn::VoidMsg>& responder) override;
  void OnUnifiedConfigurationUpdated(
      const quorix::zyn::messaging::ConfigurationMsg& configuration,
      const rpc::Responder<quorix::zyn::messaging::GenericUnifiedMsg>& responder) override;

  // The agent's product version, lowered to the received one when that has
  // a lower major. Always true.
  bool EffectiveProductVersion(const quorix::zyn::ProductVersionMsg& received, quorix::zyn::ProductVersionMsg& out);
  // Carries the connection states over and hands the hubs to add and to
  // drop to the connector. Agent thread.
  std::pair<AphInfoList, AphInfoList> ReconcileConnections(const AphInfoList& old_list,
                                                           const boost::shared_ptr<AphAddressCluster>& cluster,
                                                           uint64_t version);

  std::string config_hash();
  uint32_t heartbeat_interval_ms() const { return heartbeat_interval_ms_.load(); }
  const std::shared_ptr<MessagingClientService>& messaging_service() const { return messaging_service_; }
  const std::shared_ptr<ApplProxyInfoService>& appl_proxy_info_service() const { return appl_proxy_info_service_; }

 protected:
  // Starts the "APH" provider and the services, and announces the node's
  // uuid as a local endpoint id. Throws when a service cannot be served.
  virtual void Init();
  virtual bool ActionStart();
  // Asks connected hubs which MP is master, applies the answer's
  // configuration and waits for the master's hub.
  virtual bool ActionDiscovery();
  virtual bool ActionConnected();
  // False also when the appliance-info file could not be written; memory is
  // then as before the call and `config_written_` false.
  virtual bool ProcessConfig(const quorix::zyn::messaging::ConfigurationMsg& configuration, uint64_t sequence);
  // A discovery answer's configuration, processed under a new configuration
  // version.
  bool ProcessConfigFromDiscovery(const quorix::zyn::messaging::ConfigurationMsg& configuration);
  // Moves to RCVY and queues CLEANUP; RCVY.
  State EnterRecovery(State& old_state, uint32_t limit_s);
  // An event the current state does not take: a stale DISCOVERY, CONNECTED
  // or RESET is logged and dropped, any other is an error.
  void UnexpectedEvent(Event event);
  void Terminate(const std::string& reason);
  void HandleControlEvent(const EventEntry& entry);
  void StartForwardingProxyProvider(const std::string& hub_uuid, bool is_master);
  void StopForwardingProxyProvider(const std::string& hub_uuid);

  bool discovery_failed_ = false;
  boost::recursive_timed_mutex& state_lock() { return state_lock_; }

 private:
  // Whether the calling thread is the consumer (the thread running Run).
  bool OnAgentThread() const;
  bool OnMainLoop() const;
  // The monotonic clock and the condition variable's own timed wait.
  static std::shared_ptr<QueueClock> MonotonicClock();
  // The main loop's enqueue on a full queue; caller holds queue_lock_.
  bool CoalesceOrRefuse(const EventEntry& entry);
  void Append(const EventEntry& entry);

  const std::string tn_uuid_;
  State state_ = INIT;
  boost::recursive_timed_mutex state_lock_;
  boost::shared_ptr<AphConfigManager> aph_config_manager_;
  const uint64_t queue_capacity_;
  std::deque<EventEntry> event_queue_;
  boost::recursive_timed_mutex queue_lock_;
  boost::condition_variable_any queue_not_full_;
  boost::condition_variable_any queue_not_empty_;
  AsioZynProvider& provider_;
  boost::shared_ptr<HubConnector> connection_;
  std::shared_ptr<ForwardingFrontendProvider> master_frontend_;
  std::list<std::shared_ptr<ForwardingFrontendProvider>> idle_frontends_;
  const std::string aph_info_endpoint_;
  const std::string stub_forwarding_endpoint_;
  std::unique_ptr<AsioZynProvider> aph_provider_;
  std::mutex frontends_lock_;
  std::unordered_map<std::string, std::shared_ptr<ForwardingFrontendProvider>> active_frontends_;
  MpaNodeInfo node_info_;
  std::atomic<uint32_t> heartbeat_interval_ms_{30000};
  // Whether the last ProcessConfig wrote its appliance-info file (agent
  // thread only).
  bool config_written_ = true;
  ConfigHashRecord config_hash_;
  std::mutex blacklist_lock_;
  std::string blacklisted_aph_uuid_;
  AphInfo blacklisted_aph_;
  std::mutex master_lock_;
  // An interruption point of the agent thread.
  boost::condition_variable_any master_cv_;
  bool master_connected_ = false;
  std::shared_ptr<ApplProxyInfoService> appl_proxy_info_service_;
  std::unique_ptr<rpc::ZynRpcServer> appl_proxy_info_server_;
  std::shared_ptr<MessagingClientService> messaging_service_;
  std::unique_ptr<rpc::ZynRpcServer> messaging_server_;
  boost::shared_ptr<TnSecurityContextUpdateHandler> security_context_handler_;
  const uint32_t build_number_;
  std::atomic<uint64_t> config_version_{0};
  int64_t cfg_update_delay_s_;
  boost::shared_ptr<IntentCertCache> intent_cert_cache_;
  Tuning tuning_;
  std::shared_ptr<QueueClock> clock_;
  std::atomic<bool> consumer_known_{false};
  boost::thread::id consumer_;
};

}  // namespace zyn::mpa
