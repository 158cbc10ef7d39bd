// The health-agent client against the test health agent over a real
// socket: registration with the handlers' subscriptions, heartbeats,
// notifications routed to their handler and acknowledged, a handler
// removed, and registration again after the agent comes back.
#include "services/sha/sha_pm_client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include "tests/services/sha/test_health_agent.h"

#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace zyn::sha {
namespace {

using testing::TestHealthAgent;

// Each test has its own temporary directory and thus its own socket path, which keeps tests from
// reaching one another's agent.
class ShaPmClientTest : public ::testing::Test {
 protected:
  std::string endpoint() const { return "unix://" + dir_.File("sha.sock"); }

  // Builds a handler that subscribes to `key` with interval 5 and answers each metric request with
  // the fixed code 23, by which the test recognizes the answer.
  static std::shared_ptr<NotificationHandler> MetricHandler(const std::string& name, const std::string& key) {
    return std::make_shared<NotificationHandler>(
        [key](const NotificationList& notifications) {
          NotificationAckList acks;
          for (const auto& notification : notifications) {
            // Other kinds of notification add nothing to the acknowledgements; the check also
            // makes the downcast below valid.
            if (notification->type() != COLLECT_METRIC) continue;
            auto metric = std::make_shared<quorix::zyn::sha::HealthMetricMsg>();
            metric->set_key(static_cast<const CollectMetricNotification&>(*notification).key());
            metric->set_code(23);
            // The notification's own text goes back with the metric, so a test can match an answer
            // to what it sent.
            acks.push_back(std::make_shared<CollectMetricNotificationAck>(notification->text(), key, metric));
          }
          return acks;
        },
        NotificationList{std::make_shared<CollectMetricNotification>(key, 5)}, name);
  }

  zyn::testing::TempDir dir_{"zyn-sha"};
};

// Follows one handler from registration to removal. The handler is added after Start, so the first
// registration the agent sees may lack it; hence the wait for a subscription rather than for a
// count.
TEST_F(ShaPmClientTest, RegistersBeatsAndAnswersNotificationsOfItsHandler) {
  TestHealthAgent agent(endpoint());
  ShaPmClient client("zyn-proxy", endpoint());
  client.SetProcessName("zyn-proxy");
  client.Start();
  client.StartProcessHeartbeat(5, 30);
  // Kept in a variable because the same pointer is needed to unregister the handler at the end.
  auto handler = MetricHandler("metric-handler", "k.all");
  client.RegisterNotificationHandler(handler);

  ASSERT_TRUE(agent.WaitForHeartbeats(1));
  EXPECT_EQ(agent.heartbeats()[0].interval(), 5u);
  EXPECT_EQ(agent.heartbeats()[0].timeout(), 30u);
  ASSERT_TRUE(agent.WaitForRegistrations(1));
  // The newest registration carries the handler.
  ASSERT_TRUE(zyn::testing::WaitUntil([&] {
    // back() needs a non-empty list, which the wait for one registration above guarantees.
    auto all = agent.registrations();
    return all.back().subscriptions_size() == 1;
  }));
  const auto registration = agent.registrations().back();
  EXPECT_EQ(registration.process(), "zyn-proxy");
  EXPECT_EQ(registration.subscriptions(0).handler(), "metric-handler");
  EXPECT_EQ(registration.subscriptions(0).key(), "k.all");
  EXPECT_EQ(registration.subscriptions(0).interval(), 5u);

  ASSERT_TRUE(agent.Send("metric-handler", 2, "k.all"));  // no acknowledgement
  ASSERT_TRUE(agent.Send("other-handler", 1, "k.all"));   // nobody's
  ASSERT_TRUE(agent.Send("metric-handler", 1, "k.all", "t"));
  ASSERT_TRUE(agent.WaitForAcks(1));
  const auto acks = agent.acks();
  ASSERT_EQ(acks.size(), 1u);
  // The agent numbers what it sends from 1, so the third notification has id 3. Being the only
  // acknowledgement, it shows that neither the type 2 notification nor the one for another handler
  // was answered.
  EXPECT_EQ(acks[0].id(), 3u);
  EXPECT_EQ(acks[0].text(), "t");
  EXPECT_EQ(acks[0].metric().code(), 23u);

  client.UnregisterNotificationHandler(handler);
  // Removing the handler makes the client register again, this time without subscriptions.
  ASSERT_TRUE(zyn::testing::WaitUntil([&] { return agent.registrations().back().subscriptions_size() == 0; }));
  client.StopProcessHeartbeat();
  client.Stop();
}

// The client starts before any agent listens, then loses its first agent and has to find a second
// at the same path without help from the test.
TEST_F(ShaPmClientTest, RegistersAgainWhenTheAgentComesBack) {
  ShaPmClient client("zyn-proxy", endpoint());
  client.SetProcessName("zyn-proxy");
  client.Start();
  client.RegisterNotificationHandler(MetricHandler("h", "k"));
  {
    // Leaving the block destroys this agent, which ends its stream to the client.
    TestHealthAgent agent(endpoint());
    ASSERT_TRUE(agent.WaitForRegistrations(1));
  }
  // Clears the path for the next agent to bind; remove only returns false if the socket file is
  // already gone.
  std::filesystem::remove(dir_.File("sha.sock"));
  TestHealthAgent again(endpoint());
  // The new agent starts with empty records, so one registration here can only have come after the
  // restart.
  ASSERT_TRUE(again.WaitForRegistrations(1));
  ASSERT_TRUE(again.Send("h", 1, "k"));
  EXPECT_TRUE(again.WaitForAcks(1));
}

}  // namespace
}  // namespace zyn::sha
