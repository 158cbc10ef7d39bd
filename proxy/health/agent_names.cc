/*
 * Turns the agent type and status numbers of a report into display text; any number without a case
 * gets a fallback word instead of an error.
 */
#include "proxy/health/daemon_health.h"

namespace zyn::ZynProxy {

std::string AgentTypeToName(uint32_t agent_type) {
  switch (agent_type) {
    case 1:
      return "zyn-opsd";
    case 2:
      return "zyn-cfgd";
    case 3:
      return "zyn-cavedb";
    case 4:
      return "zyn-agent-daemon";
    default:
      return "invalid";
  }
}

std::string AgentStatusToString(int32_t agent_status) {
  switch (agent_status) {
    case 1:
      return "UP";
    case 2:
      return "DOWN";
    default:
      return "INVILID";
  }
}

}  // namespace zyn::ZynProxy
