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

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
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

// A daemon under a root of its own, with its command socket answering and a
// local daemon (`before`) connected to 127.0.0.1:4096.
class DescriptorFloodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.EditProxyConfig("<rpcCliListeningEndpoint>tcp://127.0.0.1:2080</rpcCliListeningEndpoint>",
                          "<rpcCliListeningEndpoint>unix://" + root_.File("query.sock") + "</rpcCliListeningEndpoint>");
    proxy_ = std::make_unique<ProxyProcess>(root_, std::vector<std::string>{});
    ASSERT_TRUE(proxy_->WaitFor(kStarted));
    ASSERT_TRUE(zyn::testing::WaitUntil([&] { return Level() == R"({"level":"info"})"; }));
    ASSERT_EQ(Echo(before_, "before"), std::optional<std::string>("before")) << error_;
  }
  void TearDown() override {
    if (!proxy_) return;
    proxy_->Signal(SIGTERM);
    EXPECT_EQ(proxy_->Finish(), std::optional<int>(0));
  }

  std::string Level() { return Appctl(ZYN_OVS_APPCTL_PATH, socket_, "get/loglevel"); }
  // A daemon-health echo through `node`, reading the daemon's output while
  // the call waits so that the daemon never waits on a full pipe.
  std::optional<std::string> Echo(rpc::peer::PeerNode& node, const std::string& text) {
    auto answer = std::async(std::launch::async, [&] { return HealthEcho(node, kHealthUri, text, &error_); });
    while (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      proxy_->WaitFor("a line no one writes", std::chrono::milliseconds(20));
    }
    return answer.get();
  }
  // Sets the daemon's soft descriptor limit.
  void SetLimit(rlim_t soft) {
    rlimit limit{};
    ASSERT_EQ(::prlimit(proxy_->pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
    limit.rlim_cur = soft;
    ASSERT_EQ(::prlimit(proxy_->pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
  }
  // Rounds of calls on the earlier connection (and of operator's commands
  // when `commands`) for a second or more: the share of a core the daemon
  // used meanwhile.
  double ServeRounds(const char* phase, bool commands) {
    SCOPED_TRACE(phase);
    const long ticks_before = CpuTicks(proxy_->pid());
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < 40 || std::chrono::steady_clock::now() - start < std::chrono::seconds(1); ++round) {
      SCOPED_TRACE(round);
      if (commands) {
        EXPECT_EQ(Level(), R"({"level":"info"})");
        EXPECT_TRUE(proxy_->WaitFor("CliServer: getting central log level info"));
      }
      const std::string text = "round " + std::to_string(round);
      EXPECT_EQ(Echo(before_, text), std::optional<std::string>(text)) << error_;
      if (::testing::Test::HasFailure()) break;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double used = static_cast<double>(CpuTicks(proxy_->pid()) - ticks_before);
    return used / (seconds * static_cast<double>(::sysconf(_SC_CLK_TCK)));
  }

  ProxyRoot root_;
  const std::string socket_ = root_.File("var/run/quorix/zyn-proxy/zyn-proxy-cli");
  std::unique_ptr<ProxyProcess> proxy_;
  rpc::peer::PeerNode before_{rpc::peer::PeerNode::Options{}};
  std::string error_;
};

TEST_F(DescriptorFloodTest, FloodHeldOpenLeavesTheDaemonIdleAndAnswering) {
  const double share_before = ServeRounds("before the flood", true);
  SetLimit(kLimit);
  Flood flood;
  ASSERT_TRUE(flood.Start(kFlood)) << std::strerror(errno);
  ASSERT_TRUE(proxy_->WaitFor("Accept on tcp://127.0.0.1:4096 paused: "));

  // While the flood stays the same rounds are answered at about the same
  // cost: a listener spinning on its socket would add a whole core.
  const double share_during = ServeRounds("during the flood", true);
  ASSERT_FALSE(::testing::Test::HasFailure());
  RecordProperty("core_share_before_percent", static_cast<int>(share_before * 100));
  RecordProperty("core_share_during_percent", static_cast<int>(share_during * 100));
  EXPECT_LE(share_during, share_before + 0.25) << share_before << " of a core before the flood";

  // Once the flood goes, what it left queued is taken and closed, and new
  // connections are taken again.
  flood.End();
  ASSERT_TRUE(proxy_->WaitFor("Accepting on tcp://127.0.0.1:4096 again after "));
  rpc::peer::PeerNode after(rpc::peer::PeerNode::Options{});
  ASSERT_EQ(Echo(after, "after"), std::optional<std::string>("after")) << error_;

  proxy_->Signal(SIGTERM);
  EXPECT_EQ(proxy_->Finish(), std::optional<int>(0));
  const std::string out = proxy_->Stdout();
  proxy_.reset();
  EXPECT_EQ(Count(out, "Accept on tcp://127.0.0.1:4096 paused"), 1u);
  EXPECT_EQ(Count(out, "Accept on 'tcp://127.0.0.1:4096' failed"), 0u);
  EXPECT_EQ(Count(out, "CliServer: accept on"), 0u) << "the command socket ran short";
}

// With no descriptor free at all, the command thread pauses its accepts
// instead of spinning on its socket while an operator's command waits, and
// answers it once descriptors are free again.
TEST_F(DescriptorFloodTest, CommandSocketWaitsOutADescriptorShortage) {
  const double share_before = ServeRounds("before the shortage", false);
  // The lowest free descriptor becomes the limit: none is left below it.
  std::vector<bool> used;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(proxy_->pid()) + "/fd")) {
    const size_t fd = std::stoul(entry.path().filename().string());
    if (fd >= used.size()) used.resize(fd + 1);
    used[fd] = true;
  }
  const rlim_t lowest_free = static_cast<rlim_t>(std::find(used.begin(), used.end(), false) - used.begin());
  rlimit saved{};
  ASSERT_EQ(::prlimit(proxy_->pid(), RLIMIT_NOFILE, nullptr, &saved), 0);
  SetLimit(lowest_free);
  auto waiting = std::async(std::launch::async, [&] { return Level(); });
  ASSERT_TRUE(proxy_->WaitFor("CliServer: accept on " + socket_ + " paused: Too many open files"));

  const double share_during = ServeRounds("during the shortage", false);
  ASSERT_FALSE(::testing::Test::HasFailure());
  RecordProperty("core_share_before_percent", static_cast<int>(share_before * 100));
  RecordProperty("core_share_during_percent", static_cast<int>(share_during * 100));
  EXPECT_LE(share_during, share_before + 0.25) << share_before << " of a core before the shortage";

  SetLimit(saved.rlim_cur);
  EXPECT_EQ(waiting.get(), R"({"level":"info"})");
  EXPECT_TRUE(proxy_->WaitFor("CliServer: accepting on " + socket_ + " again after "));
}

}  // namespace
}  // namespace zyn::proxy::testing
