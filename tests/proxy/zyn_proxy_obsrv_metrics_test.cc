// The proxy's health metrics collected by the test health agent over a real
// socket: the overall status and sub-metrics for each connection situation,
// the uptime growing between collections, and the notification handling.
#include "proxy/zyn_proxy_obsrv_metrics.h"

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include "tests/proxy/fixed_connector.h"
#include "tests/services/sha/test_health_agent.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace zyn::ZynProxy {
namespace {

using mpa::AphConnectionState;
using quorix::zyn::sha::HealthMetricMsg;

// Expected both as the subscription's key and as the key of the metric sent back.
constexpr const char* kKey = "kvo-health-monitor.zyn-proxy.zyn-proxy.all";
constexpr const char* kHandler = "metric-zyn-proxy-handler";

// One situation and the statuses it must give. In the rows below, overall is 1 while neither side
// is down, 3 when one side is down and 2 when both are; a side counts as down at status 2.
struct StatusCase {
  const char* name;
  bool connector;                                       // a controller connector exists
  bool ccp_connected;                                   // what it reports
  // An empty vector and nullopt are separate inputs, a cluster without hubs and no cluster at all,
  // though both rows expect manager status 4.
  std::optional<std::vector<AphConnectionState>> hubs;  // nullopt: no cluster
  int overall;
  int controller;
  int manager;
  // Expected key and value arguments in order; empty means that the metric must carry no details.
  std::vector<std::pair<std::string, std::string>> details;
};

class HealthMetricsTest : public ::testing::TestWithParam<StatusCase> {
 protected:
  // Built from the fixture's own directory, so the agent and the metrics object get the same
  // socket path and tests do not share one.
  std::string endpoint() const { return "unix://" + dir_.File("sha.sock"); }

  // One collection through the agent: the acknowledged metric.
  HealthMetricMsg Collect(sha::testing::TestHealthAgent& agent, size_t acks_before) {
    // Uses EXPECT because GoogleTest's ASSERT macros return without a value and cannot be used in
    // a function that returns one. acks_before is the number of acknowledgements already seen: 0
    // for the first collection, 1 for the second.
    EXPECT_TRUE(agent.Send(kHandler, 1, kKey, "req"));
    EXPECT_TRUE(agent.WaitForAcks(acks_before + 1));
    return agent.acks().back().metric();
  }

  zyn::testing::TempDir dir_{"zyn-health-metrics"};
};

// Starts the agent, configures and starts the metrics object, checks the registration and
// heartbeat, and then collects twice: once to compare every status with the row, once to see time
// advance.
TEST_P(HealthMetricsTest, ReportsTheConnectionSituation) {
  const StatusCase& c = GetParam();
  sha::testing::TestHealthAgent agent(endpoint());
  auto connector = boost::make_shared<testing::FixedConnector>();
  connector->connected = c.ccp_connected;
  ZYNProxyObsrvMetrics metrics(endpoint());
  // Without this call the connector's own state must not matter: NoControllerConnector has
  // connected set to true and still expects controller status 2.
  if (c.connector) metrics.SetCcpConnection(connector);
  // Capturing the row by reference is enough, since GoogleTest keeps the parameter for the whole
  // test and metrics is a local that ends sooner.
  metrics.SetHubListReader([&c]() -> std::optional<std::vector<mpa::AphInfo>> {
    if (!c.hubs) return std::nullopt;
    std::vector<mpa::AphInfo> list;
    for (size_t i = 0; i < c.hubs->size(); ++i) list.push_back(testing::Hub("aph-" + std::to_string(i), (*c.hubs)[i]));
    return list;
  });
  metrics.Start();
  ASSERT_TRUE(agent.WaitForRegistrations(1));
  // Looks at the latest registration rather than the first, as the subscription may arrive in a
  // later one than the registration awaited above.
  ASSERT_TRUE(zyn::testing::WaitUntil([&] { return agent.registrations().back().subscriptions_size() == 1; }));
  const auto subscription = agent.registrations().back().subscriptions(0);
  EXPECT_EQ(subscription.handler(), kHandler);
  EXPECT_EQ(subscription.key(), kKey);
  EXPECT_EQ(subscription.interval(), 5u);
  ASSERT_TRUE(agent.WaitForHeartbeats(1));
  EXPECT_EQ(agent.heartbeats()[0].interval(), 5u);
  EXPECT_EQ(agent.heartbeats()[0].timeout(), 30u);

  const HealthMetricMsg first = Collect(agent, 0);
  EXPECT_EQ(agent.acks().back().text(), "req");
  EXPECT_EQ(agent.acks().back().key(), kKey);
  EXPECT_EQ(first.key(), kKey);
  EXPECT_EQ(first.code(), 23u);
  EXPECT_EQ(first.status(), c.overall);
  // The sub-metrics are checked by index, so their order counts as well: controller, manager,
  // uptime.
  ASSERT_EQ(first.sub_metrics_size(), 3);
  EXPECT_EQ(first.sub_metrics(0).name(), "zyn-proxy.zyn-proxy.controller_connection_status");
  EXPECT_EQ(first.sub_metrics(0).status(), c.controller);
  EXPECT_EQ(first.sub_metrics(1).name(), "zyn-proxy.zyn-proxy.manager_connection_status");
  EXPECT_EQ(first.sub_metrics(1).status(), c.manager);
  EXPECT_EQ(first.sub_metrics(2).name(), "zyn-proxy.zyn-proxy.uptime");
  ASSERT_TRUE(first.sub_metrics(2).has_counter());
  if (c.details.empty()) {
    EXPECT_FALSE(first.has_details());
  } else {
    EXPECT_EQ(first.details().text(), "connection_down");
    EXPECT_EQ(first.details().number(), 3u);
    // Stops the test on a different count, because the loop below indexes the message's arguments
    // by the row's size.
    ASSERT_EQ(first.details().args_size(), static_cast<int>(c.details.size()));
    for (size_t i = 0; i < c.details.size(); ++i) {
      EXPECT_EQ(first.details().args(i).key(), c.details[i].first);
      EXPECT_EQ(first.details().args(i).value(), c.details[i].second);
    }
  }
  // The uptime grows from one collection to the next.
  const uint64_t uptime = first.sub_metrics(2).counter().value();
  const uint64_t stamp = first.timestamp();
  // Lets the clock pass the first stamp before collecting again; two collections within one tick
  // could carry equal values and fail the strict comparisons.
  ASSERT_TRUE(zyn::testing::WaitUntil([&] { return sha::GetTimestamp() > stamp; }));
  const HealthMetricMsg second = Collect(agent, 1);
  EXPECT_GT(second.sub_metrics(2).counter().value(), uptime);
  EXPECT_GT(second.timestamp(), stamp);
  // Called twice so that a repeated stop is covered too.
  metrics.Stop();
  metrics.Stop();
}

using S = AphConnectionState;
// Mixed shows that a partly connected cluster does not lower the overall status: controller 1 and
// manager 3 still give 1. HubsDown gives manager 2 and overall 3, and AllDown adds the lost
// controller for overall 2.
INSTANTIATE_TEST_SUITE_P(
    Situations, HealthMetricsTest,
    ::testing::Values(
        StatusCase{"NoHubsConfigured", true, true, std::vector<S>{}, 1, 1, 4, {}},
        StatusCase{"NoCluster", true, true, std::nullopt, 1, 1, 4, {}},
        StatusCase{"AllConnected", true, true, std::vector<S>{S::CONNECTED, S::CONNECTED}, 1, 1, 1, {}},
        StatusCase{"Mixed", true, true, std::vector<S>{S::CONNECTED, S::FAILED_TO_CONNECT}, 1, 1, 3, {}},
        StatusCase{"HubsDown",
                   true,
                   true,
                   std::vector<S>{S::NOT_CONNECTED, S::FAILED_TO_CONNECT},
                   3,
                   1,
                   2,
                   {{"APH", "DISCONNECTED"}}},
        StatusCase{"AllDown",
                   true,
                   false,
                   std::vector<S>{S::NOT_CONNECTED},
                   2,
                   2,
                   2,
                   {{"APH", "DISCONNECTED"}, {"CCP", "DISCONNECTED"}}},
        StatusCase{
            "NoControllerConnector", false, true, std::vector<S>{S::CONNECTED}, 3, 2, 1, {{"CCP", "DISCONNECTED"}}}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

// Calls the handler directly, with no agent or socket, and then checks the hub status text for
// each kind of reader.
TEST(HealthMetricsHandler, AnswersCollectRequestsOnlyAndStopsWithoutStart) {
  ZYNProxyObsrvMetrics metrics;
  metrics.Stop();
  // Three inputs, two answers: the collect object and the plain notification of type 1 are
  // acknowledged, the one of type 2 is skipped.
  const sha::NotificationList notifications{std::make_shared<sha::CollectMetricNotification>("a", 5, "x"),
                                            std::make_shared<sha::Notification>(2, "y"),
                                            std::make_shared<sha::Notification>(1, "z")};
  const sha::NotificationAckList acks = metrics.HandleNotifications(notifications);
  ASSERT_EQ(acks.size(), 2u);
  auto* first = dynamic_cast<sha::CollectMetricNotificationAck*>(acks[0].get());
  auto* second = dynamic_cast<sha::CollectMetricNotificationAck*>(acks[1].get());
  // dynamic_cast gives null for another acknowledgement type, so this has to hold before the
  // pointers are used.
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->key(), "a");
  EXPECT_EQ(first->text(), "x");
  // Not a collect-metric notification object: the subscription key.
  EXPECT_EQ(second->key(), kKey);
  std::string text;
  // No reader is set yet, which gives a different text from a reader that returns nullopt, though
  // both return 1. This is not the scale of the manager sub-metric, where the nullopt row expects
  // 4.
  EXPECT_EQ(metrics.GetAphConnectionStatus(text), 1);
  EXPECT_EQ(text, "APH Configuration Not Available");
  metrics.SetHubListReader([] { return std::optional<std::vector<mpa::AphInfo>>(); });
  EXPECT_EQ(metrics.GetAphConnectionStatus(text), 1);
  EXPECT_EQ(text, "[\"APH cluster configuration not available\"]");
  metrics.SetHubListReader([] {
    // The value 5 is cast in to reach the fallback name for a state the text conversion does not
    // know.
    return std::optional<std::vector<mpa::AphInfo>>(
        std::vector<mpa::AphInfo>{testing::Hub("u1", S::CONNECTED), testing::Hub("u2", static_cast<S>(5))});
  });
  EXPECT_EQ(metrics.GetAphConnectionStatus(text), 4);
  EXPECT_EQ(text, R"([{"UUID":"u1","STATUS":"CONNECTED"},{"UUID":"u2","STATUS":"UNKNOWN_CONNECTION_STATE"}])");
}

}  // namespace
}  // namespace zyn::ZynProxy
