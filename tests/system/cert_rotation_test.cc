// Client-certificate rotation on the whole cast, on a "zyn-kvo" node: the
// master's hub sends PREPARE, the daemon is killed between the phases and
// started again, and the COMMIT that follows is accepted; the key and the
// transaction log are the owner's alone, and both hubs see the node
// connect again with the new certificate.
#include <gtest/gtest.h>

#include <signal.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/proxy/cert/cert_update_calls.h"
#include "tests/proxy/cert/openssl_certs.h"
#include "tests/proxy/proxy_process.h"
#include "tests/support/piped_child.h"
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

// The daemon is killed as it renames the new certificate into place during
// a COMMIT, its key already in place (a preloaded injector sends SIGKILL at
// that one rename). On a node with TLS controllers, whose client contexts
// are built from the pair at start-up, the daemon starts again by itself,
// finishes the commit before it reads the pair, and attaches to the hubs and
// controllers with the new certificate.
TEST(CertRotationTest, ADaemonKilledAtTheCertificateRenameOfACommitStartsAgainWithAMatchingPair) {
  CastOptions options;
  options.node_type = "zyn-kvo";
  options.daemon = false;
  Cast cast(options);
  ASSERT_TRUE(cast.options().tls);
  const std::string old_digest = DerDigest(cast.node_cert().cert);
  const std::string new_digest = DerDigest(cast.next_node_cert().cert);
  auto& hub_a = cast.hub('a');

  // The cast's daemon environment, with the injector. A sanitizer runtime
  // must otherwise come first among the loaded libraries.
  std::string asan_options = "verify_asan_link_order=0";
  if (const char* inherited = std::getenv("ASAN_OPTIONS")) asan_options = std::string(inherited) + ":" + asan_options;
  const std::vector<std::string> env = {
      "ZYN_ROOT=" + cast.root().path(), "PATH=/usr/bin:/bin", std::string("LD_PRELOAD=") + ZYN_KILL_AT_RENAME_PATH,
      "ZYN_TEST_KILL_AT_RENAME=" + cast.root().File(kCert), "ASAN_OPTIONS=" + asan_options};
  std::vector<std::string> lines;
  {
    zyn::testing::PipedChild killed(
        zyn::testing::PipedChild::Options{{ZYN_PROXY_PATH}, env, false, cast.root().File("killed-daemon.err")});
    // The daemon's output is read to its end, which is its death.
    std::thread reader([&] {
      while (auto line = killed.ReadLine(std::chrono::steady_clock::now() + kLong)) lines.push_back(*line);
    });
    const size_t seen = hub_a.Count("peer-cert " + old_digest);
    const bool attached = hub_a.WaitForCount("peer-cert " + old_digest, seen + 1);
    std::string prepare_reply;
    if (attached) {
      prepare_reply = CertCall(
          hub_a, "cert prepare 5 " + cast.next_node_cert().cert + " " + cast.next_node_cert().key,
          [&] { return hub_a.Stdout(); }, kLong);
      // No reply: the daemon dies inside the commit.
      hub_a.Send("cert commit 5");
    } else {
      ::kill(killed.pid(), SIGKILL);
    }
    reader.join();
    const std::optional<int> status = killed.WaitExit(std::chrono::steady_clock::now() + kLong, [] {});
    std::string output;
    for (const auto& line : lines) output += line + "\n";
    ASSERT_TRUE(attached) << hub_a.Stdout() << output;
    EXPECT_EQ(prepare_reply, "reply cert-prepare " + CertUpdateSuccess());
    EXPECT_EQ(status, std::optional<int>(128 + SIGKILL)) << output;
  }
  // Half applied: the new key beside the old certificate.
  ASSERT_EQ(cast.root().Read(kKey), zyn::testing::ReadFileText(cast.next_node_cert().key));
  ASSERT_EQ(cast.root().Read(kCert), cast.node_cert().pem);

  // Attached: the hubs' engine ready and controller A active over TLS.
  cast.StartDaemon();
  std::string why;
  ASSERT_TRUE(cast.WaitAttached(&why)) << why << cast.daemon().Stdout();
  EXPECT_TRUE(cast.daemon().Find("applying committed version 5 again"));
  EXPECT_EQ(cast.root().Read(kCert), cast.next_node_cert().pem);
  EXPECT_EQ(cast.root().Read(kKey), zyn::testing::ReadFileText(cast.next_node_cert().key));
  EXPECT_TRUE(hub_a.WaitForCount("peer-cert " + new_digest, 1)) << hub_a.Stdout();
  EXPECT_EQ(cast.StopDaemon(), std::optional<int>(0)) << cast.daemon().Stderr();
}

}  // namespace
}  // namespace zyn::system::testing
