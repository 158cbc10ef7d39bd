/*
 * Samples the age of the last heartbeat on a repeating timer and raises or clears two connection
 * alarms by it. Create builds the object and arms the timer, UpdateHbTimestamp stores the stamps
 * that HeartbeatManager passes in, and Monitor turns their age into reports. The timer is
 * independent of heartbeat supervision: once supervision stops, no new stamps come in, the age
 * keeps growing and the alarms can still be raised. lock_ guards the stamp and keeps reports from
 * Monitor and ClearAlarms apart.
 */
#include "proxy/mpa/mpa_alarm_reporter.h"

#include <cstdio>

#include "proxy/mpa/log.h"

namespace zyn::mpa {

namespace {

// Thirty seconds in nanoseconds. The LL operand makes the product 64-bit, since 30,000,000,000
// does not fit in 32 bits.
constexpr int64_t kMonitorPeriodNs = 30LL * 1000 * 1000 * 1000;

util::AlarmReporter::LogTarget AgentLog() {
  util::AlarmReporter::LogTarget target;
  target.level = &library_log_level;
  target.s2comp = kLogComponent;
  // A sample every 30 s on every node: its success line is DEBUG.
  target.success_level = LibraryLogLevel::DEBUG;
  return target;
}

// Drops the fraction, so a point 999 ms after the clock's epoch gives 0.
int64_t Seconds(MpaAlarmReporter::Clock::time_point point) {
  return std::chrono::duration_cast<std::chrono::seconds>(point.time_since_epoch()).count();
}

}  // namespace

MpaAlarmReporter::MpaAlarmReporter(TimerFactory& timers, MpaNodeInfo& node_info)
    : timers_(timers),
      node_info_(node_info),
      alarm_("MpaConnectionAlarm", AgentLog(),
             {{CONNECTION_DOWN, "connection_down", 300, true},
              {CONNECTION_DOWN_FOR_LONG, "connection_down_for_long", 900, true}}) {}

// The result is never null. On a manager node, or when no event source could be created, the
// reporter comes back without a timer and with enabled_ still unset. The timer is armed here and
// not in the constructor because its closure needs a weak pointer, which exists only once a shared
// pointer owns the object.
std::shared_ptr<MpaAlarmReporter> MpaAlarmReporter::Create(TimerFactory& timers, MpaNodeInfo& node_info,
                                                           const monitoring::EventSource::Options* options) {
  auto reporter = std::make_shared<MpaAlarmReporter>(timers, node_info);
  if (node_info.IsManagerNode()) {
    reporter->alarm_.Log(LibraryLogLevel::DEBUG, "MP is not supported");
    return reporter;
  }
  reporter->alarm_.Create(monitoring::SourceIdentity{"mpa_proxy_lib", 35}, "Failed to start connection alarm", options);
  if (!reporter->alarm_.has_event_source()) return reporter;
  // The reporter holds the timer handle, so a strong capture would form a cycle and the destructor
  // that cancels the timer would never run.
  std::weak_ptr<MpaAlarmReporter> weak = reporter;
  reporter->monitor_timer_ = timers.ScheduleRepeated(kMonitorPeriodNs, [weak] {
    if (auto self = weak.lock()) self->Monitor();
  });
  reporter->enabled_ = true;
  return reporter;
}

MpaAlarmReporter::~MpaAlarmReporter() {
  // The handle is empty when Create returned early.
  if (monitor_timer_) monitor_timer_->Cancel();
}

void MpaAlarmReporter::UpdateHbTimestamp(Clock::time_point stamp) {
  std::lock_guard<std::mutex> lock(lock_);
  ZYN_MPA_LOG(zyn::DEBUG).put("MpaConnectionAlarm: UpdateHbTimestamp");
  last_heartbeat_ = stamp;
}

// Leaves the stamp alone, so if it is still old, the next sample raises the alarms again.
void MpaAlarmReporter::ClearAlarms() {
  std::lock_guard<std::mutex> lock(lock_);
  ReportEvent(false, CONNECTION_DOWN);
  ReportEvent(false, CONNECTION_DOWN_FOR_LONG);
}

std::string MpaAlarmReporter::FeatureContext() const {
  return util::AlarmReporter::FeatureContext({{"manager_node_id", node_info_.GetMpUuid()},
                                              {"appliance_address", node_info_.GetMpIp()},
                                              {"transport_node_id", node_info_.GetTnUuid()}});
}

// Called with lock_ held by Monitor or ClearAlarms; it must not lock again. Node details are read
// anew for each report, so they follow a change of manager. Monitor reports the state on each
// sample and not just on a change, so repeats reach alarm_.
void MpaAlarmReporter::ReportEvent(bool down, uint16_t id) {
  ZYN_MPA_LOG(zyn::DEBUG).put("MpaConnectionAlarm: ReportEvent Down = %d", down ? 1 : 0);
  const std::string mp_uuid = node_info_.GetMpUuid();
  const std::string mp_ip = node_info_.GetMpIp();
  const std::string tn_uuid = node_info_.GetTnUuid();
  ZYN_MPA_LOG(zyn::DEBUG).put("MpaConnectionAlarm: manager_node_id %s", mp_uuid.c_str());
  ZYN_MPA_LOG(zyn::DEBUG).put("MpaConnectionAlarm: appliance_address %s", mp_ip.c_str());
  ZYN_MPA_LOG(zyn::DEBUG).put("MpaConnectionAlarm: transport_node_id %s", tn_uuid.c_str());
  alarm_.Report(id, down, tn_uuid,
                {{"manager_node_id", mp_uuid}, {"appliance_address", mp_ip}, {"transport_node_id", tn_uuid}});
  ZYN_MPA_LOG(zyn::DEBUG).put("MpaConnectionAlarm: ReportEvent completed");
}

void MpaAlarmReporter::Monitor() {
  std::lock_guard<std::mutex> lock(lock_);
  ZYN_MPA_LOG(zyn::DEBUG).put("MpaConnectionAlarm: Monitor is invoked");
  // A stamp within the first second of the clock's epoch counts as no heartbeat yet, and the
  // sample neither raises nor clears anything.
  if (Seconds(last_heartbeat_) == 0) {
    ZYN_MPA_LOG(zyn::DEBUG).put("MpaConnectionAlarm: Time timestamp is 0");
    return;
  }
  const Clock::time_point now = Clock::now();
  const double difference = std::chrono::duration<double>(now - last_heartbeat_).count();
  ZYN_MPA_LOG(zyn::DEBUG).put("MpaConnectionAlarm: Time now = %lld", static_cast<long long>(Seconds(now)));
  ZYN_MPA_LOG(zyn::DEBUG)
      .put("MpaConnectionAlarm: Time timestamp = %lld", static_cast<long long>(Seconds(last_heartbeat_)));
  ZYN_MPA_LOG(zyn::DEBUG).put("MpaConnectionAlarm: Time differrence = %lf", difference);
  // With thresholds of 300 and 900 s, an age of 120 s clears both alarms, 300 s already raises the
  // first, and 950 s raises both. Between the two thresholds the second alarm is left as it was.
  if (alarm_.Threshold(CONNECTION_DOWN) <= difference) {
    ReportEvent(true, CONNECTION_DOWN);
    if (alarm_.Threshold(CONNECTION_DOWN_FOR_LONG) <= difference) ReportEvent(true, CONNECTION_DOWN_FOR_LONG);
  } else {
    ReportEvent(false, CONNECTION_DOWN);
    ReportEvent(false, CONNECTION_DOWN_FOR_LONG);
  }
}

}  // namespace zyn::mpa
