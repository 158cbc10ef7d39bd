// Controller handover on the whole cast: the master controller is killed
// and the other, now naming itself master, takes the node over; the
// CCP-session records in the configuration database and the configuration
// query service's controller states follow. The killed controller, once
// restarted, takes the node back when the master hands over to it.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "tests/proxy/ccp/session_reader.h"
#include "tests/proxy/config_query.h"
#include "tests/proxy/proxy_process.h"
#include "tests/support/wait.h"
#include "tests/system/cast.h"

namespace zyn::system::testing {
namespace {

namespace cli = quorix::zyn::cli;
using zyn::ZynProxy::testing::ConfigQuery;
using zyn::ZynProxy::testing::QueryEndpointOf;
using zyn::ZynProxy::testing::SessionReader;

// True when the query service names `uuid` as the master, its handshake
// as the only one and Active, and its connection as the only one and
// connected.
bool AttachedTo(ConfigQuery& query, const std::string& uuid) {
  const auto master = query.Master();
  const auto states = query.States();
  const auto connections = query.Connections();
  return master && *master == uuid && states && states->states_size() == 1 && states->states(0).uuid() == uuid &&
         states->states(0).state() == cli::VmhStateResponseMsg::VMH_STATE_ACTIVE && connections &&
         connections->states_size() == 1 && connections->states(0).uuid() == uuid &&
         connections->states(0).state() == 3;  // CONNECTED
}

TEST(ControllerHandoverTest, TheOtherControllerTakesOverWhenTheMasterIsKilledAndTheFirstTakesBackOnRestart) {
  CastOptions options;
  Cast cast(options);
  const std::string a = kControllerA, b = kControllerB;
  std::string why;
  ASSERT_TRUE(cast.WaitAttached(&why)) << why;
  auto& daemon = cast.daemon();
  // Waits for one more line saying that `uuid` became the active controller.
  auto activated = [&](const std::string& uuid, size_t before) {
    return daemon.WaitForCount(ControllerActive(uuid), before + 1);
  };
  SessionReader sessions(zyn::net::Endpoint(cast.uri("database")));
  ConfigQuery query(QueryEndpointOf(cast.root().Read(ProxyRoot::kProxyConfig)));
  ASSERT_TRUE(sessions.WaitCurrent(a, 2, kLong));
  EXPECT_TRUE(zyn::testing::WaitUntil([&] { return AttachedTo(query, a); }, kLong));

  // The cluster elects B once A is gone.
  ASSERT_TRUE(cast.controller('b').Ok("master " + b));
  const size_t b_active = daemon.Count(ControllerActive(b));
  cast.Kill("controller-a");
  EXPECT_TRUE(activated(b, b_active)) << daemon.Stdout();
  EXPECT_TRUE(sessions.WaitCurrent(b, 2, kLong));
  EXPECT_TRUE(zyn::testing::WaitUntil([&] { return AttachedTo(query, b); }, kLong));

  // A comes back naming itself master; B hands the node over to it.
  const size_t a_active = daemon.Count(ControllerActive(a));
  const size_t b_down = cast.controller('b').Count("connection down");
  cast.Restart("controller-a");
  ASSERT_TRUE(cast.controller('a').Ok("master " + a));
  ASSERT_TRUE(cast.controller('b').Ok("master " + a));
  ASSERT_TRUE(cast.controller('b').Ok("newmaster " + a));
  EXPECT_TRUE(activated(a, a_active)) << daemon.Stdout();
  EXPECT_TRUE(sessions.WaitCurrent(a, 2, kLong));
  EXPECT_TRUE(zyn::testing::WaitUntil([&] { return AttachedTo(query, a); }, kLong));
  EXPECT_TRUE(cast.controller('b').WaitForCount("connection down", b_down + 1)) << cast.controller('b').Stdout();
  // And the daemon stops cleanly after it all.
  EXPECT_EQ(cast.StopDaemon(), std::optional<int>(0)) << cast.daemon().Stderr();
}

}  // namespace
}  // namespace zyn::system::testing
