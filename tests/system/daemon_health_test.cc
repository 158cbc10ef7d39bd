// Daemon health on a bare-metal node over the whole cast: the daemon as
// "zyn-bms" with the daemon's own periods watches its opsd and threat
// detector and reports to the master controller (controller A, made master
// by the second-generation handshake). The master's agent-status reports and
// the command socket's get/monitor-status say the same: the opsd killed is
// reported down, restarted on its port it is reported up, and a threat state
// changed at the detector is reported.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include <google/protobuf/text_format.h>

#include "quorix/zyn/daemon/daemon.pb.h"
#include "tests/proxy/health/health_reports.h"
#include "tests/proxy/proxy_process.h"
#include "tests/support/wait.h"
#include "tests/system/cast.h"

namespace zyn::system::testing {
namespace {

using zyn::ZynProxy::testing::Shown;

using Expectation = std::function<bool(const Shown&)>;

// The opsd's status and the threat state as expected; the database UP.
Expectation Agents(const std::string& opsd, const std::string& state) {
  return [opsd, state](const Shown& shown) {
    const auto at = [&](const char* name) {
      const auto found = shown.agents.find(name);
      return found == shown.agents.end() ? std::string("absent") : found->second;
    };
    return at("zyn-opsd") == opsd && at("zyn-cavedb") == "UP" && shown.state == state;
  };
}

std::string Describe(const Shown& shown) {
  std::string text;
  for (const auto& [name, status] : shown.agents) text += name + "=" + status + " ";
  return text + "threat=" + shown.state;
}

class DaemonHealthTest : public ::testing::Test {
 protected:
  DaemonHealthTest() { quorix::zyn::daemon::AgentStatusReportMsg().ShortDebugString(); }

  // Waits until the master receives a report that meets `expected`, then
  // until the command socket shows one that does.
  ::testing::AssertionResult Reported(const Expectation& expected) {
    const auto deadline = std::chrono::steady_clock::now() + kLong;
    std::string last = "none";
    bool reported = false;
    while (!reported && std::chrono::steady_clock::now() < deadline) {
      const auto line = cast_.controller('a').WaitFor(
          "recv report ",
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!line) break;
      quorix::zyn::daemon::AgentStatusReportMsg report;
      const size_t at = line->find("recv report ") + 12;
      if (!google::protobuf::TextFormat::ParseFromString(line->substr(at), &report)) continue;
      const Shown shown = zyn::ZynProxy::testing::FromReport(report);
      last = Describe(shown);
      reported = expected(shown);
    }
    if (!reported) return ::testing::AssertionFailure() << "the master's last report: " << last;
    std::string status;
    const bool shown = zyn::testing::WaitUntil(
        [&] {
          status = cast_.Appctl("get/monitor-status");
          const auto parsed = zyn::ZynProxy::testing::FromMonitorStatus(status);
          return parsed && expected(*parsed);
        },
        kLong);
    if (!shown) return ::testing::AssertionFailure() << "get/monitor-status: " << status;
    return ::testing::AssertionSuccess();
  }

  Cast cast_;
};

TEST_F(DaemonHealthTest, TheMasterHearsOfADaemonDownAndBackAndOfTheThreatState) {
  std::string why;
  ASSERT_TRUE(cast_.WaitAttached(&why)) << why;
  // The cast's detector answers state 2.
  EXPECT_TRUE(Reported(Agents("UP", "TN_STATE_2")));

  cast_.Kill("opsd");
  EXPECT_TRUE(Reported(Agents("DOWN", "TN_STATE_2")));
  cast_.Restart("opsd");
  EXPECT_TRUE(Reported(Agents("UP", "TN_STATE_2")));

  ASSERT_TRUE(cast_.peer("threat").Ok("state 3 1:1"));
  EXPECT_TRUE(Reported(Agents("UP", "TN_STATE_3")));
  EXPECT_EQ(cast_.StopDaemon(), std::optional<int>(0)) << cast_.daemon().Stderr();
}

}  // namespace
}  // namespace zyn::system::testing
