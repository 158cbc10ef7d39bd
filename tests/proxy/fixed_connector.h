// FixedConnector: a controller connector with set answers, for the query
// service's and the health metrics' tests. The answers may be changed from
// any thread. Hub: a hub record for the hub-list readers of those tests.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "proxy/mpa/ua_connection.h"

namespace zyn::ZynProxy::testing {

// A hub record with only the fields the readers of the hub list show.
inline mpa::AphInfo Hub(const std::string& uuid, mpa::AphConnectionState state) {
  mpa::AphInfo hub;
  hub.uuid = uuid;
  hub.connection_state = state;
  return hub;
}

class FixedConnector : public mpa::ControllerConnector {
 public:
  void Connect(const std::string&) override {}
  void Disconnect(const std::string&) override {}
  void ControllerInfoReload() override {}
  bool IsConnectedToCcp(const std::string&) override { return connected.load(); }
  void GetCcpInfo(std::string&, zyn::net::Endpoint&) override {}
  void GetCcpConnectionStates(mpa::CcpConnectionStates& states) override {
    states["ccp-a"] = mpa::CONNECTED;
    states["ccp-b"] = mpa::FAILED;
    states["ccp-c"] = static_cast<mpa::EndpointConnectionState>(9);
  }
  mpa::EndpointConnectionState GetVersionMastershipClientConnectionState() override { return mpa::FAILED; }
  std::string GetVersionMastershipClientMasterCCPUuid() override { return "ccp-master"; }

  std::atomic<bool> connected{true};
};

}  // namespace zyn::ZynProxy::testing
