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

// A controller that misbehaves, driven through the test controller's
// switches: each row names what the controller does, the lines the daemon
// must show in order (the status reached and what it does next) and, at
// the points given, bounds that show no retry storm. The bounds count
// events (restarts, session writes, connection losses) up to a line of the
// daemon, never elapsed time.
struct Step {
  enum Kind {
    TO_A,         // a command to controller A
    TO_B,         // a command to controller B
    DAEMON,       // the daemon's next line containing the text
    FROM_A,       // controller A's next line starting with the text
    RESTARTS_A,   // handshakes started with A so far: exactly n
    WRITES,       // CCP-session writes the database received so far: at most n
    NO_LOSS_OF_A  // the daemon saw no connection to A go down
  };
  Kind kind;
  std::string text;
  int n = 0;
};

struct Misbehaviour {
  const char* name;
  std::vector<std::string> before;  // commands to A before the daemon starts
  std::vector<Step> steps;
  CcpRoot::Timeouts timeouts;
  bool with_b = false;       // B listed after A
  bool unreachable = false;  // A's entry names a port nobody listens on
  bool cluster = false;      // a controller-cluster node (first generation)
};

// gtest names a row by its name.
void PrintTo(const Misbehaviour& row, std::ostream* out) { *out << row.name; }

std::string Retry(int ms, const std::string& uuid = kUuidA) {
  return "Retry stub after " + std::to_string(ms) + " milliseconds for ccp: " + uuid;
}
std::string Active(const std::string& uuid) {
  return EnteredState(uuid, "DataSyncStart") + " Changing state to Active";
}

CcpRoot::Timeouts Fast(int prepare, int start, int stop) {
  CcpRoot::Timeouts timeouts;
  timeouts.prepare_stub_ack = prepare;
  timeouts.start_ack = start;
  timeouts.stop_ack = stop;
  return timeouts;
}

const std::vector<Misbehaviour>& Misbehaviours() {
  using S = Step;
  static const std::vector<Misbehaviour> rows = {
      // Each wrong PREPARE_STUB acknowledgement is retried on the same
      // controller, 0, 100, 200 ... ms apart; the session record, the same
      // each time, is written once. The writes bound: the desired
      // configuration's flush, start's record, the rewrite when the
      // database first reports itself up, and the first retry's record.
      {"AckPrepareWrong",
       {"ack prepare wrong"},
       {{S::DAEMON, Retry(0)},
        // The controller is told why its stream ends.
        {S::FROM_A, "stream end INVALID_ARGUMENT: Received invalid status"},
        {S::DAEMON, Retry(100)},
        {S::DAEMON, Retry(200)},
        {S::DAEMON, Retry(400)},
        {S::DAEMON, Retry(800)},
        {S::DAEMON, Retry(1600)},
        {S::RESTARTS_A, "", 6},
        {S::WRITES, "", 4}},
       {}},
      {"AckPrepareDrop",
       {"ack prepare drop"},
       {{S::DAEMON, EnteredState(kUuidA, "DataSyncPrepareStub") + " ACK is not received in 1 seconds"},
        {S::DAEMON, Retry(0)},
        {S::FROM_A, "stream end ABORTED: ACK timedout for DataSyncPrepareStub"},
        {S::DAEMON, EnteredState(kUuidA, "DataSyncPrepareStub") + " ACK is not received in 1 seconds"},
        {S::DAEMON, Retry(100)},
        {S::RESTARTS_A, "", 2},
        {S::WRITES, "", 4}},
       Fast(1, 60, 10)},
      // A START never acknowledged: after the delay the controller is tried
      // again from the start.
      {"AckStartDrop",
       {"ack start drop"},
       {{S::DAEMON, EnteredState(kUuidA, "DataSyncStart") + " ACK is not received in 1 seconds"},
        {S::DAEMON, "status changed to: StartAckTimedOut"},
        {S::DAEMON, Retry(5000)},
        {S::DAEMON, "Restarting the stalled handshake for ccp: " + std::string(kUuidA)},
        {S::DAEMON, EnteredState(kUuidA, "Starting") + " Init connId"},
        {S::RESTARTS_A, "", 2},
        {S::NO_LOSS_OF_A, ""}},
       Fast(30, 1, 10)},
      // NEW_MASTER naming the controller itself: retried at once each time,
      // since reaching Active starts the backoff over.
      {"NewMasterSelf",
       {},
       {{S::DAEMON, Active(kUuidA)},
        {S::TO_A, "newmaster " + std::string(kUuidA)},
        {S::DAEMON, "same as curent master"},
        {S::DAEMON, Retry(0)},
        {S::DAEMON, Active(kUuidA)},
        {S::TO_A, "newmaster " + std::string(kUuidA)},
        {S::DAEMON, Retry(0)},
        {S::DAEMON, Active(kUuidA)},
        {S::RESTARTS_A, "", 3}},
       {}},
      {"NewMasterUnknown",
       {},
       {{S::DAEMON, Active(kUuidA)},
        {S::TO_A, "newmaster " + std::string(kUuidC)},
        {S::DAEMON, "received Master UUID {" + std::string(kUuidC) + "} not in"},
        {S::DAEMON, Retry(5000)},
        {S::DAEMON, Active(kUuidA)},
        {S::RESTARTS_A, "", 2}},
       {}},
      // The old master answers STOP wrongly, or not at all, during a
      // handover: it is let go of and the new master goes on.
      {"AckStopWrong",
       {},
       {{S::DAEMON, Active(kUuidA)},
        {S::TO_B, "master " + std::string(kUuidB)},
        {S::TO_A, "ack stop wrong"},
        {S::TO_A, "newmaster " + std::string(kUuidB)},
        {S::DAEMON, "Disconnected from ccp (" + std::string(kUuidA) + ") and returning"},
        {S::DAEMON, Active(kUuidB)}},
       {},
       true},
      {"AckStopDrop",
       {},
       {{S::DAEMON, Active(kUuidA)},
        {S::TO_B, "master " + std::string(kUuidB)},
        {S::TO_A, "ack stop drop"},
        {S::TO_A, "newmaster " + std::string(kUuidB)},
        {S::DAEMON, EnteredState(kUuidA, "DataSyncStop") + " ACK is not received in 1 seconds"},
        {S::DAEMON, "Disconnected from ccp (" + std::string(kUuidA) + ") and returning"},
        {S::DAEMON, Active(kUuidB)}},
       Fast(30, 60, 1),
       true},
      // The DataSync stream, or the mastership query's stream, ends while
      // the connection stays up: retried after the delay, not left stalled.
      {"StreamEndsConnectionKept",
       {},
       {{S::DAEMON, Active(kUuidA)},
        {S::TO_A, "end stream"},
        {S::DAEMON, "DataSyncObserverV2 call ended with"},
        {S::DAEMON, Retry(5000)},
        {S::DAEMON, "Restarting the stalled handshake for ccp: " + std::string(kUuidA)},
        {S::DAEMON, Active(kUuidA)},
        {S::RESTARTS_A, "", 2},
        {S::NO_LOSS_OF_A, ""}},
       {}},
      {"MastershipStreamEndsConnectionKept",
       {"end master on"},
       {{S::DAEMON, "MastershipObserverV2 call ended with"},
        {S::DAEMON, Retry(5000)},
        {S::TO_A, "end master off"},
        {S::DAEMON, "Restarting the stalled handshake for ccp: " + std::string(kUuidA)},
        {S::DAEMON, Active(kUuidA)},
        {S::RESTARTS_A, "", 2},
        {S::NO_LOSS_OF_A, ""}},
       {}},
      // The first generation: the mastership query's stream ends with the
      // connection up; the handshake starts over after its delay.
      {"FirstGenerationMastershipStreamEnds",
       {"end master on"},
       {{S::DAEMON, "VersionMastershipHandshakeClient: call ended with COMMUNICATION_ERROR on a live connection"},
        {S::DAEMON, "VersionMastershipHandshakeClient: Schedule delay start..."},
        {S::TO_A, "end master off"},
        {S::DAEMON, "VersionMastershipHandshakeClient: received MasterResponse {"},
        {S::NO_LOSS_OF_A, ""}},
       {},
       false,
       false,
       true},
      // A controller never reached raises the controller alarm after its
      // thresholds (1 s and 2 s here) while the connector keeps trying.
      {"Unreachable",
       {},
       {{S::DAEMON, "CcpLcpConnectionAlarm: Reporting event connection_down to be true succeeded"},
        {S::DAEMON, "CcpLcpConnectionAlarm: Reporting event connection_down_for_long to be true succeeded"},
        {S::RESTARTS_A, "", 0}},
       {},
       false,
       true},
  };
  return rows;
}

class DaemonMisbehaviourTest : public DaemonCcpTest, public ::testing::WithParamInterface<Misbehaviour> {
 protected:
  size_t DaemonLines(const std::string& text) const {
    size_t n = 0;
    for (const auto& line : proxy_->lines()) n += line.find(text) != std::string::npos;
    return n;
  }
};

TEST_P(DaemonMisbehaviourTest, EndsInTheExpectedStatusWithoutAStorm) {
  const Misbehaviour& row = GetParam();
  ASSERT_TRUE(a_.Command("master " + std::string(kUuidA)));
  ASSERT_TRUE(b_.Command("master " + std::string(kUuidA)));
  for (const auto& command : row.before) ASSERT_TRUE(a_.Command(command)) << command;
  std::vector<std::string> entries;
  // Port 9 on the loopback: nobody listens, the connection is refused.
  entries.push_back(row.unreachable ? ControllerEntry(kUuidA, zyn::net::Endpoint("tcp://127.0.0.1:9"))
                                    : ControllerEntry(kUuidA, a_.endpoint()));
  if (row.with_b) entries.push_back(ControllerEntry(kUuidB, b_.endpoint()));
  StartProxy(entries, row.timeouts, row.unreachable ? 1 : 180, row.unreachable ? 2 : 900,
             row.cluster ? "zyn-cluster-control-plane" : "");
  for (const Step& step : row.steps) {
    switch (step.kind) {
      case Step::TO_A:
        ASSERT_TRUE(a_.Command(step.text)) << step.text;
        break;
      case Step::TO_B:
        ASSERT_TRUE(b_.Command(step.text)) << step.text;
        break;
      case Step::DAEMON:
        Expect(step.text);
        break;
      case Step::FROM_A:
        ASSERT_TRUE(a_.WaitFor(step.text)) << step.text << "\n" << Skipped(a_);
        break;
      case Step::RESTARTS_A:
        EXPECT_EQ(DaemonLines(EnteredState(kUuidA, "Starting") + " Init connId"), static_cast<size_t>(step.n))
            << proxy_->Stdout();
        break;
      case Step::WRITES:
        EXPECT_LE(database_->Count("modify"), step.n);
        break;
      case Step::NO_LOSS_OF_A:
        EXPECT_EQ(DaemonLines("connection down " + a_.endpoint().uri()), 0u) << proxy_->Stdout();
        break;
    }
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Controllers, DaemonMisbehaviourTest, ::testing::ValuesIn(Misbehaviours()),
                         [](const ::testing::TestParamInfo<Misbehaviour>& info) { return info.param.name; });

}  // namespace
}  // namespace zyn::ZynProxy::testing
