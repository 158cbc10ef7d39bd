// zyn-proxy's start-up per node kind, end to end: the "[PROXY-MAIN]" lines
// up to the main loop, in order, and the TCP forwarding frontends, which
// only a listening gateway has. Each row runs the daemon under a root of
// its own with one test hub, waits for the agent to attach to it where it
// can, and then connects to the frontend ports of the default configuration
// (127.0.0.1:2081 master, 2082-2084): refused on every node but the
// listening gateway, whose master frontend and the frontend of the hub that
// came up accept.
#include <csignal>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tests/proxy/mpa/aph_file.h"
#include "tests/proxy/mpa/hub_harness.h"
#include "tests/proxy/mpa/mp_scenario.h"
#include "tests/proxy/proxy_process.h"

namespace zyn::proxy::testing {
namespace {

using mpa::testing::AphFile;
using mpa::testing::CertPair;
using mpa::testing::Hub;

// This uuid appears in the hub's command line, in appliance-info.xml and in the scenario, so the
// daemon and the test hub agree on who the hub is.
constexpr const char* kHub = "aaaaaaaa-0000-4000-8000-00000000000a";
constexpr const char* kMp = "aaaaaaaa-1111-4000-8000-00000000000a";
constexpr const char* kController = "c0000000-0000-4000-8000-00000000000c";
constexpr const char* kListening = "ssl://127.0.0.1:4443";
constexpr const char* kStarted = "[PROXY-MAIN] Start main provider";
constexpr const char* kAttached = "ForwardingEngine: State transition 'WAIT' -> 'RDY'";
// The count is the master frontend plus the three in kOtherFrontends: 1 + 3 = 4.
constexpr const char* kFrontendsReady = "4 TCP forwarding frontend providers are ready";
constexpr uint16_t kMasterFrontend = 2081;
constexpr uint16_t kOtherFrontends[] = {2082, 2083, 2084};
// Used for the attach wait only, which spans a whole exchange between two processes; the other
// waits in this test keep kDeadline.
constexpr auto kLong = std::chrono::seconds(60);

// The kind selects the files written before the daemon starts, which line shows that it has
// settled, and whether the frontends must accept. Both listening kinds share one set-up, but only
// kListens expects open ports.
enum class Kind {
  kConnects,       // opens its hub connection and attaches
  kNoHubs,         // a gateway whose hub list is empty: waits for one
  kListens,        // a gateway with a hub: the hub connects in and attaches
  kListensNoTable  // the same with an empty TCP-forwarding table
};

struct StartUpCase {
  const char* name;
  // Written into etc/zyn_issue by the fixture and expected back in the "Running on node: " line.
  const char* node_type;
  Kind kind;
  // The "[PROXY-MAIN]" lines from "Register provider" to "Start mpa agent";
  // those before and after are the same on every node but for the node
  // type and the certificate monitor (outside listening mode only).
  std::vector<std::string> middle;
};

// GoogleTest finds this overload by argument-dependent lookup and shows the row's name in its
// messages instead of dumping the struct.
void PrintTo(const StartUpCase& c, std::ostream* out) { *out << c.name; }

// Builds the full expected list as a common head, the row's middle and a common tail. For General
// that is 12 + 12 + 9 = 33 lines; for ListeningGateway it is 12 + 15 + 8 = 35, as the tail loses
// one.
std::vector<std::string> Expected(const StartUpCase& c) {
  std::vector<std::string> lines = {"Start zyn proxy",
                                    "Build Number: 1",
                                    std::string("Running on node: ") + c.node_type,
                                    "Start zyn proxy rpc channel",
                                    "Create daemon health manager",
                                    "Start health service",
                                    "Enable forwarding",
                                    "Set signal handler",
                                    "Transport node uuid 6f1d2c3b-4a59-4e68-8f7a-0b1c2d3e4f50",
                                    "Create cavedb client",
                                    "Register cavedb client",
                                    "Init aph config manager"};
  lines.insert(lines.end(), c.middle.begin(), c.middle.end());
  for (const char* line :
       {"Create proxy config rpc cli server", "Start proxy config rpc cli server", "Create metrics rpc cli server",
        "Start metrics rpc cli server", "Create certificate expiry alarm", "Starting the CertKeyMonitor",
        "Starting ZYN Health Metrics", "Serving local daemons on tcp://127.0.0.1:4096", "Start main provider"}) {
    const bool listening = c.kind == Kind::kListens || c.kind == Kind::kListensNoTable;
    // The conversion to std::string makes this a comparison of text; two const char pointers would
    // be compared by address.
    if (listening && std::string(line) == "Starting the CertKeyMonitor") continue;
    lines.push_back(line);
  }
  return lines;
}

// Whether something accepts a TCP connection on 127.0.0.1:`port`.
bool Accepts(uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  // The overload with an error code makes a refused connection a plain false instead of an
  // exception. The call is synchronous, so the io_context never has to run, and the socket closes
  // again on return.
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// Controller file for the listening rows, carrying the controller's certificate inline. It
// replaces the root's own file, so its transport node UUID must stay equal to the one in
// Expected's "Transport node uuid" line.
std::string SslController(const std::string& pem) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<config><connectionList><c><uuid>" + std::string(kController) +
         "</uuid><server>127.0.0.1</server><port>1</port><sslEnabled>true</sslEnabled><pemKey>" + pem +
         "</pemKey></c></connectionList><transportNode><UUID>6f1d2c3b-4a59-4e68-8f7a-0b1c2d3e4f50</UUID>"
         "</transportNode><maintenanceMode>false</maintenanceMode></config>";
}

// One daemon per row. The constructor prepares the root, the test body adds the files its kind
// needs and only then creates proxy_, and the destructor stops the daemon. Members are destroyed
// in reverse order, so proxy_ goes before the directories declared above it.
class StartUpTest : public ::testing::TestWithParam<StartUpCase> {
 protected:
  StartUpTest() {
    // Moves the query endpoint from a fixed TCP port to a socket inside this row's root.
    root_.EditProxyConfig("<rpcCliListeningEndpoint>tcp://127.0.0.1:2080</rpcCliListeningEndpoint>",
                          "<rpcCliListeningEndpoint>unix://" + root_.File("query.sock") + "</rpcCliListeningEndpoint>");
    // The frontends' DEBUG count shows at level 5.
    root_.EditProxyConfig("<level>4</level>\n    <proxy>4</proxy>", "<level>5</level>\n    <proxy>5</proxy>");
    std::string issue = root_.Read("etc/zyn_issue");
    // 18 is the length of "node-type: zyn-kvm" (11 + 7), so exactly that text is swapped. If the
    // root's template stops containing it, find returns npos and replace throws std::out_of_range.
    issue.replace(issue.find("node-type: zyn-kvm"), 18, std::string("node-type: ") + GetParam().node_type);
    root_.Write("etc/zyn_issue", issue);
  }
  ~StartUpTest() override {
    // Null when the set-up failed before the daemon was created; there is nothing to stop then.
    if (!proxy_) return;
    proxy_->Signal(SIGTERM);
    // Every row thus also checks that SIGTERM ends the daemon with status 0. The hubs are locals
    // of the test body and are already destroyed by now.
    EXPECT_EQ(proxy_->Finish(), std::optional<int>(0)) << proxy_->Stdout() << proxy_->Stderr();
  }
  // Waits for a line with `text`, one read already included.
  void Expect(const std::string& text, std::chrono::milliseconds timeout = kDeadline) {
    if (Logged(text)) return;
    // A fatal assertion leaves only this helper, so after a miss the failure is recorded and the
    // test body carries on with its next statement.
    ASSERT_TRUE(proxy_->WaitFor(text, timeout)) << "no \"" << text << "\" in\n" << proxy_->Stdout();
  }
  // The message texts of the "[PROXY-MAIN]" lines up to the main loop.
  std::vector<std::string> MainLines() const {
    std::vector<std::string> texts;
    for (const std::string& line : proxy_->lines()) {
      const size_t at = line.find("[PROXY-MAIN] ");
      if (at == std::string::npos) continue;
      // 13 is the length of "[PROXY-MAIN] " with its trailing space, so "[PROXY-MAIN] Start main
      // provider" yields "Start main provider".
      texts.push_back(line.substr(at + 13));
      // The break comes after the push, so the closing line is part of the result and later
      // "[PROXY-MAIN]" lines are not.
      if (line.find(kStarted) != std::string::npos) break;
    }
    return texts;
  }
  // Looks only at output collected so far and does not wait; a false result means something only
  // after a wait for a later event.
  bool Logged(const std::string& text) const { return proxy_->Stdout().find(text) != std::string::npos; }

  zyn::testing::TempDir certs_;
  ProxyRoot root_;
  std::unique_ptr<ProxyProcess> proxy_;
};

// Writes the configuration for the row's kind, starts the daemon, compares its main lines, brings
// up the connecting hub if there is one, waits until the daemon has settled and only then probes
// the ports. Probing earlier could find a port closed merely because start-up was not done.
TEST_P(StartUpTest, SaysWhatItDoesAndBindsFrontendsOnlyWhenListening) {
  const StartUpCase& c = GetParam();
  const bool listening = c.kind == Kind::kListens || c.kind == Kind::kListensNoTable;
  std::unique_ptr<mpa::testing::HubProcess> hub;
  std::unique_ptr<zyn::net::testing::ChildProcess> connecting_hub;
  const std::string scenario = certs_.File("scenario.cfg");
  if (c.kind == Kind::kConnects) {
    // The same port goes to the hub's listen address, the scenario and the appliance file; the
    // daemon can reach the hub only if they match.
    const uint16_t port = zyn::net::testing::FreePort();
    mpa::testing::WriteScenario(scenario, mpa::testing::ScenarioConfiguration({{kHub, port, kMp, true}}, "h1", 0));
    hub = std::make_unique<mpa::testing::HubProcess>(
        kHub, std::vector<std::string>{"--listen", "tcp://127.0.0.1:" + std::to_string(port), "--scenario", scenario});
    AphFile file;
    file.hubs.push_back(Hub{kHub, "127.0.0.1", "", "", "", std::to_string(port), "false", "", {{"MP", kMp, "true"}}});
    root_.Write("etc/quorix/zyn/appliance-info.xml", file.Xml());
  }
  CertPair node, hub_cert, controller_cert;
  if (listening) {
    node = mpa::testing::SelfSigned(certs_, "node");
    hub_cert = mpa::testing::SelfSigned(certs_, "hub");
    controller_cert = mpa::testing::SelfSigned(certs_, "controller");
    // listeningMode itself stays false; the added endpoint is what this edit contributes.
    // GatewayWithoutHubs runs the same node type without it and expects kGeneralMiddle.
    root_.EditProxyConfig(
        "<listeningMode>false</listeningMode>",
        "<listeningMode>false</listeningMode><listeningEndpoint>" + std::string(kListening) + "</listeningEndpoint>");
    if (c.kind == Kind::kListensNoTable) {
      // An empty table placed in the configuration, which is a different case from leaving the
      // element out: kListens leaves it out and gets its frontends.
      root_.EditProxyConfig("<endpoints>", "<endpoints><tcpForwarding/>");
    }
    root_.Write("etc/quorix/zyn/host-cert.pem", node.pem);
    // CertPair holds the certificate's text in pem but only a path in key, so the key has to be
    // read from its file.
    root_.Write("etc/quorix/zyn/host-privkey.pem", zyn::net::testing::RunCommand("cat " + node.key));
    root_.Write("etc/quorix/zyn/controller-info.xml", SslController(controller_cert.pem));
    AphFile file;
    // The hub dials in to kListening here, and nothing in this test listens on port 9; the
    // scenario below repeats the number so that both descriptions of the hub agree.
    file.hubs.push_back(Hub{kHub, "127.0.0.1", "", "", "", "9", "true", hub_cert.pem, {{"MP", kMp, "true"}}});
    root_.Write("etc/quorix/zyn/appliance-info.xml", file.Xml());
    mpa::testing::WriteScenario(scenario,
                                mpa::testing::ScenarioConfiguration({{kHub, 9, kMp, true, hub_cert.pem}}, "h1", 0));
  }

  proxy_ = std::make_unique<ProxyProcess>(root_, std::vector<std::string>{});
  Expect(kStarted);
  // Compares whole vectors, so a missing, additional or reordered line fails. The wait above
  // guarantees that the last expected line has been read.
  EXPECT_EQ(MainLines(), Expected(c));
  if (listening) {
    Expect("ConnectionListener: Listening on " + std::string(kListening));
    // Started after the "Listening on" line so that its connection finds an open port. Each side
    // knows the other's self-signed certificate: the hub gets the node's through --ca, the daemon
    // has the hub's from appliance-info.xml.
    connecting_hub = std::make_unique<zyn::net::testing::ChildProcess>(
        std::vector<std::string>{ZYN_TEST_HUB_PATH, "--uuid", kHub, "--cert", hub_cert.cert, "--key", hub_cert.key,
                                 "--ca", node.cert, "--connect", kListening, "--scenario", scenario});
    ASSERT_TRUE(connecting_hub->WaitForOutput("connected-out")) << connecting_hub->output();
  }
  // No attach can happen without a hub, so the agent's look for its configuration marks the point
  // where the ports may be probed.
  if (c.kind == Kind::kNoHubs) {
    Expect("MPA: Check for APH config in the config file.");
  } else {
    Expect(kAttached, kLong);
  }

  const bool frontends = c.kind == Kind::kListens;
  EXPECT_EQ(Accepts(kMasterFrontend), frontends);
  int others = 0;
  for (const uint16_t port : kOtherFrontends) others += Accepts(port) ? 1 : 0;
  // The one hub has come up: one of the idle frontends relays to it.
  EXPECT_EQ(others, frontends ? 1 : 0);
  // The log must agree with the probes in both directions: the lines are present when the ports
  // accept and absent when they refuse.
  EXPECT_EQ(Logged(kFrontendsReady), frontends);
  EXPECT_EQ(Logged("Forwarding frontend provider started on "), frontends);
}

// Shared by the zyn-kvm row and by the gateway without hubs, which starts like an ordinary node.
const std::vector<std::string> kGeneralMiddle = {
    "Register provider",      "Create mpa connector",     "Create ccp connector",      "Create alarm reporter",
    "Initializing connector", "Create handshake client",  "Create cli server",         "Start cli server",
    "Start ccp connector",    "Init handshakemgr client", "Start handshakemgr client", "Start mpa agent"};

// Puts frontend_lines directly after "Starting TCP forwarding frontend providers". An empty list
// gives 10 + 5 = 15 lines; the one failure line of the empty table makes it 16.
std::vector<std::string> ListeningMiddle(const std::vector<std::string>& frontend_lines) {
  std::vector<std::string> lines = {"Set listening mode",      "Register provider",
                                    "Create mpa connector",    "Create ccp connector",
                                    "Create alarm reporter",   "Initializing listener",
                                    "Create handshake client", "Create cli server",
                                    "Start cli server",        "Starting TCP forwarding frontend providers"};
  lines.insert(lines.end(), frontend_lines.begin(), frontend_lines.end());
  for (const char* line : {"Start ccp connector", "Start ccp connector listen", "Init handshakemgr client",
                           "Start handshakemgr client", "Start mpa agent"}) {
    lines.push_back(line);
  }
  return lines;
}

// The last argument turns each row's name into the test's suffix, so names must be unique and made
// of characters GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(
    NodeKinds, StartUpTest,
    ::testing::Values(
        StartUpCase{"General", "zyn-kvm", Kind::kConnects, kGeneralMiddle},
        StartUpCase{"BareMetal",
                    "zyn-bms",
                    Kind::kConnects,
                    {"Register provider", "Create mpa connector", "Create ccp connector", "Create alarm reporter",
                     "Initializing connector", "Create handshake client", "Create cli server", "Start cli server",
                     "Start daemon health manager", "Start ccp connector", "Init handshakemgr client",
                     "Start handshakemgr client", "Start mpa agent"}},
        StartUpCase{"ClusterNode",
                    "zyn-cluster-control-plane",
                    Kind::kConnects,
                    {"Register provider", "Create mpa connector", "Create ccp connector", "Create alarm reporter",
                     "Initializing connector", "Create handshake client", "Create cli server", "Start cli server",
                     "Start ccp connector", "Init handshake client", "Start handshake client", "Start mpa agent"}},
        StartUpCase{"GatewayWithoutHubs", "zyn-public-cloud-gateway", Kind::kNoHubs, kGeneralMiddle},
        StartUpCase{"ListeningGateway", "zyn-public-cloud-gateway", Kind::kListens, ListeningMiddle({})},
        StartUpCase{"ListeningGatewayWithoutFrontends", "zyn-public-cloud-gateway", Kind::kListensNoTable,
                    ListeningMiddle({"Failed to start TCP forwarding frontend provider - frontend endpoint is not "
                                     "set"})}),
    [](const ::testing::TestParamInfo<StartUpCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zyn::proxy::testing
