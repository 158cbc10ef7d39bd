// zyn::mpa::HeartbeatManager: supervision of the master management-plane
// node's heartbeats. Started by the engine once it is attached to the
// master, it renews a stamp with every accepted heartbeat and checks it
// every interval on the main loop; more than two intervals without one stop
// supervision, blacklist the master MP and reset the engine. A heartbeat
// whose configuration hash differs from the applied one stores the new hash
// and resets the engine, so that it fetches the configuration again. It
// owns the management-plane connection alarm and hands it every stamp.
//
// ConfigHashRecord: the engine's record of the applied configuration hash,
// written by configuration processing (agent thread) and by supervision
// (main loop) under its mutex.
//
// Threads: Start, Stop and ClearMpAlarms on the agent thread; the heartbeat
// callback and the monitor on the main loop. Lock order: `lock_`, then
// `time_lock_`, then the alarm's, then the hash record's; the engine is
// signalled with none of them held. Owned by the messaging service by boost
// shared pointer; the timer holds it weakly.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "platform/runtime/timer.h"
#include "proxy/mpa/mpa_alarm_reporter.h"
#include "proxy/mpa/node_info.h"

namespace zyn::mpa {

class EngineView;

struct ConfigHashRecord {
  std::mutex mutex;
  std::string hash;
};

class HeartbeatManager : public boost::enable_shared_from_this<HeartbeatManager> {
 public:
  using Clock = std::chrono::steady_clock;

  HeartbeatManager(TimerFactory& timers, boost::weak_ptr<EngineView> engine, ConfigHashRecord* config_hash,
                   MpaNodeInfo* node_info, const monitoring::EventSource::Options* alarm_options = nullptr);

  // Starts supervision with `interval_ms` (0 leaves it off); a running
  // supervision keeps its interval and timer.
  void Start(uint32_t interval_ms);
  void Stop();
  bool IsMonitoring() const { return heartbeat_monitoring_.load(); }
  // One accepted heartbeat, with the hash it carried.
  void HeartbeatCallback(const std::optional<std::string>& hash);
  void ClearMpAlarms();
  static void HeartbeatMonitor(const boost::weak_ptr<HeartbeatManager>& weak);

  uint32_t heartbeat_interval() const { return heartbeat_interval_.load(); }
  const std::shared_ptr<MpaAlarmReporter>& alarm_reporter() const { return alarm_reporter_; }

 private:
  TimerFactory& timers_;
  std::mutex lock_;
  std::atomic<bool> heartbeat_monitoring_{false};
  std::mutex time_lock_;
  Clock::time_point last_heartbeat_{};
  boost::weak_ptr<EngineView> engine_;
  ConfigHashRecord* config_hash_;
  [[maybe_unused]] MpaNodeInfo* node_info_;
  std::atomic<uint32_t> heartbeat_interval_{0};
  TimerHandle monitor_timer_;
  std::shared_ptr<MpaAlarmReporter> alarm_reporter_;
};

}  // namespace zyn::mpa
