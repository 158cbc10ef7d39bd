/*
 * Turns the raise or clear of an event into one tagged log line. Report drives the path: it builds
 * the text with FillTemplate, then passes it with the severity word to OutputEventReport, which
 * picks the log level and writes. A failure at either step ends the path with false and no event
 * line. The text under construction lives in locals, so one event leaves nothing behind for the
 * next.
 */
#include "monitoring/event_logger.h"

#include <algorithm>
#include <exception>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "monitoring/log.h"

namespace zyn::monitoring {

namespace pt = boost::property_tree;

EventLogger::EventLogger() { ZYN_MON_LOG(INFO).put("Event logger is created."); }

EventLogger::~EventLogger() { ZYN_MON_LOG(INFO).put("Event logger is destroyed."); }

bool EventLogger::OutputEventReport(const std::string& severity, const std::string& message,
                                    const ReportedEventPtr& event) {
  ZYN_MON_LOG(DEBUG).put("Event logger is invoked.");
  int level;
  if (severity == kSeverityCritical) {
    level = FATAL;
  } else if (severity == kSeverityError) {
    level = ERROR;
  } else if (severity == kSeverityWarning) {
    level = WARNING;
  } else if (severity == kSeverityInfo) {
    level = INFO;
  } else {
    // The severity word is judged first, so an unknown one gives false even for a null event or a
    // line the process level would hold back.
    ZYN_MON_LOG(INFO).put("Invalid event severity: %s", severity.c_str());
    return false;
  }
  if (!event) return true;
  // The process level alone decides: alarms do not depend on the library's.
  if (Logger::logLevel.load(std::memory_order_relaxed) < level) return true;
  const Config* config = event->config.get();
  static const std::string kNone;
  const std::string& feature_name = config != nullptr ? config->feature_name : kNone;
  const std::string& event_type = config != nullptr ? config->event_type : kNone;
  // The message is an argument of "%s", so a percent sign in it, as in "disk 90% full", is printed
  // and not read as a format.
  Logger(level)
      .s2comp(kLogComponent)
      .entid(boost::uuids::to_string(event->entity_id))
      .tag(std::string("eventState:") + (event->status ? "On" : "Off"))
      .tag("eventFeatureName:" + feature_name)
      .tag("eventSev:" + severity)
      .tag("eventType:" + event_type)
      .put("%s", message.c_str());
  return true;
}

SyslogReporter::SyslogReporter(EventLogger& event_logger) : event_logger_(event_logger) {
  ZYN_MON_LOG(INFO).put("Syslog reporter created");
}

SyslogReporter::~SyslogReporter() { ZYN_MON_LOG(INFO).put("Syslog reporter destroyed"); }

bool SyslogReporter::AnyUndefinedKey(const std::string& message) {
  const std::size_t open = message.find('{');
  // The closing brace is searched from the opening one onward: "a}b{c" has no pair and gives
  // false, "{x}" gives true.
  if (open != std::string::npos && message.find('}', open) != std::string::npos) {
    ZYN_MON_LOG(INFO).put("Undefined keys found");
    return true;
  }
  ZYN_MON_LOG(DEBUG).put("No undefined keys");
  return false;
}

bool SyslogReporter::FillTemplate(const ReportedEvent& event, std::string& message) {
  const std::string& context = event.feature_context;
  const std::string entity = boost::uuids::to_string(event.entity_id);
  ZYN_MON_LOG(DEBUG).put("SyslogReporter: entityId = %s, Feature context = %s", entity.c_str(), context.c_str());
  std::string text;
  if (event.config) text = event.status ? event.config->description : event.config->description_on_clear;
  std::replace(text.begin(), text.end(), '\n', ' ');

  pt::ptree members;
  // An empty context is skipped because read_json throws on empty input; with no members, only
  // "{entity_id}" can then be filled.
  if (!context.empty()) {
    try {
      std::istringstream in(context);
      pt::read_json(in, members);
    } catch (const std::exception& e) {
      ZYN_MON_LOG(WARNING).put("ReportingMgr: %s. Unable to serialize feature context", e.what());
      ZYN_MON_LOG(INFO).put("Error: context: %s, message: %s", context.c_str(), text.c_str());
      return false;
    }
    if (Logger::Enabled(library_log_level, DEBUG)) {
      for (const auto& m : members) {
        ZYN_MON_LOG(DEBUG).put("key = {%s}, val = %s", m.first.c_str(), m.second.data().c_str());
      }
    }
  }
  // Compares whole top-level keys instead of using a ptree path, where a dot in the name would
  // separate levels. The first of several equal keys wins, and a member that is itself an object
  // has empty data, so it fills in as nothing.
  auto member = [&members](const std::string& name) -> const std::string* {
    for (const auto& m : members) {
      if (m.first == name) return &m.second.data();
    }
    return nullptr;
  };

  // One pass over the template. `left` is the template's own text without
  // the placeholders that were filled: braces there mean an unfilled one,
  // braces that came in with a value do not count.
  std::string out;
  std::string left;
  out.reserve(text.size() + context.size());
  bool warned = false;
  std::size_t i = 0;
  // With "Disk {name} at {pct}%" and the context {"name":"sda"}, out ends as "Disk sda at {pct}%",
  // while left keeps "{pct}" and so makes the result false.
  while (i < text.size()) {
    const std::size_t open = text.find('{', i);
    if (open == std::string::npos) {
      out.append(text, i, std::string::npos);
      left.append(text, i, std::string::npos);
      break;
    }
    out.append(text, i, open - i);
    left.append(text, i, open - i);
    const std::size_t close = text.find_first_of("{}", open + 1);
    // A brace that is not closed before the next opening one is plain text, and the scan resumes
    // right after it: in "{a{b}" the first brace is copied and "b" is still found as a name.
    if (close == std::string::npos || text[close] == '{') {
      out.push_back('{');
      left.push_back('{');
      i = open + 1;
      continue;
    }
    const std::string name = text.substr(open + 1, close - open - 1);
    if (const std::string* value = member(name)) {
      out.append(*value);
    } else if (name == "entity_id") {
      if (!warned) {
        ZYN_MON_LOG(WARNING).put("feature_context does not have entity_id %s", context.c_str());
        warned = true;
      }
      out.append(entity);
    } else {
      out.append(text, open, close - open + 1);
      left.append(text, open, close - open + 1);
    }
    i = close + 1;
  }
  message = std::move(out);
  if (AnyUndefinedKey(left)) {
    ZYN_MON_LOG(INFO).put("Error message: %s", message.c_str());
    return false;
  }
  return true;
}

bool SyslogReporter::Report(ReportedEventPtr& event) {
  if (!event) return false;
  std::string message;
  if (!FillTemplate(*event, message)) return false;
  static const std::string kNone;
  return event_logger_.OutputEventReport(event->config ? event->config->severity : kNone, message, event);
}

}  // namespace zyn::monitoring
