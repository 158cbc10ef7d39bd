// The trap files as the node's SNMP agent reads them, for real: a test agent
// on the control socket replays each ".trp" file with net-snmp's snmptrap to
// a private snmptrapd, whose log must show the enterprise, the specific
// number and every binding. Skipped where net-snmp is not installed.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "monitoring/snmp_reporter.h"
#include "platform/root/root_path.h"
#include "tests/monitoring/monitoring_harness.h"

// Follows one raised event from SnmpReporter through the spool and the control socket to a trap
// daemon's log. Child starts each helper program with this process's environment, and its LineWith
// doubles as the synchronisation: the daemon must be up before the agent sends, and the agent must
// listen before the reporter wakes it. The agent's "sent" line and the daemon's "TRAP" line then
// give the results to check.
extern char** environ;

namespace zyn::monitoring {
namespace {

using testing::MonitoringRoot;

bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  // An unset PATH gives one empty entry, which is skipped, so the answer is false. For
  // "/bin:/usr/bin" the entries start at 0 and 5.
  for (std::size_t start = 0; start <= dirs.size();) {
    const std::size_t end = dirs.find(':', start);
    const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

// A child process with its standard input and output on pipes.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    int in[2];
    int out[2];
    // Close-on-exec keeps these descriptors out of this and later children; the copies dup2 makes
    // for the standard streams do not carry the flag.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends; while it held out[1] open, reading out[0] would never see
    // the end of the output.
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (rc != 0) throw std::runtime_error("spawn " + args[0]);
  }
  ~Child() {
    // Closing its input ends the agent, and SIGTERM ends a program that does not watch its input.
    // The output pipe stays open until the child is reaped, so its last writes do not hit a closed
    // pipe.
    close(in_);
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    close(out_);
  }

  // Reads output until a line containing `text`; that line, or nothing
  // after ten seconds. `all` collects everything read.
  std::optional<std::string> LineWith(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      // One read can bring several lines, so the buffer is emptied before polling again; what
      // follows the match stays for the next call.
      for (std::size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        all_ += line + "\n";
        if (line.find(text) != std::string::npos) return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd pfd{out_, POLLIN, 0};
      // A timeout or an interrupted poll goes round again, and the deadline check decides.
      if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = read(out_, chunk, sizeof(chunk));
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  const std::string& all() const { return all_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::string all_;
};

int FreeUdpPort() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // The port is zero here, so the kernel picks a free one, which getsockname reads back; closing
  // the socket frees it for the daemon.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

TEST(SnmpAgentTest, TrapFilesReplayAsWellFormedTraps) {
  if (!OnPath("snmptrap") || !OnPath("snmptrapd")) GTEST_SKIP() << "net-snmp (snmp, snmptrapd) not installed";
  // Declared before the children, so it is destroyed after them and outlives their use of its
  // files.
  MonitoringRoot root;
  root.Varbinds("{\"APPLIANCE_ADDRESS_OID\": \"1.3.6.1.4.1.32473.120.1.1.10\"}");
  const std::string state = root.path() + "/snmp-state";
  mkdir(state.c_str(), 0700);
  setenv("SNMP_PERSISTENT_DIR", state.c_str(), 1);
  const std::string conf = root.path() + "/snmptrapd.conf";
  // Without this the daemon drops traps from communities it has no rule for.
  std::ofstream(conf) << "disableAuthorization yes\n";
  const std::string target = "udp:127.0.0.1:" + std::to_string(FreeUdpPort());

  Child trapd({"snmptrapd", "-f", "-Lo", "-C", "-c", conf, "-m", "", "-On", "-F", "TRAP %N|%w|%q|%v\n", target});
  ASSERT_TRUE(trapd.LineWith("NET-SNMP version")) << trapd.all();
  Child agent({ZYN_SNMP_TEST_AGENT, root.Spool(), RootPath(kSnmpControlSocket), target});
  ASSERT_TRUE(agent.LineWith("ready")) << agent.all();

  NodeInfoHelper helper(RootPath(kHostCfgPath), RootPath(kIssueFilePath));
  helper.SetNodeUuid("11111111-2222-3333-4444-555555555555");
  SnmpReporter reporter(helper, SnmpReporter::DefaultOptions());
  auto config = std::make_shared<Config>();
  config->feature_id = 35;
  config->source_id = "ccp_alarm";
  config->event_type = "connection_down";
  config->severity = "critical";
  // The part before ".0." becomes the enterprise, 1.3.6.1.4.1.32473.120, and the last arc, 17, the
  // specific number.
  config->event_true_snmp_oid = "1.3.6.1.4.1.32473.120.0.17";
  auto event = std::make_shared<ReportedEvent>();
  event->entity_id = testing::Uuid("00000000-0000-0000-0000-00000000000a");
  event->config = config;
  event->status = true;
  event->feature_context = "{\"appliance_address\": \"10.0.0.1\"}";
  ASSERT_TRUE(reporter.Report(event));

  const auto sent = agent.LineWith("sent ");
  ASSERT_TRUE(sent) << agent.all();
  // The name after "sent " has no blank and starts with a non-zero digit, so " 0" can only match
  // the exit status.
  EXPECT_NE(sent->find(" 0"), std::string::npos) << *sent;
  const auto trap = trapd.LineWith("TRAP ");
  ASSERT_TRUE(trap) << trapd.all();
  EXPECT_EQ(trap->rfind("TRAP .1.3.6.1.4.1.32473.120|6|", 0), 0u) << *trap;
  EXPECT_NE(trap->find("|6|.17|"), std::string::npos) << *trap;
  for (const char* binding :
       {".1.3.6.1.4.1.32473.120.1.1.2 = INTEGER: 35", ".1.3.6.1.4.1.32473.120.1.1.3 = STRING: \"connection_down\"",
        ".1.3.6.1.4.1.32473.120.1.1.4 = INTEGER: 2",
        ".1.3.6.1.4.1.32473.120.1.1.5 = STRING: \"11111111-2222-3333-4444-555555555555\"",
        ".1.3.6.1.4.1.32473.120.1.1.6 = INTEGER: 3",
        ".1.3.6.1.4.1.32473.120.1.1.21 = STRING: \"00000000-0000-0000-0000-00000000000a\"",
        ".1.3.6.1.4.1.32473.120.1.1.10 = STRING: \"10.0.0.1\"", ".1.3.6.1.4.1.32473.120.1.1.1 = STRING: \"2"}) {
    EXPECT_NE(trap->find(binding), std::string::npos) << binding << "\n" << *trap;
  }
  // The running children keep the environment they were started with; this only keeps the setting
  // from later tests in the process.
  unsetenv("SNMP_PERSISTENT_DIR");
}

}  // namespace
}  // namespace zyn::monitoring
