// What the command socket, the configuration query service and the health
// metrics read of the management-plane agent, the handshake and the
// daemon-health manager: each as a function that the owner of that object
// hands in. An empty function stands for an absent object (no hub cluster,
// no handshake client or manager, no daemon-health manager) and gets the
// answers given for one.
//
// Each reader is called on the thread of its user (the command thread; the
// main loop for the handshake views; the health agent's client thread) and
// must take the lock of the object it reads.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "proxy/mpa/aph_config.h"
#include "quorix/zyn/daemon/daemon.pb.h"

namespace zyn::ZynProxy {

// A copy of the hub cluster's member list (AphConfigManager::GetCluster,
// then AphAddressCluster::GetAphList); nullopt when there is no cluster.
using HubListReader = std::function<std::optional<std::vector<mpa::AphInfo>>()>;

// Fills the agent-status report (DaemonHealthManager::BuildAgentStatusReport).
using AgentReportReader = std::function<void(quorix::zyn::daemon::AgentStatusReportMsg&)>;

// The first-generation handshake client of controller-cluster nodes: its
// state (VersionMastershipHandshakeClient::GetState). Main loop only.
struct HandshakeClientView {
  std::function<int()> state;
};

// The handshake manager of the other nodes: controller uuid to the state of
// its client (VersionMastershipHandshakeManager::GetCcpUuids). Main loop only.
struct HandshakeManagerView {
  std::function<std::map<std::string, int>()> states;
};

}  // namespace zyn::ZynProxy
