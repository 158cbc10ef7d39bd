// The connection alarms over the whole cast, as the platform sees them: the
// daemon (a bare-metal node with a SmartNIC, so its alarms also go to the
// node's alarms provider) with its thresholds lowered by the operator's
// customisation file and its syslog read by a real rsyslogd. When both hubs
// and both controllers go away, the management-plane and controller
// connection alarms are raised; when they come back, the alarms are cleared.
// Each raise and clear reaches syslog, an SNMP trap file in the spool and the
// alarms provider.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "tests/logging/rsyslogd.h"
#include "tests/proxy/alarm_thresholds.h"
#include "tests/proxy/proxy_process.h"
#include "tests/support/wait.h"
#include "tests/system/cast.h"

namespace zyn::system::testing {
namespace {

const char* const kPeers[] = {"hub-a", "hub-b", "controller-a", "controller-b"};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The beginning of the alarms provider's record of a report by `source` of
// event type `type` for the node with `status` (1 raised, 0 cleared).
std::string ReportRecord(const std::string& source, int type, int status) {
  return "report " + source + "@" + kSnUuid + " " + kSnUuid + " 35 " + std::to_string(type) + " " + kNodeUuid + " " +
         std::to_string(status) + " ";
}

class ConnectionAlarmsTest : public ::testing::Test {
 protected:
  ConnectionAlarmsTest() {
    CastOptions options;
    options.daemon = false;
    cast_ = std::make_unique<Cast>(options);
    const ProxyRoot& root = cast_->root();
    zyn::proxy::testing::LowerAlarmThresholds(root, {{"mp_connection_down", 1},
                                                     {"mp_connection_down_for_long", 2},
                                                     {"ccp_connection_down", 1},
                                                     {"ccp_connection_down_for_long", 2}});
    // The daemon's syslog socket under its root leads to the rsyslogd.
    std::filesystem::create_directories(root.File("dev"));
    std::filesystem::create_symlink(rsyslogd_.socket(), root.File("dev/log"));
  }

  // Waits for an event line in syslog: the event's state ("On", "Off") and
  // a piece of its description.
  ::testing::AssertionResult InSyslog(const std::string& state, const std::string& text) {
    const std::string path = logs_.path() + "/fields";
    const std::string tag = "eventState=\"" + state + "\"";
    const bool found = zyn::testing::WaitUntil(
        [&] {
          std::istringstream lines(ReadFile(path));
          for (std::string line; std::getline(lines, line);) {
            if (line.find(tag) != std::string::npos && line.find(text) != std::string::npos) return true;
          }
          return false;
        },
        kLong);
    if (found) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no " << tag << " \"" << text << "\" in " << path;
  }
  // Waits for a trap file of this node whose specific number is `specific`
  // (the last arc of the event's notification OID).
  ::testing::AssertionResult TrapFiled(const std::string& specific) {
    const std::string spool = cast_->root().File("var/spool/snmp");
    std::string names;
    const bool found = zyn::testing::WaitUntil(
        [&] {
          names.clear();
          for (const auto& file : std::filesystem::directory_iterator(spool)) {
            names += file.path().filename().string() + " ";
            if (file.path().extension() != ".trp") continue;
            const std::string text = ReadFile(file.path());
            if (text.find("\n6\n" + specific + "\n") != std::string::npos &&
                text.find(kNodeUuid) != std::string::npos) {
              return true;
            }
          }
          return false;
        },
        kLong);
    if (found) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no trap " << specific << " among " << names;
  }
  // The number of report records the alarms provider holds.
  size_t Reports() {
    size_t n = 0;
    while (cast_->alarms().Command("get report " + std::to_string(n)).value_or("none").rfind("record ", 0) == 0) ++n;
    return n;
  }
  // Waits for a report record from the `from`-th on that starts with `record`.
  ::testing::AssertionResult Reported(const std::string& record, size_t from) {
    const auto deadline = std::chrono::steady_clock::now() + kLong;
    std::string seen;
    for (size_t i = from; std::chrono::steady_clock::now() < deadline;) {
      const auto waited = cast_->alarms().Command("wait report " + std::to_string(i + 1));
      if (!waited) break;
      if (*waited != "ok") continue;
      const std::string got = cast_->alarms().Command("get report " + std::to_string(i++)).value_or("none");
      if (got.rfind("record " + record, 0) == 0) return ::testing::AssertionSuccess();
      seen += got + "\n";
    }
    return ::testing::AssertionFailure() << "no \"" << record << "\" among\n" << seen;
  }

  zyn::testing::TempDir logs_;
  logging::testing::Rsyslogd rsyslogd_{logs_};
  std::unique_ptr<Cast> cast_;
};

TEST_F(ConnectionAlarmsTest, RaisedWhenThePeersGoAndClearedWhenTheyComeBack) {
  if (!logging::testing::RsyslogdInstalled()) GTEST_SKIP() << "rsyslogd is not installed";
  ASSERT_TRUE(rsyslogd_.Ready()) << rsyslogd_.Errors();
  cast_->StartDaemon();
  std::string why;
  ASSERT_TRUE(cast_->WaitAttached(&why)) << why;
  // The alarm counts from the last heartbeat the master's hub sent.
  ASSERT_TRUE(cast_->hub('a').WaitForCount("reply heartbeat SUCCESS", 2)) << cast_->hub('a').Stdout();

  const size_t before_raise = Reports();
  for (const char* role : kPeers) cast_->Kill(role);
  EXPECT_TRUE(InSyslog("On", "to the control plane at"));
  EXPECT_TRUE(InSyslog("On", std::string("has had no heartbeat from the manager node ") + kMpA));
  EXPECT_TRUE(TrapFiled("35071"));  // controller connection down
  EXPECT_TRUE(TrapFiled("35091"));  // ... for long
  EXPECT_TRUE(TrapFiled("35131"));  // management-plane connection down
  EXPECT_TRUE(TrapFiled("35251"));  // ... for long
  EXPECT_TRUE(Reported(ReportRecord("zyn_proxy", 7, 1), before_raise));
  EXPECT_TRUE(Reported(ReportRecord("mpa_proxy_lib", 13, 1), before_raise));

  const size_t before_clear = Reports();
  for (const char* role : kPeers) cast_->Restart(role);
  EXPECT_TRUE(cast_->daemon().WaitFor(kEngineReady)) << cast_->daemon().log_path();
  EXPECT_TRUE(InSyslog("Off", "to the control plane at"));
  EXPECT_TRUE(InSyslog("Off", std::string("receives heartbeats from the manager node ") + kMpA));
  EXPECT_TRUE(TrapFiled("35072"));
  EXPECT_TRUE(TrapFiled("35092"));
  EXPECT_TRUE(TrapFiled("35132"));
  EXPECT_TRUE(TrapFiled("35252"));
  EXPECT_TRUE(Reported(ReportRecord("zyn_proxy", 7, 0), before_clear));
  EXPECT_TRUE(Reported(ReportRecord("mpa_proxy_lib", 13, 0), before_clear));
  EXPECT_EQ(cast_->StopDaemon(), std::optional<int>(0)) << cast_->daemon().Stderr();
}

}  // namespace
}  // namespace zyn::system::testing
