// zyn::ZynProxy::CcpConnectionV2: the controller connector of every node
// that is neither a controller-cluster node nor in listening mode. It keeps
// one RPC connection per controller it was asked to reach, through a
// connection manager of its own on the main provider, records each in a map
// keyed by the controller's endpoint, reports every connection coming up,
// going down and failing to its registered callbacks and to the controller
// connection alarm, fails over to another listed controller when the
// attempts to one are exhausted, and reconciles its connections on a
// controller-info reload or a client-certificate renewal. When the
// transport-node uuid changes it swaps the transport's local endpoint id:
// it drops one holder of the old id (start-up's announcement or its own
// earlier swap) and becomes a holder of the new one, so an id that another
// component also holds stays announced.
//
// Ownership: made by Create and held by boost shared pointer; every
// callback it hands out holds it weakly. The alarm reporter is not owned
// and must outlive it.
//
// Threads: Start, Stop, the connection events, ControllerInfoReload and
// RegenerateSecurityContexts run on the main loop. `mutex_` guards the
// connection map and the registrations; the state queries take it and may
// be called from any thread. Lock order: `mutex_`, then the configuration
// manager's, then the connection manager's. Callbacks run without it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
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

class CcpConnectionV2 : public mpa::ControllerConnector, public boost::enable_shared_from_this<CcpConnectionV2> {
 public:
  static boost::shared_ptr<CcpConnectionV2> Create(rpc::AsioZynRpcProvider& rpc,
                                                   boost::shared_ptr<ControllerConfig> config,
                                                   CcpLcpAlarmReporter& alarm);
  CcpConnectionV2(rpc::AsioZynRpcProvider& rpc, boost::shared_ptr<ControllerConfig> config, CcpLcpAlarmReporter& alarm);
  // Clears the configuration manager's reload callbacks.
  ~CcpConnectionV2() override;

  void Start() override;
  void Stop() override;
  void Connect(const std::string& uuid) override;
  void Disconnect(const std::string& uuid) override;
  void ControllerInfoReload() override;
  bool IsConnectedToCcp(const std::string& uuid) override;
  void GetCcpInfo(std::string& uuid, zyn::net::Endpoint& endpoint) override;
  void GetCcpConnectionStates(mpa::CcpConnectionStates& states) override;
  void RegisterResendCcpSessionCallback(const mpa::ResendCcpSessionCallback& callback) override;
  mpa::EndpointConnectionState GetVersionMastershipClientConnectionState() override;
  std::string GetVersionMastershipClientMasterCCPUuid() override;
  void RegenerateSecurityContexts() override;

 private:
  void BuildConnectionParams(const zyn::net::Endpoint& endpoint, rpc::ConnectionParams& params);
  void OnConnectionUp(const rpc::ConnectionInfo& info);
  void OnConnectionDown(const zyn::net::Endpoint& endpoint, rpc::CloseReason reason);
  void OnConnectionFailed(const zyn::net::Endpoint& endpoint, rpc::ConnectionKeeper::FailureReason reason);
  void ConnectToNewCcps(const std::string& failed_uuid);
  bool FindConnectionRecord(const zyn::net::Endpoint& endpoint, mpa::ConnectionRecord& record);
  // Whether some record is CONNECTED; the caller holds the mutex.
  bool AnyConnectedLocked() const;
  void ClearDeprecatedConnection(bool clear_all);
  // Drops the endpoint's keeper and closes its connection `connection_id`
  // (0: none is up); false when the endpoint has no keeper.
  bool Teardown(const zyn::net::Endpoint& endpoint, uint32_t connection_id);

  rpc::AsioZynRpcProvider& rpc_;
  boost::shared_ptr<ControllerConfig> config_;
  std::unique_ptr<rpc::ConnectionManager> connection_manager_;
  // By endpoint URI: a fixed order for the queries that pick a record.
  std::map<std::string, mpa::ConnectionRecord> connections_;
  std::string tn_uuid_;
  std::mutex mutex_;
  CcpLcpAlarmReporter* alarm_;
  mpa::ResendCcpSessionCallback resend_callback_;
};

}  // namespace zyn::ZynProxy
