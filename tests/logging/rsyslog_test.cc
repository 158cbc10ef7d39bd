// A real rsyslogd with a stock input configuration (tests/logging/rsyslogd.h)
// reads what the logger sends. Skipped where rsyslogd is absent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/logger.h"
#include "logging/logging_startup.h"
#include "tests/logging/logging_harness.h"
#include "tests/logging/rsyslogd.h"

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

// A free UDP port on 127.0.0.1 (closed again: rsyslogd binds it next).
int FreeUdpPort() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  const bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
  if (fd >= 0) close(fd);
  return bound ? ntohs(address.sin_port) : -1;
}

// The re-framing the README gives for RFC 5424 parsers: the record, sent
// on as "<PRI>1 TIMESTAMP HOSTNAME" and the message without its leading
// blank, parses with app-name "ZYN", the record's pid as procid and the
// record's structured data.
TEST(RsyslogTest, ReframedRecordParsesAsRfc5424) {
  if (!testing::RsyslogdInstalled()) GTEST_SKIP() << "rsyslogd is not installed";
  unsetenv("ZYN_LOG_LEVEL");
  unsetenv("ZYN_SYSLOG_METHOD");
  const int port = FreeUdpPort();
  ASSERT_GT(port, 0);
  testing::TempDir dir;
  // The README's template and forwarding; then the second input with the
  // RFC 5424 parser, whose parsed properties the test reads.
  const std::string conf =
      "template(name=\"zyn_rfc5424\" type=\"string\"\n"
      "         string=\"<%PRI%>1 %TIMESTAMP:::date-rfc3339% %HOSTNAME% %msg:2:$%\")\n"
      "*.* action(type=\"omfwd\" target=\"127.0.0.1\" port=\"" +
      std::to_string(port) +
      "\" protocol=\"udp\" template=\"zyn_rfc5424\")\n"
      "module(load=\"imudp\")\n"
      "input(type=\"imudp\" address=\"127.0.0.1\" port=\"" +
      std::to_string(port) +
      "\" ruleset=\"zyn\")\n"
      "template(name=\"parsed\" type=\"string\" "
      "string=\"%app-name%|%procid%|%msgid%|%structured-data%|%msg%\\n\")\n"
      "ruleset(name=\"zyn\" parser=\"rsyslog.rfc5424\") {\n"
      "  action(type=\"omfile\" file=\"" +
      dir.path() + "/parsed\" template=\"parsed\")\n}\n";
  testing::Rsyslogd rsyslogd(dir, conf);
  ASSERT_TRUE(rsyslogd.Ready()) << rsyslogd.Errors();

  LoggingOptions options;
  options.issue_file = dir.path() + "/none";
  options.message_ids_file = dir.path() + "/none";
  options.structured_data_file = dir.path() + "/none";
  options.syslog_socket = rsyslogd.socket();
  InitLogging(options);
  Logger(WARNING).s2comp("zyn-rpc").tag("errorCode:RPC60").put("hello world");
  ConfigureSyslogSink(kDefaultSyslogSocket, kDefaultSyslogSendTimeout);

  const std::string expected = "ZYN|" + std::to_string(getpid()) +
                               "|-|[zyn@32473 comp=\"zyn-kvo\" subcomp=\"zyn-proxy\" s2comp=\"zyn-rpc\" tid=\"" +
                               std::to_string(testing::ThreadId()) +
                               "\" level=\"WARNING\" errorCode=\"RPC60\"]|hello world";
  // The plain start-up line may or may not parse; the record's line does.
  std::vector<std::string> parsed;
  for (size_t count = 1; count <= 2; ++count) {
    parsed = rsyslogd.Written("parsed", count);
    if (!parsed.empty() && parsed.back().find("RPC60") != std::string::npos) break;
  }
  ASSERT_FALSE(parsed.empty()) << rsyslogd.Errors();
  EXPECT_EQ(parsed.back(), expected) << rsyslogd.Errors();
}

}  // namespace
}  // namespace zyn::logging
