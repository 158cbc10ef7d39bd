// A real rsyslogd, run as a child with its own config, socket and files in a
// temp dir, reads what the logger sends. Skipped where rsyslogd is absent.
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/logger.h"
#include "logging/logging_startup.h"
#include "tests/logging/test_support.h"

extern char** environ;

namespace zyn::logging {
namespace {

constexpr const char* kRsyslogd = "/usr/sbin/rsyslogd";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Polls `done` until it holds or ten seconds pass.
template <typename Predicate>
bool WaitFor(Predicate done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// rsyslogd in the foreground with two local sockets: "rfc5424.sock" runs the
// regular parser chain (RFC 5424 first, host names expected), "plain.sock"
// the special parser meant for what syslog(3) sends. Each writes the fields
// it parsed, one line per message, to its own file.
class Rsyslogd {
 public:
  explicit Rsyslogd(const testing::TempDir& dir) : dir_(dir.path()) {
    mkdir((dir_ + "/work").c_str(), 0700);
    const std::string fields =
        "%pri%|%app-name%|%procid%|%msgid%|%hostname%|%structured-data%|%msg%\\n";
    dir.Write("rsyslog.conf",
              "global(workDirectory=\"" + dir_ + "/work\")\n"
              "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
              "template(name=\"fields\" type=\"string\" string=\"" + fields + "\")\n"
              "ruleset(name=\"rfc5424\") { action(type=\"omfile\" file=\"" + dir_ +
                  "/rfc5424.log\" template=\"fields\") }\n"
              "ruleset(name=\"plain\") { action(type=\"omfile\" file=\"" + dir_ +
                  "/plain.log\" template=\"fields\") }\n"
              "input(type=\"imuxsock\" Socket=\"" + dir_ + "/rfc5424.sock\" ruleset=\"rfc5424\" "
                  "useSpecialParser=\"off\" parseHostname=\"on\" RateLimit.Interval=\"0\")\n"
              "input(type=\"imuxsock\" Socket=\"" + dir_ + "/plain.sock\" ruleset=\"plain\" "
                  "RateLimit.Interval=\"0\")\n");
    const std::string conf = dir_ + "/rsyslog.conf";
    const std::string pid_file = dir_ + "/rsyslogd.pid";
    const std::string log = dir_ + "/rsyslogd.err";
    std::vector<std::string> args = {kRsyslogd, "-n", "-f", conf, "-i", pid_file};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    if (posix_spawn(&pid_, kRsyslogd, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }

  ~Rsyslogd() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

  bool Ready() const {
    struct stat st {};
    return pid_ > 0 && WaitFor([&] {
             return stat((dir_ + "/rfc5424.sock").c_str(), &st) == 0 &&
                    stat((dir_ + "/plain.sock").c_str(), &st) == 0;
           });
  }

  // The parsed lines of one input once `count` have been written.
  std::vector<std::string> Parsed(const std::string& input, std::size_t count) const {
    std::vector<std::string> lines;
    WaitFor([&] {
      lines = Lines(ReadFile(dir_ + "/" + input + ".log"));
      return lines.size() >= count;
    });
    return lines;
  }

  std::string Errors() const { return ReadFile(dir_ + "/rsyslogd.err"); }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

TEST(RsyslogTest, ParsesHeaderAndStructuredDataAsRfc5424) {
  if (access(kRsyslogd, X_OK) != 0) GTEST_SKIP() << "rsyslogd is not installed";
  unsetenv("ZYN_LOG_LEVEL");
  unsetenv("ZYN_SYSLOG_METHOD");
  testing::TempDir dir;
  Rsyslogd rsyslogd(dir);
  ASSERT_TRUE(rsyslogd.Ready()) << rsyslogd.Errors();

  const std::string pid = std::to_string(getpid());
  const std::string host = testing::HostName();
  const std::string element = "[zyn@32473 comp=\"zyn-kvo\" subcomp=\"zyn-proxy\" s2comp=\"zyn-rpc\" "
                              "entId=\"a\\\"b\\]c\\\\d\" tid=\"" +
                              std::to_string(testing::ThreadId()) +
                              "\" level=\"WARNING\" errorCode=\"RPC60\"]";
  for (const char* input : {"rfc5424", "plain"}) {
    LoggingOptions options;
    options.issue_file = dir.path() + "/none";
    options.message_ids_file = dir.path() + "/none";
    options.structured_data_file = dir.path() + "/none";
    options.syslog_socket = dir.path() + "/" + input + ".sock";
    InitLogging(options);  // sends "Use default syslog"
    Logger(WARNING).s2comp("zyn-rpc").entid("a\"b]c\\d").tag("errorCode:RPC60").put("hello\nworld");
  }
  ConfigureSyslogSink(kDefaultSyslogSocket, kDefaultSyslogSendTimeout);

  const std::vector<std::string> parsed = rsyslogd.Parsed("rfc5424", 2);
  ASSERT_EQ(parsed.size(), 2u) << rsyslogd.Errors();
  EXPECT_EQ(parsed[0], "14|ZYN|" + pid + "|-|" + host + "|-|Use default syslog");
  EXPECT_EQ(parsed[1], "180|ZYN|" + pid + "|-|" + host + "|" + element + "|hello world");

  // The syslog(3)-style reading keeps the whole line in the message text.
  const std::vector<std::string> plain = rsyslogd.Parsed("plain", 2);
  ASSERT_EQ(plain.size(), 2u) << rsyslogd.Errors();
  EXPECT_THAT(plain[1], ::testing::StartsWith("180|"));
  EXPECT_THAT(plain[1], ::testing::EndsWith(" ZYN " + pid + " - " + element + " hello world"));
}

}  // namespace
}  // namespace zyn::logging
