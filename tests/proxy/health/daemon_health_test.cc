// The daemon-health monitors and manager against test daemons, a threat
// detector and controllers in processes of their own, on a provider of the
// test's own, with the periods shortened (a 100 ms tick, a 400 ms UP window,
// a 300 ms call deadline) so that each case sees several ticks.
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include "platform/runtime/run_and_wait.h"
#include "proto/util/uuid_msg.h"
#include "proxy/ccp/cavedb_client.h"
#include "proxy/health/daemon_health.h"
#include "proxy/health/daemon_health_monitor.h"
#include "proxy/health/threat_state_monitor.h"
#include "services/cavedb/cave_db_client.h"
#include "services/provider/asio_zyn_provider.h"
#include "tests/proxy/health/health_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace zyn::ZynProxy {
namespace {

using quorix::zyn::daemon::AgentStatusReportMsg;
using testing::HealthPeer;
using zyn::testing::WaitUntil;

constexpr const char* kNodeUuid = "5f0e7c1a-9b2d-4c3e-8f41-0a1b2c3d4e5f";
constexpr const char* kMaster1 = "11111111-2222-3333-4444-555555555555";
constexpr const char* kMaster2 = "66666666-7777-8888-9999-aaaaaaaaaaaa";

HealthTimings FastTimings() {
  HealthTimings t;
  t.tick = std::chrono::milliseconds(100);
  t.up_window = std::chrono::milliseconds(400);
  t.call_deadline = std::chrono::milliseconds(300);
  t.stub_retry = std::chrono::milliseconds(100);
  t.keeper_initial = std::chrono::milliseconds(50);
  t.keeper_max = std::chrono::milliseconds(200);
  return t;
}

// A test root (ZYN_ROOT) and a provider running on its own thread; objects
// made on the loop are destroyed there.
class HealthTest : public ::testing::Test {
 protected:
  HealthTest() {
    setenv("ZYN_ROOT", root_.path().c_str(), 1);
    provider_ = std::make_unique<zyn::AsioZynProvider>("health-test");
    provider_->RunAsync();
  }
  // Before the fixtures' members go: what runs at tear-down uses them.
  void TearDown() override {
    OnLoop([this] { teardown_(); });
  }
  ~HealthTest() override {
    provider_->Shutdown();
    provider_.reset();
    unsetenv("ZYN_ROOT");
  }
  void OnLoop(const std::function<void()>& fn) {
    ASSERT_TRUE(RunAndWait(provider_->dispatcher(), fn, std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  }
  // Runs at tear-down, on the loop.
  void AtTeardown(std::function<void()> fn) {
    auto before = std::move(teardown_);
    teardown_ = [before, fn] {
      fn();
      before();
    };
  }
  std::string UnixUri(const std::string& name) { return "unix://" + root_.path() + "/" + name + ".sock"; }

  zyn::testing::TempDir root_;
  std::unique_ptr<zyn::AsioZynProvider> provider_;
  std::function<void()> teardown_ = [] {};
};

// --- DaemonHealthMonitor -----------------------------------------------------

class MonitorTest : public HealthTest {
 protected:
  std::shared_ptr<DaemonHealthMonitor> Watch(const std::string& uri, uint32_t type, const std::string& name) {
    std::shared_ptr<DaemonHealthMonitor> monitor;
    OnLoop([&] {
      monitor = std::make_shared<DaemonHealthMonitor>(uri, type, name, *provider_, FastTimings());
      monitor->Connect();
    });
    AtTeardown([monitor]() mutable { monitor.reset(); });
    return monitor;
  }
  static bool Becomes(const std::shared_ptr<DaemonHealthMonitor>& monitor, uint32_t status) {
    return WaitUntil([&] { return monitor->status() == status; });
  }
};

TEST_F(MonitorTest, DownWhenKilledAndUpAgainWhenBack) {
  const std::string uri = UnixUri("opsd");
  auto daemon = std::make_unique<HealthPeer>(std::vector<std::string>{"daemon", "zyn-opsd", uri});
  auto monitor = Watch(uri, AGENT_OPSD, "zyn-opsd");
  EXPECT_EQ(monitor->status(), AGENT_DOWN);
  ASSERT_TRUE(WaitUntil([&] { return daemon->Count() > 0; }));
  ASSERT_TRUE(Becomes(monitor, AGENT_UP));
  daemon->Kill();
  ASSERT_TRUE(Becomes(monitor, AGENT_DOWN));
  daemon = std::make_unique<HealthPeer>(std::vector<std::string>{"daemon", "zyn-opsd", uri});
  ASSERT_TRUE(WaitUntil([&] { return daemon->Count() > 0; }));
  ASSERT_TRUE(Becomes(monitor, AGENT_UP));
}

// A daemon that stops answering, or answers with failures, is reported DOWN;
// once it answers again (the hung echo cancelled at its deadline) it is UP.
TEST_F(MonitorTest, FaultyAnswersTurnDownAndRecover) {
  const std::string uri = UnixUri("agent");
  HealthPeer daemon({"daemon", "zyn-agent", uri});
  auto monitor = Watch(uri, AGENT_DAEMON, "zyn-agent");
  ASSERT_TRUE(Becomes(monitor, AGENT_UP));
  for (const std::string fault : {"hang", "fail 14"}) {
    SCOPED_TRACE(fault);
    ASSERT_TRUE(daemon.Command(fault));
    ASSERT_TRUE(Becomes(monitor, AGENT_DOWN));
    ASSERT_TRUE(daemon.Command("answer"));
    ASSERT_TRUE(Becomes(monitor, AGENT_UP));
  }
}

// Slow answers within the deadline keep the daemon UP; a closed connection
// is reopened and the echoes go on over the new one.
TEST_F(MonitorTest, SlowAnswersAndReconnection) {
  const std::string uri = UnixUri("cfgd");
  HealthPeer daemon({"daemon", "zyn-cfgd", uri});
  auto monitor = Watch(uri, AGENT_CFGD, "zyn-cfgd");
  ASSERT_TRUE(Becomes(monitor, AGENT_UP));
  ASSERT_TRUE(daemon.Command("slow 50"));
  const uint64_t before = daemon.Count();
  ASSERT_TRUE(WaitUntil([&] { return daemon.Count() >= before + 8; }));
  EXPECT_EQ(monitor->status(), AGENT_UP);
  ASSERT_TRUE(daemon.Command("answer"));
  ASSERT_TRUE(daemon.Command("close"));
  const uint64_t closed_at = daemon.Count();
  ASSERT_TRUE(WaitUntil([&] { return daemon.Count() >= closed_at + 5; }));
  ASSERT_TRUE(Becomes(monitor, AGENT_UP));
}

// --- ThreatStateMonitor ------------------------------------------------------

TEST_F(HealthTest, ThreatStateFollowsTheDetectorAndIsHiddenWhileDown) {
  const std::string uri = UnixUri("threat");
  HealthPeer detector({"threat", uri});
  ASSERT_TRUE(detector.Command("state 3 1:2 7:1"));
  std::shared_ptr<ThreatStateMonitor> monitor;
  OnLoop([&] {
    monitor = std::make_shared<ThreatStateMonitor>(uri, *provider_, FastTimings());
    monitor->Connect();
  });
  AtTeardown([monitor]() mutable { monitor.reset(); });
  auto state_is = [&](uint32_t want_status, int want_state, int want_threats) {
    return WaitUntil([&] {
      uint32_t status = 0;
      quorix::zyn::sha::TnThreatStateMsg state;
      monitor->GetThreatState(status, state);
      return status == want_status && state.state() == want_state && state.threats_size() == want_threats;
    });
  };
  ASSERT_TRUE(state_is(AGENT_UP, 3, 2));
  {
    uint32_t status = 0;
    quorix::zyn::sha::TnThreatStateMsg state;
    monitor->GetThreatState(status, state);
    EXPECT_EQ(state.threats(1).entity_type(), 7);  // kept as received; the manager maps it
  }
  ASSERT_TRUE(detector.Command("hang"));
  ASSERT_TRUE(state_is(AGENT_DOWN, 1, 0));
  ASSERT_TRUE(detector.Command("state 2"));
  ASSERT_TRUE(detector.Command("answer"));
  ASSERT_TRUE(state_is(AGENT_UP, 2, 0));
  ASSERT_TRUE(detector.Command("fail 2"));
  ASSERT_TRUE(state_is(AGENT_DOWN, 1, 0));
  ASSERT_TRUE(detector.Command("answer"));
  ASSERT_TRUE(state_is(AGENT_UP, 2, 0));
}

// --- DaemonHealthManager -----------------------------------------------------

// The proxy's database client as the manager uses it: the echo through the
// platform client; the session operations are not used here.
class EchoingCavedb : public CavedbClient {
 public:
  explicit EchoingCavedb(zyn::AsioZynProvider& provider, const std::string& uri)
      : client_("zyn-proxy", zyn::net::Endpoint(uri), provider, nullptr, true, false, false) {
    client_.StartAsync();
  }
  void RequestCcpSession() override {}
  void UpdateFqdn(std::vector<CcpConfig>) override {}
  void FlushDesiredConfig() override {}
  void WriteCcpSession(const quorix::zyn::UuidMsg&, uint32_t, uint64_t, const std::vector<CcpConfig>&) override {}
  bool Echo(const std::string& text,
            std::function<void(const std::string& reply, const rpc::Status& status)> callback) override {
    return client_.Echo(text, std::move(callback), 300);
  }

 private:
  zyn::cavedb::CaveDbClient client_;
};

class ManagerTest : public HealthTest {
 protected:
  std::shared_ptr<DaemonHealthManager> Start(const std::string& node_type,
                                             boost::shared_ptr<CavedbClient> cavedb = nullptr) {
    boost::shared_ptr<DaemonHealthManager> manager;
    OnLoop([&] {
      manager = boost::make_shared<DaemonHealthManager>(
          node_type,
          [this] {
            std::lock_guard<std::mutex> lock(mutex_);
            return tn_uuid_;
          },
          FastTimings());
      manager->Init(provider_.get(), nullptr, nullptr, cavedb);
    });
    AtTeardown([manager, cavedb]() mutable {
      manager.reset();
      cavedb.reset();
    });
    return std::shared_ptr<DaemonHealthManager>(manager.get(), [manager](DaemonHealthManager*) {});
  }
  void SetNodeUuid(const std::string& uuid) {
    std::lock_guard<std::mutex> lock(mutex_);
    tn_uuid_ = uuid;
  }
  // A connection of the test's provider to the controller, kept up, as the
  // controller connector keeps it in the daemon.
  void Reach(const HealthPeer& controller) {
    OnLoop([&] {
      rpc::ConnectionKeeper keeper =
          provider_->rpc()
              .NewConnectionKeeperBuilder(zyn::net::Endpoint(controller.uri()))
              .setRetryPolicy(zyn::RetryPolicy(50, 200, 2.0, zyn::RetryPolicy::kUnlimited))
              .setReconnectPolicy(rpc::ReconnectPolicy(rpc::ReconnectPolicy::RECONNECT, zyn::RetryPolicy(50)))
              .build();
      keeper.Connect();
      keepers_.push_back(keeper);
    });
    AtTeardown([this] { keepers_.clear(); });
  }
  void Master(const std::shared_ptr<DaemonHealthManager>& manager, const std::string& uuid) {
    OnLoop([&] { manager->ProcessMasterShipUpdate(uuid); });
  }
  static std::map<uint32_t, uint32_t> Statuses(const AgentStatusReportMsg& report) {
    std::map<uint32_t, uint32_t> statuses;
    for (const auto& s : report.agent_statuses()) statuses[s.agent_type()] = s.agent_status();
    return statuses;
  }

  std::mutex mutex_;
  std::string tn_uuid_ = kNodeUuid;
  std::vector<rpc::ConnectionKeeper> keepers_;
};

// Opsd on its fixed port and the detector on its socket under the root.
class BmsTest : public ManagerTest {
 protected:
  BmsTest()
      : opsd_({"daemon", "zyn-opsd", DaemonHealthManager::kOpsdEndpoint}),
        detector_({"threat", "unix://" + root_.path() + DaemonHealthManager::kThreatDetectorSocket}) {}
  HealthPeer opsd_;
  HealthPeer detector_;
};

TEST_F(BmsTest, ReportsReachTheMasterAndFollowAHandover) {
  ASSERT_TRUE(detector_.Command("state 2 1:1"));
  HealthPeer first({"controller", kMaster1, "tcp://127.0.0.1:0"});
  HealthPeer second({"controller", kMaster2, "tcp://127.0.0.1:0"});
  Reach(first);
  Reach(second);
  auto manager = Start("zyn-bms");
  Master(manager, kMaster1);
  // Reports come on every tick; they turn to both UP once the watchers see
  // their parties. No database client: its entry is DOWN and the threat
  // state is forced to 1 without threats.
  std::optional<AgentStatusReportMsg> report;
  ASSERT_TRUE(WaitUntil([&] {
    report = first.NextReport();
    return report && Statuses(*report)[AGENT_OPSD] == AGENT_UP && Statuses(*report)[AGENT_DAEMON] == AGENT_UP;
  }));
  EXPECT_EQ(zyn::MsgToUuidText(report->transport_node()), kNodeUuid);
  ASSERT_EQ(report->agent_statuses_size(), 3);
  EXPECT_EQ(report->agent_statuses(0).agent_type(), AGENT_CAVEDB);
  EXPECT_EQ(report->agent_statuses(0).agent_status(), AGENT_DOWN);
  EXPECT_EQ(report->agent_statuses(2).agent_type(), AGENT_DAEMON);
  EXPECT_EQ(report->threat_state().state(), 1);
  EXPECT_EQ(report->threat_state().threats_size(), 0);
  EXPECT_EQ(manager->report_stub_state(), DaemonHealthManager::CONNECTED);

  // The command socket's report is the same.
  AgentStatusReportMsg local;
  EXPECT_TRUE(manager->BuildAgentStatusReport(local));
  EXPECT_EQ(Statuses(local), Statuses(*report));

  Master(manager, kMaster2);
  ASSERT_TRUE(second.NextReport());
  const uint64_t first_total = first.Count();
  ASSERT_TRUE(second.NextReport());
  ASSERT_TRUE(second.NextReport());
  EXPECT_EQ(first.Count(), first_total);
}

// A report that fails for a communication error (the controller closed the
// connection) is followed by a new stub and further reports; a hung report
// is given up at its deadline and the cycle goes on.
TEST_F(BmsTest, ReportsSurviveAClosedConnectionAndAHungController) {
  HealthPeer master({"controller", kMaster1, "tcp://127.0.0.1:0"});
  Reach(master);
  auto manager = Start("zyn-bms");
  Master(manager, kMaster1);
  ASSERT_TRUE(master.NextReport());
  ASSERT_TRUE(master.Command("close"));
  const uint64_t closed_at = master.Count();
  ASSERT_TRUE(WaitUntil([&] { return master.Count() >= closed_at + 3; }));
  ASSERT_TRUE(master.Command("hang"));
  const uint64_t hung_at = master.Count();
  ASSERT_TRUE(WaitUntil([&] { return master.Count() >= hung_at + 3; }));
  ASSERT_TRUE(master.Command("fail 2"));
  const uint64_t failing_at = master.Count();
  ASSERT_TRUE(WaitUntil([&] { return master.Count() >= failing_at + 3; }));
}

// After a stub reset no report is sent; a new announcement restarts them.
// A second announcement of the master while its stub is being requested
// changes nothing.
TEST_F(BmsTest, StubResetStopsReportsUntilTheNextMaster) {
  HealthPeer master({"controller", kMaster1, "tcp://127.0.0.1:0"});
  Reach(master);
  auto manager = Start("zyn-bms");
  OnLoop([&] {
    manager->ProcessMasterShipUpdate(kMaster1);
    manager->ProcessMasterShipUpdate(kMaster1);
  });
  ASSERT_TRUE(master.NextReport());
  OnLoop([&] { manager->ResetMonitorReportStub(); });
  EXPECT_EQ(manager->report_stub_state(), DaemonHealthManager::IDLE);
  const uint64_t stopped_at = master.Count();
  // Several ticks pass: the database is echoed meanwhile? No client; wait on
  // the opsd instead, which is echoed every tick.
  const uint64_t echoes = opsd_.Count();
  ASSERT_TRUE(WaitUntil([&] { return opsd_.Count() >= echoes + 5; }));
  EXPECT_LE(master.Count(), stopped_at + 1);  // at most the one in flight
  Master(manager, kMaster1);
  const uint64_t restarted_at = master.Count();
  ASSERT_TRUE(WaitUntil([&] { return master.Count() >= restarted_at + 2; }));
}

// A transport-node uuid that is not a uuid skips the reports (the loop
// goes on); once it is one, reports flow.
TEST_F(BmsTest, BadNodeUuidSkipsReports) {
  SetNodeUuid("not-a-uuid");
  HealthPeer master({"controller", kMaster1, "tcp://127.0.0.1:0"});
  Reach(master);
  auto manager = Start("zyn-bms");
  Master(manager, kMaster1);
  const uint64_t echoes = opsd_.Count();
  ASSERT_TRUE(WaitUntil([&] { return opsd_.Count() >= echoes + 5; }));
  EXPECT_EQ(master.Count(), 0u);
  AgentStatusReportMsg local;
  EXPECT_FALSE(manager->BuildAgentStatusReport(local));
  EXPECT_FALSE(local.has_transport_node());
  EXPECT_EQ(local.agent_statuses_size(), 3);
  SetNodeUuid(kNodeUuid);
  auto report = master.NextReport();
  ASSERT_TRUE(report);
  EXPECT_EQ(zyn::MsgToUuidText(report->transport_node()), kNodeUuid);
}

// With the database UP the detector's threats are reported, mapped into
// the report's ranges; with the database gone the state is forced to 1.
TEST_F(BmsTest, DatabaseEchoGatesTheThreatState) {
  rpc::peer::PeerProcess database({ZYN_CAVEDB_SERVER_PATH, "--listen", "tcp://127.0.0.1:0", "--control-stdin"});
  auto listening = database.WaitFor("listening ");
  ASSERT_TRUE(listening);
  const std::string db_uri = listening->substr(10);
  ASSERT_TRUE(detector_.Command("state 4 2:1 9:7"));
  boost::shared_ptr<CavedbClient> cavedb;
  OnLoop([&] { cavedb = boost::make_shared<EchoingCavedb>(*provider_, db_uri); });
  auto manager = Start("zyn-bms", cavedb);
  cavedb.reset();
  auto threat_state = [&] {
    AgentStatusReportMsg report;
    manager->BuildAgentStatusReport(report);
    return report;
  };
  ASSERT_TRUE(WaitUntil([&] {
    const AgentStatusReportMsg r = threat_state();
    return Statuses(r)[AGENT_CAVEDB] == AGENT_UP && r.threat_state().state() == 4;
  }));
  const AgentStatusReportMsg up = threat_state();
  ASSERT_EQ(up.threat_state().threats_size(), 2);
  EXPECT_EQ(up.threat_state().threats(0).entity_type(), 2);
  EXPECT_EQ(up.threat_state().threats(0).threat_type(), 1);
  EXPECT_EQ(up.threat_state().threats(1).entity_type(), 0);
  EXPECT_EQ(up.threat_state().threats(1).threat_type(), 0);
  // A hung echo turns the database DOWN (the client's deadline ends it),
  // and the threat state with it.
  database.Send("hang echo");
  ASSERT_TRUE(database.WaitFor("ok"));
  ASSERT_TRUE(WaitUntil([&] {
    const AgentStatusReportMsg r = threat_state();
    return Statuses(r)[AGENT_CAVEDB] == AGENT_DOWN && r.threat_state().state() == 1 &&
           r.threat_state().threats_size() == 0;
  }));
  database.Send("clear");
  ASSERT_TRUE(database.WaitFor("ok"));
  ASSERT_TRUE(WaitUntil([&] { return Statuses(threat_state())[AGENT_CAVEDB] == AGENT_UP; }));
}

// The agent tables of the other node types: the configuration daemon on
// "zyn-kvo", the agent daemon's socket on "zyn-kvm"; no threat state.
TEST_F(ManagerTest, AgentTablesByNodeType) {
  HealthPeer agent({"daemon", "zyn-agent", "unix://" + root_.path() + DaemonHealthManager::kAgentDaemonSocket});
  for (const std::string node_type : {"zyn-kvm", "zyn-kvo", "zyn-edge"}) {
    SCOPED_TRACE(node_type);
    auto manager = Start(node_type);
    AgentStatusReportMsg report;
    EXPECT_TRUE(manager->BuildAgentStatusReport(report));
    EXPECT_FALSE(report.has_threat_state());
    ASSERT_GE(report.agent_statuses_size(), 2);
    EXPECT_EQ(report.agent_statuses(0).agent_type(), AGENT_CAVEDB);
    std::map<uint32_t, uint32_t> statuses = Statuses(report);
    if (node_type == "zyn-kvm") {
      EXPECT_EQ(statuses.size(), 3u);
      EXPECT_TRUE(statuses.count(AGENT_DAEMON));
      ASSERT_TRUE(WaitUntil([&] {
        AgentStatusReportMsg r;
        manager->BuildAgentStatusReport(r);
        return Statuses(r)[AGENT_DAEMON] == AGENT_UP;
      }));
    } else if (node_type == "zyn-kvo") {
      EXPECT_EQ(statuses.size(), 3u);
      EXPECT_TRUE(statuses.count(AGENT_CFGD));
    } else {
      EXPECT_EQ(statuses.size(), 2u);
    }
    EXPECT_TRUE(statuses.count(AGENT_OPSD));
    OnLoop([&] { manager->AddMonitor(AGENT_OPSD, DaemonHealthManager::kOpsdEndpoint, "zyn-opsd"); });
    AgentStatusReportMsg again;
    manager->BuildAgentStatusReport(again);
    EXPECT_EQ(again.agent_statuses_size(), report.agent_statuses_size());
  }
}

TEST(AgentNames, Texts) {
  EXPECT_EQ(AgentTypeToName(0), "invalid");
  EXPECT_EQ(AgentTypeToName(4), "zyn-agent-daemon");
  EXPECT_EQ(AgentTypeToName(5), "invalid");
  EXPECT_EQ(AgentStatusToString(1), "UP");
  EXPECT_EQ(AgentStatusToString(2), "DOWN");
  EXPECT_EQ(AgentStatusToString(0), "INVILID");
}

}  // namespace
}  // namespace zyn::ZynProxy
