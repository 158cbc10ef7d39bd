// EventLogger writes the event line of a raise or clear; SyslogReporter is
// the reporter that fills an event type's description template from the
// event's context and hands the text to the EventLogger.
//
// The event line is gated by the process level alone (not the library's):
// an alarm reaches syslog whatever the monitoring library's own level is.
// It carries the component word "zyn-monitoring", the entity id and the tags
// eventState ("On"/"Off"), eventFeatureName, eventSev and eventType.
//
// EventLogger keeps no state and may be called from any thread.
// SyslogReporter runs on the reporting worker only; it keeps a reference to
// the EventLogger, which must outlive it.
#pragma once

#include <string>

#include "monitoring/reported_event.h"

namespace zyn::monitoring {

class EventLogger {
 public:
  EventLogger();
  ~EventLogger();
  EventLogger(const EventLogger&) = delete;
  EventLogger& operator=(const EventLogger&) = delete;

  // Writes `message` as the event line of `event` at the level of `severity`
  // ("critical" FATAL, "error" ERROR, "warning" WARNING, "info" INFO; exact
  // words). True for a known word (whether or not the process level let the
  // line out); false, and no line, for any other.
  bool OutputEventReport(const std::string& severity, const std::string& message, const ReportedEventPtr& event);
};

class SyslogReporter : public Reporter {
 public:
  explicit SyslogReporter(EventLogger& event_logger);
  ~SyslogReporter() override;

  // The description ("description" for a raise, "description_on_clear" for
  // a clear) with every "{name}" of the template filled from the context's
  // top-level member `name`, and "{entity_id}" from the entity when the
  // context has no such member. Placeholders are filled in one pass over
  // the template; a value is never scanned again, so braces inside a value
  // stay text. False, and no line, when the context is not JSON or a
  // placeholder of the template is left unfilled.
  bool Report(ReportedEventPtr& event) override;

  // The text that Report would log for `event`, or nothing (see Report).
  static bool FillTemplate(const ReportedEvent& event, std::string& message);

  // True when `message` holds a "{" with a "}" at or after it.
  static bool AnyUndefinedKey(const std::string& message);

 private:
  EventLogger& event_logger_;
};

}  // namespace zyn::monitoring
