// The running zyn-proxy: its command socket answers the stock ovs-appctl
// under its root, its health agent (the test health agent on a setting's
// endpoint) collects its health, and it still stops on SIGTERM with 0.
#include <poll.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/proxy/proxy_process.h"
#include "tests/services/sha/test_health_agent.h"
#include "tests/support/lock_holder.h"
#include "tests/support/wait.h"

namespace zyn::proxy::testing {
namespace {

constexpr const char* kStarted = "[PROXY-MAIN] Start main provider";

TEST(DaemonAdminTest, AnswersTheCommandSocketAndItsHealthAgent) {
  ProxyRoot root;
  root.EditProxyConfig("<rpcCliListeningEndpoint>tcp://127.0.0.1:2080</rpcCliListeningEndpoint>",
                       "<rpcCliListeningEndpoint>unix://" + root.File("query.sock") + "</rpcCliListeningEndpoint>");
  const std::string agent_uri = "unix://" + root.File("sha.sock");
  root.EditProxyConfig("<endpoints>", "<endpoints><healthAgent>" + agent_uri + "</healthAgent>");
  sha::testing::TestHealthAgent agent(agent_uri);
  ProxyProcess proxy(root, {});
  const auto logged = proxy.WaitFor("ZYN Version ");
  ASSERT_TRUE(logged);
  ASSERT_TRUE(proxy.WaitFor(kStarted));
  // The command thread creates its socket at its own pace.
  const std::string socket = root.File("var/run/quorix/zyn-proxy/zyn-proxy-cli");
  ASSERT_TRUE(zyn::testing::WaitUntil(
      [&] { return Appctl(ZYN_OVS_APPCTL_PATH, socket, "get/loglevel") == R"({"level":"info"})"; }));
  EXPECT_EQ(Appctl(ZYN_OVS_APPCTL_PATH, socket, "get/aph-conn-status"), R"({"aph connection status":[]})");
  EXPECT_EQ(Appctl(ZYN_OVS_APPCTL_PATH, socket, "get/monitor-status"), R"({"agent status":[],"threat state":{}})");
  // "version" answers the version line start-up logs, after the program's
  // name and before the command library's own line.
  const std::string version_line = logged->substr(logged->find("ZYN Version "));
  const std::string version = Appctl(ZYN_OVS_APPCTL_PATH, socket, "version");
  EXPECT_EQ(version.substr(0, version.find('\n')), "zyn-proxy " + version_line.substr(0, version_line.find('"')))
      << version;

  ASSERT_TRUE(agent.WaitForRegistrations(1));
  ASSERT_TRUE(agent.WaitForHeartbeats(1));
  // Sent once the newest registration carries the metric handler.
  ASSERT_TRUE(zyn::testing::WaitUntil([&] { return agent.registrations().back().subscriptions_size() == 1; }));
  ASSERT_TRUE(agent.Send("metric-zyn-proxy-handler", 1, "kvo-health-monitor.zyn-proxy.zyn-proxy.all"));
  ASSERT_TRUE(agent.WaitForAcks(1));
  const auto metric = agent.acks().back().metric();
  EXPECT_EQ(metric.code(), 23u);
  ASSERT_EQ(metric.sub_metrics_size(), 3);
  // No controller connector and no hub list in this build.
  EXPECT_EQ(metric.sub_metrics(0).status(), quorix::zyn::sha::HEALTH_STATUS_DOWN);
  EXPECT_EQ(metric.sub_metrics(1).status(), quorix::zyn::sha::HEALTH_STATUS_NOT_AVAILABLE);

  proxy.Signal(SIGTERM);
  EXPECT_EQ(proxy.Finish(), std::optional<int>(0));
}

// Another process holds the controller-info file's lock and never lets go:
// a maintenance switch fails at once with the cause, and SIGTERM, also in
// the middle of a switch's tries, ends the daemon with 0 while the lock is
// still held.
TEST(DaemonAdminTest, ForeignLockOnTheControllerInfoFileHoldsUpNeitherTheSwitchNorShutDown) {
  ProxyRoot root;
  ProxyProcess proxy(root, {});
  ASSERT_TRUE(proxy.WaitFor(kStarted));
  const std::string socket = root.File("var/run/quorix/zyn-proxy/zyn-proxy-cli");
  ASSERT_TRUE(zyn::testing::WaitUntil(
      [&] { return Appctl(ZYN_OVS_APPCTL_PATH, socket, "get/loglevel") == R"({"level":"info"})"; }));
  const std::string info = root.File("etc/quorix/zyn/controller-info.xml");
  const std::string before = root.Read("etc/quorix/zyn/controller-info.xml");
  zyn::testing::LockHolder holder(info);
  EXPECT_EQ(Appctl(ZYN_OVS_APPCTL_PATH, socket, "set/maintenance-mode enabled"),
            "Maintenance Mode setting failed: controller-info file " + info + " is locked by another process");
  EXPECT_EQ(root.Read("etc/quorix/zyn/controller-info.xml"), before);

  // Every try opens the file: two opens seen, the switch is between its
  // tries when SIGTERM comes.
  const int watch = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, info.c_str(), IN_OPEN), 0);
  std::thread switcher([&] { Appctl(ZYN_OVS_APPCTL_PATH, socket, "set/maintenance-mode enabled"); });
  int opens = 0;
  while (opens < 2) {
    pollfd ready{watch, POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kDeadline).count())), 1);
    alignas(inotify_event) char events[4096];
    const ssize_t n = read(watch, events, sizeof events);
    ASSERT_GT(n, 0);
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      if (event->mask & IN_OPEN) ++opens;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  close(watch);
  proxy.Signal(SIGTERM);
  EXPECT_EQ(proxy.Finish(), std::optional<int>(0));
  switcher.join();
  EXPECT_EQ(root.Read("etc/quorix/zyn/controller-info.xml"), before);
}

}  // namespace
}  // namespace zyn::proxy::testing
