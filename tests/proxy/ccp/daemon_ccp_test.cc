// The daemon against two test controllers and the configuration database,
// each a process of its own: attaching, handing over on NEW_MASTER, a new
// master failing in the middle of a handover, a START acknowledgement that
// comes too late, the database going away and coming back, and the
// controller connection alarm; on a controller-cluster node, the
// first-generation handshake with the master and its session records.
#include <gtest/gtest.h>

#include "tests/proxy/ccp/ccp_harness.h"

namespace zyn::ZynProxy::testing {
namespace {

using zyn::proxy::testing::ProxyProcess;

class NamespaceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { EnterOwnNetworkNamespace(); }
};
const auto* const kNamespace = ::testing::AddGlobalTestEnvironment(new NamespaceEnvironment);

std::string Skipped(TestController& controller) {
  std::string text;
  for (const auto& line : controller.process().skipped()) text += line + "\n";
  return text;
}

class DaemonCcpTest : public ::testing::Test {
 protected:
  // Starts the daemon with `entries` as its controller list.
  void StartProxy(const std::vector<std::string>& entries, const CcpRoot::Timeouts& timeouts = {}, int down = 180,
                  int down_for_long = 900, const std::string& node_type = "") {
    root_ = std::make_unique<CcpRoot>(database_->endpoint(), timeouts, down, down_for_long);
    if (!node_type.empty()) root_->SetNodeType(node_type);
    root_->WriteControllerInfo(ControllerInfo(entries));
    proxy_ = std::make_unique<ProxyProcess>(*root_, std::vector<std::string>{});
  }
  void Both(const std::string& command) {
    ASSERT_TRUE(a_.Command(command)) << command;
    ASSERT_TRUE(b_.Command(command)) << command;
  }
  // Waits for the daemon's line that contains `text`.
  void Expect(const std::string& text) { ASSERT_TRUE(proxy_->WaitFor(text)) << text << "\n" << proxy_->Stdout(); }
  void ExpectActive(const std::string& uuid) {
    Expect(EnteredState(uuid, "DataSyncStart") + " Changing state to Active");
  }
  void TearDown() override {
    if (proxy_) {
      proxy_->Signal(SIGTERM);
      EXPECT_EQ(proxy_->Finish(), std::optional<int>(0)) << proxy_->Stdout();
    }
  }

  std::unique_ptr<Database> database_ = std::make_unique<Database>();
  TestController a_{kUuidA};
  TestController b_{kUuidB};
  std::unique_ptr<CcpRoot> root_;
  std::unique_ptr<ProxyProcess> proxy_;
};

TEST_F(DaemonCcpTest, AttachesToTheMasterAndHandsOverOnNewMaster) {
  // Both name A as master, whichever the daemon reaches first.
  Both("master " + std::string(kUuidA));
  StartProxy({ControllerEntry(kUuidA, a_.endpoint()), ControllerEntry(kUuidB, b_.endpoint())});
  ExpectActive(kUuidA);
  SessionReader sessions(database_->endpoint());
  ASSERT_TRUE(sessions.WaitCurrent(kUuidA));
  ASSERT_TRUE(a_.WaitFor("recv datasync START " + std::string(kNodeUuid))) << Skipped(a_);

  // A's STOP acknowledgement comes late, so the records can be read while B
  // is prepared and A not yet stopped.
  ASSERT_TRUE(b_.Command("master " + std::string(kUuidB)));
  ASSERT_TRUE(a_.Command("ack stop delay 1000"));
  ASSERT_TRUE(a_.Command("newmaster " + std::string(kUuidB)));
  Expect(EnteredState(kUuidA, "Active") + " Changing state to DataSyncStopRequest");
  Expect(EnteredState(kUuidB, "DataSyncPrepareStub") + " datasync prepare stub");
  Expect(EnteredState(kUuidA, "DataSyncStop") + " datasync stop request sending");
  EXPECT_TRUE(sessions.WaitCurrent(kUuidB));
  Expect(EnteredState(kUuidB, "DataSyncStart") + " datasync START sending");
  ExpectActive(kUuidB);
  EXPECT_TRUE(sessions.WaitCurrent(kUuidB));
  // A is let go once B is active.
  Expect("CcpConnectionV2: Disconnecting from " + a_.endpoint().uri());
  EXPECT_TRUE(a_.WaitFor("connection down")) << Skipped(a_);
}

TEST_F(DaemonCcpTest, NewMasterFailingMidHandoverClosesBothThenAttachesAfresh) {
  Both("master " + std::string(kUuidA));
  StartProxy({ControllerEntry(kUuidA, a_.endpoint()), ControllerEntry(kUuidB, b_.endpoint())});
  ExpectActive(kUuidA);
  // B names itself, never acknowledges PREPARE_STUB, and drops its
  // connections once it was asked.
  ASSERT_TRUE(b_.Command("master " + std::string(kUuidB)));
  ASSERT_TRUE(b_.Command("ack prepare drop"));
  ASSERT_TRUE(a_.Command("newmaster " + std::string(kUuidB)));
  ASSERT_TRUE(b_.WaitFor("recv datasync PREPARE_STUB"));
  ASSERT_TRUE(b_.Command("ack prepare now"));
  ASSERT_TRUE(b_.Command("drop"));
  Expect("Failure on new (passive) ccp (" + std::string(kUuidB) + "), so closing old (active) ccp (" + kUuidA + ")");
  EXPECT_TRUE(a_.WaitFor("connection down"));
  // B reconnects on its own and is attached from the start.
  ExpectActive(kUuidB);
  SessionReader sessions(database_->endpoint());
  EXPECT_TRUE(sessions.WaitCurrent(kUuidB));
}

TEST_F(DaemonCcpTest, LateStartAckAfterTheTimerStillMakesTheClientActive) {
  Both("master " + std::string(kUuidA));
  ASSERT_TRUE(a_.Command("ack start delay 2500"));
  CcpRoot::Timeouts timeouts;
  timeouts.start_ack = 1;
  StartProxy({ControllerEntry(kUuidA, a_.endpoint())}, timeouts);
  Expect(EnteredState(kUuidA, "DataSyncStart") + " ACK is not received in 1 seconds");
  Expect("status changed to: StartAckTimedOut");
  ExpectActive(kUuidA);
  SessionReader sessions(database_->endpoint());
  EXPECT_TRUE(sessions.WaitCurrent(kUuidA, 1));
}

TEST_F(DaemonCcpTest, SessionIsRewrittenWhenTheDatabaseComesBack) {
  Both("master " + std::string(kUuidA));
  StartProxy({ControllerEntry(kUuidA, a_.endpoint()), ControllerEntry(kUuidB, b_.endpoint())});
  ExpectActive(kUuidA);
  const zyn::net::Endpoint endpoint = database_->endpoint();
  {
    SessionReader sessions(endpoint);
    ASSERT_TRUE(sessions.WaitCurrent(kUuidA));
  }
  // A new, empty database on the same endpoint.
  database_.reset();
  database_ = std::make_unique<Database>(endpoint.uri());
  SessionReader sessions(endpoint);
  EXPECT_TRUE(sessions.WaitCurrent(kUuidA));
}

TEST_F(DaemonCcpTest, AlarmIsRaisedAfterTheThresholdsAndClearedOnConnection) {
  ASSERT_TRUE(a_.Command("master " + std::string(kUuidA)));
  StartProxy({ControllerEntry(kUuidA, a_.endpoint())}, {}, 1, 2);
  // The event source took the catalogue's thresholds; a connection coming
  // up clears both events.
  Expect("CcpLcpConnectionAlarm: ConfigCallBack called with event 7 set to false with timeout 1");
  Expect("CcpLcpConnectionAlarm: Reporting event connection_down to be false succeeded");
  ExpectActive(kUuidA);
  const zyn::net::Endpoint endpoint = a_.endpoint();
  a_.process().Signal(SIGKILL);
  Expect("CcpLcpConnectionAlarm: Reporting event connection_down to be true succeeded");
  Expect("CcpLcpConnectionAlarm: Reporting event connection_down_for_long to be true succeeded");
  TestController again(kUuidA, endpoint.uri());
  ASSERT_TRUE(again.Command("master " + std::string(kUuidA)));
  Expect("CcpLcpConnectionAlarm: Reporting event connection_down to be false succeeded");
  Expect("CcpLcpConnectionAlarm: Reporting event connection_down_for_long to be false succeeded");
  ExpectActive(kUuidA);
}

TEST_F(DaemonCcpTest, ClusterNodeAttachesToTheMasterWithTheFirstGeneration) {
  // Both name B, whichever the daemon reaches first.
  Both("master " + std::string(kUuidB));
  StartProxy({ControllerEntry(kUuidA, a_.endpoint()), ControllerEntry(kUuidB, b_.endpoint())}, {}, 180, 900,
             "zyn-cluster-control-plane");
  ASSERT_TRUE(b_.WaitFor("recv v1 master " + std::string(kNodeUuid))) << Skipped(b_);
  SessionReader sessions(database_->endpoint());
  EXPECT_TRUE(sessions.WaitCurrent(kUuidB));
  // The controller going away records its session as down.
  b_.process().Signal(SIGKILL);
  EXPECT_TRUE(zyn::testing::WaitUntil([&] {
    const auto records = sessions.Read();
    const auto b = records.find(kUuidB);
    return b != records.end() && b->second.state == 2u;
  }));
}

}  // namespace
}  // namespace zyn::ZynProxy::testing
