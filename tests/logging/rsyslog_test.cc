// A real rsyslogd (tests/logging/rsyslogd.h) reads what the logger sends.
// Skipped where rsyslogd is absent.
#include <unistd.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/logger.h"
#include "logging/logging_startup.h"
#include "tests/logging/rsyslogd.h"
#include "tests/logging/test_support.h"

namespace zyn::logging {
namespace {

TEST(RsyslogTest, ParsesHeaderAndStructuredDataAsRfc5424) {
  if (!testing::RsyslogdInstalled()) GTEST_SKIP() << "rsyslogd is not installed";
  unsetenv("ZYN_LOG_LEVEL");
  unsetenv("ZYN_SYSLOG_METHOD");
  testing::TempDir dir;
  testing::Rsyslogd rsyslogd(dir);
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
