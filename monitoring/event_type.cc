/*
 * Keeps a ring of recent samples per entity and turns threshold crossings into raise and clear
 * reports. A client sample enters through SetEventInstanceSample, which stores any context text,
 * then goes to SetEventInstanceSampleImpl, which finds or makes the instance; ReportInstTransition
 * compares the ring with the current config and calls the reporting manager. The periodic update
 * joins the same path at the Impl step. Both tables and the config share one non-recursive mutex,
 * so the private helpers rely on their caller holding it and must not call a public method that
 * locks.
 */
#include "monitoring/event_type.h"

#include <exception>
#include <new>

#include <boost/uuid/uuid_io.hpp>

#include "monitoring/log.h"

namespace zyn::monitoring {

namespace {

// Log calls take c_str() of the returned temporary, which stays alive until the end of that
// statement.
std::string Text(const boost::uuids::uuid& id) { return boost::uuids::to_string(id); }

}  // namespace

// config_ starts null; until the first UpdateEventConfig, samples return ES_SUCCESS without
// creating an instance.
EventType::EventType(uint16_t event_type_id, const ConfigCallback& config_callback, ReportingMgr& reporting_mgr,
                     EventLogger& event_logger)
    : event_type_id_(event_type_id),
      config_callback_(config_callback),
      reporting_mgr_(reporting_mgr),
      event_logger_(event_logger) {
  ZYN_MON_LOG(DEBUG).put("EventType created: %u", static_cast<unsigned>(event_type_id_));
}

EventType::~EventType() { ZYN_MON_LOG(DEBUG).put("EventType destroyed: %u", static_cast<unsigned>(event_type_id_)); }

ConfigPtr EventType::GetCurrentConfig() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return config_;
}

std::size_t EventType::instance_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return instances_.size();
}

std::size_t EventType::context_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return contexts_.size();
}

// The reference points into contexts_ or at the shared empty string, so it must be used under the
// same lock and before the entity's entry is changed or erased.
const std::string& EventType::ContextOf(const boost::uuids::uuid& entity) const {
  static const std::string kEmpty;
  const auto it = contexts_.find(entity);
  return it == contexts_.end() ? kEmpty : it->second;
}

void EventType::RemoveContext(const boost::uuids::uuid& entity) {
  const auto it = contexts_.find(entity);
  if (it == contexts_.end()) return;
  ZYN_MON_LOG(DEBUG).put("EventType - Removing dynamic context: %s out of instance context table for entityId: %s.",
                         it->second.c_str(), Text(entity).c_str());
  contexts_.erase(it);
}

// A null config is ignored and leaves the current one. The new settings become current only on the
// last line, so the comparison of ring lengths, the clears and the callback all run while config_
// still holds the old ones.
void EventType::UpdateEventConfig(ConfigPtr config, bool notify) {
  if (!config) return;
  std::lock_guard<std::mutex> lock(mutex_);
  ZYN_MON_LOG(INFO).put("Configuration changes for eventTypeId: %u", static_cast<unsigned>(config->event_type_id));
  // Rings of another length cannot be reused.
  if (config_ && config_->sample_size != config->sample_size) instances_.clear();
  if (config->is_disabled) {
    ZYN_MON_LOG(INFO).put("EventType disabled, clearing open instances for eventTypeId: %u",
                          static_cast<unsigned>(config->event_type_id));
    // Instances that were never raised get a clear too, and each clear carries the new, disabled
    // config. The instances stay in the table with their reported state reset, so a sample judged
    // after re-enabling can raise them again. If the sample size changed as well, the table is
    // already empty here and nothing is sent.
    for (auto& [entity, instance] : instances_) {
      reporting_mgr_.ReportEvent(entity, config, false, ContextOf(entity), false);
      instance.SetLastReported(false);
    }
  }
  if (notify) {
    // Value-initialised, so a threshold the config lacks stays zero in the record. The two
    // warnings below only log: with both thresholds set, both are copied and is_floating_point is
    // 1.
    EventTypeCfgSampleChg record{};
    record.event_type_id = config->event_type_id;
    record.is_disabled = config->is_disabled ? 1 : 0;
    if (config->threshold && config->threshold_floating_point) {
      ZYN_MON_LOG(WARNING).put("Invalid alarm config, threshold and thresholdFloatingPoint both cannot be configured");
    } else if (!config->threshold && !config->threshold_floating_point) {
      ZYN_MON_LOG(WARNING).put("Invalid alarm config, threshold and thresholdFloatingPoint both are missing");
    }
    if (config->threshold) record.threshold = *config->threshold;
    if (config->threshold_floating_point) {
      record.is_floating_point = 1;
      record.threshold_floating_point = *config->threshold_floating_point;
    }
    // An event source always sets its callback before its types change;
    // without one there is nobody to tell.
    if (config_callback_) {
      // A standard exception from the callback is logged and goes no further, so the new config
      // still takes effect below.
      try {
        config_callback_(&record, 1);
      } catch (const std::exception& e) {
        ZYN_MON_LOG(WARNING).put("[%s] Exception: %s", "UpdateEventConfig", e.what());
      }
    }
  }
  config_ = std::move(config);
}

// The context is stored before the sample is judged, because a raise caused by this very sample
// must already carry the new text.
EventSourceResult EventType::SetEventInstanceSample(boost::uuids::uuid entity, bool sample,
                                                    const std::string& dynamic_context) {
  std::lock_guard<std::mutex> lock(mutex_);
  ZYN_MON_LOG(DEBUG).put("[%s] EventType - Setting sample value: %d for entityId: %s with dynamic context: %s",
                         "SetEventInstanceSample", sample ? 1 : 0, Text(entity).c_str(), dynamic_context.c_str());
  // An empty text leaves the stored context as it is, so later reports still carry the last one
  // given. This runs before the config check in SetEventInstanceSampleImpl, which is how an entity
  // can have a context but no instance.
  if (!dynamic_context.empty()) {
    ZYN_MON_LOG(DEBUG).put("EventType - Setting dynamic context: %s into instance context table for entityId: %s.",
                           dynamic_context.c_str(), Text(entity).c_str());
    try {
      contexts_[entity] = dynamic_context;
    } catch (const std::bad_alloc& e) {
      ZYN_MON_LOG(WARNING).put("[%s] Exception: %s", "SetEventInstanceSample", e.what());
      return ES_NO_MEMORY;
    }
  }
  // The logger gets an event for each sample, whether or not the reported state changes and even
  // when the type is disabled. The text shows only the context passed with this call: an empty one
  // prints as two quote marks although an older text may be stored.
  if (config_ && config_->interrupt_delta_log_level) {
    ZYN_MON_LOG(DEBUG).put("Interrupt Delta Log Level %s is set for entityId: %s ",
                           config_->interrupt_delta_log_level->c_str(), Text(entity).c_str());
    // Any standard exception in this block ends the call with ES_NO_MEMORY before the sample
    // reaches the instance.
    try {
      auto event = std::make_shared<ReportedEvent>();
      event->entity_id = entity;
      event->config = config_;
      event->status = sample;
      event_logger_.OutputEventReport(
          *config_->interrupt_delta_log_level,
          "Context report: " + (dynamic_context.empty() ? std::string("\"\"") : dynamic_context), event);
    } catch (const std::exception& e) {
      ZYN_MON_LOG(WARNING).put("[%s] Exception: %s", "SetEventInstanceSample", e.what());
      return ES_NO_MEMORY;
    }
  }
  return SetEventInstanceSampleImpl(entity, sample, false);
}

EventSourceResult EventType::SetEventInstanceSampleImpl(const boost::uuids::uuid& entity, bool sample, bool forced) {
  ZYN_MON_LOG(DEBUG).put("[%s] entityId: %s, sampleValue: %d", "SetEventInstanceSampleImpl", Text(entity).c_str(),
                         sample ? 1 : 0);
  // A missing or disabled config drops the sample and still returns success. Past this check
  // config_ is not null, which ReportInstTransition and ReportAll rely on: instances are created
  // only below, and UpdateEventConfig never stores a null config.
  if (!config_ || config_->is_disabled) return ES_SUCCESS;
  auto it = instances_.find(entity);
  if (it == instances_.end()) {
    try {
      // The ring gets the current sample_size. UpdateEventConfig empties the table when that size
      // changes, so rings and config stay in step.
      it = instances_.emplace(entity, EventInstance(config_->sample_size)).first;
    } catch (const std::bad_alloc&) {
      ZYN_MON_LOG(INFO).put("[%s] Memory allocation failed for entityId: %s", "SetEventInstanceSampleImpl",
                            Text(entity).c_str());
      return ES_NO_MEMORY;
    }
  }
  EventInstance& instance = it->second;
  // Without poll-based or forced, the value just replaces the previous one: an interrupt source
  // that goes to 1 and back to 0 between two ticks leaves only the 0 to be judged.
  if (config_->is_poll_based || forced) {
    instance.SetEventInstSample(sample);
    const std::string& context = ContextOf(entity);
    ZYN_MON_LOG(DEBUG).put("[%s] EventType - Setting instance sample for entityId: %s with dynamic context: %s",
                           "SetEventInstanceSampleImpl", Text(entity).c_str(), context.c_str());
    ReportInstTransition(entity, instance, context);
  } else {
    instance.SetInstanceStatus(sample);
  }
  return ES_SUCCESS;
}

void EventType::ReportInstTransition(const boost::uuids::uuid& entity, EventInstance& instance,
                                     const std::string& feature_context) {
  const uint8_t count = instance.GetNumTrueBits();
  // Example: a sample_size of 10 and a sensitivity of 25 give 2.5, so the third set sample raises
  // and a fall to two clears.
  const float threshold = static_cast<float>(config_->sample_size) * static_cast<float>(config_->sensitivity) / 100.0f;
  const float set = static_cast<float>(count);
  if (instance.GetLastReported()) {
    // Zero is tested by itself because a sensitivity of 0 makes the threshold 0, which no count is
    // below. Without the test a ring with no set samples would stay raised here and would raise
    // further down.
    if (count == 0 || set < threshold) {
      ZYN_MON_LOG(DEBUG).put("Entity: %s, Transition from true to false", Text(entity).c_str());
      instance.SetLastReported(false);
      // The logged lastReported is the state before this change, hence the literal 1 here and 0 on
      // the raise.
      ZYN_MON_LOG(DEBUG).put("[%s] Reporting status transition: entityId: %s, lastReported: %d, featureContext: %s",
                             "ReportInstTransition", Text(entity).c_str(), 1, feature_context.c_str());
      reporting_mgr_.ReportEvent(entity, config_, false, feature_context, false);
    }
    return;
  }
  // Reaching the threshold exactly is enough: a sample_size of 4 and a sensitivity of 50 give 2.0,
  // and two set samples raise.
  if (count == 0 || set < threshold) return;
  ZYN_MON_LOG(DEBUG).put("Entity: %s, Transition from false to true", Text(entity).c_str());
  instance.SetLastReported(true);
  ZYN_MON_LOG(DEBUG).put("[%s] Reporting status transition: entityId: %s, lastReported: %d, featureContext: %s",
                         "ReportInstTransition", Text(entity).c_str(), 0, feature_context.c_str());
  reporting_mgr_.ReportEvent(entity, config_, true, feature_context, false);
}

void EventType::UpdateEntitiesWithLastVal(bool forced) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The inner call finds each entity already present, so it inserts and erases nothing and the
  // iteration stays valid. Unforced, an interrupt-driven type just stores each value again; forced
  // is what sends it into the ring.
  for (auto& [entity, instance] : instances_) {
    SetEventInstanceSampleImpl(entity, instance.GetInstanceStatus(), forced);
  }
}

void EventType::ReportAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [entity, instance] : instances_) {
    // The reported state is left unchanged, so a repeat does not affect later transitions.
    if (instance.GetLastReported()) reporting_mgr_.ReportEvent(entity, config_, true, ContextOf(entity), true);
  }
}

// The two outputs are written only when true is returned. The state is the last reported one, not
// the latest sample, so an interrupt value still waiting for the tick does not show here.
bool EventType::GetEventInstanceStatus(const boost::uuids::uuid& entity, bool& raised, std::string& context) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = instances_.find(entity);
  if (it == instances_.end()) return false;
  raised = it->second.GetLastReported();
  context = ContextOf(entity);
  return true;
}

// Stored contexts are kept, so an entity sampled again starts with a new ring but its old context.
void EventType::ClearAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  ZYN_MON_LOG(INFO).put("Clear all event instances of eventTypeId: %u", static_cast<unsigned>(event_type_id_));
  instances_.clear();
}

void EventType::UpdateDeletedEntities(std::deque<boost::uuids::uuid>& entities) {
  std::lock_guard<std::mutex> lock(mutex_);
  while (!entities.empty()) {
    // Copied by value, because pop_back destroys the element and the id is still needed below.
    const boost::uuids::uuid entity = entities.back();
    entities.pop_back();
    const auto it = instances_.find(entity);
    if (it == instances_.end()) {
      ZYN_MON_LOG(DEBUG).put("Unable to delete entityId: %s, which doesn't exist", Text(entity).c_str());
      continue;
    }
    ZYN_MON_LOG(DEBUG).put("Deleting entityId: %s", Text(entity).c_str());
    // The clear goes out before the erase and RemoveContext, since it needs the reported state and
    // the context text that they discard.
    if (it->second.GetLastReported()) reporting_mgr_.ReportEvent(entity, config_, false, ContextOf(entity), false);
    instances_.erase(it);
    RemoveContext(entity);
  }
}

void EventType::ClearEntities(std::deque<boost::uuids::uuid>& entities) {
  std::lock_guard<std::mutex> lock(mutex_);
  while (!entities.empty()) {
    const boost::uuids::uuid entity = entities.back();
    entities.pop_back();
    const auto it = instances_.find(entity);
    if (it == instances_.end()) {
      ZYN_MON_LOG(DEBUG).put("Unable to clear entityId: %s, which doesn't exist", Text(entity).c_str());
      continue;
    }
    ZYN_MON_LOG(DEBUG).put("Clearing entityId: %s", Text(entity).c_str());
    instances_.erase(it);
    RemoveContext(entity);
    // The entity is already forgotten when its line is written. If that throws, the call stops and
    // the ids not yet taken remain in the deque, so a caller cannot count on it ending empty.
    try {
      auto event = std::make_shared<ReportedEvent>();
      event->entity_id = entity;
      event->config = config_;
      event->status = false;
      event_logger_.OutputEventReport(kSeverityInfo, "Clear entity: " + Text(entity), event);
    } catch (const std::exception& e) {
      ZYN_MON_LOG(WARNING).put("[%s] Exception: %s", "ClearEntities", e.what());
      return;
    }
  }
}

}  // namespace zyn::monitoring
