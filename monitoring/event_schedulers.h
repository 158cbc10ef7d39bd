// The two sampling schedulers of an event source, both on repeating timers
// of the source's own loop and both grouping event types by sampling
// interval:
//
// IntrEventScheduler: for interrupt-driven types; every interval it pushes
// each entity's last value into the ring again (EventType::
// UpdateEntitiesWithLastVal), so an unchanged condition still raises and
// clears in time. One timer per interval (IntrEventContext).
//
// PollEventScheduler: for poll-based types; every interval it calls the
// client's poll callback with the ids of its enabled types of that
// interval, in ascending order. One timer per (interval, callback) pair
// (PollEventContext). A context owns its callback wrapper; its timer holds
// the wrapper only weakly, so a callback re-registered for the same type
// never leaves a timer pointing at a freed wrapper.
//
// An interval is whole seconds; a timer's period is the interval times
// `unit_ns` (one second, shorter in tests). Intervals of 0 never reach the
// schedulers: the event source refuses them.
//
// Threads: construction, SetPollCallbackWrapperPtr and Start on the client's
// thread under the event source's lock, before the poll timers exist;
// UpdateEventSchedule from the loop (it only posts); everything else runs on
// the source's single loop thread, so the tables need no lock. The event
// source stops its loop before it destroys the schedulers; work they posted
// that is still queued then does nothing if the loop runs it later.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "monitoring/config.h"
#include "platform/runtime/dispatcher.h"
#include "platform/runtime/timer.h"

namespace zyn::monitoring {

class EventType;

// The client's poll callback: event type ids and their count.
using PollCallback = std::function<void(const unsigned short*, int)>;

// What the schedulers need of their event source.
class SchedulerHost {
 public:
  virtual ~SchedulerHost() = default;
  virtual std::shared_ptr<EventType> GetEventType(uint16_t event_type_id) = 0;
  virtual uint16_t GetFeatureId() const = 0;
};

class PollCallbackWrapper : public std::enable_shared_from_this<PollCallbackWrapper> {
 public:
  PollCallbackWrapper() = default;
  explicit PollCallbackWrapper(PollCallback callback) : callback_(std::move(callback)) {}
  ~PollCallbackWrapper() = default;
  // A copy of the callback (empty when none was given).
  PollCallback Get() const { return callback_; }

 private:
  PollCallback callback_;
};

struct IntrEventContext {
  std::unordered_set<uint16_t> event_type_ids;
  TimerHandle timer;
};

struct PollEventContext {
  std::shared_ptr<PollCallbackWrapper> wrapper;  // the callback this context calls
  std::set<uint16_t> event_type_ids;             // ascending
  TimerHandle timer;                             // empty until armed
};

class IntrEventScheduler {
 public:
  IntrEventScheduler(SchedulerHost& source, TimerFactory& timers, Dispatcher& dispatcher, int64_t unit_ns = 1000000000);
  ~IntrEventScheduler();
  IntrEventScheduler(const IntrEventScheduler&) = delete;
  IntrEventScheduler& operator=(const IntrEventScheduler&) = delete;

  // From now on the timers' ticks take effect.
  void Start();
  // Posts the change to the loop: `old_interval` is the interval the type is
  // scheduled under now, 0 when it is not scheduled.
  void UpdateEventSchedule(const ConfigPtr& config, uint32_t old_interval);

  // Loop thread.
  void UpdateEventScheduleImpl(ConfigPtr config, uint32_t old_interval);
  void AddEventType(const ConfigPtr& config);
  void RemoveEventType(uint16_t event_type_id, uint32_t interval);
  void UpdateEventTimerCb(const std::shared_ptr<IntrEventContext>& context);

  // For tests: the intervals in use and the ids of one (loop thread).
  std::vector<uint32_t> Intervals() const;
  std::unordered_set<uint16_t> IdsOf(uint32_t interval) const;

 private:
  SchedulerHost& source_;
  TimerFactory& timers_;
  Dispatcher& dispatcher_;
  const int64_t unit_ns_;
  std::unordered_map<uint32_t, std::shared_ptr<IntrEventContext>> groups_;
  std::atomic<bool> started_{false};
  // Posted work holds this weakly and runs only while the scheduler lives.
  std::shared_ptr<char> alive_ = std::make_shared<char>(0);
};

class PollEventScheduler {
 public:
  PollEventScheduler(SchedulerHost& source, TimerFactory& timers, Dispatcher& dispatcher, int64_t unit_ns = 1000000000);
  ~PollEventScheduler();
  PollEventScheduler(const PollEventScheduler&) = delete;
  PollEventScheduler& operator=(const PollEventScheduler&) = delete;

  // Registers `wrapper` for the poll-based types among `configs` (others
  // are logged and skipped). False after Start or for an empty wrapper.
  bool SetPollCallbackWrapperPtr(std::shared_ptr<PollCallbackWrapper> wrapper, const std::vector<ConfigPtr>& configs);
  // Arms a timer per (interval, callback) pair.
  void Start();
  // Posts the change to the loop when the type has a registered callback.
  void UpdateEventSchedule(const ConfigPtr& old_config, const ConfigPtr& new_config);
  bool IsValidEventType(const ConfigPtr& config) const;

  // Loop thread.
  void UpdateEventScheduleImpl(ConfigPtr old_config, ConfigPtr new_config);
  void UpdateDisable(const ConfigPtr& config);
  void UpdateSamplingInterval(const ConfigPtr& old_config, const ConfigPtr& new_config);
  void InsertEventType(const ConfigPtr& config);
  void RemoveEventType(const ConfigPtr& config);
  void PollEventTimerCb(uint32_t interval, const std::weak_ptr<PollCallbackWrapper>& wrapper);
  void InvokeCallback(uint32_t interval, const std::weak_ptr<PollCallbackWrapper>& wrapper);

  // For tests (loop thread, or before Start): the contexts per interval.
  std::map<uint32_t, std::size_t> ContextCounts() const;

 private:
  using ContextMap = std::map<PollCallbackWrapper*, std::shared_ptr<PollEventContext>>;
  void Arm(uint32_t interval, PollEventContext& context);

  std::unordered_map<uint16_t, std::shared_ptr<PollCallbackWrapper>> callbacks_;
  std::unordered_set<uint16_t> disabled_;
  SchedulerHost& source_;
  TimerFactory& timers_;
  Dispatcher& dispatcher_;
  const int64_t unit_ns_;
  std::map<uint32_t, ContextMap> schedule_;
  std::atomic<bool> started_{false};
  std::shared_ptr<char> alive_ = std::make_shared<char>(0);
};

}  // namespace zyn::monitoring
