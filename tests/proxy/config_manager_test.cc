// ConfigManager over proxy configuration files written to a temp dir: the
// defaults of every key, the values the file gives, the sections that must
// exist, and the log levels the file sets.
#include "proxy/config_manager.h"

#include <string>

#include <gtest/gtest.h>

#include "logging/logger.h"
#include "monitoring/log.h"
#include "platform/root/root_path.h"
#include "proxy/log.h"
#include "rpc/wire/rpc_log.h"
#include "tests/platform/net/net_harness.h"

namespace zyn::ZynProxy {
namespace {

// The required sections, each empty, with `inner` placed in <config>.
std::string Minimal(const std::string& inner = "", const std::string& manager = "", const std::string& endpoints = "") {
  // The manager argument lands inside configManager after its two required children, endpoints
  // inside the endpoints element, and inner directly under config after mock. MissingSectionTest
  // cuts sections out by their exact spelling here, so a change such as writing ssl as an open and
  // close pair must be made in its table too.
  return "<config><proxy><configManager><ccpConnectionAlarmConfig/><ccpConnectionConfig/>" + manager +
         "</configManager><ssl/><endpoints>" + endpoints + "</endpoints></proxy><mock/>" + inner + "</config>";
}

// GoogleTest builds a new fixture for each test, so no configuration value carries over between
// tests. The log levels do, since they are globals outside the ConfigManager.
class ConfigManagerTest : public ::testing::Test {
 protected:
  // Each call overwrites the same file and loads it into the same ConfigManager, so a second call
  // in one test acts as a reload.
  bool Load(const std::string& content) {
    const std::string path = dir_.File("zyn-proxy.xml");
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(content.c_str(), f);
    // Closing flushes the buffered text; loading before this could read an empty or cut-off file.
    std::fclose(f);
    return config_.LoadProxyConfig(path);
  }
  // Declared before config_, so it is destroyed after it.
  zyn::net::testing::TempDir dir_;
  ConfigManager config_{1235};
};

TEST_F(ConfigManagerTest, OnlyTheRequiredSectionsGiveEveryDefault) {
  // These two start away from 4, so reading 4 after the load proves that the load wrote them.
  Logger::logLevel = 6;
  rpc::library_log_level = 2;
  ASSERT_TRUE(Load(Minimal()));
  EXPECT_FALSE(config_.listening_mode());
  EXPECT_TRUE(config_.ccp_connection_alarm_enabled());
  EXPECT_EQ(config_.listening_endpoint().uri(), "ssl://0.0.0.0:443");
  EXPECT_EQ(config_.cert_chg_poll_interval(), 10u);
  // The expected paths go through RootPath instead of being plain literals, so they follow the
  // mapping it applies where the test runs.
  EXPECT_EQ(config_.controller_info_file(), RootPath("/etc/quorix/zyn/controller-info.xml"));
  EXPECT_EQ(config_.version_compatibility_file(), RootPath("/etc/quorix/zyn/compatible-versions.json"));
  EXPECT_EQ(config_.host_private_key_file(), RootPath("/etc/quorix/zyn/host-privkey.pem"));
  EXPECT_EQ(config_.host_certificate_file(), RootPath("/etc/quorix/zyn/host-cert.pem"));
  EXPECT_EQ(config_.mpa_txn_log_file(), RootPath("/etc/quorix/zyn/mpa-txn"));
  // Without "keepalive" and "rtt" the options keep their own defaults.
  const auto& options = config_.ccp_rpc_options();
  EXPECT_TRUE(options.keepalive.enabled);
  // 60 holds only while the keepalive section is absent. With the section present but no
  // maxIdleTime in it the value is 30, as the keepalive test below shows.
  EXPECT_EQ(options.keepalive.max_idle_time, 60);
  EXPECT_EQ(options.keepalive.probe_rsp_timeout, 60);
  EXPECT_EQ(options.keepalive.probe_max_retry, 2u);
  EXPECT_FALSE(options.ping.enabled);
  EXPECT_EQ(options.ping.frequency, 60);
  const auto& timers = config_.ccp_connection_timers();
  // Minimal writes ccpConnectionConfig as an empty element: the section has to exist, but its
  // timer keys may be left out.
  EXPECT_EQ(timers.connect_timeout, 10);
  EXPECT_EQ(timers.tcp_connect_timeout, 0);
  EXPECT_EQ(timers.vmh_start_ack_timeout, 60);
  EXPECT_EQ(timers.vmh_stop_ack_timeout, 10);
  EXPECT_EQ(timers.vmh_preparestub_ack_timeout, 30);
  EXPECT_EQ(timers.min_connect_backoff, 1);
  EXPECT_EQ(timers.max_connect_backoff, 30);
  EXPECT_EQ(config_.rpc_cli_listening_endpoint(), "tcp://127.0.0.1:2080");
  EXPECT_EQ(config_.ssl_protocols(), "tls1.2");
  EXPECT_EQ(config_.cavedb_endpoint(), "tcp://127.0.0.1:2480");
  EXPECT_EQ(config_.mpa_forwarding_endpoint().uri(), "tcp://127.0.0.1:4096");
  // The size and the four lookups together fix the exact set of keys, as at() throws for a key
  // that is absent. The second member is the entry's master flag, set for port 2081 alone.
  ASSERT_EQ(config_.tcp_forwarding().size(), 4u);
  EXPECT_TRUE(config_.tcp_forwarding().at("tcp://127.0.0.1:2081").second);
  for (const char* url : {"tcp://127.0.0.1:2082", "tcp://127.0.0.1:2083", "tcp://127.0.0.1:2084"})
    EXPECT_FALSE(config_.tcp_forwarding().at(url).second) << url;
  EXPECT_EQ(config_.num_dispatchers(), 10u);
  EXPECT_TRUE(config_.output_to_console());
  // Every level is set, to 4 when absent.
  EXPECT_EQ(Logger::logLevel.load(), 4);
  EXPECT_EQ(rpc::library_log_level.load(), 4);
  EXPECT_EQ(proxy_log_level.load(), 4);
  // Without config.mpa the agent settings keep the constructor's values.
  EXPECT_TRUE(config_.runtime_sec_ctx_update_enabled());
  EXPECT_EQ(config_.sec_ctx_txn_log_compaction_interval(), 30u);
  EXPECT_EQ(config_.aph_connect_timeout_msecs(), 2000u);
  EXPECT_EQ(config_.aph_max_conn_delay_secs(), 5u);
  const RetryPolicy policy = config_.GetCcpRetryPolicy();
  // The policies are compared through their text, so only what ToString prints is checked.
  EXPECT_EQ(policy.ToString(), RetryPolicy(1000, 5000, 2.0, 3).ToString());
}

TEST_F(ConfigManagerTest, AnEmptyMpaSectionKeepsTheTwoSecondConnectTimeout) {
  // An mpa section without keys must give the same values as no section at all.
  ASSERT_TRUE(Load(Minimal("<mpa/>")));
  EXPECT_EQ(config_.aph_connect_timeout_msecs(), 2000u);
  EXPECT_EQ(config_.sec_ctx_txn_log_compaction_interval(), 30u);
  EXPECT_EQ(config_.aph_max_conn_delay_secs(), 5u);
  EXPECT_TRUE(config_.runtime_sec_ctx_update_enabled());
  ASSERT_TRUE(
      Load(Minimal("<mpa><connectTimeoutMsecs>750</connectTimeoutMsecs><connMaxDelaySecs>9</connMaxDelaySecs>"
                   "<runtimeSecCtxUpdateEnabled>false</runtimeSecCtxUpdateEnabled></mpa>")));
  // This second load ran on the same ConfigManager, so it also shows that given values replace the
  // defaults left by the earlier load.
  EXPECT_EQ(config_.aph_connect_timeout_msecs(), 750u);
  EXPECT_EQ(config_.aph_max_conn_delay_secs(), 9u);
  EXPECT_FALSE(config_.runtime_sec_ctx_update_enabled());
}

struct KeepaliveCase {
  const char* max_idle;  // nullptr: key absent
  int64_t expected;
};

// Two defaults are at work. An absent key or text that is no number gives 30, while a number of
// zero or less is not applied and leaves the option's own 60. So "forty" ends at 30, "-5" at 60
// and "45" at 45.
TEST_F(ConfigManagerTest, KeepaliveValuesNotAboveZeroLeaveTheOptionDefault) {
  for (const KeepaliveCase c : {KeepaliveCase{"0", 60}, KeepaliveCase{"-5", 60}, KeepaliveCase{nullptr, 30},
                                KeepaliveCase{"45", 45}, KeepaliveCase{"forty", 30}}) {
    SCOPED_TRACE(c.max_idle ? c.max_idle : "(absent)");
    // A new manager for each case keeps the 45 of one case from being mistaken for the result of
    // the next.
    ConfigManager config(1235);
    // For nullptr the whole element is left out, which is a different case from an element that is
    // present without text.
    const std::string idle = c.max_idle ? std::string("<maxIdleTime>") + c.max_idle + "</maxIdleTime>" : "";
    // Spelled out in full because keepalive and rtt belong inside ccpConnectionConfig, which
    // Minimal always writes empty.
    const std::string text =
        "<config><proxy><configManager><ccpConnectionAlarmConfig/><ccpConnectionConfig>"
        "<keepalive>" +
        idle +
        "<probesResponseTimeout>7</probesResponseTimeout></keepalive>"
        "<rtt><enabled>1</enabled><pingFrequency>0</pingFrequency></rtt>"
        "</ccpConnectionConfig></configManager><ssl/><endpoints/></proxy><mock/></config>";
    const std::string path = dir_.File("keepalive.xml");
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
    ASSERT_TRUE(config.LoadProxyConfig(path));
    EXPECT_EQ(config.ccp_rpc_options().keepalive.max_idle_time, c.expected);
    EXPECT_EQ(config.ccp_rpc_options().keepalive.probe_rsp_timeout, 7);
    EXPECT_EQ(config.ccp_rpc_options().keepalive.probe_max_retry, 2u);
    EXPECT_TRUE(config.ccp_rpc_options().ping.enabled);
    // The file gives 0, and the rule for maxIdleTime holds here too: a value not above zero leaves
    // the 60.
    EXPECT_EQ(config.ccp_rpc_options().ping.frequency, 60);
  }
}

TEST_F(ConfigManagerTest, TcpForwardingListIsTakenAsGivenFirstEntryWinning) {
  // An element that is present but empty means no forwarding at all; the four default entries
  // appear only when the element is absent.
  ASSERT_TRUE(Load(Minimal("", "", "<tcpForwarding/>")));
  EXPECT_TRUE(config_.tcp_forwarding().empty());
  ConfigManager again(1235);
  const std::string path = dir_.File("forwarding.xml");
  FILE* f = std::fopen(path.c_str(), "w");
  std::fputs(Minimal("", "",
                     "<tcpForwarding><a><url>tcp://127.0.0.1:3001</url><master>true</master></a>"
                     "<b><url>tcp://127.0.0.1:3001</url><master>false</master></b>"
                     "<c><url>tcp://127.0.0.1:3002</url></c></tcpForwarding>")
                 .c_str(),
             f);
  std::fclose(f);
  ASSERT_TRUE(again.LoadProxyConfig(path));
  // Three entries name two urls. Port 3001 comes first with master true and then with false, and
  // the first one stays; port 3002 has no master element and gets false.
  ASSERT_EQ(again.tcp_forwarding().size(), 2u);
  EXPECT_TRUE(again.tcp_forwarding().at("tcp://127.0.0.1:3001").second);
  EXPECT_FALSE(again.tcp_forwarding().at("tcp://127.0.0.1:3002").second);
}

TEST_F(ConfigManagerTest, EmptyElementsTakeDefaultsWhereTheKeySaysSo) {
  // The second argument goes into configManager and the third into endpoints, so cavedb sits in a
  // different section from the other keys.
  ASSERT_TRUE(Load(Minimal("",
                           "<listeningEndpoint/><rpcCliListeningEndpoint/><configFile/>"
                           "<certChgPollInterval>-3</certChgPollInterval><listeningMode>yes</listeningMode>",
                           "<cavedb/>")));
  EXPECT_EQ(config_.listening_endpoint().uri(), "ssl://0.0.0.0:443");
  EXPECT_EQ(config_.rpc_cli_listening_endpoint(), "tcp://127.0.0.1:2080");
  EXPECT_EQ(config_.cavedb_endpoint(), "tcp://127.0.0.1:2480");
  EXPECT_EQ(config_.controller_info_file(), "");
  EXPECT_EQ(config_.cert_chg_poll_interval(), 10u);  // a sign does not convert
  EXPECT_FALSE(config_.listening_mode());            // neither does "yes"
}

TEST_F(ConfigManagerTest, GivenLogLevelsAreApplied) {
  // The four levels all differ, so a key wired to the wrong logger would show up below.
  ASSERT_TRUE(
      Load(Minimal("<log><level>5</level><rpc>3</rpc><proxy>6</proxy><monitoring>2</monitoring>"
                   "<outputToConsole>false</outputToConsole></log>")));
  EXPECT_EQ(Logger::logLevel.load(), 5);
  EXPECT_EQ(rpc::library_log_level.load(), 3);
  EXPECT_EQ(proxy_log_level.load(), 6);
  EXPECT_EQ(monitoring::library_log_level.load(), 2);
  EXPECT_FALSE(config_.output_to_console());
  // An absent key is 4 again.
  ASSERT_TRUE(Load(Minimal("")));
  EXPECT_EQ(monitoring::library_log_level.load(), 4);
  // The levels belong to the process and outlive the fixture, so they are left at 4 for the tests
  // that follow.
  Logger::logLevel = 4;
  rpc::library_log_level = 4;
  proxy_log_level = 4;
}

struct MissingCase {
  // Also the test's name suffix, and the body compares it with "Mock" to pick the case with the
  // extra check.
  const char* name;
  const char* cut;      // removed from the minimal file
  const char* missing;  // the path the error names
};

class MissingSectionTest : public ::testing::TestWithParam<MissingCase> {};

TEST_P(MissingSectionTest, ThrowsNamingThePathAndKeepsEarlierValues) {
  // 42 differs from the default of 10, so finding it later proves that it came from this file.
  std::string text = Minimal("", "<certChgPollInterval>42</certChgPollInterval>");
  const size_t at = text.find(GetParam().cut);
  // Stops the test if Minimal no longer spells the section this way; otherwise an intact file
  // would be loaded.
  ASSERT_NE(at, std::string::npos);
  text.erase(at, std::string(GetParam().cut).size());
  zyn::net::testing::TempDir dir;
  const std::string path = dir.File("p.xml");
  FILE* f = std::fopen(path.c_str(), "w");
  std::fputs(text.c_str(), f);
  std::fclose(f);
  ConfigManager config(1235);
  // A missing section is reported by an exception, unlike an unreadable or malformed file, for
  // which the load returns false. FAIL is reached only when the load returns normally.
  try {
    config.LoadProxyConfig(path);
    FAIL() << "no error for " << GetParam().missing;
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().missing), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find(path + ": "), std::string::npos) << e.what();
  }
  // The check for config.mock comes after the configManager keys are stored, and the exception
  // does not roll them back, so 42 remains. For the other sections the test makes no claim about
  // the interval.
  if (std::string(GetParam().name) == "Mock") {
    EXPECT_EQ(config.cert_chg_poll_interval(), 42u);
  }
}

// The endpoints case cuts an open and close pair, because that is how Minimal writes the element
// around an empty argument.
INSTANTIATE_TEST_SUITE_P(
    Sections, MissingSectionTest,
    ::testing::Values(MissingCase{"AlarmConfig", "<ccpConnectionAlarmConfig/>", "ccpConnectionAlarmConfig"},
                      MissingCase{"ConnectionConfig", "<ccpConnectionConfig/>", "ccpConnectionConfig"},
                      MissingCase{"Ssl", "<ssl/>", "config.proxy.ssl"},
                      MissingCase{"Endpoints", "<endpoints></endpoints>", "config.proxy.endpoints"},
                      MissingCase{"Mock", "<mock/>", "config.mock"}),
    [](const ::testing::TestParamInfo<MissingCase>& info) { return std::string(info.param.name); });

// Covers a path that was never written, text with unclosed elements, and a well-formed file padded
// with 2 << 20 = 2,097,152 spaces, whose refusal therefore cannot come from its syntax.
TEST_F(ConfigManagerTest, UnreadableOrMalformedFileIsReportedNotThrown) {
  EXPECT_FALSE(config_.LoadProxyConfig(dir_.File("absent.xml")));
  EXPECT_FALSE(Load("<config><proxy>"));
  // Far larger than any proxy file: refused before it is parsed.
  EXPECT_FALSE(Load("<config>" + std::string(2 << 20, ' ') + "</config>"));
}

TEST_F(ConfigManagerTest, ControllerQueriesAnswerForAnEmptyList) {
  // Preset to a marker, so the check after the failed lookup shows that the output argument was
  // not written.
  std::string endpoint = "unchanged";
  EXPECT_EQ(config_.GetNextCcpUuid(""), "");
  EXPECT_TRUE(config_.GetControllerList().empty());
  EXPECT_FALSE(config_.IsKnownCcpUuid("x", endpoint));
  EXPECT_EQ(endpoint, "unchanged");
  EXPECT_FALSE(config_.IsMaintenanceModeEnabled());
  EXPECT_EQ(config_.GetTransportNodeUuid(), "");
  // Turns listening mode on without any file having been loaded.
  config_.SetListeningMode();
  EXPECT_TRUE(config_.listening_mode());
}

}  // namespace
}  // namespace zyn::ZynProxy
