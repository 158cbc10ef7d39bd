// The datagram writer: framing, a daemon that goes away and comes back, a
// daemon that stops reading, lines too big for one datagram, many threads.
#include "logging/syslog_sink.h"

#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/logger.h"
#include "tests/logging/test_support.h"

namespace zyn::logging {
namespace {

using testing::Datagram;
using testing::SyslogReceiver;
using testing::TempDir;

class SyslogSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ConfigureSyslogSink(socket_path_, std::chrono::milliseconds(1000)));
  }
  void TearDown() override {
    ConfigureSyslogSink(kDefaultSyslogSocket, kDefaultSyslogSendTimeout);
  }

  TempDir dir_;
  std::string socket_path_ = dir_.path() + "/syslog.sock";
};

TEST_F(SyslogSinkTest, FramesPriorityVersionStampHostAndLine) {
  SyslogReceiver receiver(socket_path_);
  const std::string line = "ZYN 1 - [zyn@32473 comp=\"x\"] text";
  SendSyslogLine(LOG_LOCAL6 | LOG_WARNING, line.data(), line.size(), "2024-05-01T10:00:00.123Z");
  SendSyslogLine(LOG_NOTICE, line.data(), line.size(), "2024-05-01T10:00:00.123Z");
  auto first = receiver.Next();
  auto second = receiver.Next();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->raw, "<180>1 2024-05-01T10:00:00.123Z " + testing::HostName() + " " + line);
  EXPECT_EQ(second->priority, 13);  // LOG_USER | LOG_NOTICE
}

TEST_F(SyslogSinkTest, LinesGoToTheDaemonThatBindsThePathAgain) {
  // Nobody listening yet: the line is dropped and the caller carries on.
  SendSyslogMessage(LOG_INFO, "lost");

  auto receiver = std::make_unique<SyslogReceiver>(socket_path_);
  SendSyslogMessage(LOG_INFO, "one");
  auto one = receiver->Next();
  ASSERT_TRUE(one);
  EXPECT_THAT(one->line, ::testing::EndsWith(" one"));

  receiver.reset();  // the daemon goes away and its socket file with it
  SendSyslogMessage(LOG_INFO, "while away");

  receiver = std::make_unique<SyslogReceiver>(socket_path_);
  SendSyslogMessage(LOG_INFO, "two");
  auto two = receiver->Next();
  ASSERT_TRUE(two);
  EXPECT_THAT(two->line, ::testing::EndsWith(" two"));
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
  EXPECT_THAT(after->line, ::testing::EndsWith(" after"));
  auto again = receiver.Next();
  ASSERT_TRUE(again);
  EXPECT_THAT(again->line, ::testing::EndsWith(" and again"));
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
