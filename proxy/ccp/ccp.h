// The control-plane connectivity objects that start-up builds and the
// configuration manager, the command interfaces and the health metrics call:
// the controller connectors (behind zyn::mpa::UAconnection), the handshake
// client and manager, the alarm reporters, the connection-expiry scheduler
// and the CCP-session store client of the local configuration database.
// The controller connector, the second-generation handshake with its
// manager, the controller connection alarm and the CCP-session store client
// have headers of their own (included here) and are defined in
// proxy/control_plane/, beside the configuration manager they call. The
// others are declared with the operations their callers use; until they
// are built, start-up skips the steps that need them (logging that it
// does).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "platform/net/endpoint.h"
#include "proxy/ccp/cavedb_client.h"
#include "proxy/ccp/ccp_connection_v2.h"
#include "proxy/ccp/ccp_lcp_alarm_reporter.h"
#include "proxy/ccp/cert_key_expiry_alarm_reporter.h"
#include "proxy/ccp/connection_expiry_scheduler.h"
#include "proxy/ccp/handshake_client_v2.h"
#include "proxy/ccp/handshake_manager.h"
#include "proxy/mpa/ua_connection.h"
#include "quorix/zyn/common.pb.h"
#include "rpc/wire/status.h"

namespace zyn {
class AsioZynProvider;
class TimerFactory;
namespace rpc {
class AsioZynRpcProvider;
}
}  // namespace zyn

namespace zyn::ZynProxy {

class ConfigManager;
struct CcpConfig;

// The connector of controller-cluster nodes.
class CcpConnection : public mpa::UAconnection, public boost::enable_shared_from_this<CcpConnection> {
 public:
  CcpConnection(rpc::AsioZynRpcProvider& rpc, boost::shared_ptr<ConfigManager> config, CcpLcpAlarmReporter& alarm);
};

// The listening-mode connector: controller and hub connector in one.
class ConnectionListener : public mpa::UAconnection, public boost::enable_shared_from_this<ConnectionListener> {
 public:
  ConnectionListener(AsioZynProvider& provider, boost::shared_ptr<ConfigManager> config, CcpLcpAlarmReporter& alarm);
};

class VersionMastershipHandshakeClient {
 public:
  VersionMastershipHandshakeClient(rpc::AsioZynRpcProvider& rpc, TimerFactory& timers,
                                   boost::shared_ptr<mpa::UAconnection> connector,
                                   boost::shared_ptr<CavedbClient> cavedb, boost::shared_ptr<ConfigManager> config,
                                   const std::string& tn_uuid, const std::string& client_id);
  bool Init();
  bool Start();
  // Main loop only.
  VersionMastershipHandshakeClientV2::HandshakeState GetState() const;

  // Called in order with the master's uuid when the client becomes Active;
  // users register by appending. Main loop only.
  std::vector<std::function<void(const std::string& master_uuid)>> mastership_update_callbacks;
  // Called in order when the client forgets its controller. Main loop only.
  std::vector<std::function<void()>> reset_callbacks;
};

}  // namespace zyn::ZynProxy
