// From sample to syslog: samples fed to an event type go through the report
// queue and the reporting worker to the syslog reporter, and a real rsyslogd
// parses the event lines. Skipped where rsyslogd is absent.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/logging_startup.h"
#include "monitoring/event_type.h"
#include "monitoring/log.h"
#include "tests/logging/rsyslogd.h"
#include "tests/monitoring/monitoring_harness.h"

namespace zyn::monitoring {
namespace {

using ::testing::HasSubstr;

TEST(SyslogPathTest, RaiseAndClearReachRsyslogWithTheirTags) {
  if (!logging::testing::RsyslogdInstalled()) GTEST_SKIP() << "rsyslogd is not installed";
  logging::testing::TempDir dir;
  logging::testing::Rsyslogd rsyslogd(dir);
  ASSERT_TRUE(rsyslogd.Ready()) << rsyslogd.Errors();
  logging::LoggingOptions options;
  options.issue_file = dir.path() + "/none";
  options.message_ids_file = dir.path() + "/none";
  options.structured_data_file = dir.path() + "/none";
  options.syslog_socket = rsyslogd.socket();
  unsetenv("ZYN_LOG_LEVEL");
  logging::InitLogging(options);  // one line: "Use default syslog"
  // The library's own lines are off; the event lines do not depend on it.
  const int library = library_log_level.exchange(1);

  const auto entity = testing::Uuid("5ca1ab1e-0000-4000-8000-000000000001");
  {
    EventLogger logger;
    ReportingMgr mgr;
    ASSERT_TRUE(mgr.Start("test_source", logger, false));
    ConfigCallback callback;
    EventType type(1, callback, mgr, logger);
    auto config = testing::MakeConfig(1, 2, 100, true);
    config->description = "{name} on {entity_id} is down";
    config->description_on_clear = "{name} is up";
    type.UpdateEventConfig(config, false);
    const std::string context = R"({"name": "job {x}"})";
    type.SetEventInstanceSample(entity, true, context);
    type.SetEventInstanceSample(entity, true, context);  // raise
    type.SetEventInstanceSample(entity, false, "");      // clear
  }
  library_log_level = library;
  const std::vector<std::string> lines = rsyslogd.Written("fields", 3);
  logging::ConfigureSyslogSink(logging::kDefaultSyslogSocket, logging::kDefaultSyslogSendTimeout);
  ASSERT_EQ(lines.size(), 3u) << rsyslogd.Errors();

  const std::string program = logging::testing::ProgramName();
  const std::string pid = std::to_string(getpid());
  const std::string sd_start =
      "[zyn@32473 comp=\"zyn-kvo\" subcomp=\"zyn-proxy\" s2comp=\"zyn-monitoring\" "
      "entId=\"5ca1ab1e-0000-4000-8000-000000000001\" tid=\"";
  // A raise at ERROR (priority LOCAL6|ERR = 179), a clear with the same tags.
  EXPECT_THAT(lines[1], ::testing::StartsWith("179|" + program + "|" + program + ":| ZYN " + pid + " - "));
  EXPECT_THAT(lines[1], HasSubstr(sd_start));
  EXPECT_THAT(lines[1], HasSubstr("level=\"ERROR\" eventState=\"On\" eventFeatureName=\"testing\" "
                                  "eventSev=\"error\" eventType=\"test_event\"] "
                                  "job {x} on 5ca1ab1e-0000-4000-8000-000000000001 is down"));
  EXPECT_THAT(lines[2], HasSubstr(sd_start));
  EXPECT_THAT(lines[2], HasSubstr("eventState=\"Off\" eventFeatureName=\"testing\" eventSev=\"error\" "
                                  "eventType=\"test_event\"] job {x} is up"));
}

}  // namespace
}  // namespace zyn::monitoring
