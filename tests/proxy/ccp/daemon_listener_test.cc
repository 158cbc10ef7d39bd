// The daemon as a public-cloud gateway with hubs in its appliance-info file,
// so in listening mode, with a test controller and a test hub that connect
// to it over TLS and the configuration database, each a process of its own:
// the controller is accepted by its pinned certificate and the handshake
// makes it the master, the hub is accepted by the certificate of its record;
// the agent finds the master through the hub that connected in, takes that
// hub's calls, and the master's TCP frontend relays through it.
#include <gtest/gtest.h>

#include <fstream>

#include <google/protobuf/text_format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "quorix/zyn/messaging/messaging.pb.h"
#include "tests/proxy/ccp/ccp_harness.h"
#include "tests/proxy/mpa/aph_file.h"
#include "tests/proxy/mpa/hub_harness.h"
#include "tests/proxy/mpa/mp_scenario.h"

namespace zyn::ZynProxy::testing {
namespace {

using zyn::proxy::testing::ProxyProcess;

constexpr const char* kListening = "ssl://127.0.0.1:4443";
constexpr const char* kHub = "d1000000-0000-4000-8000-0000000000d1";
constexpr const char* kMp = "d2000000-0000-4000-8000-0000000000d2";
// The master's TCP forwarding frontend of the default configuration.
constexpr uint16_t kMasterFrontendPort = 2081;

class NamespaceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { EnterOwnNetworkNamespace(); }
};
const auto* const kNamespace = ::testing::AddGlobalTestEnvironment(new NamespaceEnvironment);

std::string SslController(const std::string& uuid, const std::string& pem) {
  return "<c><uuid>" + uuid + "</uuid><server>127.0.0.1</server><port>1</port><sslEnabled>true</sslEnabled><pemKey>" +
         pem + "</pemKey></c>";
}

class DaemonListenerTest : public ::testing::Test {
 protected:
  // `down` and `down_for_long`: the controller alarm's thresholds, seconds.
  explicit DaemonListenerTest(int down = 180, int down_for_long = 900)
      : root_(database_.endpoint(), {}, down, down_for_long) {
    root_.SetNodeType("zyn-public-cloud-gateway");
    root_.EditProxyConfig(
        "<listeningMode>false</listeningMode>",
        "<listeningMode>false</listeningMode><listeningEndpoint>" + std::string(kListening) + "</listeningEndpoint>");
    root_.Write("etc/quorix/zyn/host-cert.pem", node_.pem);
    root_.Write("etc/quorix/zyn/host-privkey.pem", zyn::net::testing::RunCommand("cat " + node_.key));
    root_.WriteControllerInfo(ControllerInfo({SslController(kUuidA, a_cert_.pem)}));
    mpa::testing::AphFile aph;
    // The hub fronts the master MP, so its connection starts discovery.
    aph.hubs.push_back({kHub, "127.0.0.1", "", "", "", "9", "true", hub_cert_.pem, {{"MP", kMp, "true"}}});
    root_.Write("etc/quorix/zyn/appliance-info.xml", aph.Xml());
    proxy_ = std::make_unique<ProxyProcess>(root_, std::vector<std::string>{});
    Expect("ConnectionListener: Listening on " + std::string(kListening));
  }
  ~DaemonListenerTest() override {
    proxy_->Signal(SIGTERM);
    EXPECT_EQ(proxy_->Finish(), std::optional<int>(0)) << proxy_->Stdout() << proxy_->Stderr();
  }
  void Expect(const std::string& text) { ASSERT_TRUE(proxy_->WaitFor(text)) << text << "\n" << proxy_->Stdout(); }

  zyn::testing::TempDir certs_;
  const mpa::testing::CertPair node_ = mpa::testing::SelfSigned(certs_, "node");
  const mpa::testing::CertPair a_cert_ = mpa::testing::SelfSigned(certs_, "controller-a");
  const mpa::testing::CertPair hub_cert_ = mpa::testing::SelfSigned(certs_, "hub");
  Database database_;
  CcpRoot root_;
  std::unique_ptr<ProxyProcess> proxy_;
};

TEST_F(DaemonListenerTest, ControllerAndHubConnectInAndTheControllerBecomesMaster) {
  TestController a(kUuidA, "tcp://127.0.0.1:0",
                   {"--cert", a_cert_.cert, "--key", a_cert_.key, "--ca", node_.cert, "--connect", kListening});
  ASSERT_TRUE(a.WaitFor("connected"));
  Expect(EnteredState(kUuidA, "DataSyncStart") + " Changing state to Active");
  SessionReader sessions(database_.endpoint());
  EXPECT_TRUE(sessions.WaitCurrent(kUuidA, 1));
  zyn::net::testing::ChildProcess hub({ZYN_TEST_HUB_PATH, "--uuid", kHub, "--cert", hub_cert_.cert, "--key",
                                       hub_cert_.key, "--ca", node_.cert, "--connect", kListening});
  EXPECT_TRUE(hub.WaitForOutput("connected-out")) << hub.output();
  Expect("ConnectionListener: Got connection from APH " + std::string(kHub));
}

// Discovery over the hub's own connection names its MP master; the hub's
// heartbeat, which only the master hub's connection may send, is taken; and
// bytes sent to the master's frontend come back through the hub's relay.
TEST_F(DaemonListenerTest, AgentAttachesThroughAHubThatConnectedIn) {
  const std::string scenario = certs_.path() + "/scenario.cfg";
  mpa::testing::WriteScenario(scenario,
                              mpa::testing::ScenarioConfiguration({{kHub, 9, kMp, true, hub_cert_.pem}}, "h1", -1));

  zyn::net::testing::ChildProcess hub({ZYN_TEST_HUB_PATH, "--uuid", kHub, "--cert", hub_cert_.cert, "--key",
                                       hub_cert_.key, "--ca", node_.cert, "--connect", kListening, "--scenario",
                                       scenario});
  ASSERT_TRUE(hub.WaitForOutput("connected-out")) << hub.output();
  Expect("ForwardingEngine: State transition 'WAIT' -> 'RDY'");
  hub.WriteStdin("heartbeat-direct\n");
  EXPECT_TRUE(hub.WaitForOutput("reply heartbeat-direct SUCCESS")) << hub.output();

  // The master's frontend has its backend by the time the engine is ready.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), kMasterFrontendPort});
  const std::string sent = "through the hub that connected in";
  boost::asio::write(socket, boost::asio::buffer(sent));
  std::string echoed(sent.size(), '\0');
  boost::asio::read(socket, boost::asio::buffer(echoed));
  EXPECT_EQ(echoed, sent);
}

// With thresholds of 1 s and 2 s: a gateway that no controller has
// connected to yet raises the controller alarm, as after a lost
// connection, and the first controller to connect in clears it.
class DaemonListenerAlarmTest : public DaemonListenerTest {
 protected:
  DaemonListenerAlarmTest() : DaemonListenerTest(1, 2) {}
};

TEST_F(DaemonListenerAlarmTest, NoControllerYetRaisesTheAlarmAndTheFirstOneClearsIt) {
  Expect("CcpLcpConnectionAlarm: Reporting event connection_down to be true succeeded");
  Expect("CcpLcpConnectionAlarm: Reporting event connection_down_for_long to be true succeeded");
  TestController a(kUuidA, "tcp://127.0.0.1:0",
                   {"--cert", a_cert_.cert, "--key", a_cert_.key, "--ca", node_.cert, "--connect", kListening});
  ASSERT_TRUE(a.WaitFor("connected"));
  Expect("CcpLcpConnectionAlarm: Reporting event connection_down to be false succeeded");
  Expect("CcpLcpConnectionAlarm: Reporting event connection_down_for_long to be false succeeded");
}

}  // namespace
}  // namespace zyn::ZynProxy::testing
