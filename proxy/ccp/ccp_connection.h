// zyn::ZynProxy::CcpConnection: the controller connector of
// controller-cluster nodes. It keeps at most one RPC connection, to one
// listed controller at a time (first the configuration manager's
// round-robin choice, later whichever controller the first-generation
// handshake names as master, the next in round-robin order whenever the
// connection cannot be made), through a connection manager of its own on
// the main provider; reports that connection coming up, going down and
// failing to every registered callback and to the controller connection
// alarm; follows controller-info reloads and transport-node-uuid changes,
// and rewrites the CCP-session record when a reload finds the connected
// controller unchanged.
//
// Ownership: held by boost shared pointer; every callback it hands out
// holds it weakly. The alarm reporter is not owned and must outlive it.
//
// Threads: Start, Stop, Connect, Disconnect, the connection events, the
// reload and RegenerateSecurityContexts run on the main loop. `mutex_`
// guards the connection fields, the transport-node uuid and the
// registrations; the state queries take it and may come from any thread.
// It is never held while Connect, Disconnect or a registered callback runs;
// the alarm reporter and the configuration manager are called with it held.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "proxy/mpa/ua_connection.h"
#include "rpc/connection/connection_info.h"
#include "rpc/transport/connection_manager.h"

namespace zyn::rpc {
class AsioZynRpcProvider;
}

namespace zyn::ZynProxy {

class ControllerConfig;
class CcpLcpAlarmReporter;

class CcpConnection : public mpa::ControllerConnector, public boost::enable_shared_from_this<CcpConnection> {
 public:
  CcpConnection(rpc::AsioZynRpcProvider& rpc, boost::shared_ptr<ControllerConfig> config, CcpLcpAlarmReporter& alarm);
  // Clears the configuration manager's reload callbacks.
  ~CcpConnection() override;

  CcpConnection(const CcpConnection&) = delete;
  CcpConnection& operator=(const CcpConnection&) = delete;

  void Start() override;
  void Stop() override;
  void Connect(const std::string& uuid) override;
  // Tears down the current connection, whatever `uuid` says.
  void Disconnect(const std::string& uuid) override;
  void ControllerInfoReload() override;
  // Whether the one connection is up; `uuid` is not consulted.
  bool IsConnectedToCcp(const std::string& uuid) override;
  void GetCcpInfo(std::string& uuid, zyn::net::Endpoint& endpoint) override;
  mpa::EndpointConnectionState GetVersionMastershipClientConnectionState() override;
  std::string GetVersionMastershipClientMasterCCPUuid() override;
  void RegenerateSecurityContexts() override;

 private:
  void BuildConnectionParams(rpc::ConnectionParams& params);
  void OnConnectionUp(const rpc::ConnectionInfo& info);
  void OnConnectionDown(const zyn::net::Endpoint& endpoint, rpc::CloseReason reason);
  void OnConnectionFailed(rpc::ConnectionKeeper::FailureReason reason);
  void ConnectToNextCcp();

  rpc::AsioZynRpcProvider& rpc_;
  boost::shared_ptr<ControllerConfig> config_;
  std::unique_ptr<rpc::ConnectionManager> connection_manager_;
  zyn::net::Endpoint endpoint_;
  std::string uuid_;
  mpa::EndpointConnectionState state_ = mpa::DISCONNECTED;
  uint32_t connection_id_ = 0;
  std::string tn_uuid_;
  std::mutex mutex_;
  CcpLcpAlarmReporter* alarm_;
};

}  // namespace zyn::ZynProxy
