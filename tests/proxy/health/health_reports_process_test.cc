// zyn-proxy on a bare-metal node ("zyn-bms") between two test controllers and
// the configuration database, with its opsd and threat detector: once the
// handshake makes a controller master, the agent-status reports reach it,
// the command socket's monitor-status says what the last report said, and
// after a handover the reports go to the new master.
#include <csignal>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "quorix/zyn/daemon/daemon.pb.h"
#include "tests/proxy/ccp/ccp_harness.h"
#include "tests/proxy/health/health_peer.h"
#include "tests/proxy/health/health_reports.h"

namespace zyn::ZynProxy::testing {
namespace {

using zyn::proxy::testing::Appctl;
using zyn::proxy::testing::ProxyProcess;

class HealthReportsTest : public ::testing::Test {
 protected:
  HealthReportsTest() { PrepareMessageTexts(); }
  void TearDown() override {
    if (proxy_) {
      proxy_->Signal(SIGTERM);
      EXPECT_EQ(proxy_->Finish(), std::optional<int>(0)) << proxy_->Stdout();
    }
  }

  // Reads reports from `controller` until one names every agent UP (the
  // database too, so the detector's threat state passes) and equals what
  // monitor-status shows right after it.
  ::testing::AssertionResult ReportMatchesMonitorStatus(TestController& controller) {
    std::string last;
    for (int i = 0; i < 10; ++i) {
      const auto report = NextReport(controller);
      if (!report) return ::testing::AssertionFailure() << "no report; last monitor-status " << last;
      if (MsgToUuidText(report->transport_node()) != kNodeUuid) {
        return ::testing::AssertionFailure() << "report of " << MsgToUuidText(report->transport_node());
      }
      last = Appctl(ZYN_OVS_APPCTL_PATH, socket_, "get/monitor-status");
      const Shown reported = FromReport(*report);
      const auto shown = FromMonitorStatus(last);
      bool all_up = reported.agents.size() == 3;
      for (const auto& agent : reported.agents) all_up = all_up && agent.second == "UP";
      if (all_up && reported.state == "TN_STATE_2" && shown && *shown == reported) {
        return ::testing::AssertionSuccess();
      }
    }
    return ::testing::AssertionFailure() << "reports never matched monitor-status " << last;
  }

  std::unique_ptr<Database> database_ = std::make_unique<Database>();
  TestController a_{kUuidA};
  TestController b_{kUuidB};
  std::unique_ptr<CcpRoot> root_;
  std::unique_ptr<ProxyProcess> proxy_;
  std::string socket_;
};

TEST_F(HealthReportsTest, ReportsReachTheMasterAndFollowAHandover) {
  ASSERT_TRUE(a_.Command("master " + std::string(kUuidA)));
  ASSERT_TRUE(b_.Command("master " + std::string(kUuidA)));
  root_ = std::make_unique<CcpRoot>(database_->endpoint(), CcpRoot::Timeouts{});
  root_->Write("etc/zyn_issue", "version: 4.2.0.0.1\nnode-type: zyn-bms\n");
  root_->WriteControllerInfo(
      ControllerInfo({ControllerEntry(kUuidA, a_.endpoint()), ControllerEntry(kUuidB, b_.endpoint())}));
  root_->EditProxyConfig("<outputToConsole>true</outputToConsole>", "<outputToConsole>false</outputToConsole>");
  HealthPeer detector({"threat", "unix://" + root_->File("var/run/quorix/zyn-agent/threat-detector.sock")});
  ASSERT_TRUE(detector.Command("state 2 1:1"));
  HealthPeer opsd({"daemon", "zyn-opsd", "tcp://127.0.0.1:4098"});
  socket_ = root_->File("var/run/quorix/zyn-proxy/zyn-proxy-cli");
  proxy_ = std::make_unique<ProxyProcess>(*root_, std::vector<std::string>{});

  EXPECT_TRUE(ReportMatchesMonitorStatus(a_));

  ASSERT_TRUE(b_.Command("master " + std::string(kUuidB)));
  ASSERT_TRUE(a_.Command("newmaster " + std::string(kUuidB)));
  EXPECT_TRUE(ReportMatchesMonitorStatus(b_));
}

}  // namespace
}  // namespace zyn::ZynProxy::testing
