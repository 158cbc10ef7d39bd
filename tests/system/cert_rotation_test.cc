// Client-certificate rotation on the whole cast, on a "zyn-kvo" node: the
// master's hub sends PREPARE, the daemon is killed between the phases and
// started again, and the COMMIT that follows is accepted; the key and the
// transaction log are the owner's alone, and both hubs see the node
// connect again with the new certificate.
#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>

#include "tests/proxy/cert/cert_update_calls.h"
#include "tests/proxy/cert/openssl_certs.h"
#include "tests/proxy/proxy_process.h"
#include "tests/support/wait.h"
#include "tests/system/cast.h"

namespace zyn::system::testing {
namespace {

using zyn::mpa::testing::CertCall;
using zyn::mpa::testing::CertUpdateSuccess;
using zyn::mpa::testing::DerDigest;

constexpr const char* kCert = "etc/quorix/zyn/host-cert.pem";
constexpr const char* kKey = "etc/quorix/zyn/host-privkey.pem";
constexpr const char* kTxnLog = "etc/quorix/zyn/mpa-txn";

TEST(CertRotationTest, APrepareSurvivesADaemonKillAndTheCommitReachesBothHubs) {
  CastOptions options;
  options.node_type = "zyn-kvo";
  options.daemon = false;
  Cast cast(options);
  // The certificate files are polled every second.
  cast.root().EditProxyConfig("<certChgPollInterval>10</certChgPollInterval>",
                              "<certChgPollInterval>1</certChgPollInterval>");
  const std::string old_digest = DerDigest(cast.node_cert().cert);
  const std::string new_digest = DerDigest(cast.next_node_cert().cert);
  ASSERT_NE(old_digest, new_digest);
  auto& hub_a = cast.hub('a');
  auto& hub_b = cast.hub('b');
  auto call = [&](const std::string& command) {
    return CertCall(
        hub_a, command, [&] { return hub_a.Stdout(); }, kLong);
  };
  // Starts the daemon and waits until it is attached and hub A has one
  // more connection under the certificate the node has now.
  auto start = [&] {
    const size_t seen = hub_a.Count("peer-cert " + old_digest);
    cast.StartDaemon();
    std::string why;
    ASSERT_TRUE(cast.WaitAttached(&why)) << why;
    ASSERT_TRUE(hub_a.WaitForCount("peer-cert " + old_digest, seen + 1)) << hub_a.Stdout();
  };
  start();

  const std::string prepare = "cert prepare 5 " + cast.next_node_cert().cert + " " + cast.next_node_cert().key;
  EXPECT_EQ(call(prepare), "reply cert-prepare " + CertUpdateSuccess());
  EXPECT_EQ(cast.root().Read(kCert), cast.node_cert().pem);

  cast.KillDaemon();
  start();
  EXPECT_EQ(call("cert commit 5"), "reply cert-commit " + CertUpdateSuccess());
  EXPECT_EQ(cast.root().Read(kCert), cast.next_node_cert().pem);
  EXPECT_EQ(cast.root().Read(kKey), zyn::testing::ReadFileText(cast.next_node_cert().key));
  EXPECT_EQ(zyn::testing::FileMode(cast.root().File(kKey)), 0600);
  EXPECT_EQ(zyn::testing::FileMode(cast.root().File(kTxnLog)), 0600);
  // The daemon sees the new files and connects to both hubs again with them.
  EXPECT_TRUE(hub_a.WaitForCount("peer-cert " + new_digest, 1)) << hub_a.Stdout() << cast.daemon().Stdout();
  EXPECT_TRUE(hub_b.WaitForCount("peer-cert " + new_digest, 1)) << hub_b.Stdout();
  // Local daemons' calls reach the management plane over the new connections.
  EXPECT_TRUE(zyn::testing::WaitUntil([&] { return cast.LocalCall("rotated").answered; }, kLong));
  // And the daemon stops cleanly after it all.
  EXPECT_EQ(cast.StopDaemon(), std::optional<int>(0)) << cast.daemon().Stderr();
}

}  // namespace
}  // namespace zyn::system::testing
