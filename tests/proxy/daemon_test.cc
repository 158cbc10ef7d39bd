// zyn-proxy end to end: the program under a root of its own, driven by its
// command line, its configuration files and signals, and reached over the
// real wire on 127.0.0.1:4096 by in-process clients and zyn_test_peer.
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorix/zyn/daemon/daemon.zyn.h"
#include "quorix/zyn/metrics/metrics_cli.zyn.h"
#include "tests/proxy/health_echo.h"
#include "tests/proxy/proxy_process.h"
#include "tests/rpc/peer/echo_client.h"
#include "tests/rpc/peer/peer_process.h"
#include "tests/support/call_recorder.h"
#include "tests/support/sanitizers.h"
#include "tests/support/wait.h"

namespace zyn::proxy::testing {
namespace {

constexpr const char* kHealthUri = "tcp://127.0.0.1:4096";
constexpr const char* kStarted = "[PROXY-MAIN] Start main provider";

// A root whose query endpoint is a unix socket inside it, so that runs
// never share a port besides 4096.
struct DaemonRoot : ProxyRoot {
  DaemonRoot() {
    EditProxyConfig("<rpcCliListeningEndpoint>tcp://127.0.0.1:2080</rpcCliListeningEndpoint>",
                    "<rpcCliListeningEndpoint>" + QueryUri() + "</rpcCliListeningEndpoint>");
  }
  std::string QueryUri() const { return "unix://" + File("query.sock"); }
};

struct ExitCase {
  const char* name;
  std::vector<std::string> args;   // "ROOT" is replaced by the root's path
  const char* remove_from_config;  // a section cut out of the proxy file
  const char* in_stdout;
  const char* in_stderr;
};

class ExitStatusTest : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ExitStatusTest, EndsWithStatusOneAndSaysWhy) {
  const ExitCase& c = GetParam();
  DaemonRoot root;
  if (c.remove_from_config) root.EditProxyConfig(c.remove_from_config, "");
  std::vector<std::string> args;
  for (std::string arg : c.args) {
    if (const size_t at = arg.find("ROOT"); at != std::string::npos) arg.replace(at, 4, root.path());
    args.push_back(arg);
  }
  ProxyProcess proxy(root, args);
  EXPECT_EQ(proxy.Finish(), std::optional<int>(1));
  EXPECT_NE(proxy.Stdout().find(c.in_stdout), std::string::npos) << proxy.Stdout();
  EXPECT_NE(proxy.Stderr().find(c.in_stderr), std::string::npos) << proxy.Stderr();
  EXPECT_EQ(proxy.Stdout().find(kStarted), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExitStatusTest,
    ::testing::Values(
        ExitCase{"Help", {"--help", "-c", "ROOT/etc/quorix/zyn/zyn-proxy.xml"}, nullptr, "show this help message", ""},
        ExitCase{"OptionWithoutValue", {"--mpa-config-file"}, nullptr, "", "Error parsing command line arguments: "},
        ExitCase{"UnreadableProxyFile",
                 {"-c", "ROOT/no-such-file.xml"},
                 nullptr,
                 "Caught exception in reading proxy config file",
                 ""},
        ExitCase{"MissingRequiredSection",
                 {},
                 "<mock>\n    <numDispatchers>1</numDispatchers>\n  </mock>",
                 "zyn-proxy.xml: No such node (config.mock)",
                 ""}),
    [](const ::testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

// A port 4096 that another process holds ends start-up: local daemons
// could not reach the node.
TEST(DaemonTest, HealthEndpointTakenEndsStartUpWithOne) {
  rpc::peer::PeerProcess holder({ZYN_TEST_PEER_PATH, "--listen", kHealthUri});
  ASSERT_TRUE(holder.WaitFor("listening "));
  DaemonRoot root;
  ProxyProcess proxy(root, {});
  EXPECT_EQ(proxy.Finish(), std::optional<int>(1));
  const std::string out = proxy.Stdout();
  EXPECT_NE(out.find("PRX0000"), std::string::npos) << out;
  EXPECT_NE(out.find("ZYN Proxy failed to run: cannot serve the daemon health service on tcp://127.0.0.1:4096"),
            std::string::npos)
      << out;
}

// The query endpoint is for operators: a listen failure there is logged
// and the daemon goes on serving local daemons.
TEST(DaemonTest, QueryEndpointThatCannotBeServedIsLoggedAndStartUpGoesOn) {
  DaemonRoot root;
  root.EditProxyConfig(root.QueryUri(), "unix:///nonexistent-dir-for-test/query.sock");
  ProxyProcess proxy(root, {});
  ASSERT_TRUE(proxy.WaitFor(kStarted));
  auto failure = proxy.WaitFor("MetricsCliServer: ");
  ASSERT_TRUE(failure);
  EXPECT_NE(failure->find("level=\"ERROR\""), std::string::npos) << *failure;
  EXPECT_NE(failure->find("nonexistent-dir-for-test"), std::string::npos) << *failure;
  rpc::peer::PeerNode client(rpc::peer::PeerNode::Options{});
  std::string error;
  EXPECT_EQ(HealthEcho(client, kHealthUri, "still here", &error), std::optional<std::string>("still here")) << error;
  proxy.Signal(SIGTERM);
  EXPECT_EQ(proxy.Finish(), std::optional<int>(0));
}

class StopSignalTest : public ::testing::TestWithParam<int> {};

// Every terminating signal an operator or the system sends is the same
// orderly stop: the shut-down runs, the command socket is removed and
// nothing dies by the signal.
TEST_P(StopSignalTest, StopsInOrderWithZeroAndDoneLast) {
  DaemonRoot root;
  ProxyProcess proxy(root, {"--unknown-option-is-ignored"});
  ASSERT_TRUE(proxy.WaitFor("CliServer: Started")) << proxy.Stdout();
  ASSERT_TRUE(proxy.WaitFor(kStarted)) << proxy.Stdout();
  const std::string command_socket = root.File("var/run/quorix/zyn-proxy/zyn-proxy-cli");
  ASSERT_TRUE(std::filesystem::exists(command_socket));
  ASSERT_TRUE(proxy.Signal(GetParam()));
  EXPECT_EQ(proxy.Finish(), std::optional<int>(0)) << proxy.Stdout() << proxy.Stderr();
  std::vector<std::string> main_lines;
  for (const auto& line : proxy.lines()) {
    if (line.find("[PROXY-MAIN]") != std::string::npos) main_lines.push_back(line);
  }
  ASSERT_FALSE(main_lines.empty());
  EXPECT_NE(main_lines.back().find("[PROXY-MAIN] Done"), std::string::npos) << proxy.Stdout();
  const std::string out = proxy.Stdout();
  const size_t stop = out.find("[PROXY-MAIN] Stop zyn proxy");
  const size_t crl = out.find("[PROXY-MAIN] Stop CRL Manager");
  ASSERT_NE(stop, std::string::npos);
  EXPECT_LT(out.find(kStarted), stop);
  EXPECT_LT(stop, crl);
  EXPECT_NE(out.find("[PROXY-MAIN] Received signal " + std::to_string(GetParam()) + ", stopping"), std::string::npos)
      << out;
  EXPECT_EQ(proxy.Stderr().find("fatal_signal"), std::string::npos) << proxy.Stderr();
  // The default root lists no controller: nothing is looked up for it.
  EXPECT_EQ(out.find("PRX0104"), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(command_socket));
  // The command thread, which reads the configuration manager's store
  // client, has ended before the manager lets go of it (ahead of the agent).
  const size_t commands_stopped = out.find("CliServer: Stopped");
  ASSERT_NE(commands_stopped, std::string::npos) << out;
  EXPECT_LT(stop, commands_stopped);
  EXPECT_LT(commands_stopped, out.find("[PROXY-MAIN] Stop MPA"));
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest, ::testing::Values(SIGTERM, SIGINT, SIGHUP, SIGALRM),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(sigabbrev_np(info.param));
                         });

// A crash stays a crash: SIGSEGV is not taken for a stop. AddressSanitizer's
// own SEGV handler is turned off in the daemon, so that it dies by the
// signal's default as a plain build does. Under ThreadSanitizer a SIGSEGV
// sent from outside sometimes never ends the process, so the case runs in
// the other builds only.
TEST(DaemonTest, SegmentationFaultKeepsItsDefault) {
  if (zyn::testing::kUnderThreadSanitizer) GTEST_SKIP() << "a SIGSEGV sent from outside may not end a process here";
  DaemonRoot root;
  ProxyProcess proxy(root, {}, ZYN_PROXY_PATH, {"ASAN_OPTIONS=handle_segv=0"});
  ASSERT_TRUE(proxy.WaitFor(kStarted)) << proxy.Stdout();
  ASSERT_TRUE(proxy.Signal(SIGSEGV));
  EXPECT_EQ(proxy.Finish(), std::optional<int>(128 + SIGSEGV));
  EXPECT_EQ(proxy.Stdout().find("[PROXY-MAIN] Done"), std::string::npos);
}

TEST(DaemonTest, SayWhatItIsWaitingForAtStartUp) {
  DaemonRoot root;
  ProxyProcess proxy(root, {});
  ASSERT_TRUE(proxy.WaitFor(kStarted));
  const std::string out = proxy.Stdout();
  EXPECT_NE(out.find("[PROXY-MAIN] Running on node: zyn-kvm"), std::string::npos) << out;
  EXPECT_NE(out.find("[PROXY-MAIN] Start handshakemgr client"), std::string::npos) << out;
  proxy.Signal(SIGTERM);
  EXPECT_EQ(proxy.Finish(), std::optional<int>(0));
}

// config.log.monitoring gates the monitoring library's own lines: its DEBUG
// lines (the alarm reporters' event sources log some while start-up builds
// them) show at 5 and not at the default 4, with the process level at 5.
TEST(DaemonTest, TheMonitoringLevelOfTheProxyFileIsApplied) {
  for (const bool debug : {true, false}) {
    SCOPED_TRACE(debug ? "monitoring 5" : "monitoring absent");
    DaemonRoot root;
    root.EditProxyConfig("<level>4</level>", debug ? "<level>5</level><monitoring>5</monitoring>" : "<level>5</level>");
    ProxyProcess proxy(root, {});
    ASSERT_TRUE(proxy.WaitFor(kStarted));
    bool seen = false;
    for (const auto& line : proxy.lines()) {
      seen = seen || (line.find("s2comp=\"zyn-monitoring\"") != std::string::npos &&
                      line.find("level=\"DEBUG\"") != std::string::npos);
    }
    EXPECT_EQ(seen, debug) << proxy.Stdout();
    proxy.Signal(SIGTERM);
    EXPECT_EQ(proxy.Finish(), std::optional<int>(0));
  }
}

// Each SIGUSR1 toggles the agent's level; the lines come from the loop, in
// order, one per toggle.
TEST(DaemonTest, Sigusr1TogglesTheAgentLevelWithOneLineEach) {
  DaemonRoot root;
  ProxyProcess proxy(root, {});
  ASSERT_TRUE(proxy.WaitFor(kStarted));
  for (const char* expected :
       {"Changing log level to LVL_VERBOSE", "Changing log level to LVL_INFO", "Changing log level to LVL_VERBOSE"}) {
    ASSERT_TRUE(proxy.Signal(SIGUSR1));
    auto line = proxy.WaitFor("Changing log level to ");
    ASSERT_TRUE(line) << proxy.Stdout();
    EXPECT_NE(line->find(expected), std::string::npos) << *line;
  }
  proxy.Signal(SIGTERM);
  EXPECT_EQ(proxy.Finish(), std::optional<int>(0));
}

using MetricsRecorder = zyn::testing::CallRecorder<quorix::zyn::metrics::MetricsReportMsg>;

TEST(DaemonTest, AnswersHealthEchoOn4096AndMetricsQueriesOnTheQueryEndpoint) {
  DaemonRoot root;
  ProxyProcess proxy(root, {});
  ASSERT_TRUE(proxy.WaitFor(kStarted));
  rpc::peer::PeerNode client(rpc::peer::PeerNode::Options{});
  std::string error;
  EXPECT_EQ(HealthEcho(client, kHealthUri, "ping", &error), std::optional<std::string>("ping")) << error;
  EXPECT_EQ(HealthEcho(client, kHealthUri, "", &error), std::optional<std::string>("")) << error;

  ASSERT_TRUE(proxy.WaitFor("serving metrics queries on"));
  const zyn::net::Endpoint query(root.QueryUri());
  auto connection = client.Connect(query, &error);
  ASSERT_TRUE(connection) << error;
  auto channel = client.OpenChannel(connection, "quorix.zyn.metrics.MetricsCli", &error);
  ASSERT_TRUE(channel) << error;
  rpc::ClientContext context;
  quorix::zyn::metrics::MetricsCli::Stub stub("test", query.uri(), context, channel);
  for (const std::string prefix : {"", "/no/such/metric"}) {
    SCOPED_TRACE(prefix);
    quorix::zyn::metrics::MetricsQueryMsg request;
    request.set_path_prefix(prefix);
    auto observer = std::make_unique<MetricsRecorder>();
    ASSERT_TRUE(stub.Query(request, observer.get()));
    auto report = observer->Answer(kDeadline);
    ASSERT_TRUE(report);
    if (prefix.empty()) {
      // The daemon's own connections are counted in its registry.
      EXPECT_GT(report->metrics_size(), 0);
      for (const auto& line : report->metrics()) EXPECT_EQ(line.text().rfind(line.path(), 0), 0u) << line.text();
    } else {
      EXPECT_EQ(report->metrics_size(), 0);
    }
  }
  proxy.Signal(SIGTERM);
  EXPECT_EQ(proxy.Finish(), std::optional<int>(0));
}

// A field of a metric's text form ("s~num=3" → 3); -1 when absent.
double MetricField(const std::string& text, const std::string& name) {
  const size_t at = text.find(" " + name + "=");
  return at == std::string::npos ? -1 : std::stod(text.substr(at + name.size() + 2));
}

// The main registry finishes a collection period on its own: after traffic
// and one period, the default query (the last finished period) shows the
// counts and averages of the RPC egress queues (answers that waited behind
// one another) and of the daemon's own command-socket metrics.
TEST(DaemonTest, MetricsQueryShowsTheLastFinishedPeriod) {
  DaemonRoot root;
  ProxyProcess proxy(root, {});
  ASSERT_TRUE(proxy.WaitFor("CliServer: Started"));
  ASSERT_TRUE(proxy.WaitFor("serving metrics queries on"));
  const std::string socket = root.File("var/run/quorix/zyn-proxy/zyn-proxy-cli");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Appctl(ZYN_OVS_APPCTL_PATH, socket, "get/loglevel"), R"({"level":"info"})");

  rpc::peer::PeerNode client(rpc::peer::PeerNode::Options{});
  std::string error;
  {
    // Large echoes started together: their answers queue behind the one
    // being written.
    auto health = client.Connect(zyn::net::Endpoint(kHealthUri), &error);
    ASSERT_TRUE(health) << error;
    auto health_channel = client.OpenChannel(health, "quorix.zyn.daemon.DaemonHealth", &error);
    ASSERT_TRUE(health_channel) << error;
    rpc::ClientContext health_context;
    quorix::zyn::daemon::DaemonHealth::Stub health_stub("test", kHealthUri, health_context, health_channel);
    quorix::zyn::daemon::EchoMsg request;
    request.set_text(std::string(64 * 1024, 'x'));
    std::vector<std::unique_ptr<zyn::testing::CallRecorder<quorix::zyn::daemon::EchoMsg>>> echoes;
    for (int i = 0; i < 64; ++i) {
      echoes.push_back(std::make_unique<zyn::testing::CallRecorder<quorix::zyn::daemon::EchoMsg>>());
      ASSERT_TRUE(health_stub.Echo(request, echoes.back().get()));
    }
    for (auto& echo : echoes) {
      ASSERT_TRUE(echo->Answer(kDeadline)) << "an echo was not answered";
    }
  }
  const zyn::net::Endpoint query(root.QueryUri());
  auto connection = client.Connect(query, &error);
  ASSERT_TRUE(connection) << error;
  auto channel = client.OpenChannel(connection, "quorix.zyn.metrics.MetricsCli", &error);
  ASSERT_TRUE(channel) << error;
  rpc::ClientContext context;
  quorix::zyn::metrics::MetricsCli::Stub stub("test", query.uri(), context, channel);
  auto report = [&]() -> std::map<std::string, std::string> {
    quorix::zyn::metrics::MetricsQueryMsg request;
    auto observer = std::make_unique<MetricsRecorder>();
    std::map<std::string, std::string> lines;
    if (!stub.Query(request, observer.get())) return lines;
    if (auto got = observer->Answer(kDeadline)) {
      for (const auto& line : got->metrics()) lines[line.path()] = line.text();
    }
    return lines;
  };
  // The traffic ends its period within one collection period (10 s); the
  // commands and the echoes may fall in two periods, so each is looked for
  // in whichever finished period holds it.
  std::string commands, duration, egress, waited;
  ASSERT_TRUE(zyn::testing::WaitUntil(
      [&] {
        std::map<std::string, std::string> lines = report();
        if (MetricField(lines["/cli/msg/tx"], "s~num") >= 3) {
          commands = lines["/cli/msg/tx"];
          duration = lines["/cli/procedure/duration"];
        }
        if (MetricField(lines["/zyn/rpc/connection/queue/egress"], "s~num") > 0) {
          egress = lines["/zyn/rpc/connection/queue/egress"];
          waited = lines["/zyn/rpc/connection/queue/duration"];
        }
        return !commands.empty() && !egress.empty();
      },
      std::chrono::seconds(30)))
      << "commands: " << commands << "; egress: " << egress;
  EXPECT_GE(MetricField(duration, "s~num"), 3) << duration;
  // The averages are worked out when the period ends.
  if (MetricField(duration, "s~sum") > 0) {
    EXPECT_GT(MetricField(duration, "s~avg"), 0) << duration;
  }
  EXPECT_GT(MetricField(waited, "s~num"), 0) << waited;
  EXPECT_GT(MetricField(waited, "s~avg"), 0) << waited;
  proxy.Signal(SIGTERM);
  EXPECT_EQ(proxy.Finish(), std::optional<int>(0));
}

// A peer that connects to 4096 announcing an id is reached through the
// daemon by a second client that opens its stream to "zyn://<id>".
TEST(DaemonTest, ForwardsStreamsToAPeerThatAnnouncedItsId) {
  DaemonRoot root;
  ProxyProcess proxy(root, {});
  ASSERT_TRUE(proxy.WaitFor(kStarted));
  rpc::peer::PeerProcess peer({ZYN_TEST_PEER_PATH, "--listen", "tcp://127.0.0.1:0", "--endpoint-id",
                               "peer-behind-proxy", "--upstream", kHealthUri});
  ASSERT_TRUE(peer.WaitFor("upstream "));
  rpc::peer::PeerNode client(rpc::peer::PeerNode::Options{});
  std::string error;
  auto connection = client.Connect(zyn::net::Endpoint(kHealthUri), &error);
  ASSERT_TRUE(connection) << error;
  auto channel = client.OpenChannel(connection, "quorix.zyn.test.Echo", &error, "zyn://peer-behind-proxy");
  ASSERT_TRUE(channel) << error;
  rpc::peer::EchoClient echo("client", kHealthUri, channel);
  for (uint32_t i = 1; i <= 3; ++i) {
    const auto outcome = echo.Say("through the proxy", i);
    ASSERT_TRUE(outcome.finished);
    EXPECT_TRUE(outcome.status.ok()) << outcome.status.ToString();
    ASSERT_EQ(outcome.responses.size(), 1u);
    EXPECT_EQ(outcome.responses[0].text(), "through the proxy");
    EXPECT_EQ(outcome.responses[0].index(), i);
  }
  // A stream for an id nobody announced is refused, not left hanging.
  auto nowhere = client.OpenChannel(connection, "quorix.zyn.test.Echo", &error, "zyn://nobody-has-this-id");
  if (nowhere) {
    rpc::peer::EchoClient lost("client", kHealthUri, nowhere);
    const auto outcome = lost.Say("lost", 1);
    EXPECT_TRUE(outcome.finished);
    EXPECT_FALSE(outcome.status.ok());
  }
  proxy.Signal(SIGTERM);
  EXPECT_EQ(proxy.Finish(), std::optional<int>(0));
}

// A controller-info file with one TLS controller (the test PKI's server
// certificate).
std::string TlsControllerInfo() {
  std::ifstream in(zyn::net::testing::TestPki::Get().server_cert);
  const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<config><connectionList><c>"
         "<uuid>aaaaaaaa-0000-4000-8000-000000000001</uuid><server>127.0.0.1</server><sslEnabled>true</sslEnabled>"
         "<pemKey>" +
         pem +
         "</pemKey></c></connectionList><transportNode><UUID>6f1d2c3b-4a59-4e68-8f7a-0b1c2d3e4f50"
         "</UUID></transportNode><maintenanceMode>false</maintenanceMode></config>\n";
}

constexpr const char* kControllerInfo = "etc/quorix/zyn/controller-info.xml";
constexpr const char* kHostKey = "etc/quorix/zyn/host-privkey.pem";
constexpr const char* kHostCert = "etc/quorix/zyn/host-cert.pem";

TEST(DaemonTest, TlsControllerWithoutAReadableNodeKeyEndsStartUpWithTwo) {
  DaemonRoot root;
  root.Write(kControllerInfo, TlsControllerInfo());
  ProxyProcess proxy(root, {});
  EXPECT_EQ(proxy.Finish(), std::optional<int>(2));
  const std::string out = proxy.Stdout();
  EXPECT_NE(out.find("Caught exception in building proxy SSL context: "), std::string::npos) << out;
  EXPECT_NE(out.find("Building client security context failed."), std::string::npos) << out;
  EXPECT_EQ(out.find(kStarted), std::string::npos);
}

TEST(DaemonTest, TlsControllerStartsTheCertificateMonitorWhichSeesARenewal) {
  DaemonRoot root;
  root.EditProxyConfig("<certChgPollInterval>10</certChgPollInterval>", "<certChgPollInterval>1</certChgPollInterval>");
  // The connectors' regeneration line is DEBUG.
  root.EditProxyConfig("<level>4</level>\n    <proxy>4</proxy>", "<level>5</level>\n    <proxy>5</proxy>");
  root.Write(kControllerInfo, TlsControllerInfo());
  const auto& pki = zyn::net::testing::TestPki::Get();
  std::filesystem::copy_file(pki.client_key, root.File(kHostKey));
  std::filesystem::copy_file(pki.client_cert, root.File(kHostCert));
  ProxyProcess proxy(root, {});
  ASSERT_TRUE(proxy.WaitFor("CertKeyMonitor::Run started")) << proxy.Stdout();
  ASSERT_TRUE(proxy.WaitFor(kStarted));
  zyn::net::testing::RunCommand("openssl req -new -x509 -key " + root.File(kHostKey) +
                                " -subj /CN=renewed -days 2 -out " + root.File(kHostCert) + " 2>/dev/null");
  EXPECT_TRUE(proxy.WaitFor("[PROXY-MAIN] CertKeyMonitor Callback invoked")) << proxy.Stdout();
  // The connectors take the new pair before the expiry timer is set for it.
  EXPECT_TRUE(proxy.WaitFor("CcpConnectionV2: Regenerating client security contexts")) << proxy.Stdout();
  EXPECT_TRUE(proxy.WaitFor("ConnectionExpiryScheduler: TN Certificate Valid for")) << proxy.Stdout();
  proxy.Signal(SIGTERM);
  EXPECT_EQ(proxy.Finish(), std::optional<int>(0));
}

}  // namespace
}  // namespace zyn::proxy::testing
