// FixedConnector: a controller connector with set answers, for the query
// service's and the health metrics' tests. The answers may be changed from
// any thread.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "proxy/mpa/ua_connection.h"

namespace zyn::ZynProxy::testing {

class FixedConnector : public mpa::UAconnection {
 public:
  void Start() override {}
  void Stop() override {}
  bool Connect(const std::string&) override { return false; }
  bool Disconnect(const std::string&) override { return false; }
  void Listen(const zyn::net::Endpoint&) override {}
  void APHInfoReload() override {}
  void RegisterConnectionUpCallback(ConnectionCallback) override {}
  void RegisterConnectionDownCallback(ConnectionCallback) override {}
  void RegisterConnectionFailedCallback(ConnectionCallback) override {}
  void RegisterSetTnUuidCallback(SetTnUuidCallback) override {}
  void UpdateAphList(const std::vector<mpa::AphInfo>&) override {}
  void ControllerInfoReload() override {}
  bool IsConnectedToCcp(const std::string&) override { return connected.load(); }
  bool GetCcpInfo(std::string&, std::string&) override { return false; }
  void GetCcpConnectionStates(std::map<std::string, mpa::EndpointConnectionState>& states) override {
    states["ccp-a"] = mpa::CONNECTED;
    states["ccp-b"] = mpa::FAILED;
    states["ccp-c"] = static_cast<mpa::EndpointConnectionState>(9);
  }
  void RegisterResendCcpSessionCallback(ResendCcpSessionCallback) override {}
  mpa::EndpointConnectionState GetVersionMastershipClientConnectionState() override { return mpa::FAILED; }
  std::string GetVersionMastershipClientMasterCCPUuid() override { return "ccp-master"; }

  std::atomic<bool> connected{true};
};

}  // namespace zyn::ZynProxy::testing
