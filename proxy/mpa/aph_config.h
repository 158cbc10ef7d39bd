// The hub records of the management-plane agent that start-up and the
// command interfaces read: one hub (AphInfo) with its connection state, the
// hub cluster, the intent-certificate cache and the hub configuration
// manager that holds the appliance-info file's hub list.
//
// The classes are declared with the operations start-up, the command
// interfaces and the health metrics call; the agent defines them. Until it
// does, start-up skips their steps (logging that it does).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "platform/net/endpoint.h"

namespace zyn::mpa {

enum class AphConnectionState : int {
  NOT_CONNECTED = 0,
  CONNECTED = 1,
  FAILED_TO_CONNECT = 2,
};

// Hub uuid to the hub's intent certificate (PEM text).
struct IntentCertCache {
  std::map<std::string, std::string> certificates;
};

// One hub of the cluster.
struct AphInfo {
  std::string uuid;
  AphConnectionState connection_state = AphConnectionState::NOT_CONNECTED;
};

class AphAddressCluster {
 public:
  // A copy of the members, in the cluster's order, taken under its mutex.
  std::vector<AphInfo> GetAphList() const;
};

// The HTTP proxies the agent's own connections go through, with the
// round-robin index of the next one.
using HttpProxyEndpoints = std::pair<uint32_t, std::vector<zyn::net::Endpoint>>;

class AphConfigManager {
 public:
  // Holds the hub list of `appliance_info_file`; reads nothing yet.
  AphConfigManager(boost::shared_ptr<IntentCertCache> cache, const std::string& appliance_info_file);
  // Reads the file unless a valid hub configuration was found already; never
  // throws.
  void CheckAphConfigFile();
  void SetHttpProxyEndpoints(const HttpProxyEndpoints& proxies);
  // True once the file listed at least one hub.
  bool HasValidAphConfig() const;
  // The cluster of the current hub configuration; null when there is none.
  boost::shared_ptr<AphAddressCluster> GetCluster() const;
};

}  // namespace zyn::mpa
