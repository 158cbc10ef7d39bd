// The agent attached to the management plane, end to end: the real daemon,
// two test hubs that play the management plane (one of them hosting the
// master MP) and local daemons that reach the management plane through the
// daemon's stub-forwarding port and the hub-information service.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/text_format.h>

#include "proto/util/uuid_msg.h"
#include "quorix/zyn/messaging/appl_proxy_info.zyn.h"
#include "quorix/zyn/messaging/messaging.zyn.h"
#include "tests/proxy/alarm_thresholds.h"
#include "tests/proxy/mpa/aph_file.h"
#include "tests/proxy/mpa/hub_harness.h"
#include "tests/proxy/mpa/mp_scenario.h"
#include "tests/proxy/proxy_process.h"
#include "tests/rpc/peer/echo_client.h"
#include "tests/rpc/peer/peer_node.h"
#include "tests/support/call_recorder.h"
#include "tests/support/wait.h"

namespace zyn::mpa::testing {
namespace {

namespace msg = quorix::zyn::messaging;
using zyn::proxy::testing::ProxyProcess;
using zyn::proxy::testing::ProxyRoot;

constexpr const char* kTnUuid = "6f1d2c3b-4a59-4e68-8f7a-0b1c2d3e4f50";  // the default root's
constexpr const char* kHubA = "aaaaaaaa-0000-4000-8000-00000000000a";
constexpr const char* kHubB = "bbbbbbbb-0000-4000-8000-00000000000b";
constexpr const char* kHubC = "cccccccc-0000-4000-8000-00000000000c";
constexpr const char* kMpA = "aaaaaaaa-1111-4000-8000-00000000000a";
constexpr const char* kMpB = "bbbbbbbb-1111-4000-8000-00000000000b";
constexpr auto kLong = std::chrono::seconds(60);

// The hub-information service's subscription, from a local daemon.
class Subscriber : public rpc::CallObserver<msg::ApplProxyInfoRspMsg> {
 public:
  void Next(const msg::ApplProxyInfoRspMsg& response) override {
    {
      std::lock_guard<std::mutex> lock(waiter_.mutex());
      messages_.push_back(response);
    }
    waiter_.Notify();
  }
  void CallStatus(const rpc::Status&) override {}
  // Waits for a message naming `hubs` hubs with `master` as master.
  bool WaitFor(const std::vector<std::string>& hubs, const std::string& master) {
    return waiter_.WaitFor(
        [&] {
          for (const auto& m : messages_) {
            if (static_cast<size_t>(m.appl_proxy_info_size()) != hubs.size()) continue;
            if (MsgToUuidText(m.uuid()) != kTnUuid) continue;
            size_t found = 0;
            bool master_ok = false;
            for (const auto& info : m.appl_proxy_info()) {
              const std::string id = MsgToUuidText(info.id());
              for (const auto& hub : hubs) found += id == hub ? 1 : 0;
              if (info.master()) master_ok = id == master;
            }
            if (found == hubs.size() && master_ok) return true;
          }
          return false;
        },
        kLong);
  }

 private:
  zyn::testing::Waiter waiter_;
  std::vector<msg::ApplProxyInfoRspMsg> messages_;
};

// The management-plane alarm's thresholds lowered to 1 s and 2 s.
void LowerAlarmThresholds(const ProxyRoot& root) {
  zyn::proxy::testing::LowerAlarmThresholds(root, {{"mp_connection_down", 1}, {"mp_connection_down_for_long", 2}});
}

class AttachDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LowerAlarmThresholds(root_);
    a_port_ = zyn::net::testing::FreePort();
    b_port_ = zyn::net::testing::FreePort();
    WriteScenario("a.cfg", ScenarioConfiguration({{kHubA, a_port_, kMpA, true}, {kHubB, b_port_, kMpB, false}}, "h1"));
    // Both hubs answer for the same management plane; "b-master.cfg" is its
    // answer once hub A's MP is gone.
    WriteScenario("b-master.cfg",
                  ScenarioConfiguration({{kHubA, a_port_, kMpA, false}, {kHubB, b_port_, kMpB, true}}, "h2"));
    a_ = std::make_unique<HubProcess>(kHubA, HubArgs("a.cfg", a_port_));
    b_ = std::make_unique<HubProcess>(kHubB, HubArgs("a.cfg", b_port_));
    AphFile file;
    file.hubs.push_back(
        Hub{kHubA, "127.0.0.1", "", "", "", std::to_string(a_port_), "false", "", {{"MP", kMpA, "true"}}});
    file.hubs.push_back(
        Hub{kHubB, "127.0.0.1", "", "", "", std::to_string(b_port_), "false", "", {{"MP", kMpB, "false"}}});
    root_.Write("etc/quorix/zyn/appliance-info.xml", file.Xml());
    // The process level lets DEBUG lines through, for components whose own
    // level is raised (SIGUSR1 raises the agent's).
    root_.EditProxyConfig("<level>4</level>", "<level>5</level>");
    proxy_ = std::make_unique<ProxyProcess>(root_, std::vector<std::string>{});
  }

  std::vector<std::string> HubArgs(const std::string& scenario, uint16_t port) {
    return {"--listen", "tcp://127.0.0.1:" + std::to_string(port), "--scenario", dir_.File(scenario)};
  }
  void WriteScenario(const std::string& name, const msg::ConfigurationMsg& configuration) {
    zyn::mpa::testing::WriteScenario(dir_.File(name), configuration);
  }
  void Expect(const std::string& text, std::chrono::milliseconds timeout = kLong) {
    ASSERT_TRUE(proxy_->WaitFor(text, timeout)) << "no \"" << text << "\" in\n" << proxy_->Stdout() << proxy_->Stderr();
  }
  // Runs a zyn_test_peer client through the daemon's forwarding port.
  std::string LocalClient(const std::string& destination, const std::string& mode) {
    return zyn::net::testing::RunCommand(std::string(ZYN_TEST_PEER_PATH) +
                                         " --connect tcp://127.0.0.1:4096 --destination " + destination + " " + mode +
                                         " 2>&1");
  }

  zyn::testing::TempDir dir_;
  ProxyRoot root_;
  uint16_t a_port_ = 0, b_port_ = 0;
  std::unique_ptr<HubProcess> a_, b_;
  std::unique_ptr<ProxyProcess> proxy_;
};

TEST_F(AttachDaemonTest, AttachesToTheMasterAndForwardsLocalDaemonsCalls) {
  Expect("ForwardingEngine: State transition 'INIT' -> 'PENDING'");
  Expect("ForwardingEngine: State transition 'PENDING' -> 'WAIT'");
  Expect("ForwardingEngine: State transition 'WAIT' -> 'RDY'");
  EXPECT_GE(a_->Count("discovery blacklist=0") + b_->Count("discovery blacklist=0"), 1u);

  // The observers outlive the node, whose end ends their calls.
  Subscriber subscriber;
  rpc::peer::PeerNode local(rpc::peer::PeerNode::Options{});
  auto connection = local.Connect(zyn::net::Endpoint("tcp://127.0.0.1:9004"));
  ASSERT_TRUE(connection);
  auto channel = local.OpenChannel(connection, msg::ApplProxyInfoService::Stub::kFullName);
  ASSERT_TRUE(channel);
  msg::ApplProxyInfoService::Stub stub("test", "tcp://127.0.0.1:9004", rpc::ClientContext(), channel);
  stub.Subscribe(msg::ApplProxyInfoReqMsg(), &subscriber);
  EXPECT_TRUE(subscriber.WaitFor({kHubA, kHubB}, kHubA));

  const std::string unary = LocalClient(std::string("zyn://") + kHubA, "--calls 20 --size 100");
  EXPECT_NE(unary.find("unary calls=20"), std::string::npos) << unary;
  const std::string stream = LocalClient("service://quorix.zyn.test.Echo", "--stream 200 --size 1000");
  EXPECT_NE(stream.find("stream messages=200"), std::string::npos) << stream;
  local.CloseAll(rpc::CloseReason::CLOSED_BY_USER);
}

// Both hubs come up while the engine is between INIT and WAIT: the second
// hub's connection and the start's own discovery leave stale DISCOVERY and
// CONNECTED events behind, which the engine passes over without an error.
// A configuration update is handled after every event queued before it.
TEST_F(AttachDaemonTest, HubsThatComeUpTogetherAttachWithoutAnUnexpectedEvent) {
  Expect("ForwardingEngine: State transition 'WAIT' -> 'RDY'");
  a_->Send("heartbeats 200 h1");
  a_->Send("config " + dir_.File("a.cfg"));
  EXPECT_TRUE(a_->WaitForCount("reply config SUCCESS no-payload", 1)) << a_->output();
  Expect("Handling CFG_UPDATE control event");
  for (const std::string& line : proxy_->lines()) {
    EXPECT_EQ(line.find("MPA0010"), std::string::npos) << line;
  }
}

// Calls judged by the connection they arrive on: a local process that
// claims to be the master hub is refused, and so is a configuration from a
// hub that is not the master's, while that hub's hint is taken.
TEST_F(AttachDaemonTest, SpoofedCallsAreRefusedAndAClusterHubsHintIsTaken) {
  Expect("ForwardingEngine: State transition 'WAIT' -> 'RDY'");
  // The observers outlive the node, whose end ends their calls.
  zyn::testing::CallRecorder<msg::GenericUnifiedMsg> cert(false), config(false);
  zyn::testing::CallRecorder<msg::HeartbeatResponseMsg> heartbeat(false);
  rpc::peer::PeerNode local(rpc::peer::PeerNode::Options{});
  auto connection = local.Connect(zyn::net::Endpoint("tcp://127.0.0.1:4096"));
  ASSERT_TRUE(connection);
  auto channel = local.OpenChannel(connection, msg::MessagingClientService::Stub::kFullName, nullptr,
                                   std::string("zyn://") + kTnUuid);
  ASSERT_TRUE(channel);
  rpc::ClientContext context;
  context.set_client_id(kHubA);
  msg::MessagingClientService::Stub spoof("spoof", "tcp://127.0.0.1:4096", context, channel);
  msg::FrameworkHostUnifiedMsg update;
  update.set_object_type("com.quorix.zyn.messaging.ClientSecurityCtxUpdateRequestMsg");
  update.mutable_client_security_ctx_update_request()->set_version(1);
  update.mutable_client_security_ctx_update_request()->set_msg_type(
      msg::ClientSecurityCtxUpdateRequestMsg::CLIENT_ABORT);
  msg::GenericUnifiedMsg generic;
  generic.set_payload(update.SerializeAsString());
  spoof.GenericUnifiedMsg(generic, &cert);
  const std::optional<rpc::Status> cert_status = cert.WaitStatus();
  ASSERT_TRUE(cert_status);
  EXPECT_EQ(cert_status->code, static_cast<int32_t>(rpc::StatusCode::PERMISSION_DENIED)) << cert_status->ToString();
  Expect("UpdateSecurityContext: Skipping request received from endpoint");

  spoof.Heartbeat(msg::HeartbeatMsg(), &heartbeat);
  const std::optional<rpc::Status> heartbeat_status = heartbeat.WaitStatus();
  ASSERT_TRUE(heartbeat_status);
  EXPECT_EQ(heartbeat_status->code, static_cast<int32_t>(rpc::StatusCode::PERMISSION_DENIED));

  msg::FrameworkHostUnifiedMsg configuration;
  configuration.set_object_type("com.quorix.zyn.messaging.ConfigurationMsg");
  *configuration.mutable_configuration() = ScenarioConfiguration({{kHubC, 9, kMpA, true}}, "evil");
  generic.set_payload(configuration.SerializeAsString());
  spoof.GenericUnifiedMsg(generic, &config);
  Expect("MessagingConfigurationUpdated: Skipping ConfigurationMsg as it is received from non master endpoint");

  // Over the non-master hub: the configuration is dropped, the hint taken.
  b_->Send("config " + dir_.File("b-master.cfg"));
  Expect("MessagingConfigurationUpdated: Skipping ConfigurationMsg as it is received from non master endpoint");
  a_->Send("ping");
  EXPECT_TRUE(a_->WaitForCount("reply ping SUCCESS", 1));
  b_->Send(std::string("hint ") + kMpA);
  EXPECT_TRUE(b_->WaitForCount("reply hint SUCCESS", 1)) << b_->output();
  Expect(std::string("ReassignHint: blacklisted MP = ") + kMpA);
  // The engine starts over and passes over hub A, whose MP is to be avoided.
  Expect("ForwardingEngine: State transition 'RDY' -> 'RCVY'");
  EXPECT_TRUE(b_->WaitForCount("discovery blacklist=1", 1, kLong)) << b_->output();
  EXPECT_EQ(root_.Read("etc/quorix/zyn/appliance-info.xml").find(kHubC), std::string::npos);
  local.CloseAll(rpc::CloseReason::CLOSED_BY_USER);
}

TEST_F(AttachDaemonTest, AConfigurationUpdateIsWrittenReconciledAndPushed) {
  Expect("ForwardingEngine: State transition 'WAIT' -> 'RDY'");
  // Heartbeats keep supervision from resetting the engine (and rediscovery
  // from bringing back the old hubs) while the update runs.
  a_->Send("heartbeats 200 h1");
  // The observers outlive the node, whose end ends their calls.
  Subscriber subscriber, second;
  rpc::peer::PeerNode local(rpc::peer::PeerNode::Options{});
  auto connection = local.Connect(zyn::net::Endpoint("tcp://127.0.0.1:9004"));
  ASSERT_TRUE(connection);
  auto channel = local.OpenChannel(connection, msg::ApplProxyInfoService::Stub::kFullName);
  ASSERT_TRUE(channel);
  msg::ApplProxyInfoService::Stub stub("test", "tcp://127.0.0.1:9004", rpc::ClientContext(), channel);
  // Two subscriptions without a client id (as the revocation manager's):
  // neither replaces the other.
  stub.Subscribe(msg::ApplProxyInfoReqMsg(), &subscriber);
  ASSERT_TRUE(subscriber.WaitFor({kHubA, kHubB}, kHubA));
  auto other_channel = local.OpenChannel(connection, msg::ApplProxyInfoService::Stub::kFullName);
  ASSERT_TRUE(other_channel);
  msg::ApplProxyInfoService::Stub other("test", "tcp://127.0.0.1:9004", rpc::ClientContext(), other_channel);
  other.Subscribe(msg::ApplProxyInfoReqMsg(), &second);
  ASSERT_TRUE(second.WaitFor({kHubA, kHubB}, kHubA));

  // Hub B goes; hub C comes (nobody listens at its port).
  const uint16_t c_port = zyn::net::testing::FreePort();
  WriteScenario("update.cfg",
                ScenarioConfiguration({{kHubA, a_port_, kMpA, true}, {kHubC, c_port, kMpB, false}}, "h1"));
  a_->Send("config " + dir_.File("update.cfg"));
  EXPECT_TRUE(a_->WaitForCount("reply config SUCCESS no-payload", 1)) << a_->output();
  EXPECT_TRUE(subscriber.WaitFor({kHubA, kHubC}, kHubA));
  EXPECT_TRUE(second.WaitFor({kHubA, kHubC}, kHubA));
  Expect("ForwardingEngine::ReconcileConnections deleting tcp://127.0.0.1:" + std::to_string(b_port_));
  EXPECT_TRUE(b_->WaitForCount("closed ", 1, kLong)) << b_->output();
  const std::string file = root_.Read("etc/quorix/zyn/appliance-info.xml");
  EXPECT_NE(file.find(kHubC), std::string::npos) << file;
  EXPECT_EQ(file.find(kHubB), std::string::npos) << file;
  local.CloseAll(rpc::CloseReason::CLOSED_BY_USER);
}

// Four local daemons call the MP echo back to back while the master's hub
// is killed: every call completes or fails (and the caller tries again);
// none hangs, and each is answered again through the other hub.
TEST_F(AttachDaemonTest, TheOtherHubWinsDiscoveryWhenTheMastersHubIsKilled) {
  Expect("ForwardingEngine: State transition 'WAIT' -> 'RDY'");
  b_->Send("scenario " + dir_.File("b-master.cfg"));
  ASSERT_TRUE(b_->WaitForCount("scenario loaded", 1));
  const std::string before = LocalClient("service://quorix.zyn.test.Echo", "--calls 5 --size 10");
  ASSERT_NE(before.find("unary calls=5"), std::string::npos) << before;

  constexpr int kClients = 4;
  struct Caller {
    std::atomic<int> answered{0}, failed{0}, hung{0};
    std::chrono::steady_clock::time_point back;  // first answer to a call made after the kill
  };
  std::vector<Caller> callers(kClients);
  std::atomic<bool> killed_flag{false};
  std::chrono::steady_clock::time_point killed;
  std::vector<std::thread> threads;
  for (Caller& caller : callers) {
    threads.emplace_back([&] {
      const auto give_up = std::chrono::steady_clock::now() + kLong;
      while (std::chrono::steady_clock::now() < give_up) {
        const bool after_kill = killed_flag.load();
        // A call that outlives 20 s is a hang (timeout exits 124).
        const std::string out = zyn::net::testing::RunCommand(
            "timeout 20 " + std::string(ZYN_TEST_PEER_PATH) +
            " --connect tcp://127.0.0.1:4096 --destination service://quorix.zyn.test.Echo --calls 1 --size 10 2>&1;"
            " echo rc=$?");
        if (out.find("rc=124") != std::string::npos) {
          ++caller.hung;
        } else if (out.find("unary calls=1") != std::string::npos) {
          ++caller.answered;
          if (after_kill) {
            caller.back = std::chrono::steady_clock::now();
            return;
          }
        } else {
          ++caller.failed;
        }
      }
    });
  }
  ASSERT_TRUE(zyn::testing::WaitUntil([&] {
    for (const Caller& caller : callers) {
      if (caller.answered == 0) return false;
    }
    return true;
  }));
  killed = std::chrono::steady_clock::now();
  a_->Kill();
  killed_flag = true;
  for (std::thread& thread : threads) thread.join();

  std::chrono::milliseconds gap{0};
  for (const Caller& caller : callers) {
    EXPECT_EQ(caller.hung.load(), 0);
    ASSERT_NE(caller.back, std::chrono::steady_clock::time_point()) << "a caller was never answered again";
    gap = std::max(gap, std::chrono::duration_cast<std::chrono::milliseconds>(caller.back - killed));
  }
  Expect("ForwardingEngine: State transition 'WAIT' -> 'RDY'");
  EXPECT_TRUE(b_->WaitForCount("discovery blacklist=1", 1)) << b_->output();
  RecordProperty("failover_ms", static_cast<int>(gap.count()));
  int failed = 0;
  for (const Caller& caller : callers) failed += caller.failed.load();
  std::printf("failover: every caller answered again after %lld ms (%d calls failed and were made again)\n",
              static_cast<long long>(gap.count()), failed);
  const std::string after = LocalClient("service://quorix.zyn.test.Echo", "--calls 5 --size 10");
  EXPECT_NE(after.find("unary calls=5"), std::string::npos) << after;
}

TEST_F(AttachDaemonTest, MissingHeartbeatsResetTheEngineAndAnotherHashRediscovers) {
  Expect("ForwardingEngine: State transition 'WAIT' -> 'RDY'");
  a_->Send("heartbeats 200 h1");
  EXPECT_TRUE(a_->WaitForCount("reply heartbeat SUCCESS com.quorix.zyn.messaging.HeartbeatResponseMsg", 3));
  a_->Send("heartbeats-off");
  Expect("HeartbeatMonitor: Last received heartbeat was too old.");
  Expect("ForwardingEngine: State transition 'RDY' -> 'RCVY'");
  // The master whose heartbeats stopped is excluded: hub A, which fronts
  // it, is passed over, and hub B is asked with A's MP as the one to avoid.
  EXPECT_TRUE(b_->WaitForCount(std::string("discovery blacklist=1 ") + kMpA, 1, kLong)) << b_->output();
  Expect("ForwardingEngine: State transition 'WAIT' -> 'RDY'");
  const size_t asked = a_->Count("discovery blacklist=") + b_->Count("discovery blacklist=");
  a_->Send("heartbeats 200 another-hash");
  Expect("HeartbeatManager: configuration hash mismatch in heartbeat callback. Old hash - h1, New hash - another-hash");
  Expect("ForwardingEngine: State transition 'RDY' -> 'RCVY'");
  // Another hash makes the node ask for the configuration again.
  EXPECT_TRUE(zyn::testing::WaitUntil(
      [&] { return a_->Count("discovery blacklist=") + b_->Count("discovery blacklist=") > asked; }, kLong));
}

// The alarm needs the 30 s check to see the heartbeats gone and back.
TEST_F(AttachDaemonTest, TheConnectionAlarmIsRaisedWithoutHeartbeatsAndClearedWhenTheyReturn) {
  Expect("MpaConnectionAlarm: ConfigCallBack called with event 13 set to false with timeout 1");
  Expect("ForwardingEngine: State transition 'WAIT' -> 'RDY'");
  a_->Send("heartbeats 200 h1");
  ASSERT_TRUE(a_->WaitForCount("reply heartbeat SUCCESS", 2));
  // The reports' success lines are DEBUG: the agent's level goes up first.
  ASSERT_TRUE(proxy_->Signal(SIGUSR1));
  Expect("Changing log level to LVL_VERBOSE");
  a_->Send("heartbeats-off");
  Expect("MpaConnectionAlarm: Reporting event connection_down to be true succeeded", std::chrono::seconds(90));
  a_->Send("heartbeats 200 h1");
  Expect("MpaConnectionAlarm: Reporting event connection_down to be false succeeded", std::chrono::seconds(90));
}

// One hub, and the daemon's root changed before it starts.
class OneHubDaemonTest : public ::testing::Test {
 protected:
  void Start(const std::string& hub_uuid) {
    const uint16_t port = zyn::net::testing::FreePort();
    zyn::mpa::testing::WriteScenario(dir_.File("one.cfg"), ScenarioConfiguration({{hub_uuid, port, kMpA, true}}, "h1"));
    hub_ = std::make_unique<HubProcess>(
        hub_uuid, std::vector<std::string>{"--listen", "tcp://127.0.0.1:" + std::to_string(port), "--scenario",
                                           dir_.File("one.cfg")});
    AphFile file;
    file.hubs.push_back(
        Hub{hub_uuid, "127.0.0.1", "", "", "", std::to_string(port), "false", "", {{"MP", kMpA, "true"}}});
    root_.Write("etc/quorix/zyn/appliance-info.xml", file.Xml());
    proxy_ = std::make_unique<ProxyProcess>(root_, std::vector<std::string>{});
  }
  void Expect(const std::string& text) {
    ASSERT_TRUE(proxy_->WaitFor(text, kLong)) << "no \"" << text << "\" in\n" << proxy_->Stdout();
  }

  zyn::testing::TempDir dir_;
  ProxyRoot root_;
  std::unique_ptr<HubProcess> hub_;
  std::unique_ptr<ProxyProcess> proxy_;
};

TEST_F(OneHubDaemonTest, AHubWithTheNodesOwnUuidIsAskedByServiceName) {
  Start(kTnUuid);
  Expect("with ep service://quorix.zyn.messaging.DiscoveryService");
  Expect("ForwardingEngine: State transition 'WAIT' -> 'RDY'");
  EXPECT_TRUE(hub_->WaitForCount("discovery blacklist=0", 1));
}

TEST_F(OneHubDaemonTest, OnAManagerNodeTheAlarmIsOff) {
  root_.Write("etc/zyn_issue", "version: 4.2.0.0.1\nnode-type: zyn-manager\n");
  LowerAlarmThresholds(root_);
  Start(kHubA);
  Expect("ForwardingEngine: State transition 'WAIT' -> 'RDY'");
  // Configuration processing clears the alarm, which has no event source.
  Expect("MpaConnectionAlarm: Event Handle does not exist");
  const std::string out = proxy_->Stdout();
  EXPECT_EQ(out.find("source_id: mpa_proxy_lib"), std::string::npos) << out;
}

}  // namespace
}  // namespace zyn::mpa::testing
