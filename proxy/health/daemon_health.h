// zyn::ZynProxy::DaemonHealthManager: on bare-metal nodes, watches the
// node's local agent daemons (one DaemonHealthMonitor per entry of its agent
// table), the local configuration database (its own echo through the
// CavedbClient) and the threat state (a ThreatStateMonitor on "zyn-bms"
// nodes), and reports them to the master controller: whenever the handshake
// announces a master it obtains a stub of quorix.zyn.daemon.AgentStatusMonitor
// at "zyn://<master uuid>" and sends an agent-status report one tick after
// the stub and one tick after each answer. Each report has a deadline; a
// report that fails for a communication error makes the manager drop the
// stub and ask for a new one. Given the controller connector
// (FollowControllerConnections), the stub is bound to the connection the
// connector reported up for the master, so that no other process announcing
// the master's uuid receives the reports. The command socket prints the
// same report (BuildAgentStatusReport).
//
// Start-up creates one manager (held by boost::shared_ptr) and calls Init on
// the main thread. Every callback the manager hands out holds it weakly.
// The timers, stub results and answers run on the provider's loop;
// BuildAgentStatusReport may be called from any thread. A recursive mutex
// guards the stub, its state, the master uuid and the agent table; it is
// taken before the threat monitor's own. The monitors' and the database's
// statuses are atomics written on the loop.
//
// The configuration manager sits in the layer above, so start-up hands in
// what the manager reads of it: the node type and a reader of the
// transport-node uuid (ConfigManager::GetTransportNodeUuid).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "platform/runtime/retry_policy.h"
#include "platform/runtime/timer.h"
#include "proxy/health/deadline_calls.h"
#include "proxy/health/health_timings.h"
#include "quorix/zyn/daemon/daemon.pb.h"
#include "quorix/zyn/daemon/daemon.zyn.h"
#include "rpc/stubs/stub_factory.h"

namespace zyn {
class AsioZynProvider;
}

namespace zyn::mpa {
class UAconnection;
}

namespace zyn::ZynProxy {

class CavedbClient;
class VersionMastershipHandshakeClient;
class VersionMastershipHandshakeManager;
class DaemonHealthMonitor;
class ThreatStateMonitor;

// The watched agents: the keys of the agent table and the types of the
// report's entries.
enum AgentType : uint32_t {
  AGENT_OPSD = 1,
  AGENT_CFGD = 2,
  AGENT_CAVEDB = 3,
  AGENT_DAEMON = 4,
};

enum AgentStatus : uint32_t {
  AGENT_UP = 1,
  AGENT_DOWN = 2,
};

class DaemonHealthManager : public boost::enable_shared_from_this<DaemonHealthManager> {
 public:
  enum ReportStubState : uint32_t {
    IDLE = 0,        // no master known, or the stub was reset
    CONNECTING = 1,  // a stub for the current master is being requested
    CONNECTED = 2,   // the stub is held
  };

  // The fixed endpoints of the watched parties (unix socket paths under the
  // root, zyn::RootPath).
  static constexpr const char* kOpsdEndpoint = "tcp://127.0.0.1:4098";
  static constexpr const char* kCfgdEndpoint = "tcp://127.0.0.1:4097";
  static constexpr const char* kAgentDaemonSocket = "/var/run/quorix/zyn-agent/zyn-agent-dh.sock";
  static constexpr const char* kThreatDetectorSocket = "/var/run/quorix/zyn-agent/threat-detector.sock";

  DaemonHealthManager(std::string node_type, std::function<std::string()> transport_node_uuid,
                      const HealthTimings& timings = HealthTimings());
  ~DaemonHealthManager();

  DaemonHealthManager(const DaemonHealthManager&) = delete;
  DaemonHealthManager& operator=(const DaemonHealthManager&) = delete;

  // Registers with the handshake client, else with the handshake manager
  // (either may be null), builds the agent table from the node type and
  // starts the database echo when `cavedb` is given. Once, on the main
  // thread.
  bool Init(AsioZynProvider* provider, boost::shared_ptr<VersionMastershipHandshakeClient> client,
            boost::shared_ptr<VersionMastershipHandshakeManager> manager, boost::shared_ptr<CavedbClient> cavedb);

  // Follows the controller connector's connections up and down, so that
  // the report stub is bound to the master's connection. Once, on the main
  // thread, before the connector starts. Without it the stub goes to the
  // connection that announced the master's uuid.
  void FollowControllerConnections(mpa::UAconnection& connector);

  // At shut-down, before the provider goes: ends the timers, drops the
  // report stub, the monitors' stubs and connections and the store client.
  // On the main thread once the loop has ended.
  void Stop();

  // Creates, connects and stores one monitor; a type already in the table
  // is refused with a warning.
  void AddMonitor(uint32_t agent_type, const std::string& endpoint, const std::string& name);

  // The mastership-update and stub-reset callbacks of the handshake. Main
  // loop.
  void ProcessMasterShipUpdate(const std::string& master_uuid);
  void ResetMonitorReportStub();

  // Fills `report`; callable from any thread. False when the transport-node
  // uuid is not a uuid: the report then lacks it (the rest is filled).
  bool BuildAgentStatusReport(quorix::zyn::daemon::AgentStatusReportMsg& report);

  ReportStubState report_stub_state();
  uint32_t database_status() const { return db_status_.load(std::memory_order_relaxed); }

 private:
  using Stub = quorix::zyn::daemon::AgentStatusMonitor::Stub;
  using Lock = boost::recursive_mutex::scoped_lock;

  template <class... A>
  std::function<void(A...)> Weak(void (DaemonHealthManager::*method)(A...));

  void RequestReportStub();
  void OnReportStubOf(uint64_t request, std::optional<Stub> stub, rpc::StubCreationStatus status);
  void OnReportStub(std::optional<Stub> stub, rpc::StubCreationStatus status);
  // Drops the stub and any report in flight on it.
  void DropStub();
  void ArmReportTimer();
  void ReportTimerCB();
  void ReportResponseCB(const quorix::zyn::daemon::AgentStatusResponseMsg& response, const rpc::Status& status);
  void CavedbMonitorTimerCB();
  void CavedbEchoCallback(const std::string& reply, const rpc::Status& status);
  void OnControllerUp(const std::string& uuid, uint32_t connection_id);
  void OnControllerDown(const std::string& uuid, uint32_t connection_id);

  const std::string node_type_;
  const std::function<std::string()> transport_node_uuid_;
  const HealthTimings timings_;
  boost::shared_ptr<VersionMastershipHandshakeClient> handshake_client_;
  boost::shared_ptr<VersionMastershipHandshakeManager> handshake_manager_;
  boost::shared_ptr<CavedbClient> cavedb_;
  zyn::RetryPolicy report_stub_retry_policy_;
  boost::recursive_mutex mutex_;
  zyn::TimerHandle report_timer_;
  zyn::TimerHandle report_stub_retry_timer_;
  zyn::TimerHandle cavedb_timer_;
  int64_t last_cavedb_echo_ns_ = 0;
  std::atomic<uint32_t> db_status_;
  std::optional<Stub> stub_;
  std::unordered_map<uint32_t, std::shared_ptr<DaemonHealthMonitor>> agent_table_;
  AsioZynProvider* provider_ = nullptr;
  std::string master_uuid_;
  std::shared_ptr<ThreatStateMonitor> threat_monitor_;
  ReportStubState report_stub_state_ = IDLE;
  bool cavedb_echo_ready_ = true;
  // Numbers the stub requests, so that the result of a request overtaken by
  // a later one (another master, a retry) is dropped.
  uint64_t stub_request_ = 0;
  std::shared_ptr<DeadlineCalls<quorix::zyn::daemon::AgentStatusResponseMsg>> report_calls_;
  // The controller connections up, by controller uuid, while the manager
  // follows the connector.
  bool follow_controllers_ = false;
  std::unordered_map<std::string, uint32_t> controller_connections_;
};

// 1 "zyn-opsd", 2 "zyn-cfgd", 3 "zyn-cavedb", 4 "zyn-agent-daemon", else
// "invalid".
std::string AgentTypeToName(uint32_t agent_type);
// "UP" for 1, "DOWN" for 2, else "INVILID" (the text the command socket's
// readers know).
std::string AgentStatusToString(int32_t agent_status);

}  // namespace zyn::ZynProxy
