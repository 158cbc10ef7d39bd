/*
 * Keeps a time stamp that HeartbeatCallback renews and that a repeating timer, armed by Start, has
 * HeartbeatMonitor check for age. A stale stamp leads to Stop, a blacklist entry and an engine
 * reset, while a changed configuration hash leads to a reset alone. The monitoring flag changes
 * only under lock_, so the callback tests it there. The stamp has its own time_lock_, which lets
 * the monitor read it without taking lock_.
 */
#include "proxy/mpa/heartbeat_manager.h"

#include "proxy/mpa/engine_view.h"
#include "proxy/mpa/log.h"

namespace zyn::mpa {

HeartbeatManager::HeartbeatManager(TimerFactory& timers, boost::weak_ptr<EngineView> engine,
                                   ConfigHashRecord* config_hash, MpaNodeInfo* node_info,
                                   const monitoring::EventSource::Options* alarm_options)
    : timers_(timers),
      engine_(std::move(engine)),
      config_hash_(config_hash),
      node_info_(node_info),
      alarm_reporter_(MpaAlarmReporter::Create(timers, *node_info, alarm_options)) {}

void HeartbeatManager::Start(uint32_t interval_ms) {
  if (interval_ms == 0) {
    ZYN_MPA_LOG(zyn::INFO).put("HeartbeatManager: heartbeat interval must be non-zero");
    return;
  }
  std::lock_guard<std::mutex> lock(lock_);
  if (!heartbeat_monitoring_) {
    heartbeat_interval_ = interval_ms;
    {
      // Stamped before the timer exists, so that the first check measures from now and not from
      // the clock's epoch or from the last heartbeat of an earlier run.
      std::lock_guard<std::mutex> time_lock(time_lock_);
      last_heartbeat_ = Clock::now();
    }
    // shared_from_this needs a shared pointer that already owns the manager, so Start cannot be
    // called from the constructor. The closure gets a weak pointer because the manager holds the
    // timer handle, and a strong one would close a cycle.
    boost::weak_ptr<HeartbeatManager> weak = shared_from_this();
    // In 64 bits: an interval in milliseconds times 10^6 overflows 32.
    const int64_t period_ns = static_cast<int64_t>(interval_ms) * 1000000LL;
    monitor_timer_ = timers_.ScheduleRepeated(period_ns, [weak] { HeartbeatMonitor(weak); });
    heartbeat_monitoring_ = true;
  }
  ZYN_MPA_LOG(zyn::INFO).put("HeartbeatManager: set heartbeat_monitoring_=true. heartbeat_interval_=%u",
                             heartbeat_interval_.load());
}

void HeartbeatManager::Stop() {
  ZYN_MPA_LOG(zyn::INFO).put("HeartbeatManager: Stopping heartbeat monitoring");
  TimerHandle timer;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (!heartbeat_monitoring_) return;
    heartbeat_monitoring_ = false;
    // The handle moves to a local so that Cancel runs with lock_ released. A second Stop returns
    // at the flag and finds nothing to cancel.
    timer.swap(monitor_timer_);
  }
  if (timer) timer->Cancel();
}

void HeartbeatManager::HeartbeatMonitor(const boost::weak_ptr<HeartbeatManager>& weak) {
  ZYN_MPA_LOG(zyn::INFO).put("HeartbeatMonitor invoked");
  auto self = weak.lock();
  if (!self) {
    ZYN_MPA_LOG(zyn::INFO).put("HeartbeatMonitor: HeartbeatManager already killed");
    return;
  }
  Clock::duration elapsed;
  {
    std::lock_guard<std::mutex> time_lock(self->time_lock_);
    elapsed = Clock::now() - self->last_heartbeat_;
  }
  // With an interval of 10000 ms the limit is 20000 ms, and an age of exactly 20 s still passes.
  // Age is judged only on ticks: after a last heartbeat at 1 s, the tick at 20 s sees 19 s and
  // passes, the one at 30 s sees 29 s and acts. The 64-bit product holds twice the largest
  // uint32_t.
  const auto limit = std::chrono::milliseconds(2LL * static_cast<int64_t>(self->heartbeat_interval_.load()));
  if (elapsed <= limit) return;
  ZYN_MPA_LOG(zyn::INFO).put(
      "HeartbeatMonitor: Last received heartbeat was too old. Stop heartbeat monitoring and signal ForwardingEngine.");
  // Stop takes the non-recursive lock_, so this function must not hold it here. The blacklist call
  // comes before the reset signal, so the silent master is already reported when the reset is
  // requested.
  self->Stop();
  if (auto engine = self->engine_.lock()) {
    engine->BlacklistMp(engine->GetMasterMp());
    engine->SignalReset();
  } else {
    ZYN_MPA_LOG(zyn::INFO).put(
        "HeartbeatMonitor: ForwardingEngine already deleted. Skipping issuing ForwardingEngine::RESET event to "
        "ForwardingEngine.");
  }
}

void HeartbeatManager::HeartbeatCallback(const std::optional<std::string>& hash) {
  ZYN_MPA_LOG(zyn::DEBUG).put("HeartbeatManager: HeartbeatCallback");
  auto engine = engine_.lock();
  if (!engine) {
    ZYN_MPA_LOG(zyn::INFO).put(
        "HeartbeatManager: Ignoring heartbeat callback as ForwardingEngine has already been deleted.");
    return;
  }
  bool reset = false;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (!heartbeat_monitoring_) {
      ZYN_MPA_LOG(zyn::INFO).put("HeartbeatManager: heartbeat monitoring is not on. Returning from callback.");
      return;
    }
    Clock::time_point stamp;
    {
      std::lock_guard<std::mutex> time_lock(time_lock_);
      ZYN_MPA_LOG(zyn::DEBUG).put("HeartbeatManager: Received heartbeat");
      last_heartbeat_ = stamp = Clock::now();
    }
    if (alarm_reporter_ && alarm_reporter_->IsEnabled()) {
      alarm_reporter_->UpdateHbTimestamp(stamp);
      ZYN_MPA_LOG(zyn::DEBUG).put("HeartbeatManager: Update heartbeat done!");
    }
    if (!hash) {
      ZYN_MPA_LOG(zyn::DEBUG)
          .put(
              "HeartbeatManager: heartbeat monitoring is on. But no change in configuration hash. Returning from "
              "callback.");
      return;
    }
    std::lock_guard<std::mutex> hash_lock(config_hash_->mutex);
    if (config_hash_->hash != *hash) {
      ZYN_MPA_LOG(zyn::INFO).put(
          "HeartbeatManager: configuration hash mismatch in heartbeat callback. Old hash - %s, New hash - %s. "
          "Invoking RESET on Forwarding Engine",
          config_hash_->hash.c_str(), hash->c_str());
      // Stored before the reset is signalled, so one change gives one reset: with "a" stored, a
      // heartbeat carrying "b" stores "b" and resets, and the next "b" matches and does nothing.
      config_hash_->hash = *hash;
      reset = true;
    }
  }
  // Signalled with no lock held: the queue may wait, and configuration
  // processing takes the hash record's mutex.
  if (reset) engine->SignalReset();
}

void HeartbeatManager::ClearMpAlarms() {
  if (alarm_reporter_) alarm_reporter_->ClearAlarms();
}

}  // namespace zyn::mpa
