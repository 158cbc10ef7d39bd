// zyn-proxy on a bare-metal node ("zyn-bms") with the daemon's own periods:
// its opsd (a test daemon on the fixed port 4098) and its threat detector
// (on its socket under the root) are watched, and the command socket's
// monitor-status shows them going DOWN when the opsd is killed or hangs and
// UP again once it is back. No controller is configured here, so no report
// leaves the daemon (health_reports_process_test has the reports).
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/proxy/health/health_peer.h"
#include "tests/proxy/proxy_process.h"
#include "tests/support/wait.h"

namespace zyn::proxy::testing {
namespace {

using zyn::ZynProxy::testing::HealthPeer;

std::string Status(const char* opsd) {
  return std::string(R"({"agent status":[{"NAME":"zyn-cavedb","STATUS":"DOWN"},{"NAME":"zyn-opsd","STATUS":")") + opsd +
         R"("},{"NAME":"zyn-agent-daemon","STATUS":"UP"}],"threat state":{"TNSTATE":{"STATE":"TN_STATE_1"}}})";
}

TEST(DaemonHealthProcessTest, OpsdKilledOrHungIsDownUntilItIsBack) {
  ProxyRoot root;
  root.Write("etc/zyn_issue", "version: 4.2.0.0.1\nnode-type: zyn-bms\n");
  root.EditProxyConfig("<rpcCliListeningEndpoint>tcp://127.0.0.1:2080</rpcCliListeningEndpoint>",
                       "<rpcCliListeningEndpoint>unix://" + root.File("query.sock") + "</rpcCliListeningEndpoint>");
  HealthPeer detector({"threat", "unix://" + root.File("var/run/quorix/zyn-agent/threat-detector.sock")});
  ASSERT_TRUE(detector.Command("state 3 1:1"));
  auto opsd = std::make_unique<HealthPeer>(std::vector<std::string>{"daemon", "zyn-opsd", "tcp://127.0.0.1:4098"});
  // Its console echo off: nobody reads the daemon's stdout meanwhile.
  root.EditProxyConfig("<outputToConsole>true</outputToConsole>", "<outputToConsole>false</outputToConsole>");
  ProxyProcess proxy(root, {});
  const std::string socket = root.File("var/run/quorix/zyn-proxy/zyn-proxy-cli");
  // The first tick (5 s) turns both UP; the database has no client in this
  // build, so it is DOWN and the threat state is forced to 1.
  constexpr auto kBound = std::chrono::seconds(40);
  auto shows = [&](const std::string& want) {
    return zyn::testing::WaitUntil([&] { return Appctl(ZYN_OVS_APPCTL_PATH, socket, "get/monitor-status") == want; },
                                   kBound);
  };
  ASSERT_TRUE(shows(Status("UP"))) << Appctl(ZYN_OVS_APPCTL_PATH, socket, "get/monitor-status");

  opsd->Kill();
  ASSERT_TRUE(shows(Status("DOWN"))) << Appctl(ZYN_OVS_APPCTL_PATH, socket, "get/monitor-status");
  opsd = std::make_unique<HealthPeer>(std::vector<std::string>{"daemon", "zyn-opsd", "tcp://127.0.0.1:4098"});
  ASSERT_TRUE(shows(Status("UP"))) << Appctl(ZYN_OVS_APPCTL_PATH, socket, "get/monitor-status");

  // A hung echo is given up at its deadline, so the answering daemon is
  // seen again.
  ASSERT_TRUE(opsd->Command("hang"));
  ASSERT_TRUE(shows(Status("DOWN"))) << Appctl(ZYN_OVS_APPCTL_PATH, socket, "get/monitor-status");
  ASSERT_TRUE(opsd->Command("answer"));
  ASSERT_TRUE(shows(Status("UP"))) << Appctl(ZYN_OVS_APPCTL_PATH, socket, "get/monitor-status");

  proxy.Signal(SIGTERM);
  EXPECT_EQ(proxy.Finish(), std::optional<int>(0)) << proxy.Stderr();
}

}  // namespace
}  // namespace zyn::proxy::testing
