/*
 * Runs the repeated sampling of event types on timers, with types of one interval sharing a timer
 * where they can. Configuration changes are posted to the dispatcher and edit the group tables
 * there; a group that loses its last type is dropped together with its timer. An interrupt tick
 * updates its types directly, while a poll tick posts a second task that looks its group up again
 * and then calls the client. Two guards hold this together: started_ makes early ticks harmless,
 * and alive_ keeps queued work from touching a destroyed scheduler. Poll callbacks have to be
 * registered before Start.
 */
#include "monitoring/event_schedulers.h"

#include <chrono>
#include <ctime>
#include <exception>
#include <new>

#include "monitoring/event_type.h"
#include "monitoring/log.h"

namespace zyn::monitoring {

namespace {

// Posts `task` so that it runs only while `alive` has an owner.
void PostWhileAlive(Dispatcher& dispatcher, const std::shared_ptr<char>& alive, std::function<void()> task) {
  // The queue gets only a weak pointer: a strong copy would keep the count above zero, and the
  // task would then run on a destroyed scheduler. expired() holds nothing during the task, so
  // destruction must not overlap a running one.
  dispatcher.Post([weak = std::weak_ptr<char>(alive), task = std::move(task)] {
    if (!weak.expired()) task();
  });
}

}  // namespace

// ---- IntrEventScheduler ----

IntrEventScheduler::IntrEventScheduler(SchedulerHost& source, TimerFactory& timers, Dispatcher& dispatcher,
                                       int64_t unit_ns)
    : source_(source), timers_(timers), dispatcher_(dispatcher), unit_ns_(unit_ns) {
  ZYN_MON_LOG(INFO).put("Created IntrEventScheduler");
}

IntrEventScheduler::~IntrEventScheduler() {
  ZYN_MON_LOG(INFO).put("Destroying IntrEventScheduler");
  // Dropped first, so that tasks still in the queue find no owner and skip their work on the
  // tables cleared below.
  alive_.reset();
  // Timers run before Start too, so every one is stopped, started or not.
  for (auto& group : groups_) {
    if (group.second->timer) group.second->timer->Cancel();
  }
  groups_.clear();
}

void IntrEventScheduler::Start() {
  ZYN_MON_LOG(INFO).put("IntrEventScheduler started");
  // The release store pairs with the acquire load in UpdateEventTimerCb, so a tick that sees true
  // also sees what was written before Start.
  started_.store(true, std::memory_order_release);
}

void IntrEventScheduler::UpdateEventSchedule(const ConfigPtr& config, uint32_t old_interval) {
  ZYN_MON_LOG(DEBUG).put("Updating event update schedule for intr eventTypeId: %u",
                         static_cast<unsigned>(config->event_type_id));
  PostWhileAlive(dispatcher_, alive_, [this, config, old_interval] { UpdateEventScheduleImpl(config, old_interval); });
}

void IntrEventScheduler::UpdateEventScheduleImpl(ConfigPtr config, uint32_t old_interval) {
  bool add = false;
  bool remove = false;
  // Zero is tested before is_disabled, so a disabled type with an old interval of 0 would be
  // added; EventSource::ShouldUpdateSchedTimers filters that case out. Otherwise a disabled type
  // is only removed, and an enabled one moves if its interval differs: 30 to 60 sets both flags,
  // 30 to 30 sets neither.
  if (old_interval == 0) {
    add = true;
  } else if (config->is_disabled) {
    remove = true;
  } else {
    add = remove = config->sampling_interval != old_interval;
  }
  ZYN_MON_LOG(DEBUG).put("shouldAdd: %d, shouldRemove: %d", add ? 1 : 0, remove ? 1 : 0);
  // The removal needs old_interval because config already carries the new one, under which the
  // type is not yet grouped.
  if (remove) RemoveEventType(config->event_type_id, old_interval);
  if (add) AddEventType(config);
}

void IntrEventScheduler::AddEventType(const ConfigPtr& config) {
  const uint32_t interval = config->sampling_interval;
  ZYN_MON_LOG(DEBUG).put("Adding eventTypeId: %u to intr event update schedule. Sampling interval: %u",
                         static_cast<unsigned>(config->event_type_id), interval);
  const auto found = groups_.find(interval);
  if (found != groups_.end()) {
    // A type that joins an existing group takes over its running timer, so its first tick can come
    // sooner than a full interval.
    found->second->event_type_ids.insert(config->event_type_id);
    return;
  }
  auto context = std::make_shared<IntrEventContext>();
  context->event_type_ids.insert(config->event_type_id);
  // The timer holds its context weakly: the group table owns it.
  std::weak_ptr<IntrEventContext> weak = context;
  // The interval is widened to 64 bits before the multiplication: 30 times 1000000000 does not fit
  // in 32 bits. Once the group is erased, lock() yields null and a late tick does not touch the
  // scheduler.
  context->timer = timers_.ScheduleRepeated(static_cast<int64_t>(interval) * unit_ns_, [this, weak] {
    if (auto ctx = weak.lock()) UpdateEventTimerCb(ctx);
  });
  groups_.emplace(interval, std::move(context));
}

void IntrEventScheduler::RemoveEventType(uint16_t event_type_id, uint32_t interval) {
  ZYN_MON_LOG(DEBUG).put("Removing eventTypeId: %u from intr event update schedule. Sampling interval: %u",
                         static_cast<unsigned>(event_type_id), interval);
  const auto found = groups_.find(interval);
  // erase returns 0 for an id that is not in the group, so removing a type twice changes nothing.
  if (found == groups_.end() || found->second->event_type_ids.erase(event_type_id) == 0) return;
  // The last id takes the group with it. If the entry stayed after Cancel, AddEventType would find
  // it and insert new ids into a group that no longer ticks.
  if (found->second->event_type_ids.empty()) {
    if (found->second->timer) found->second->timer->Cancel();
    groups_.erase(found);
  }
}

void IntrEventScheduler::UpdateEventTimerCb(const std::shared_ptr<IntrEventContext>& context) {
  // Timers are armed as soon as a type is added, which can be before Start; until then their ticks
  // end here.
  if (!started_.load(std::memory_order_acquire)) return;
  for (const uint16_t id : context->event_type_ids) {
    ZYN_MON_LOG(DEBUG).put("Intr scheduler updating samples for eventTypeId: %u", static_cast<unsigned>(id));
    if (auto type = source_.GetEventType(id)) type->UpdateEntitiesWithLastVal(true);
  }
}

std::vector<uint32_t> IntrEventScheduler::Intervals() const {
  std::vector<uint32_t> out;
  for (const auto& group : groups_) out.push_back(group.first);
  return out;
}

std::unordered_set<uint16_t> IntrEventScheduler::IdsOf(uint32_t interval) const {
  const auto found = groups_.find(interval);
  return found == groups_.end() ? std::unordered_set<uint16_t>() : found->second->event_type_ids;
}

// ---- PollEventScheduler ----

PollEventScheduler::PollEventScheduler(SchedulerHost& source, TimerFactory& timers, Dispatcher& dispatcher,
                                       int64_t unit_ns)
    : source_(source), timers_(timers), dispatcher_(dispatcher), unit_ns_(unit_ns) {
  ZYN_MON_LOG(INFO).put("Created PollEventScheduler");
}

PollEventScheduler::~PollEventScheduler() {
  ZYN_MON_LOG(INFO).put("Destroying PollEventScheduler");
  alive_.reset();
  // Each timer is cancelled explicitly before its context is released, whether or not Start has
  // run; contexts that were never armed have an empty handle.
  for (auto& interval : schedule_) {
    for (auto& entry : interval.second) {
      if (entry.second->timer) entry.second->timer->Cancel();
    }
  }
  schedule_.clear();
  callbacks_.clear();
  disabled_.clear();
}

bool PollEventScheduler::SetPollCallbackWrapperPtr(std::shared_ptr<PollCallbackWrapper> wrapper,
                                                   const std::vector<ConfigPtr>& configs) {
  if (started_.load(std::memory_order_acquire)) return false;
  if (!wrapper) {
    ZYN_MON_LOG(WARNING).put("PollCallbackWrapperPtr is null");
    return false;
  }
  try {
    for (const ConfigPtr& config : configs) {
      if (!config->is_poll_based) {
        ZYN_MON_LOG(INFO).put("featureId %u eventTypeId %u is not poll based",
                              static_cast<unsigned>(config->feature_id), static_cast<unsigned>(config->event_type_id));
        continue;
      }
      // The key is the wrapper's address, which stays valid because the context owns the wrapper.
      // Types registered in one call share a context when their intervals match: types 3 and 5 at
      // 30 and type 7 at 60 give two contexts, hence two timers and two separate calls per round.
      std::shared_ptr<PollEventContext>& context = schedule_[config->sampling_interval][wrapper.get()];
      if (!context) {
        context = std::make_shared<PollEventContext>();
        context->wrapper = wrapper;
      }
      callbacks_[config->event_type_id] = wrapper;
      context->event_type_ids.insert(config->event_type_id);
    }
  } catch (const std::exception& e) {
    ZYN_MON_LOG(WARNING).put("Fail to set poll callback, exception: %s", e.what());
    return false;
  }
  return true;
}

// The tick carries the interval and the wrapper, not the context, so InvokeCallback has to find
// the context in schedule_ again and notices when it has been removed meanwhile.
void PollEventScheduler::Arm(uint32_t interval, PollEventContext& context) {
  std::weak_ptr<PollCallbackWrapper> weak = context.wrapper;
  context.timer = timers_.ScheduleRepeated(static_cast<int64_t>(interval) * unit_ns_,
                                           [this, interval, weak] { PollEventTimerCb(interval, weak); });
}

void PollEventScheduler::Start() {
  ZYN_MON_LOG(INFO).put("PoolEventScheduler Starts");
  // Arming comes before the flag is set; a tick that falls in between is dropped by the started_
  // check in InvokeCallback.
  for (auto& interval : schedule_) {
    for (auto& entry : interval.second) Arm(interval.first, *entry.second);
  }
  started_.store(true, std::memory_order_release);
}

bool PollEventScheduler::IsValidEventType(const ConfigPtr& config) const {
  return config->feature_id == source_.GetFeatureId() && callbacks_.count(config->event_type_id) != 0;
}

void PollEventScheduler::UpdateEventSchedule(const ConfigPtr& old_config, const ConfigPtr& new_config) {
  if (!IsValidEventType(new_config)) {
    ZYN_MON_LOG(INFO).put("featureId %u eventTypeId %u is not registered",
                          static_cast<unsigned>(new_config->feature_id),
                          static_cast<unsigned>(new_config->event_type_id));
    return;
  }
  PostWhileAlive(dispatcher_, alive_,
                 [this, old_config, new_config] { UpdateEventScheduleImpl(old_config, new_config); });
}

void PollEventScheduler::UpdateEventScheduleImpl(ConfigPtr old_config, ConfigPtr new_config) {
  // The two checks are independent: one change can both enable a type and move it to another
  // interval.
  if (old_config->is_disabled != new_config->is_disabled) UpdateDisable(new_config);
  if (old_config->sampling_interval != new_config->sampling_interval) UpdateSamplingInterval(old_config, new_config);
}

// Disabling only mutes the type: its id stays in its context and the timer keeps running, while
// InvokeCallback leaves out the ids in disabled_. Enabling therefore needs no timer work.
void PollEventScheduler::UpdateDisable(const ConfigPtr& config) {
  if (!config->is_disabled) {
    ZYN_MON_LOG(INFO).put("featureId %u eventTypeId %u is enabled", static_cast<unsigned>(config->feature_id),
                          static_cast<unsigned>(config->event_type_id));
    disabled_.erase(config->event_type_id);
  } else {
    ZYN_MON_LOG(INFO).put("featureId %u eventTypeId %u is disabled", static_cast<unsigned>(config->feature_id),
                          static_cast<unsigned>(config->event_type_id));
    disabled_.insert(config->event_type_id);
  }
}

void PollEventScheduler::UpdateSamplingInterval(const ConfigPtr& old_config, const ConfigPtr& new_config) {
  ZYN_MON_LOG(INFO).put("[%s] eventTypeId %u changes samplingInterval from %u to %u seconds", "UpdateSamplingInterval",
                        static_cast<unsigned>(new_config->event_type_id), old_config->sampling_interval,
                        new_config->sampling_interval);
  // The two calls use different interval keys and so touch different contexts. When type 7 moves
  // from 30 to 60, it joins the context under 60, and the one under 30 goes away if 7 was its last
  // type.
  InsertEventType(new_config);
  RemoveEventType(old_config);
}

void PollEventScheduler::InsertEventType(const ConfigPtr& config) {
  const auto entry = callbacks_.find(config->event_type_id);
  if (entry == callbacks_.end()) return;
  const std::shared_ptr<PollCallbackWrapper>& wrapper = entry->second;
  ZYN_MON_LOG(DEBUG).put("[%s] eventTypeId: %u, callback: %p", "InsertEventType",
                         static_cast<unsigned>(config->event_type_id), static_cast<void*>(wrapper.get()));
  std::shared_ptr<PollEventContext>* slot = nullptr;
  try {
    slot = &schedule_[config->sampling_interval][wrapper.get()];
    if (!*slot) {
      *slot = std::make_shared<PollEventContext>();
      (*slot)->wrapper = wrapper;
    }
  } catch (const std::exception& e) {
    ZYN_MON_LOG(WARNING).put("InsertEventType exception: %s", e.what());
    return;
  }
  PollEventContext& context = **slot;
  // An id that is already present ends the call. A new id arms the context only when it has no
  // timer yet, so joining a running context leaves its period undisturbed.
  if (!context.event_type_ids.insert(config->event_type_id).second) return;
  if (!context.timer) Arm(config->sampling_interval, context);
}

void PollEventScheduler::RemoveEventType(const ConfigPtr& config) {
  const auto entry = callbacks_.find(config->event_type_id);
  if (entry == callbacks_.end()) return;
  PollCallbackWrapper* wrapper = entry->second.get();
  ZYN_MON_LOG(DEBUG).put("[%s] eventTypeId: %u, callback: %p", "RemoveEventType",
                         static_cast<unsigned>(config->event_type_id), static_cast<void*>(wrapper));
  const auto interval = schedule_.find(config->sampling_interval);
  if (interval == schedule_.end()) return;
  const auto found = interval->second.find(wrapper);
  if (found == interval->second.end() || found->second->event_type_ids.erase(config->event_type_id) == 0) return;
  // An empty context is removed whole. Left in place, it would keep its cancelled timer handle,
  // and InsertEventType would not arm it again for a type that came back.
  if (!found->second->event_type_ids.empty()) return;
  if (found->second->timer) found->second->timer->Cancel();
  interval->second.erase(found);
  if (interval->second.empty()) schedule_.erase(interval);
}

void PollEventScheduler::PollEventTimerCb(uint32_t interval, const std::weak_ptr<PollCallbackWrapper>& wrapper) {
  ZYN_MON_LOG(DEBUG).put("[%s] samplingInterval: %u, pollCallback: %p", "PollEventTimerCb", interval,
                         static_cast<void*>(wrapper.lock().get()));
  // Posting makes the client call a task of its own, outside the timer's callback.
  PostWhileAlive(dispatcher_, alive_, [this, interval, wrapper] { InvokeCallback(interval, wrapper); });
}

void PollEventScheduler::InvokeCallback(uint32_t interval, const std::weak_ptr<PollCallbackWrapper>& weak) {
  // The strong pointer keeps the wrapper alive until the end of the call, even if its context is
  // dropped.
  const std::shared_ptr<PollCallbackWrapper> wrapper = weak.lock();
  ZYN_MON_LOG(DEBUG).put("[%s] samplingInterval: %u, pollCallback: %p", "InvokeCallback", interval,
                         static_cast<void*>(wrapper.get()));
  if (!started_.load(std::memory_order_acquire) || !wrapper) return;
  const auto per_interval = schedule_.find(interval);
  if (per_interval == schedule_.end()) return;
  const auto found = per_interval->second.find(wrapper.get());
  if (found == per_interval->second.end()) return;
  const std::set<uint16_t> ids = found->second->event_type_ids;

  // With nothrow a failed allocation gives null and costs this tick only, instead of throwing into
  // the loop.
  std::unique_ptr<unsigned short[]> array(new (std::nothrow) unsigned short[ids.size()]);
  if (!array) {
    ZYN_MON_LOG(DEBUG).put("Allocation of eventTypeIds failed.");
    return;
  }
  // The array has room for all ids, but count tells how many are filled: with ids 3, 5 and 9 and
  // type 5 disabled it starts with 3, 9 and count is 2.
  int count = 0;
  for (const uint16_t id : ids) {
    if (disabled_.count(id) != 0) {
      ZYN_MON_LOG(DEBUG).put("[%s] No callback for eventTypeId %u", "InvokeCallback", static_cast<unsigned>(id));
      continue;
    }
    array[count++] = id;
  }
  if (count == 0) return;

  const auto start = std::chrono::system_clock::now();
  if (Logger::Enabled(library_log_level, DEBUG)) {
    const std::time_t now = std::chrono::system_clock::to_time_t(start);
    char text[64] = {0};
    // ctime_r needs a buffer of at least 26 bytes and ends its text with a newline.
    ctime_r(&now, text);
    ZYN_MON_LOG(DEBUG).put("Callback %p with sampling interval %u is invoked at %s", static_cast<void*>(wrapper.get()),
                           interval, text);
  }
  // Calling an empty std::function would throw std::bad_function_call, so the copy is tested
  // first.
  const PollCallback callback = wrapper->Get();
  if (!callback) {
    ZYN_MON_LOG(WARNING).put("Callback %p contains a null pointer", static_cast<void*>(wrapper.get()));
    return;
  }
  // The array is freed when this method returns, so a client that needs the ids later must copy
  // them. The call runs on the loop thread, and a slow client delays all other work there.
  callback(array.get(), count);
  const std::chrono::duration<double> took = std::chrono::system_clock::now() - start;
  ZYN_MON_LOG(DEBUG).put("Callback %p with sampling interval %u take %f seconds to return",
                         static_cast<void*>(wrapper.get()), interval, took.count());
}

std::map<uint32_t, std::size_t> PollEventScheduler::ContextCounts() const {
  std::map<uint32_t, std::size_t> out;
  // An interval whose last context was removed does not appear, because RemoveEventType erases the
  // empty inner map too.
  for (const auto& interval : schedule_) out[interval.first] = interval.second.size();
  return out;
}

}  // namespace zyn::monitoring
