// A public-cloud gateway in listening mode, as a whole: the daemon listens,
// the configuration database, a test controller and a test hub (playing the
// management plane) are processes of their own and connect in over TLS with
// the certificates the node pins. The controller becomes master, the agent
// finds the master MP through the hub that connected in, and local daemons'
// calls through the daemon's port 4096 are answered behind that hub. When the
// hub goes, a local call fails instead of hanging; when it connects in again,
// calls are answered again.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include <google/protobuf/text_format.h>

#include "proto/util/uuid_msg.h"
#include "quorix/zyn/messaging/messaging.pb.h"
#include "tests/proxy/ccp/ccp_harness.h"
#include "tests/proxy/mpa/aph_file.h"
#include "tests/proxy/mpa/hub_harness.h"
#include "tests/proxy/mpa/mp_scenario.h"
#include "tests/proxy/proxy_process.h"

namespace zyn::system {
namespace {

using zyn::proxy::testing::Appctl;
using zyn::proxy::testing::ProxyProcess;
using zyn::ZynProxy::testing::CcpRoot;
using zyn::ZynProxy::testing::ControllerInfo;
using zyn::ZynProxy::testing::Database;
using zyn::ZynProxy::testing::EnteredState;
using zyn::ZynProxy::testing::SessionReader;
using zyn::ZynProxy::testing::TestController;
namespace msg = quorix::zyn::messaging;

constexpr const char* kListening = "ssl://127.0.0.1:4443";
constexpr const char* kController = "e1000000-0000-4000-8000-0000000000e1";
constexpr const char* kHub = "e2000000-0000-4000-8000-0000000000e2";
constexpr const char* kMp = "e3000000-0000-4000-8000-0000000000e3";
constexpr auto kLong = std::chrono::seconds(60);

// A local daemon's calls to `destination` through the daemon's port 4096;
// the client's result line (or its error), "rc=124" when it hung for 30 s.
std::string LocalCall(const std::string& destination, const std::string& mode) {
  return zyn::net::testing::RunCommand("timeout 30 " + std::string(ZYN_TEST_PEER_PATH) +
                                       " --connect tcp://127.0.0.1:4096 --destination " + destination + " " + mode +
                                       " 2>&1; echo rc=$?");
}

class ListeningGatewayTest : public ::testing::Test {
 protected:
  ListeningGatewayTest() {
    root_.SetNodeType("zyn-public-cloud-gateway");
    root_.EditProxyConfig(
        "<listeningMode>false</listeningMode>",
        "<listeningMode>false</listeningMode><listeningEndpoint>" + std::string(kListening) + "</listeningEndpoint>");
    root_.Write("etc/quorix/zyn/host-cert.pem", node_.pem);
    root_.Write("etc/quorix/zyn/host-privkey.pem", zyn::net::testing::RunCommand("cat " + node_.key));
    root_.WriteControllerInfo(ControllerInfo({"<c><uuid>" + std::string(kController) +
                                              "</uuid><server>127.0.0.1</server><port>1</port><sslEnabled>true"
                                              "</sslEnabled><pemKey>" +
                                              controller_cert_.pem + "</pemKey></c>"}));
    // The node knows the hub (and pins its certificate) but never dials it:
    // nobody listens on port 9.
    mpa::testing::AphFile aph;
    aph.hubs.push_back({kHub, "127.0.0.1", "", "", "", "9", "true", hub_cert_.pem, {{"MP", kMp, "true"}}});
    root_.Write("etc/quorix/zyn/appliance-info.xml", aph.Xml());
    WriteScenario();
    proxy_ = std::make_unique<ProxyProcess>(root_, std::vector<std::string>{});
    Expect("ConnectionListener: Listening on " + std::string(kListening));
  }
  ~ListeningGatewayTest() override {
    proxy_->Signal(SIGTERM);
    EXPECT_EQ(proxy_->Finish(kLong), std::optional<int>(0)) << proxy_->Stdout() << proxy_->Stderr();
  }

  // The management plane's answer to discovery: this hub, fronting the
  // master MP.
  void WriteScenario() {
    mpa::testing::WriteScenario(scenario_,
                                mpa::testing::ScenarioConfiguration({{kHub, 9, kMp, true, hub_cert_.pem}}, "h1", -1));
  }
  // A hub process that connects in to the node.
  std::unique_ptr<zyn::net::testing::ChildProcess> ConnectHub() {
    auto hub = std::make_unique<zyn::net::testing::ChildProcess>(
        std::vector<std::string>{ZYN_TEST_HUB_PATH, "--uuid", kHub, "--cert", hub_cert_.cert, "--key", hub_cert_.key,
                                 "--ca", node_.cert, "--connect", kListening, "--scenario", scenario_});
    return hub;
  }
  void Expect(const std::string& text) {
    ASSERT_TRUE(proxy_->WaitFor(text, kLong)) << text << "\n" << proxy_->Stdout();
  }

  zyn::testing::TempDir certs_;
  const mpa::testing::CertPair node_ = mpa::testing::SelfSigned(certs_, "node");
  const mpa::testing::CertPair controller_cert_ = mpa::testing::SelfSigned(certs_, "controller");
  const mpa::testing::CertPair hub_cert_ = mpa::testing::SelfSigned(certs_, "hub");
  const std::string scenario_ = certs_.File("scenario.cfg");
  Database database_;
  CcpRoot root_{database_.endpoint(), {}};
  std::unique_ptr<ProxyProcess> proxy_;
};

TEST_F(ListeningGatewayTest, PeersConnectInAndLocalCallsAreAnsweredThroughTheHub) {
  TestController controller(
      kController, "tcp://127.0.0.1:0",
      {"--cert", controller_cert_.cert, "--key", controller_cert_.key, "--ca", node_.cert, "--connect", kListening});
  ASSERT_TRUE(controller.WaitFor("connected"));
  Expect(EnteredState(kController, "DataSyncStart") + " Changing state to Active");
  SessionReader sessions(database_.endpoint());
  EXPECT_TRUE(sessions.WaitCurrent(kController, 1, kLong));

  auto hub = ConnectHub();
  ASSERT_TRUE(hub->WaitForOutput("connected-out")) << hub->output();
  Expect("ConnectionListener: Got connection from APH " + std::string(kHub));
  Expect("ForwardingEngine: State transition 'WAIT' -> 'RDY'");

  // Local daemons reach the management plane's service and the hub itself.
  const std::string unary = LocalCall("service://quorix.zyn.test.Echo", "--calls 20 --size 100");
  EXPECT_NE(unary.find("unary calls=20"), std::string::npos) << unary;
  const std::string stream = LocalCall(std::string("zyn://") + kHub, "--stream 200 --size 1000");
  EXPECT_NE(stream.find("stream messages=200"), std::string::npos) << stream;
  const std::string status =
      Appctl(ZYN_OVS_APPCTL_PATH, root_.File("var/run/quorix/zyn-proxy/zyn-proxy-cli"), "get/aph-conn-status");
  // The operator sees the hub that connected in as connected.
  EXPECT_NE(status.find(std::string("{\"UUID\":\"") + kHub + "\",\"STATUS\":\"CONNECTED\"}"), std::string::npos)
      << status;

  // The hub goes: a local call is refused, not left hanging.
  hub->Kill();
  hub->Wait();
  Expect("ForwardingEngine: State transition 'RDY' -> 'RCVY'");
  const std::string gone = LocalCall("service://quorix.zyn.test.Echo", "--calls 1 --size 10");
  EXPECT_EQ(gone.find("rc=124"), std::string::npos) << gone;
  EXPECT_EQ(gone.find("unary calls=1"), std::string::npos) << gone;

  // It connects in again; the agent attaches through it once more.
  hub = ConnectHub();
  ASSERT_TRUE(hub->WaitForOutput("connected-out")) << hub->output();
  Expect("ForwardingEngine: State transition 'WAIT' -> 'RDY'");
  const std::string again = LocalCall("service://quorix.zyn.test.Echo", "--calls 20 --size 100");
  EXPECT_NE(again.find("unary calls=20"), std::string::npos) << again;
  // The controller stayed master throughout.
  EXPECT_TRUE(sessions.WaitCurrent(kController, 1, kLong));
}

}  // namespace
}  // namespace zyn::system
