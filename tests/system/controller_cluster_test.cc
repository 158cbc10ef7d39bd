// A controller-cluster node over the whole cast: the daemon as
// "zyn-cluster-control-plane" keeps one TLS connection to its controllers
// with the first-generation handshake, redirected to the master the
// controllers name, and records it as the CCP session in the database;
// beside it the agent attaches to the TLS hubs and local daemons' calls are
// answered by the management plane. When the master goes, the node settles
// on the other controller, which names itself now, and the management plane
// stays reachable throughout.
#include <gtest/gtest.h>

#include <string>

#include "tests/proxy/ccp/ccp_harness.h"
#include "tests/proxy/proxy_process.h"
#include "tests/system/cast.h"

namespace zyn::system::testing {
namespace {

using zyn::ZynProxy::testing::SessionReader;

TEST(ControllerClusterTest, AttachesToTheMasterControllerAndTheManagementPlane) {
  zyn::ZynProxy::testing::PrepareMessageTexts();
  CastOptions options;
  options.node_type = "zyn-cluster-control-plane";
  options.daemon = false;
  Cast cast(options);
  // Both name B, whichever the node reaches first.
  ASSERT_TRUE(cast.SetMasterController('b'));
  cast.StartDaemon();

  EXPECT_TRUE(cast.controller('b').Find(std::string("recv v1 master ") + kNodeUuid)) << cast.controller('b').Stdout();
  SessionReader sessions(zyn::net::Endpoint(cast.uri("database")));
  EXPECT_TRUE(sessions.WaitCurrent(kControllerB, 2, kLong));
  ASSERT_TRUE(cast.daemon().WaitFor(kEngineReady)) << cast.daemon().log_path();
  const LocalCallResult call = cast.LocalCall("from a local daemon of a cluster node");
  EXPECT_TRUE(call.answered) << call.status;
  EXPECT_EQ(call.text, "from a local daemon of a cluster node");

  // The master goes; A names itself now and the node settles there.
  ASSERT_TRUE(cast.controller('a').Ok(std::string("master ") + kControllerA));
  cast.Kill("controller-b");
  EXPECT_TRUE(sessions.WaitCurrent(kControllerA, 2, kLong));
  EXPECT_TRUE(cast.LocalCall("still answered").answered);
  EXPECT_EQ(cast.hub('a').Count("closed "), 0u) << cast.hub('a').Stdout();
  EXPECT_EQ(cast.StopDaemon(), std::optional<int>(0)) << cast.daemon().Stderr();
}

}  // namespace
}  // namespace zyn::system::testing
