// zyn::ZynProxy::CcpLcpAlarmReporter: the controller connection alarm, the
// event source "zyn_proxy" (feature 35) of the monitoring library. The
// controller connectors call ConnectionDown and ConnectionUp with the
// controller's address on every controller connection going down or coming
// up: going down arms two one-shot timers whose expiry raises
// connection_down (7) and connection_down_for_long (9); coming up cancels
// them and clears both. One pair of alarms per node, entity the
// transport-node uuid. Built on zyn::util::AlarmReporter.
//
// Ownership: start-up owns it until shut-down and lends it to the
// connectors. Its timers hold the raw `this`; the destructor cancels them.
//
// Threads: the hooks and the timers run on the main loop; the config
// callback runs inside the constructor. Reports take the pattern's mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "monitoring/event_source.h"
#include "platform/runtime/timer.h"
#include "proxy/mpa/util/alarm_reporter.h"

namespace zyn::ZynProxy {

class ControllerConfig;

class CcpLcpAlarmReporter {
 public:
  enum CcpLcpConnectivityEvent : uint16_t {
    CONNECTION_DOWN = 7,
    CONNECTION_DOWN_FOR_LONG = 9,
  };

  CcpLcpAlarmReporter(TimerFactory& timers, boost::shared_ptr<ControllerConfig> config);
  // `options` overrides the event source's paths and timings (tests).
  CcpLcpAlarmReporter(TimerFactory& timers, boost::shared_ptr<ControllerConfig> config,
                      const monitoring::EventSource::Options* options);
  ~CcpLcpAlarmReporter();

  CcpLcpAlarmReporter(const CcpLcpAlarmReporter&) = delete;
  CcpLcpAlarmReporter& operator=(const CcpLcpAlarmReporter&) = delete;

  // A controller connection at `address` went down: (re)arms both timers.
  void ConnectionDown(const std::string& address);
  // The node is trying to reach the controller at `address` and has no
  // controller connection: arms both timers as ConnectionDown does, unless
  // the node already counts as down since the last ConnectionUp. So a node
  // that never connects raises the alarm after the thresholds, and repeated
  // failed attempts do not push it off.
  void ConnectionStillDown(const std::string& address);
  // A controller connection at `address` came up: cancels the timers and
  // clears both alarms.
  void ConnectionUp(const std::string& address);
  // One sample of `event`: true raises, false clears.
  void ReportEvent(bool raise, CcpLcpConnectivityEvent event, const std::string& address);

  // The feature context of a sample (escaped one-line JSON).
  static std::string FeatureContext(const std::string& tn_uuid, const std::string& address, int64_t threshold);

 private:
  bool Enabled() const;
  TimerHandle ScheduleAlarmTimer(int64_t seconds, CcpLcpConnectivityEvent event, const std::string& address);
  static void CancelAlarmTimer(TimerHandle& timer);

  TimerFactory* timers_;
  boost::shared_ptr<ControllerConfig> config_;
  util::AlarmReporter alarm_;
  TimerHandle down_timer_;
  TimerHandle down_for_long_timer_;
  // A ConnectionDown or ConnectionStillDown came after the last ConnectionUp.
  bool down_since_up_ = false;
};

}  // namespace zyn::ZynProxy
