// A real rsyslogd with a stock input configuration (tests/logging/rsyslogd.h)
// reads what the logger sends. Skipped where rsyslogd is absent.
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/logger.h"
#include "logging/logging_startup.h"
#include "tests/logging/rsyslogd.h"
#include "tests/logging/test_support.h"

namespace zyn::logging {
namespace {

// A stock rsyslog takes the program's name as the tag and the record line,
// structured data included, as the message, as it does for syslog(3).
TEST(RsyslogTest, StockConfigurationRecordsProgramNameAndWholeLine) {
  if (!testing::RsyslogdInstalled()) GTEST_SKIP() << "rsyslogd is not installed";
  unsetenv("ZYN_LOG_LEVEL");
  unsetenv("ZYN_SYSLOG_METHOD");
  testing::TempDir dir;
  testing::Rsyslogd rsyslogd(dir);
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
