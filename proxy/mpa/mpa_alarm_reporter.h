// zyn::mpa::MpaAlarmReporter: the management-plane connection alarm, event
// source "mpa_proxy_lib" (feature 35) on the shared alarm-reporter pattern
// (util::AlarmReporter). Every 30 s it compares the stamp of the last
// accepted heartbeat with the two thresholds of the catalogue and samples
// connection_down (13) and connection_down_for_long (25); the feature
// context names the master MP, its address and the node. Off on manager
// nodes.
//
// Owned by heartbeat supervision by shared pointer. The monitor timer runs
// on the main provider's loop and holds the reporter weakly; stamps come
// from the main loop, clears from the agent thread. `lock_` guards the
// stamp and is held while a check reports (the pattern's own lock is taken
// inside it).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/runtime/timer.h"
#include "proxy/mpa/node_info.h"
#include "proxy/mpa/util/alarm_reporter.h"

namespace zyn::mpa {

class MpaAlarmReporter : public std::enable_shared_from_this<MpaAlarmReporter> {
 public:
  enum EventTypeId : uint16_t { CONNECTION_DOWN = 13, CONNECTION_DOWN_FOR_LONG = 25 };
  using Clock = std::chrono::steady_clock;

  // Made by Create only (the timer holds the reporter weakly). `options`
  // overrides the event source's paths and timings (tests).
  static std::shared_ptr<MpaAlarmReporter> Create(TimerFactory& timers, MpaNodeInfo& node_info,
                                                  const monitoring::EventSource::Options* options = nullptr);
  ~MpaAlarmReporter();

  void UpdateHbTimestamp(Clock::time_point stamp);
  // Clears both events, whatever their state.
  void ClearAlarms();
  bool IsEnabled() const { return enabled_; }
  // The 30 s check.
  void Monitor();
  // The feature context of a sample from the node information.
  std::string FeatureContext() const;

  MpaAlarmReporter(TimerFactory& timers, MpaNodeInfo& node_info);

 private:
  void ReportEvent(bool down, uint16_t id);

  [[maybe_unused]] TimerFactory& timers_;
  MpaNodeInfo& node_info_;
  util::AlarmReporter alarm_;
  TimerHandle monitor_timer_;
  std::mutex lock_;
  Clock::time_point last_heartbeat_{};
  bool enabled_ = false;
};

}  // namespace zyn::mpa
