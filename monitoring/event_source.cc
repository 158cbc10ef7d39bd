/*
 * Ties the event types of one feature to their configuration, sampling and reporting. Construction
 * starts the loop, loads the configuration and builds the type table, and throws if any of that
 * fails. The client then sets its callbacks and calls Start, which prepares the reporters, hands
 * the client its settings and lets the schedulers take effect. From there samples go straight to
 * their event type, and configuration changes pass through UpdateConfig to the type and on to the
 * scheduler that fits it. mutex_ serialises Start with the two callback setters, while the other
 * client calls check only the atomic started_.
 */
#include "monitoring/event_source.h"

#include <openssl/rand.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

#include <boost/uuid/uuid_io.hpp>

#include "monitoring/log.h"
#include "platform/root/root_path.h"

namespace zyn::monitoring {

namespace {

// Both limits are inclusive: a sensitivity of 100 and a sample size of 16 pass
// CreateEventTypeTable, 101 and 17 are refused.
constexpr uint8_t kMaxSensitivity = 100;
constexpr uint8_t kMaxSampleSize = 16;

// 16 random bytes as uuid text; no version or variant bits are set.
std::string RandomSourceId() {
  boost::uuids::uuid id{};
  // RAND_bytes returns 1 only on success. Any other result throws, so that a source never runs
  // under an id that is not fully random.
  if (RAND_bytes(id.data, 8) != 1 || RAND_bytes(id.data + 8, 8) != 1) {
    throw std::runtime_error("RAND_bytes failed to make a source id");
  }
  return boost::uuids::to_string(id);
}

}  // namespace

AsioZynProvider::Options GetProviderOptions() {
  AsioZynProvider::Options options;
  // The loop lives inside the client's process, so signal handling is left to that process.
  options.loop.stop_on_signals = false;
  options.loop.ignore_sigpipe = false;
  options.loop.concurrency_hint = 0;
  return options;
}

EventSource::Options::Options()
    : catalog_path(RootPath(kEventsCatalogPath)),
      custom_path(RootPath(kEventCustomizationsPath)),
      host_cfg_path(RootPath(kHostCfgPath)),
      issue_path(RootPath(kIssueFilePath)),
      snmp(SnmpReporter::DefaultOptions()) {}

EventSource::EventSource(uint16_t feature_id, const std::string& source_id)
    : EventSource(feature_id, source_id, Options()) {}

// Members are initialised in the order of their declaration, not of this list: provider_ has to be
// declared ahead of the schedulers and the config manager, which take its timers, and options_
// ahead of everything that reads it. The schedulers receive *this while it is still being built
// and only store the reference.
EventSource::EventSource(uint16_t feature_id, const std::string& source_id, const Options& options)
    : feature_id_(feature_id),
      source_id_(source_id.empty() ? RandomSourceId() : source_id),
      options_(options),
      provider_(std::make_unique<AsioZynProvider>(GetProviderOptions(), "event-source")),
      node_info_(options_.host_cfg_path, options_.issue_path),
      reporting_mgr_(std::make_unique<ReportingMgr>()),
      intr_scheduler_(std::make_unique<IntrEventScheduler>(*this, provider_->timers(), provider_->dispatcher(),
                                                           options_.interval_unit_ns)),
      poll_scheduler_(std::make_unique<PollEventScheduler>(*this, provider_->timers(), provider_->dispatcher(),
                                                           options_.interval_unit_ns)),
      config_mgr_(std::make_unique<ConfigMgr>(feature_id_, source_id_, *this, provider_->timers(),
                                              options_.monitoring_period_ms, options_.catalog_path,
                                              options_.custom_path)) {
  // The destructor does not run for an object whose constructor throws, so the loop has to be
  // stopped at this point.
  try {
    Init();
  } catch (...) {
    // The loop runs already: stop it before the members go, so no posted
    // schedule change runs into a half-destroyed source.
    provider_->StopAndWait(true);
    throw;
  }
}

void EventSource::Init() {
  ZYN_MON_LOG(INFO).put("EventSource created for featureId: %u", static_cast<unsigned>(feature_id_));
  // The loop has to be running before the table is built, since that step posts schedule changes
  // to it. The schedulers keep their tables without a lock and rely on this loop having a single
  // thread.
  provider_->RunAsync(1);
  // The configurations must be loaded first, because CreateEventTypeTable reads them from the
  // manager.
  if (!config_mgr_->Init()) throw std::runtime_error("ConfigMgr Init failed");
  if (CreateEventTypeTable() != ES_SUCCESS) throw std::runtime_error("Failed to create event type table");
}

EventSource::~EventSource() {
  // A failure here is logged and the rest of the teardown goes on: the
  // daemon that owns the source must not end for it. The loop is stopped
  // even when the customisation check failed to stop.
  try {
    config_mgr_->Stop();
  } catch (const std::exception& e) {
    ZYN_MON_LOG(ERROR).put("[%s] Exception: %s", "~EventSource", e.what());
  }
  try {
    provider_->StopAndWait(true);
    ZYN_MON_LOG(INFO).put("EventSource destroyed for sourceId: %s, featureId: %u", source_id_.c_str(),
                          static_cast<unsigned>(feature_id_));
  } catch (const std::exception& e) {
    ZYN_MON_LOG(ERROR).put("[%s] Exception: %s", "~EventSource", e.what());
  }
  // Everything that posts to or runs on the loop goes before the provider.
  config_mgr_.reset();
  // The schedulers cancel their timers while being destroyed, so the provider that made those
  // timers must still exist.
  poll_scheduler_.reset();
  intr_scheduler_.reset();
  // Each event type was given a reference to the reporting manager, so the types go before it.
  event_types_.clear();
  reporting_mgr_.reset();
  // The provider reporter was built on *provider_, so this share of it is given up before the
  // provider goes.
  reporters_ = ReportingMgr::Reporters();
  provider_.reset();
}

EventSourceResult EventSource::CreateEventTypeTable() {
  const std::vector<ConfigPtr> configs = config_mgr_->GetAllConfigs();
  // One configuration out of range rejects the whole table: it is emptied, the error is returned,
  // and Init turns that into an exception. The checks come before the test for duplicates, so a
  // repeated id with bad values fails too.
  for (const ConfigPtr& config : configs) {
    const unsigned id = config->event_type_id;
    if (config->sensitivity > kMaxSensitivity) {
      ZYN_MON_LOG(INFO).put("eventTypeId %u : sensitivity is greater than %u", id, unsigned{kMaxSensitivity});
      event_types_.clear();
      return ES_INVALID_CONFIG;
    }
    if (config->sample_size > kMaxSampleSize) {
      ZYN_MON_LOG(INFO).put("eventTypeId %u : numSamples is greater than %u", id, unsigned{kMaxSampleSize});
      event_types_.clear();
      return ES_INVALID_CONFIG;
    }
    if (config->sample_size == 0) {
      ZYN_MON_LOG(INFO).put("eventTypeId %u : numSamples is less than %u", id, 1u);
      event_types_.clear();
      return ES_INVALID_CONFIG;
    }
    // A timer cannot run at a period of 0: such a type would never sample.
    if (config->sampling_interval == 0) {
      ZYN_MON_LOG(ERROR).put("eventTypeId %u : samplingInterval is 0", id);
      event_types_.clear();
      return ES_INVALID_CONFIG;
    }
    // The first configuration of an id wins; later ones are logged and skipped.
    if (event_types_.count(config->event_type_id) != 0) {
      ZYN_MON_LOG(INFO).put("eventTypeId: %u exists", id);
      continue;
    }
    try {
      auto type = std::make_shared<EventType>(config->event_type_id, config_callback_, *reporting_mgr_, event_logger_);
      type->UpdateEventConfig(config, false);
      // A null previous means the type is new: an enabled interrupt-driven type is scheduled at
      // once, though its ticks do nothing until Start. A poll-based type is not scheduled here and
      // waits for SetPollCallback.
      UpdateSchedulers(nullptr, config);
      event_types_.emplace(config->event_type_id, std::move(type));
    } catch (const std::bad_alloc&) {
      ZYN_MON_LOG(INFO).put("[%s] Memory allocation failed for eventTypeId: %u", "CreateEventTypeTable", id);
      event_types_.clear();
      return ES_NO_MEMORY;
    }
  }
  return ES_SUCCESS;
}

EventSourceResult EventSource::Start() {
  ZYN_MON_LOG(INFO).put("EventSource Start for sourceId: %s, featureId: %u", source_id_.c_str(),
                        static_cast<unsigned>(feature_id_));
  std::lock_guard<std::mutex> lock(mutex_);
  // Calling Start again after a success is harmless and does not invoke the config callback a
  // second time. After a failure started_ is still false, so the whole sequence can be tried
  // again.
  if (started_.load(std::memory_order_acquire)) {
    ZYN_MON_LOG(INFO).put("EventSource already started. Nothing to do.");
    return ES_SUCCESS;
  }
  if (!config_callback_) {
    ZYN_MON_LOG(WARNING).put("No config callback set for feature_id: %u", static_cast<unsigned>(feature_id_));
    return ES_INVALID_CONFIG;
  }
  // An empty optional means the node type could not be determined, which is different from false,
  // a node that is not managed. Only the first stops the start.
  const std::optional<bool> managed = node_info_.IsManagedNode();
  if (!managed) {
    ZYN_MON_LOG(WARNING).put("Unable to identify node type");
    return ES_FAILURE;
  }
  managed_ = *managed;

  if (!reporters_made_) {
    try {
      reporters_.snmp = std::make_shared<SnmpReporter>(node_info_, options_.snmp);
      reporters_made_ = true;
    } catch (const std::exception& e) {
      // This failure is only logged: reporters_ goes on to the reporting manager without an SNMP
      // reporter, and the result of its Start decides. reporters_made_ stays false, so a repeated
      // Start tries again.
      ZYN_MON_LOG(WARNING).put("Error starting reportingMgr. %s", e.what());
    }
  }
  // Made once: its link's callbacks and observers may still be pending when
  // a later Start runs.
  if (managed_ && !reporters_.provider) {
    try {
      reporters_.provider = std::make_shared<ProviderReporter>(*this, *provider_, source_id_, options_.provider);
    } catch (const std::exception& e) {
      ZYN_MON_LOG(WARNING).put("Error starting reportingMgr. %s", e.what());
      return ES_FAILURE;
    }
  }
  if (!reporting_mgr_->Start(source_id_, event_logger_, managed_, reporters_)) {
    ZYN_MON_LOG(WARNING).put("Error starting reportingMgr. %s", "a reporter could not be made");
    return ES_FAILURE;
  }

  std::vector<EventTypeCfgSampleChg> records;
  try {
    // Sized up front, one record per type, so the index in the loop below stays in range.
    records.resize(event_types_.size());
  } catch (const std::bad_alloc&) {
    ZYN_MON_LOG(WARNING).put("Failed to allocate cbConfigs for featureId: %u", static_cast<unsigned>(feature_id_));
    return ES_NO_MEMORY;
  }
  std::size_t next = 0;
  for (const auto& entry : event_types_) {
    const ConfigPtr config = entry.second->GetCurrentConfig();
    EventTypeCfgSampleChg& record = records[next++];
    // Clears the padding and each field that is not set below; is_floating_point thus stays 0 for
    // an integer threshold.
    std::memset(&record, 0, sizeof(record));
    record.event_type_id = config->event_type_id;
    record.is_disabled = config->is_disabled ? 1 : 0;
    // Exactly one of the two thresholds must be set. A type with both or with neither fails Start
    // before the client has been told anything.
    if (config->threshold && !config->threshold_floating_point) {
      record.threshold = *config->threshold;
    } else if (config->threshold_floating_point && !config->threshold) {
      record.is_floating_point = 1;
      // The record holds an integer, so the fraction is cut toward zero: 2.9 becomes 2 and -2.9
      // becomes -2. is_floating_point tells the client that the configured value was a
      // floating-point one.
      record.threshold = static_cast<int32_t>(std::trunc(*config->threshold_floating_point));
    } else if (config->threshold) {
      ZYN_MON_LOG(WARNING).put(
          "Invalid alarm configuration, threshold and thresholdFloatingPoint both cannot be configured");
      return ES_FAILURE;
    } else {
      ZYN_MON_LOG(WARNING).put(
          "Invalid alarm configuration, threshold and thresholdFloatingPoint both cannot be missing");
      return ES_FAILURE;
    }
  }
  // Runs with mutex_ held, and std::mutex is not recursive: the callback must not call Start,
  // SetConfigCallback or SetPollCallback. The records are freed when Start returns, so a client
  // that needs them later has to copy them.
  config_callback_(records.data(), static_cast<int>(records.size()));

  // The client has its settings before ticks begin to count. started_ is set last, so a sample
  // sent from within the config callback is still refused with ES_WRONG_STATE.
  intr_scheduler_->Start();
  poll_scheduler_->Start();
  config_mgr_->Start();
  started_.store(true, std::memory_order_release);
  return ES_SUCCESS;
}

EventSourceResult EventSource::SetConfigCallback(ConfigCallback callback) {
  ZYN_MON_LOG(INFO).put("Setting config callback for featureId: %u", static_cast<unsigned>(feature_id_));
  std::lock_guard<std::mutex> lock(mutex_);
  if (started_.load(std::memory_order_acquire)) {
    ZYN_MON_LOG(WARNING).put("EventSource already started. Cannot set config callback.");
    return ES_WRONG_STATE;
  }
  // Before Start a later call replaces the earlier callback. An empty one is accepted here, but
  // Start then refuses to run.
  config_callback_ = std::move(callback);
  return ES_SUCCESS;
}

EventSourceResult EventSource::SetPollCallback(PollCallback callback, const unsigned short* ids, uint16_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (uint16_t i = 0; i < count; ++i) {
    ZYN_MON_LOG(INFO).put("Set poll callback: for eventTypeId %u", static_cast<unsigned>(ids[i]));
  }
  if (started_.load(std::memory_order_acquire)) {
    ZYN_MON_LOG(WARNING).put("EventSource already started. Unable to  set poll callbacks.");
    return ES_WRONG_STATE;
  }
  // All ids are checked before anything is registered. With ids 3 and 99, where 99 is unknown, the
  // call returns ES_BAD_EVENT_TYPE and type 3 is not registered either.
  std::vector<ConfigPtr> configs;
  for (uint16_t i = 0; i < count; ++i) {
    const auto type = GetEventType(ids[i]);
    if (!type) {
      ZYN_MON_LOG(INFO).put("eventTypeId: %u does not exist", static_cast<unsigned>(ids[i]));
      return ES_BAD_EVENT_TYPE;
    }
    ConfigPtr config = type->GetCurrentConfig();
    if (!config->is_poll_based) {
      ZYN_MON_LOG(INFO).put("eventTypeId: %u is not poll-based", static_cast<unsigned>(ids[i]));
      return ES_FAILURE;
    }
    configs.push_back(std::move(config));
  }
  std::shared_ptr<PollCallbackWrapper> wrapper;
  try {
    // All ids of this call share one wrapper. The poll scheduler groups by wrapper and interval,
    // so types with equal intervals arrive together in one callback.
    wrapper = std::make_shared<PollCallbackWrapper>(std::move(callback));
  } catch (const std::bad_alloc&) {
    return ES_NO_MEMORY;
  }
  return poll_scheduler_->SetPollCallbackWrapperPtr(std::move(wrapper), configs) ? ES_SUCCESS : ES_FAILURE;
}

EventSourceResult EventSource::SetClusterEventLeader(bool leader, const unsigned short* ids, uint16_t count) {
  if (!started_.load(std::memory_order_acquire)) return ES_FAILURE;
  // managed_ can be read without the mutex: Start writes it before the release store of started_,
  // and the acquire load above has seen that store.
  if (!managed_) {
    ZYN_MON_LOG(INFO).put("StandaloneEdge doesn't support cluster event leaders");
    return ES_SUCCESS;
  }
  // A count of 0 stands for no particular type: becoming leader asks for a sync of the source,
  // giving up the lead needs no action.
  if (count == 0) {
    if (!leader) return ES_SUCCESS;
    return reporting_mgr_->RequestSourceSync() ? ES_SUCCESS : ES_FAILURE;
  }
  // The types are collected first and acted on afterwards, so an unknown id or one that is not a
  // cluster event ends the call before any type is cleared.
  std::vector<std::shared_ptr<EventType>> types;
  for (uint16_t i = 0; i < count; ++i) {
    ZYN_MON_LOG(INFO).put("Source id = %s, Leader = %d for event type %u", source_id_.c_str(), leader ? 1 : 0,
                          static_cast<unsigned>(ids[i]));
    auto type = GetEventType(ids[i]);
    if (!type) {
      ZYN_MON_LOG(INFO).put("eventTypeId: %u does not exist", static_cast<unsigned>(ids[i]));
      return ES_BAD_EVENT_TYPE;
    }
    if (!type->GetCurrentConfig()->cluster_event) {
      ZYN_MON_LOG(INFO).put("eventTypeId: %u is not cluster event", static_cast<unsigned>(ids[i]));
      return ES_BAD_EVENT_TYPE;
    }
    types.push_back(std::move(type));
  }
  // A new leader asks for a sync of the whole source, not just of the listed types. Giving up the
  // lead clears the listed types one by one.
  if (leader) return reporting_mgr_->RequestSourceSync() ? ES_SUCCESS : ES_FAILURE;
  for (const auto& type : types) type->ClearAll();
  return ES_SUCCESS;
}

EventSourceResult EventSource::SetEventInstanceSample(uint16_t event_type_id, boost::uuids::uuid entity, bool sample,
                                                      const std::string& feature_context) {
  if (!started_.load(std::memory_order_acquire)) {
    ZYN_MON_LOG(DEBUG).put("EventSource not started. Dropping sample.");
    return ES_WRONG_STATE;
  }
  // The level is tested first because the arguments, such as the uuid text, would otherwise be
  // built for each sample even when the line is not written.
  if (Logger::Enabled(library_log_level, DEBUG)) {
    ZYN_MON_LOG(DEBUG).put(
        "EventSource sets event instance sample for eventTypeId: %u, entityId: %s, sampleValue: %d, featureContext: %s",
        static_cast<unsigned>(event_type_id), boost::uuids::to_string(entity).c_str(), sample ? 1 : 0,
        feature_context.c_str());
  }
  // Init fills the table and later calls only read it, so samples are looked up without taking
  // mutex_.
  const auto found = event_types_.find(event_type_id);
  if (found == event_types_.end()) {
    ZYN_MON_LOG(INFO).put("[%s] eventTypeId: %u, does not exist", "SetEventInstanceSample",
                          static_cast<unsigned>(event_type_id));
    return ES_BAD_EVENT_TYPE;
  }
  return found->second->SetEventInstanceSample(entity, sample, feature_context);
}

namespace {

// The entities in order, or none for a count below 1.
std::deque<boost::uuids::uuid> EntityList(const boost::uuids::uuid* entities, int count, const char* what) {
  std::deque<boost::uuids::uuid> list;
  // A null array gives an empty list whatever the count says, and so does a negative count.
  for (int i = 0; i < count && entities; ++i) {
    ZYN_MON_LOG(DEBUG).put("Populating entityId: %s for %s", boost::uuids::to_string(entities[i]).c_str(), what);
    list.push_back(entities[i]);
  }
  return list;
}

}  // namespace

void EventSource::UpdateDeletedEntities(uint16_t event_type_id, const boost::uuids::uuid* entities, int count) {
  ZYN_MON_LOG(INFO).put("Update delete entities for eventTypeId: %u", static_cast<unsigned>(event_type_id));
  if (!started_.load(std::memory_order_acquire)) {
    ZYN_MON_LOG(DEBUG).put("EventSource not started. Nothing to delete.");
    return;
  }
  const auto type = GetEventType(event_type_id);
  if (!type) {
    ZYN_MON_LOG(INFO).put("[%s] eventTypeId: %u, does not exist", "UpdateDeletedEntities",
                          static_cast<unsigned>(event_type_id));
    return;
  }
  std::deque<boost::uuids::uuid> list = EntityList(entities, count, "deletion");
  // An empty list is passed on as well; what it means is up to the event type.
  type->UpdateDeletedEntities(list);
}

void EventSource::ClearEntities(uint16_t event_type_id, const boost::uuids::uuid* entities, int count) {
  ZYN_MON_LOG(INFO).put("Clear entities for eventTypeId: %u", static_cast<unsigned>(event_type_id));
  if (!started_.load(std::memory_order_acquire)) {
    ZYN_MON_LOG(DEBUG).put("EventSource not started. Nothing to clear.");
    return;
  }
  // Same path as UpdateDeletedEntities, but the entities are handed to the type for clearing, not
  // for deletion.
  const auto type = GetEventType(event_type_id);
  if (!type) {
    ZYN_MON_LOG(INFO).put("[%s] eventTypeId: %u, does not exist", "ClearEntities",
                          static_cast<unsigned>(event_type_id));
    return;
  }
  std::deque<boost::uuids::uuid> list = EntityList(entities, count, "clearance");
  type->ClearEntities(list);
}

void EventSource::UpdateConfig(ConfigPtr config) {
  const auto type = GetEventType(config->event_type_id);
  if (!type) return;
  // The manager refuses a customised interval of 0; this guards the loop's
  // timers against any other way in.
  if (config->sampling_interval == 0) {
    ZYN_MON_LOG(ERROR).put("eventTypeId %u : samplingInterval 0 refused, settings kept",
                           static_cast<unsigned>(config->event_type_id));
    return;
  }
  // The old settings must be fetched before UpdateEventConfig replaces them. Afterwards the
  // comparison in UpdateSchedulers would see the same settings twice and leave the timers as they
  // were.
  const ConfigPtr previous = type->GetCurrentConfig();
  type->UpdateEventConfig(config, true);
  UpdateSchedulers(previous, config);
}

void EventSource::ReportAll() {
  // Goes through the whole table, disabled types included; whether there is something to report is
  // left to each type.
  for (const auto& entry : event_types_) entry.second->ReportAll();
}

// out is left untouched for an unknown id, so the caller has to pass an empty optional to tell the
// two cases apart.
void EventSource::GetEventType(uint16_t event_type_id, std::optional<std::shared_ptr<EventType>>& out) {
  const auto found = event_types_.find(event_type_id);
  if (found != event_types_.end()) out = found->second;
}

std::shared_ptr<EventType> EventSource::GetEventType(uint16_t event_type_id) {
  const auto found = event_types_.find(event_type_id);
  return found == event_types_.end() ? nullptr : found->second;
}

// Decides whether a change matters to the timers. A new type counts only if enabled, and switching
// between enabled and disabled counts either way. For a type that stays enabled only a different
// interval counts: 30 to 60 is true, 30 to 30 with a new threshold is false. A type that stays
// disabled gives false.
bool EventSource::ShouldUpdateSchedTimers(const ConfigPtr& previous, const ConfigPtr& next) const {
  if (!previous) return !next->is_disabled;
  if (next->is_disabled) return !previous->is_disabled;
  if (previous->is_disabled) return true;
  return previous->sampling_interval != next->sampling_interval;
}

void EventSource::UpdateSchedulers(const ConfigPtr& previous, const ConfigPtr& next) {
  if (!ShouldUpdateSchedTimers(previous, next)) return;
  if (!next->is_poll_based) {
    // Zero tells the interrupt scheduler that the type is in no group. A type disabled at 30 and
    // now enabled at 60 passes 0 and is only added under 60; one enabled at 30 and now disabled
    // passes 30, so that it can be found and removed.
    const uint32_t old_interval = previous && !previous->is_disabled ? previous->sampling_interval : 0;
    intr_scheduler_->UpdateEventSchedule(next, old_interval);
  } else if (previous) {
    // A poll-based type without previous settings is skipped, as it has no registered callback
    // while the table is being built.
    poll_scheduler_->UpdateEventSchedule(previous, next);
  }
}

}  // namespace zyn::monitoring
