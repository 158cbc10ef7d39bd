// The datagram writer: framing against syslog(3), a daemon that goes away and
// comes back, a daemon that stops reading, lines too big for one datagram,
// many threads.
#include "logging/syslog_sink.h"

#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/logger.h"
#include "tests/logging/logging_harness.h"

namespace zyn::logging {
namespace {

using testing::Datagram;
using testing::SyslogReceiver;
using testing::TempDir;

class SyslogSinkTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ConfigureSyslogSink(socket_path_, std::chrono::milliseconds(1000))); }
  void TearDown() override { ConfigureSyslogSink(kDefaultSyslogSocket, kDefaultSyslogSendTimeout); }

  TempDir dir_;
  std::string socket_path_ = dir_.path() + "/syslog.sock";
};

// The zone of the datagram comparison: thirteen and three quarter hours east
// of UTC, so that local time differs from UTC in the hour, minute and often
// the day.
constexpr const char* kZone = "XST-13:45";

// Runs `body` in a child process with a private mount namespace in which
// `dir` is mounted over /dev, so that syslog(3), which always writes to
// /dev/log, writes to the socket `dir`/log; the machine's /dev/log is never
// touched. TZ is fixed to kZone in the child. Returns the child's exit
// status, 77 when the namespace cannot be made (no privilege).
int RunWithPrivateDevLog(const std::string& dir, const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0) _exit(77);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
    if (mount(dir.c_str(), "/dev", nullptr, MS_BIND, nullptr) != 0) _exit(77);
    setenv("TZ", kZone, 1);
    tzset();
    closelog();
    _exit(body());
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// One call made both ways: through syslog(3) and through the sink.
struct SameCall {
  const char* name;
  std::function<void()> libc;
  std::function<void()> ours;
};

// Every case sends syslog(3)'s datagram, the sink's and syslog(3)'s again; the
// two of syslog(3) differ only when a second ended in between, and then the
// case is repeated. Each pair is written to `dir`/<case>.libc and .ours.
int SendBothWays(const std::string& dir, const std::vector<SameCall>& calls, int receiver_fd) {
  if (!ConfigureSyslogSink(kDefaultSyslogSocket, kDefaultSyslogSendTimeout)) return 2;
  std::vector<char> buffer(1 << 20);
  auto receive = [&]() -> std::string {
    pollfd p{receiver_fd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return "<nothing>";
    const ssize_t n = recv(receiver_fd, buffer.data(), buffer.size(), 0);
    return n < 0 ? "<error>" : std::string(buffer.data(), static_cast<std::size_t>(n));
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    std::string libc, ours;
    for (int attempt = 0; attempt < 5; ++attempt) {
      calls[i].libc();
      calls[i].ours();
      calls[i].libc();
      libc = receive();
      ours = receive();
      if (receive() == libc) break;
    }
    std::ofstream(dir + "/" + std::to_string(i) + ".libc", std::ios::binary) << libc;
    std::ofstream(dir + "/" + std::to_string(i) + ".ours", std::ios::binary) << ours;
  }
  return 0;
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The sink's datagrams are byte for byte what syslog(3) sends for the same
// call: priority (default facility included), local time stamp, program name
// as tag, and the text, whatever it holds.
TEST(SyslogFramingTest, DatagramsEqualThoseOfSyslog3) {
  TempDir dir;
  SyslogReceiver receiver(dir.path() + "/log");
  const std::string long_text(3000, 'x');
  const std::string odd_text = "100% done\n\tnext %s line ";
  const std::vector<SameCall> calls = {
      {"record line",
       [] {
         syslog(LOG_LOCAL6 | LOG_WARNING,
                "ZYN %d - [zyn@32473 comp=\"zyn-kvo\" subcomp=\"zyn-proxy\" s2comp=\"zyn-rpc\" "
                "tid=\"%ld\" level=\"WARNING\" errorCode=\"RPC60\"] open failed",
                static_cast<int>(getpid()), testing::ThreadId());
       },
       [] { Logger(WARNING).s2comp("zyn-rpc").tag("errorCode:RPC60").put("open\nfailed"); }},
      {"start-up message", [] { syslog(LOG_INFO, "Use default syslog"); },
       [] { SendSyslogMessage(LOG_INFO, "Use default syslog"); }},
      {"start-up message with an argument", [] { syslog(LOG_ERR, "Invalid log level %s, ignore", "ERRORS_AN"); },
       [] { SendSyslogMessage(LOG_ERR, "Invalid log level %s, ignore", "ERRORS_AN"); }},
      {"message longer than the stack buffer", [&] { syslog(LOG_ERR, "Invalid UDP port: %s", long_text.c_str()); },
       [&] { SendSyslogMessage(LOG_ERR, "Invalid UDP port: %s", long_text.c_str()); }},
      {"text with per cent signs, tab and newline", [&] { syslog(LOG_DAEMON | LOG_NOTICE, "%s", odd_text.c_str()); },
       [&] { SendSyslogLine(LOG_DAEMON | LOG_NOTICE, odd_text.data(), odd_text.size()); }},
      {"empty text at LOG_EMERG", [] { syslog(LOG_EMERG, "%s", ""); }, [] { SendSyslogLine(LOG_EMERG, "", 0); }},
      {"facility LOG_LOCAL7, LOG_DEBUG", [] { syslog(LOG_LOCAL7 | LOG_DEBUG, "%s", "debug"); },
       [] { SendSyslogLine(LOG_LOCAL7 | LOG_DEBUG, "debug", 5); }},
  };
  Logger::logLevel = TRACE;
  const int status = RunWithPrivateDevLog(dir.path(), [&] { return SendBothWays(dir.path(), calls, receiver.fd()); });
  Logger::logLevel = INFO;
  if (status == 77) GTEST_SKIP() << "no private mount namespace here (needs CAP_SYS_ADMIN)";
  ASSERT_EQ(status, 0);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(calls[i].name);
    const std::string libc = ReadWhole(dir.path() + "/" + std::to_string(i) + ".libc");
    EXPECT_THAT(libc, ::testing::StartsWith("<"));
    EXPECT_EQ(ReadWhole(dir.path() + "/" + std::to_string(i) + ".ours"), libc);
  }
}

// The header's stamp is local time in syslog(3)'s form, with the day padded
// by a blank.
TEST(SyslogFramingTest, StampIsLocalTimeWithBlankPaddedDay) {
  struct Case {
    const char* zone;
    std::time_t when;
    const char* stamp;
  };
  const Case cases[] = {
      {"UTC0", 0, "Jan  1 00:00:00"},
      {"UTC0", 1791540900, "Oct  9 10:15:00"},       // 2026-10-09 10:15:00Z
      {"XST-13:45", 1767643200, "Jan  6 09:45:00"},  // 2026-01-05 20:00:00Z
      {"XST-13:45", 1798280055, "Dec 26 23:59:15"},  // 2026-12-26 10:14:15Z
      {"ABC+5", 1709258400, "Feb 29 21:00:00"},      // 2024-03-01 02:00:00Z
  };
  const char* saved = std::getenv("TZ");
  const std::string saved_zone = saved != nullptr ? saved : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.when));
    setenv("TZ", c.zone, 1);
    tzset();
    char out[kSyslogTimestampSize];
    EXPECT_EQ(FormatSyslogTimestamp(c.when, out), 15u);
    EXPECT_STREQ(out, c.stamp);
  }
  if (saved != nullptr) {
    setenv("TZ", saved_zone.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(SyslogSinkTest, FramesPriorityStampTagAndLine) {
  SyslogReceiver receiver(socket_path_);
  const std::string line = "ZYN 1 - [zyn@32473 comp=\"x\"] text";
  SendSyslogLine(LOG_LOCAL6 | LOG_WARNING, line.data(), line.size());
  SendSyslogLine(LOG_NOTICE, line.data(), line.size());
  auto first = receiver.Next();
  auto second = receiver.Next();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->priority, 180);
  EXPECT_EQ(first->tag, testing::ProgramName());
  EXPECT_EQ(first->line, line);
  EXPECT_EQ(second->priority, 13);  // LOG_USER | LOG_NOTICE
}

TEST_F(SyslogSinkTest, LinesGoToTheDaemonThatBindsThePathAgain) {
  // Nobody listening yet: the line is dropped and the caller carries on.
  SendSyslogMessage(LOG_INFO, "lost");

  auto receiver = std::make_unique<SyslogReceiver>(socket_path_);
  SendSyslogMessage(LOG_INFO, "one");
  auto one = receiver->Next();
  ASSERT_TRUE(one);
  EXPECT_EQ(one->line, "one");

  receiver.reset();  // the daemon goes away and its socket file with it
  SendSyslogMessage(LOG_INFO, "while away");

  receiver = std::make_unique<SyslogReceiver>(socket_path_);
  SendSyslogMessage(LOG_INFO, "two");
  auto two = receiver->Next();
  ASSERT_TRUE(two);
  EXPECT_EQ(two->line, "two");
}

TEST_F(SyslogSinkTest, DaemonThatStopsReadingDoesNotBlockTheCaller) {
  ASSERT_TRUE(ConfigureSyslogSink(socket_path_, std::chrono::milliseconds(20)));
  SyslogReceiver receiver(socket_path_);
  // Far more than the receive queue holds; with waits bounded this returns.
  for (int i = 0; i < 5000; ++i) SendSyslogMessage(LOG_INFO, "line %d", i);

  // Drain what the daemon got; once it reads again, lines go through again.
  int received = 0;
  while (receiver.Next(std::chrono::milliseconds(0))) ++received;
  EXPECT_GT(received, 0);
  EXPECT_LT(received, 5000);
  SendSyslogMessage(LOG_INFO, "after");
  SendSyslogMessage(LOG_INFO, "and again");
  auto after = receiver.Next();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->line, "after");
  auto again = receiver.Next();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->line, "and again");
}

TEST_F(SyslogSinkTest, LineTooLargeForOneDatagramArrivesCut) {
  SyslogReceiver receiver(socket_path_);
  std::string line = "ZYN 1 - - ";
  for (int i = 0; line.size() < 4 * 1024 * 1024; ++i) line += std::to_string(i) + ",";
  SendSyslogLine(LOG_INFO, line.data(), line.size());
  auto d = receiver.Next();
  ASSERT_TRUE(d);
  EXPECT_GT(d->line.size(), 1000u);
  EXPECT_LT(d->line.size(), line.size());
  EXPECT_EQ(line.compare(0, d->line.size(), d->line), 0);
}

TEST_F(SyslogSinkTest, RecordsOfManyThreadsArriveWhole) {
  SyslogReceiver receiver(socket_path_);
  constexpr int kThreads = 4;
  constexpr int kLines = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) Logger(INFO).tag("thread:" + std::to_string(t)).put("n=%d", i);
    });
  }
  std::set<std::string> seen;
  for (int i = 0; i < kThreads * kLines; ++i) {
    auto d = receiver.Next();
    ASSERT_TRUE(d) << "after " << i;
    const std::size_t tag = d->line.find("thread=\"");
    const std::size_t text = d->line.rfind("] n=");
    ASSERT_TRUE(tag != std::string::npos && text != std::string::npos) << d->line;
    seen.insert(d->line.substr(tag + 8, 1) + "/" + d->line.substr(text + 4));
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

TEST_F(SyslogSinkTest, PathThatDoesNotFitIsRefused) {
  EXPECT_FALSE(ConfigureSyslogSink(std::string(200, 'p'), std::chrono::milliseconds(10)));
  EXPECT_FALSE(ConfigureSyslogSink("", std::chrono::milliseconds(10)));
  SyslogReceiver receiver(socket_path_);
  SendSyslogMessage(LOG_INFO, "still here");
  EXPECT_TRUE(receiver.Next());
}

}  // namespace
}  // namespace zyn::logging
