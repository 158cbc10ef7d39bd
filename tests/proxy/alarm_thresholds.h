// LowerAlarmThresholds: a daemon root whose alarms fire within seconds. It
// copies the project's events catalogue (ZYN_EVENTS_CATALOGUE) into the root
// and writes the monitoring library's customisation file with a threshold
// of its own for each event named, the way an operator customises alarms.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/proxy/proxy_process.h"

namespace zyn::proxy::testing {

// `thresholds`: catalogue keys ("mp_connection_down") with their thresholds
// in seconds.
inline void LowerAlarmThresholds(const ProxyRoot& root, const std::vector<std::pair<std::string, int>>& thresholds) {
  std::ifstream in(ZYN_EVENTS_CATALOGUE);
  std::stringstream catalogue;
  catalogue << in.rdbuf();
  root.Write("opt/quorix/zyn-monitoring/python/zyn_monitoring/events.json", catalogue.str());
  std::string entries;
  for (const auto& [key, threshold] : thresholds) {
    if (!entries.empty()) entries += ", ";
    entries += "\"" + key +
               "\": {\"is_disabled\": false, \"sampling_interval\": 10, \"sensitivity\": 100, \"suppress_alarm\": "
               "false, \"suppress_snmp_trap\": false, \"threshold\": " +
               std::to_string(threshold) + "}";
  }
  root.Write("var/run/quorix/zyn-monitoring/event_customizations.json", "{" + entries + "}");
}

}  // namespace zyn::proxy::testing
