// The running daemon on a hypervisor node: a transaction log that does not
// parse is moved aside and start-up goes on; a committed version whose key
// and certificate were left half written is finished at start, before the
// pair is first read, also where the update is not supported.
#include <csignal>
#include <ctime>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "quorix/zyn/messaging/messaging.pb.h"
#include "tests/proxy/cert/openssl_certs.h"
#include "tests/proxy/proxy_process.h"

namespace zyn::proxy::testing {
namespace {

using quorix::zyn::messaging::ClientSecurityCtxUpdateRequestMsg;

constexpr const char* kStarted = "[PROXY-MAIN] Start main provider";
constexpr const char* kLog = "etc/quorix/zyn/mpa-txn";
constexpr const char* kCert = "etc/quorix/zyn/host-cert.pem";
constexpr const char* kKey = "etc/quorix/zyn/host-privkey.pem";
constexpr const char* kControllerInfo = "etc/quorix/zyn/controller-info.xml";

class DaemonCertTest : public ::testing::Test {
 protected:
  void SetUp() override { SetNodeType("zyn-kvo"); }

  void SetNodeType(const std::string& type) {
    std::string issue = root_.Read("etc/zyn_issue");
    const size_t at = issue.find("node-type: ");
    ASSERT_NE(at, std::string::npos);
    issue.replace(at, issue.find('\n', at) - at, "node-type: " + type);
    root_.Write("etc/zyn_issue", issue);
  }

  // Runs the daemon until the main loop starts, then stops it with SIGTERM.
  void RunUntilStarted(const std::string& expected_line) {
    ProxyProcess proxy(root_, {});
    EXPECT_TRUE(proxy.WaitFor(expected_line)) << proxy.Stdout();
    ASSERT_TRUE(proxy.WaitFor(kStarted)) << proxy.Stdout();
    EXPECT_TRUE(proxy.Signal(SIGTERM));
    EXPECT_EQ(proxy.Finish(), 0) << proxy.Stdout();
  }

  ProxyRoot root_;
};

TEST_F(DaemonCertTest, CorruptTransactionLogIsMovedAsideAndStartUpGoesOn) {
  root_.Write(kLog, "\xff\xff\xff\xff not a transaction record");
  RunUntilStarted("does not parse; moved aside");
  EXPECT_EQ(root_.Read(kLog), "");
  EXPECT_EQ(zyn::testing::FileMode(root_.File(kLog)), 0600);
}

TEST_F(DaemonCertTest, HalfWrittenCommittedVersionIsFinishedBeforeTheControllerContextsAreBuilt) {
  const int64_t now = ::time(nullptr);
  const auto old_pair = zyn::testing::MakeCertKeyPair(root_.path(), now - 3600, now + 365 * 86400);
  const auto new_pair = zyn::testing::MakeCertKeyPair(root_.path(), now - 3600, now + 730 * 86400);
  quorix::zyn::messaging::ClientSecurityCtxUpdateTxn txn;
  auto* prepare = txn.add_entries();
  prepare->set_version(5);
  prepare->set_msg_type(ClientSecurityCtxUpdateRequestMsg::CLIENT_PREPARE);
  prepare->set_certificate(new_pair.cert_pem);
  prepare->set_private_key(new_pair.key_pem);
  auto* commit = txn.add_entries();
  commit->set_version(5);
  commit->set_msg_type(ClientSecurityCtxUpdateRequestMsg::CLIENT_COMMIT);
  // A TLS controller: start-up builds its client context from the pair, and
  // ends with 2 when the key does not match the certificate.
  root_.Write(kControllerInfo,
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<config><connectionList><c>"
              "<uuid>aaaaaaaa-0000-4000-8000-000000000001</uuid><server>127.0.0.1</server><port>1</port>"
              "<sslEnabled>true</sslEnabled><pemKey>" +
                  old_pair.cert_pem +
                  "</pemKey></c></connectionList><transportNode><UUID>6f1d2c3b-4a59-4e68-8f7a-0b1c2d3e4f50"
                  "</UUID></transportNode><maintenanceMode>false</maintenanceMode></config>\n");
  // The update is supported on "zyn-kvo" only; the repair runs on both.
  for (const char* node_type : {"zyn-kvo", "zyn-kvm"}) {
    SCOPED_TRACE(node_type);
    SetNodeType(node_type);
    root_.Write(kLog, txn.SerializeAsString());
    // The new key is in place, the certificate still the old one.
    root_.Write(kKey, new_pair.key_pem);
    root_.Write(kCert, old_pair.cert_pem);

    RunUntilStarted("applying committed version 5 again");
    EXPECT_EQ(root_.Read(kCert), new_pair.cert_pem);
    EXPECT_EQ(root_.Read(kKey), new_pair.key_pem);
    EXPECT_EQ(zyn::testing::FileMode(root_.File(kKey)), 0600);
  }
}

}  // namespace
}  // namespace zyn::proxy::testing
