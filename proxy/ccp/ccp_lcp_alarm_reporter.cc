/*
 * Turns controller connection changes into two alarms that differ in how long the outage has
 * lasted. A drop starts a short and a long timer, and each one that runs out reports its event as
 * raised; a connection coming up cancels both timers and reports both events as cleared. Raises
 * and clears meet in ReportEvent, which builds the sample sent to the alarm library. The
 * configuration switch is checked again in each connection hook, and the event source is created
 * only if the switch is on at construction.
 */
#include "proxy/ccp/ccp_lcp_alarm_reporter.h"

#include "proxy/ccp/controller_config.h"
#include "proxy/ccp/log.h"

namespace zyn::ZynProxy {

namespace {

constexpr const char* kPrefix = "CcpLcpConnectionAlarm";
// In seconds; reports show them as whole minutes, so 180 becomes "3" and 900 becomes "15".
constexpr int32_t kDownThreshold = 180;
constexpr int32_t kDownForLongThreshold = 900;

util::AlarmReporter::LogTarget ProxyLog() {
  util::AlarmReporter::LogTarget target;
  target.level = &proxy_log_level;
  target.subcomp = kSubComponent;
  return target;
}

const char* EventName(CcpLcpAlarmReporter::CcpLcpConnectivityEvent event) {
  return event == CcpLcpAlarmReporter::CONNECTION_DOWN ? "connection_down" : "connection_down_for_long";
}

}  // namespace

CcpLcpAlarmReporter::CcpLcpAlarmReporter(TimerFactory& timers, boost::shared_ptr<ControllerConfig> config)
    : CcpLcpAlarmReporter(timers, std::move(config), nullptr) {}

CcpLcpAlarmReporter::CcpLcpAlarmReporter(TimerFactory& timers, boost::shared_ptr<ControllerConfig> config,
                                         const monitoring::EventSource::Options* options)
    : timers_(&timers),
      config_(std::move(config)),
      alarm_(kPrefix, ProxyLog(),
             {{CONNECTION_DOWN, EventName(CONNECTION_DOWN), kDownThreshold, true},
              {CONNECTION_DOWN_FOR_LONG, EventName(CONNECTION_DOWN_FOR_LONG), kDownForLongThreshold, true}}) {
  // Dereferences the configuration, so `config` must not be null.
  if (!Enabled()) {
    alarm_.Log(LibraryLogLevel::DEBUG, "CcpLcp alarm framework disabled");
    return;
  }
  alarm_.Create(monitoring::SourceIdentity{"zyn_proxy", 35}, "Failed to start connection alarm", options);
}

CcpLcpAlarmReporter::~CcpLcpAlarmReporter() {
  CancelAlarmTimer(down_timer_);
  CancelAlarmTimer(down_for_long_timer_);
}

bool CcpLcpAlarmReporter::Enabled() const { return config_->ccp_connection_alarm_enabled(); }

void CcpLcpAlarmReporter::ConnectionDown(const std::string& address) {
  if (!Enabled()) {
    alarm_.Log(LibraryLogLevel::INFO, "CcpLcp alarm framework disabled");
    return;
  }
  // Set only past the enabled check, so a call made while disabled leaves ConnectionStillDown free
  // to arm the timers later.
  down_since_up_ = true;
  down_timer_ = ScheduleAlarmTimer(alarm_.Threshold(CONNECTION_DOWN), CONNECTION_DOWN, address);
  down_for_long_timer_ =
      ScheduleAlarmTimer(alarm_.Threshold(CONNECTION_DOWN_FOR_LONG), CONNECTION_DOWN_FOR_LONG, address);
}

void CcpLcpAlarmReporter::ConnectionStillDown(const std::string& address) {
  // The flag stays set after the timers fire, so further failed attempts do not start a second
  // round.
  if (down_since_up_) return;
  ConnectionDown(address);
}

void CcpLcpAlarmReporter::ConnectionUp(const std::string& address) {
  if (!Enabled()) {
    alarm_.Log(LibraryLogLevel::INFO, "CcpLcp alarm framework disabled");
    return;
  }
  down_since_up_ = false;
  // Cancelled before the clears, so that no pending expiry raises an alarm again after them. The
  // clears go out whether or not a timer had fired.
  CancelAlarmTimer(down_timer_);
  CancelAlarmTimer(down_for_long_timer_);
  ReportEvent(false, CONNECTION_DOWN, address);
  ReportEvent(false, CONNECTION_DOWN_FOR_LONG, address);
}

std::string CcpLcpAlarmReporter::FeatureContext(const std::string& tn_uuid, const std::string& address,
                                                int64_t threshold) {
  return util::AlarmReporter::FeatureContext(
      {{"entity_id", tn_uuid}, {"appliance_address", address}, {"timeout_in_minutes", std::to_string(threshold / 60)}});
}

void CcpLcpAlarmReporter::ReportEvent(bool raise, CcpLcpConnectivityEvent event, const std::string& address) {
  // Read at report time, so a timer armed before a uuid change reports the new uuid, but with the
  // address it was armed with.
  const std::string tn_uuid = config_->GetTransportNodeUuid();
  const int64_t threshold = alarm_.Threshold(event);
  alarm_.Report(
      event, raise, tn_uuid,
      {{"entity_id", tn_uuid}, {"appliance_address", address}, {"timeout_in_minutes", std::to_string(threshold / 60)}});
}

// Converts seconds to the nanoseconds the timer takes: 900 becomes 900000000000, which needs 64
// bits. The callback holds its own copy of the address, since the caller's string may be gone by
// then.
TimerHandle CcpLcpAlarmReporter::ScheduleAlarmTimer(int64_t seconds, CcpLcpConnectivityEvent event,
                                                    const std::string& address) {
  // The destructor cancels both timers, so the raw `this` is safe.
  return timers_->Schedule(seconds * 1000000000LL, [this, event, address] { ReportEvent(true, event, address); });
}

// Does nothing on an empty handle, so ConnectionUp can call it with no timer armed.
void CcpLcpAlarmReporter::CancelAlarmTimer(TimerHandle& timer) {
  if (!timer) return;
  timer->Cancel();
  timer.reset();
}

}  // namespace zyn::ZynProxy
