// What the daemon-health tests read of the agent-status reports: the next
// report a test controller records, and the agents with their statuses and
// the threat state as a report holds them (Shown) and as the command
// socket's get/monitor-status prints them, so the two can be compared.
#pragma once

#include <map>
#include <optional>
#include <string>

#include <google/protobuf/text_format.h>
#include <boost/json.hpp>

#include "proxy/health/daemon_health.h"
#include "quorix/zyn/daemon/daemon.pb.h"
#include "tests/proxy/ccp/ccp_harness.h"

namespace zyn::ZynProxy::testing {

// The next report `controller` records; nullopt at its reader's deadline.
inline std::optional<quorix::zyn::daemon::AgentStatusReportMsg> NextReport(TestController& controller) {
  const auto line = controller.WaitFor("recv report ");
  if (!line) return std::nullopt;
  quorix::zyn::daemon::AgentStatusReportMsg report;
  if (!google::protobuf::TextFormat::ParseFromString(line->substr(12), &report)) return std::nullopt;
  return report;
}

// Each agent's name with its status ("UP", "DOWN"), and the threat state's
// name ("" without one).
struct Shown {
  std::map<std::string, std::string> agents;
  std::string state;
  bool operator==(const Shown& other) const { return agents == other.agents && state == other.state; }
};

inline Shown FromReport(const quorix::zyn::daemon::AgentStatusReportMsg& report) {
  Shown shown;
  for (const auto& agent : report.agent_statuses()) {
    shown.agents[AgentTypeToName(agent.agent_type())] = AgentStatusToString(static_cast<int32_t>(agent.agent_status()));
  }
  if (report.threat_state().has_state()) {
    shown.state = quorix::zyn::daemon::TnThreatStateMsg::TnState_Name(report.threat_state().state());
  }
  return shown;
}

// get/monitor-status's text; nullopt when it is not the expected JSON.
inline std::optional<Shown> FromMonitorStatus(const std::string& text) {
  boost::system::error_code error;
  const boost::json::value value = boost::json::parse(text, error);
  if (error || !value.is_object()) return std::nullopt;
  Shown shown;
  const boost::json::object& object = value.as_object();
  const auto* agents = object.if_contains("agent status");
  const auto* threat = object.if_contains("threat state");
  if (!agents || !agents->is_array() || !threat || !threat->is_object()) return std::nullopt;
  for (const auto& agent : agents->as_array()) {
    shown.agents[std::string(agent.at("NAME").as_string())] = std::string(agent.at("STATUS").as_string());
  }
  if (const auto* state = threat->as_object().if_contains("TNSTATE")) {
    shown.state = std::string(state->at("STATE").as_string());
  }
  return shown;
}

}  // namespace zyn::ZynProxy::testing
