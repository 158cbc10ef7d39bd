// The daemon-health manager of bare-metal nodes as start-up creates it and
// the command socket reads it, and the texts of agent types and statuses.
// The manager is declared with the operations its callers use; the health
// subsystem defines it. Until it does, start-up skips its steps (logging
// that it does). The two text functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "quorix/zyn/daemon/daemon.pb.h"

namespace zyn {
class AsioZynProvider;
}

namespace zyn::ZynProxy {

class ConfigManager;
class CavedbClient;
class VersionMastershipHandshakeClient;
class VersionMastershipHandshakeManager;

class DaemonHealthManager : public boost::enable_shared_from_this<DaemonHealthManager> {
 public:
  explicit DaemonHealthManager(boost::shared_ptr<ConfigManager> config);
  // One of the two handshake pointers is null.
  bool Init(AsioZynProvider* provider, boost::shared_ptr<VersionMastershipHandshakeClient> client,
            boost::shared_ptr<VersionMastershipHandshakeManager> manager, boost::shared_ptr<CavedbClient> cavedb);
  // Fills `report`; callable from any thread.
  void BuildAgentStatusReport(quorix::zyn::daemon::AgentStatusReportMsg& report);
};

// 1 "zyn-opsd", 2 "zyn-cfgd", 3 "zyn-cavedb", 4 "zyn-agent-daemon", else
// "invalid".
std::string AgentTypeToName(uint32_t agent_type);
// "UP" for 1, "DOWN" for 2, else "INVILID" (the text the command socket's
// readers know).
std::string AgentStatusToString(int32_t agent_status);

}  // namespace zyn::ZynProxy
