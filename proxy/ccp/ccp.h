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
  // Echoes `text` through the database; the callback gets the reply text and
  // the final status on the main loop. False, and no callback, when the echo
  // was not sent (a client that cannot echo sends none).
  virtual bool Echo(const std::string& text,
                    std::function<void(const std::string& reply, const rpc::Status& status)> callback) {
    (void)text;
    (void)callback;
    return false;
  }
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
  std::vector<std::function<void(const std::string& master_uuid)>> mastership_update_callbacks_;
  // Called in order when the client forgets its controller. Main loop only.
  std::vector<std::function<void()>> reset_callbacks_;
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

  // Called in order with the master's uuid each time a controller becomes
  // active; users register by appending. Main loop only.
  std::vector<std::function<void(const std::string& master_uuid)>> mastership_update_callbacks_;
  // Called in order when the active client is dropped. Main loop only.
  std::vector<std::function<void()>> stub_reset_callbacks_;
};

class CertKeyExpiryAlarmReporter {
 public:
  CertKeyExpiryAlarmReporter(TimerFactory& timers, boost::shared_ptr<ConfigManager> config);
  void RefreshCertificate();
};

class ConnectionExpiryScheduler {
 public:
  ConnectionExpiryScheduler(TimerFactory& timers, boost::shared_ptr<ConfigManager> config,
                            std::shared_ptr<CertKeyExpiryAlarmReporter> reporter, std::function<void()> on_expiry);
  void ScheduleExpiryTimer();
};

}  // namespace zyn::ZynProxy
