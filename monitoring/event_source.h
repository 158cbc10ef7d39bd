// zyn::monitoring::EventSource: the monitoring library's unit of use. One
// client component creates one event source for its feature, registers a
// config callback (and poll callbacks for poll-based types), starts it and
// then feeds boolean samples per (event type, entity). Behind it: its own
// event loop ("event-source", one thread), the configuration manager of its
// feature's catalogue entries, one EventType per entry, the interrupt and
// poll schedulers, the reporting manager with its syslog and SNMP reporters
// (and, on managed nodes, the alarms-provider reporter), the
// event logger and the node-information helper.
//
// Clients hold it through EventSourceAPI (event_source_api.h) or the C
// functions there.
//
// Threads: Start, SetConfigCallback and SetPollCallback take the source
// lock (Start calls the config callback with it held, so that callback must
// not call those three). The event type table is frozen at construction
// and the started flag is set last in Start, so samples, deletions, clears
// and cluster-leader calls run on any thread without the lock. UpdateConfig
// and ReportAll run on the source's loop. Destruction stops the
// configuration monitor and the loop first; nobody may call the source while
// it is being destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "monitoring/config.h"
#include "monitoring/config_mgr.h"
#include "monitoring/event_logger.h"
#include "monitoring/event_schedulers.h"
#include "monitoring/event_source_types.h"
#include "monitoring/event_type.h"
#include "monitoring/node_info_helper.h"
#include "monitoring/provider_reporter.h"
#include "monitoring/reporting_mgr.h"
#include "monitoring/snmp_reporter.h"
#include "services/provider/asio_zyn_provider.h"

namespace zyn::monitoring {

// The options the event source builds its provider with: every field zero.
AsioZynProvider::Options GetProviderOptions();

class EventSource : public std::enable_shared_from_this<EventSource>,
                    public ConfigUpdateListener,
                    public SchedulerHost {
 public:
  // Where the source reads and writes, and how fast its timers run. The
  // defaults are the fixed paths under ZYN_ROOT (taken when the Options are
  // made), a 10 s monitoring period and one-second interval units; tests
  // shorten the last two.
  struct Options {
    Options();
    std::string catalog_path;
    std::string custom_path;
    std::string host_cfg_path;
    std::string issue_path;
    SnmpReporter::Options snmp;
    // The alarms provider's endpoint and the client's delays (managed nodes).
    AlarmsProviderCommunicator::Options provider;
    uint32_t monitoring_period_ms = ConfigMgr::kDefaultPeriodMs;
    int64_t interval_unit_ns = 1000000000;
  };

  // Builds everything and starts the source's loop; throws a standard
  // exception when the catalogue cannot be read or an entry is invalid.
  // An empty `source_id` gets a random uuid text.
  EventSource(uint16_t feature_id, const std::string& source_id);
  EventSource(uint16_t feature_id, const std::string& source_id, const Options& options);
  ~EventSource() override;

  EventSource(const EventSource&) = delete;
  EventSource& operator=(const EventSource&) = delete;

  EventSourceResult Start();
  EventSourceResult SetConfigCallback(ConfigCallback callback);
  EventSourceResult SetPollCallback(PollCallback callback, const unsigned short* ids, uint16_t count);
  EventSourceResult SetClusterEventLeader(bool leader, const unsigned short* ids, uint16_t count);
  EventSourceResult SetEventInstanceSample(uint16_t event_type_id, boost::uuids::uuid entity, bool sample,
                                           const std::string& feature_context);
  void UpdateDeletedEntities(uint16_t event_type_id, const boost::uuids::uuid* entities, int count);
  void ClearEntities(uint16_t event_type_id, const boost::uuids::uuid* entities, int count);

  // Loop thread: a customisation changed the settings of one type.
  void UpdateConfig(ConfigPtr config) override;
  // Loop thread: every raised instance again, to the alarms provider.
  void ReportAll();

  void GetEventType(uint16_t event_type_id, std::optional<std::shared_ptr<EventType>>& out);
  std::shared_ptr<EventType> GetEventType(uint16_t event_type_id) override;
  uint16_t GetFeatureId() const override { return feature_id_; }
  NodeInfoHelper& GetNodeInfoHelper() { return node_info_; }

  const std::string& source_id() const { return source_id_; }
  bool started() const { return started_.load(std::memory_order_acquire); }
  // For tests: the schedulers and the reporting manager.
  IntrEventScheduler& intr_scheduler() { return *intr_scheduler_; }
  PollEventScheduler& poll_scheduler() { return *poll_scheduler_; }
  ReportingMgr& reporting_mgr() { return *reporting_mgr_; }
  // The reporters made by the first Start (the provider's on managed nodes).
  const ReportingMgr::Reporters& reporters() const { return reporters_; }
  AsioZynProvider& provider() { return *provider_; }

  EventSourceResult CreateEventTypeTable();
  bool ShouldUpdateSchedTimers(const ConfigPtr& previous, const ConfigPtr& next) const;
  void UpdateSchedulers(const ConfigPtr& previous, const ConfigPtr& next);

 private:
  void Init();

  const uint16_t feature_id_;
  bool managed_ = false;
  std::string source_id_;
  std::atomic<bool> started_{false};
  std::mutex mutex_;
  ConfigCallback config_callback_;
  const Options options_;
  std::unique_ptr<AsioZynProvider> provider_;
  EventLogger event_logger_;
  NodeInfoHelper node_info_;
  std::unique_ptr<ReportingMgr> reporting_mgr_;
  // The reporters beside the syslog one, made by the first Start and kept:
  // a retried Start never replaces a reporter that may still be in use.
  bool reporters_made_ = false;
  ReportingMgr::Reporters reporters_;
  std::map<uint16_t, std::shared_ptr<EventType>> event_types_;
  std::unique_ptr<IntrEventScheduler> intr_scheduler_;
  std::unique_ptr<PollEventScheduler> poll_scheduler_;
  std::unique_ptr<ConfigMgr> config_mgr_;
};

}  // namespace zyn::monitoring
