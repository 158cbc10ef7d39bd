// A real rsyslogd, run as a child with a stock input configuration and its
// socket and files in a temp dir, reads what the logger sends. Skipped where
// rsyslogd is absent.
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

// rsyslogd in the foreground with the stock local input: imuxsock's system
// socket with every parsing option at its default, only moved to a path in
// the temp dir ("log"). Every message goes to "syslog" in the stock file
// format (RSYSLOG_FileFormat, the file format of a stock installation) and
// to "fields" as the properties rsyslog parsed.
class Rsyslogd {
 public:
  explicit Rsyslogd(const testing::TempDir& dir) : dir_(dir.path()) {
    mkdir((dir_ + "/work").c_str(), 0700);
    const std::string fields = "%pri%|%programname%|%syslogtag%|%msg%\\n";
    dir.Write("rsyslog.conf",
              "global(workDirectory=\"" + dir_ + "/work\")\n"
              "module(load=\"imuxsock\" SysSock.Name=\"" + dir_ + "/log\")\n"
              "template(name=\"fields\" type=\"string\" string=\"" + fields + "\")\n"
              "*.* action(type=\"omfile\" file=\"" + dir_ + "/syslog\" template=\"RSYSLOG_FileFormat\")\n"
              "*.* action(type=\"omfile\" file=\"" + dir_ + "/fields\" template=\"fields\")\n");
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

  std::string socket() const { return dir_ + "/log"; }

  bool Ready() const {
    struct stat st {};
    return pid_ > 0 && WaitFor([&] { return stat(socket().c_str(), &st) == 0; });
  }

  // The lines of one output file once `count` have been written.
  std::vector<std::string> Written(const std::string& file, std::size_t count) const {
    std::vector<std::string> lines;
    WaitFor([&] {
      lines = Lines(ReadFile(dir_ + "/" + file));
      return lines.size() >= count;
    });
    return lines;
  }

  std::string Errors() const { return ReadFile(dir_ + "/rsyslogd.err"); }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

// A stock rsyslog takes the program's name as the tag and the record line,
// structured data included, as the message, as it does for syslog(3).
TEST(RsyslogTest, StockConfigurationRecordsProgramNameAndWholeLine) {
  if (access(kRsyslogd, X_OK) != 0) GTEST_SKIP() << "rsyslogd is not installed";
  unsetenv("ZYN_LOG_LEVEL");
  unsetenv("ZYN_SYSLOG_METHOD");
  testing::TempDir dir;
  Rsyslogd rsyslogd(dir);
  ASSERT_TRUE(rsyslogd.Ready()) << rsyslogd.Errors();

  LoggingOptions options;
  options.issue_file = dir.path() + "/none";
  options.message_ids_file = dir.path() + "/none";
  options.structured_data_file = dir.path() + "/none";
  options.syslog_socket = rsyslogd.socket();
  InitLogging(options);  // sends "Use default syslog"
  Logger(WARNING).s2comp("zyn-rpc").entid("a-1").tag("errorCode:RPC60").put("hello\nworld");
  ConfigureSyslogSink(kDefaultSyslogSocket, kDefaultSyslogSendTimeout);

  const std::string program = testing::ProgramName();
  const std::string record = "ZYN " + std::to_string(getpid()) +
                             " - [zyn@32473 comp=\"zyn-kvo\" subcomp=\"zyn-proxy\" "
                             "s2comp=\"zyn-rpc\" entId=\"a-1\" tid=\"" +
                             std::to_string(testing::ThreadId()) +
                             "\" level=\"WARNING\" errorCode=\"RPC60\"] hello world";
  const std::vector<std::string> fields = rsyslogd.Written("fields", 2);
  ASSERT_EQ(fields.size(), 2u) << rsyslogd.Errors();
  EXPECT_EQ(fields[0], "14|" + program + "|" + program + ":| Use default syslog");
  EXPECT_EQ(fields[1], "180|" + program + "|" + program + ":| " + record);

  // What an operator reads in the stock file: stamp, host, tag, line.
  const std::vector<std::string> file = rsyslogd.Written("syslog", 2);
  ASSERT_EQ(file.size(), 2u) << rsyslogd.Errors();
  const std::string host = testing::HostName();
  EXPECT_THAT(file[1], ::testing::EndsWith(" " + host + " " + program + ": " + record));
  EXPECT_THAT(file[0], ::testing::EndsWith(" " + host + " " + program + ": Use default syslog"));
}

}  // namespace
}  // namespace zyn::logging
