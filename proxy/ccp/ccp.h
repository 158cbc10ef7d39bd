// The control-plane connectivity objects that start-up builds and the
// configuration manager, the command interfaces and the health metrics call:
// the controller connectors (behind zyn::mpa::UAconnection), the handshake
// client and manager, the alarm reporters, the connection-expiry scheduler
// and the CCP-session store client of the local configuration database.
// Declared with the operations those callers use; the control-plane
// subsystem defines them. Until it does, start-up skips the steps that build
// them (logging that it does).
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
#include "proxy/ccp/connection_expiry_scheduler.h"
#include "proxy/mpa/ua_connection.h"
#include "quorix/zyn/common.pb.h"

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

class VersionMastershipHandshakeClientV2 {
 public:
  enum HandshakeState : int {
    Starting = 0,
    RequestingStub = 1,
    CheckingVersion = 2,
    GettingMaster = 3,
    DataSyncPrepareStub = 4,
    DataSyncPrepareStubDone = 5,
    DataSyncStart = 6,
    DataSyncStopRequest = 7,
    DataSyncStop = 8,
    DataSyncStopDone = 9,
    Active = 10,
  };
};

class CcpLcpAlarmReporter {
 public:
  CcpLcpAlarmReporter(TimerFactory& timers, boost::shared_ptr<ConfigManager> config);
  ~CcpLcpAlarmReporter();
};

// The connector of controller-cluster nodes.
class CcpConnection : public mpa::UAconnection, public boost::enable_shared_from_this<CcpConnection> {
 public:
  CcpConnection(rpc::AsioZynRpcProvider& rpc, boost::shared_ptr<ConfigManager> config, CcpLcpAlarmReporter& alarm);
};

// The connector of every other node outside listening mode.
class CcpConnectionV2 : public mpa::UAconnection, public boost::enable_shared_from_this<CcpConnectionV2> {
 public:
  CcpConnectionV2(rpc::AsioZynRpcProvider& rpc, boost::shared_ptr<ConfigManager> config, CcpLcpAlarmReporter& alarm);
};

// The listening-mode connector: controller and hub connector in one.
class ConnectionListener : public mpa::UAconnection, public boost::enable_shared_from_this<ConnectionListener> {
 public:
  ConnectionListener(AsioZynProvider& provider, boost::shared_ptr<ConfigManager> config, CcpLcpAlarmReporter& alarm);
};

// The proxy's client of the local configuration database, as the
// configuration manager and the handshake call it. Every operation starts
// its work and returns at once; results arrive on the main provider's loop.
// The control-plane subsystem implements it on the database client; tests
// implement it to see what the configuration manager asks.
class CavedbClient {
 public:
  virtual ~CavedbClient() = default;
  // Re-reads the stored CCP session records and writes them back.
  virtual void RequestCcpSession() = 0;
  // Records the controllers' address and fqdn data in the CCP session.
  virtual void UpdateFqdn(std::vector<CcpConfig> controllers) = 0;
  // Flushes the desired configuration the controllers pushed.
  virtual void FlushDesiredConfig() = 0;
  // Writes the CCP session record.
  virtual void WriteCcpSession(const quorix::zyn::UuidMsg& ccp_uuid, uint32_t state, uint64_t value,
                               const std::vector<CcpConfig>& controllers) = 0;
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
};

class VersionMastershipHandshakeManager {
 public:
  VersionMastershipHandshakeManager(rpc::AsioZynRpcProvider& rpc, TimerFactory& timers,
                                    boost::shared_ptr<mpa::UAconnection> connector,
                                    boost::shared_ptr<CavedbClient> cavedb, boost::shared_ptr<ConfigManager> config,
                                    const std::string& tn_uuid);
  virtual ~VersionMastershipHandshakeManager();
  bool Init();
  bool Start();
  // Controller uuid to the state of its client (active and passive); main
  // loop only.
  virtual std::map<std::string, VersionMastershipHandshakeClientV2::HandshakeState> GetCcpUuids();
};

class CertKeyExpiryAlarmReporter {
 public:
  CertKeyExpiryAlarmReporter(TimerFactory& timers, boost::shared_ptr<ConfigManager> config);
  void RefreshCertificate();
};

}  // namespace zyn::ZynProxy
