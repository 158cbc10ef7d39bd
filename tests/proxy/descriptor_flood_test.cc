// zyn-proxy out of descriptors: its limit lowered to 128 while it runs and
// 400 local connections held open on 127.0.0.1:4096. The listener stops
// taking connections before the daemon is starved and looks again now and
// then, so the daemon stays near idle, its command socket answers, a local
// daemon connected before the flood is answered on its connection, and new
// connections are taken again once the flood goes.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/proxy/health_echo.h"
#include "tests/proxy/proxy_process.h"
#include "tests/support/wait.h"

namespace zyn::proxy::testing {
namespace {

constexpr const char* kHealthUri = "tcp://127.0.0.1:4096";
constexpr const char* kStarted = "[PROXY-MAIN] Start main provider";
constexpr rlim_t kLimit = 128;
constexpr int kFlood = 400;

// User and system time of process `pid`, in clock ticks.
long CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which ends at the last ')'.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// Sockets connected to 127.0.0.1:4096 that send nothing, closed with it.
struct Flood {
  std::vector<int> fds;
  ~Flood() { End(); }
  bool Start(int n) {
    for (int i = 0; i < n; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(4096);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd < 0) return false;
      fds.push_back(fd);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    }
    return true;
  }
  void End() {
    for (int fd : fds) ::close(fd);
    fds.clear();
  }
};

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(DescriptorFloodTest, FloodHeldOpenLeavesTheDaemonIdleAndAnswering) {
  ProxyRoot root;
  root.EditProxyConfig("<rpcCliListeningEndpoint>tcp://127.0.0.1:2080</rpcCliListeningEndpoint>",
                       "<rpcCliListeningEndpoint>unix://" + root.File("query.sock") + "</rpcCliListeningEndpoint>");
  ProxyProcess proxy(root, {});
  ASSERT_TRUE(proxy.WaitFor(kStarted));
  const std::string socket = root.File("var/run/quorix/zyn-proxy/zyn-proxy-cli");
  const auto level = [&] { return Appctl(ZYN_OVS_APPCTL_PATH, socket, "get/loglevel"); };
  ASSERT_TRUE(zyn::testing::WaitUntil([&] { return level() == R"({"level":"info"})"; }));

  // A local daemon connected before the flood keeps its connection.
  rpc::peer::PeerNode before(rpc::peer::PeerNode::Options{});
  std::string error;
  ASSERT_EQ(HealthEcho(before, kHealthUri, "before", &error), std::optional<std::string>("before")) << error;

  // Rounds of an operator's command and a call on the earlier connection,
  // for a second or more: the share of a core the daemon used meanwhile.
  // Each round reads the daemon's output up to its command's line, so that
  // the daemon never waits on a full pipe.
  const auto serve_rounds = [&](const char* phase) {
    SCOPED_TRACE(phase);
    const long ticks_before = CpuTicks(proxy.pid());
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < 40 || std::chrono::steady_clock::now() - start < std::chrono::seconds(1); ++round) {
      SCOPED_TRACE(round);
      EXPECT_EQ(level(), R"({"level":"info"})");
      EXPECT_TRUE(proxy.WaitFor("CliServer: getting central log level info"));
      const std::string text = "round " + std::to_string(round);
      EXPECT_EQ(HealthEcho(before, kHealthUri, text, &error), std::optional<std::string>(text)) << error;
      if (::testing::Test::HasFailure()) break;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double used = static_cast<double>(CpuTicks(proxy.pid()) - ticks_before);
    return used / (seconds * static_cast<double>(::sysconf(_SC_CLK_TCK)));
  };
  const double share_before = serve_rounds("before the flood");

  rlimit limit{};
  ASSERT_EQ(::prlimit(proxy.pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
  limit.rlim_cur = kLimit;
  ASSERT_EQ(::prlimit(proxy.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
  Flood flood;
  ASSERT_TRUE(flood.Start(kFlood)) << std::strerror(errno);
  ASSERT_TRUE(proxy.WaitFor("Accept on tcp://127.0.0.1:4096 paused: "));

  // While the flood stays the same rounds are answered, at about the same
  // cost: a listener spinning on its socket would add a whole core.
  const double share_during = serve_rounds("during the flood");
  ASSERT_FALSE(::testing::Test::HasFailure());
  RecordProperty("core_share_before_percent", static_cast<int>(share_before * 100));
  RecordProperty("core_share_during_percent", static_cast<int>(share_during * 100));
  EXPECT_LE(share_during, share_before + 0.25) << share_before << " of a core before the flood";

  // Once the flood goes, what it left queued is taken and closed, and new
  // connections are taken again.
  flood.End();
  ASSERT_TRUE(proxy.WaitFor("Accepting on tcp://127.0.0.1:4096 again after "));
  // The daemon logs the close of each connection the flood left: its
  // output is read while the call waits.
  rpc::peer::PeerNode after(rpc::peer::PeerNode::Options{});
  auto answer = std::async(std::launch::async, [&] { return HealthEcho(after, kHealthUri, "after", &error); });
  while (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    proxy.WaitFor("a line no one writes", std::chrono::milliseconds(50));
  }
  ASSERT_EQ(answer.get(), std::optional<std::string>("after")) << error;

  proxy.Signal(SIGTERM);
  EXPECT_EQ(proxy.Finish(), std::optional<int>(0));
  const std::string out = proxy.Stdout();
  EXPECT_EQ(Count(out, "Accept on tcp://127.0.0.1:4096 paused"), 1u);
  EXPECT_EQ(Count(out, "Accept on 'tcp://127.0.0.1:4096' failed"), 0u);
  EXPECT_EQ(Count(out, "CliServer: accept on"), 0u) << "the command socket ran short";
}

}  // namespace
}  // namespace zyn::proxy::testing
