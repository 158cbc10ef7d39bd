// zyn::monitoring::EventType: one event type of one event source: its
// current Config, an EventInstance per entity, the last context text given
// for each entity, and every raise/clear decision, which it hands to the
// reporting manager.
//
// A poll-based type judges every sample at once; an interrupt-driven type
// only records the latest value, which the interrupt scheduler's tick
// (UpdateEntitiesWithLastVal) pushes into the ring and judges.
//
// Raise when the ring's set samples reach sample_size × sensitivity / 100
// (in single precision) and are not zero; clear as soon as they drop below
// it. A report goes out only when the reported state changes.
//
// Thread-safe: every public operation except GetCurrentConfig takes the type
// lock for its whole length (GetCurrentConfig copies the pointer under it).
// The reporting manager, the event logger and the config callback are called
// with the lock held, so the callback must not call into this event type.
// Lock order: type lock, then the report queue's lock. The callback, the
// manager and the logger are the event source's and must outlive this type.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include <boost/uuid/uuid.hpp>

#include "monitoring/config.h"
#include "monitoring/event_instance.h"
#include "monitoring/event_logger.h"
#include "monitoring/event_source_types.h"
#include "monitoring/reporting_mgr.h"

namespace zyn::monitoring {

class EventType {
 public:
  // `config_callback` is the event source's member, read through this
  // reference at each change, so a callback set later is the one called.
  EventType(uint16_t event_type_id, const ConfigCallback& config_callback, ReportingMgr& reporting_mgr,
            EventLogger& event_logger);
  ~EventType();

  EventType(const EventType&) = delete;
  EventType& operator=(const EventType&) = delete;

  uint16_t event_type_id() const { return event_type_id_; }
  ConfigPtr GetCurrentConfig() const;

  // Makes `config` the current one. A new sample size drops every instance
  // (without reports); disabling sends a clear for every instance. With
  // `notify`, the config callback gets the new settings first.
  void UpdateEventConfig(ConfigPtr config, bool notify);

  // The client's sample for `entity`; a non-empty `dynamic_context` replaces
  // the entity's stored context. ES_SUCCESS, or ES_NO_MEMORY.
  EventSourceResult SetEventInstanceSample(boost::uuids::uuid entity, bool sample, const std::string& dynamic_context);

  // The interrupt scheduler's tick: every instance's latest value into its
  // ring, judged (in uuid order).
  void UpdateEntitiesWithLastVal(bool forced);

  // Re-sends every raised instance as a raise, to the alarms provider only.
  void ReportAll();

  // The reported state and context of `entity`; false when it has no
  // instance.
  bool GetEventInstanceStatus(const boost::uuids::uuid& entity, bool& raised, std::string& context);

  // Drops every instance without reporting (another node leads).
  void ClearAll();

  // The entities were deleted: raised ones are cleared, all are forgotten.
  // Taken from the back of `entities`, which ends empty.
  void UpdateDeletedEntities(std::deque<boost::uuids::uuid>& entities);

  // Forgets the entities without clear reports, writing one "info" event
  // line per known entity. Taken from the back of `entities`.
  void ClearEntities(std::deque<boost::uuids::uuid>& entities);

  // For tests: the number of instances and of stored contexts.
  std::size_t instance_count() const;
  std::size_t context_count() const;

 private:
  // Both with the type lock held.
  EventSourceResult SetEventInstanceSampleImpl(const boost::uuids::uuid& entity, bool sample, bool forced);
  void ReportInstTransition(const boost::uuids::uuid& entity, EventInstance& instance,
                            const std::string& feature_context);
  const std::string& ContextOf(const boost::uuids::uuid& entity) const;
  void RemoveContext(const boost::uuids::uuid& entity);

  const uint16_t event_type_id_;
  const ConfigCallback& config_callback_;
  ConfigPtr config_;
  // Both tables are keyed by the uuid itself, not its text, so a sample's
  // lookups convert nothing and allocate nothing. They are independent: an
  // entity may have a context without an instance and the other way round.
  std::map<boost::uuids::uuid, EventInstance> instances_;
  std::map<boost::uuids::uuid, std::string> contexts_;
  ReportingMgr& reporting_mgr_;
  EventLogger& event_logger_;
  mutable std::mutex mutex_;
};

}  // namespace zyn::monitoring
