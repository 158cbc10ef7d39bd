// The client-certificate update end to end: the running daemon, two TLS test
// hubs that play the management plane (hub A hosting the master MP) and
// send PREPARE, COMMIT and ABORT over the daemon's connection to them, and
// a local daemon that tries the same through the forwarding port.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <google/protobuf/text_format.h>

#include "proto/util/uuid_msg.h"
#include "quorix/zyn/messaging/messaging.zyn.h"
#include "tests/proxy/cert/cert_update_calls.h"
#include "tests/proxy/cert/openssl_certs.h"
#include "tests/proxy/mpa/aph_file.h"
#include "tests/proxy/mpa/hub_harness.h"
#include "tests/proxy/mpa/mp_scenario.h"
#include "tests/proxy/proxy_process.h"
#include "tests/rpc/peer/peer_node.h"
#include "tests/support/call_recorder.h"
#include "tests/support/wait.h"

namespace zyn::mpa::testing {
namespace {

namespace msg = quorix::zyn::messaging;
using zyn::proxy::testing::ProxyProcess;
using zyn::proxy::testing::ProxyRoot;
using zyn::testing::CertKeyPair;

constexpr const char* kTnUuid = "6f1d2c3b-4a59-4e68-8f7a-0b1c2d3e4f50";  // the default root's
constexpr const char* kHubA = "aaaaaaaa-0000-4000-8000-00000000000a";
constexpr const char* kHubB = "bbbbbbbb-0000-4000-8000-00000000000b";
constexpr const char* kMpA = "aaaaaaaa-1111-4000-8000-00000000000a";
constexpr const char* kMpB = "bbbbbbbb-1111-4000-8000-00000000000b";
constexpr const char* kCert = "etc/quorix/zyn/host-cert.pem";
constexpr const char* kKey = "etc/quorix/zyn/host-privkey.pem";
// The log line by which StartDaemon knows the forwarding engine is up. It is matched as text, so
// it must stay the same as what the daemon prints.
constexpr const char* kRdy = "ForwardingEngine: State transition 'WAIT' -> 'RDY'";
constexpr auto kLong = std::chrono::seconds(60);

// SetUp prepares the files and starts both hubs, but not the daemon: each test first picks the
// node type and then calls StartDaemon. dir_ holds what the hubs and their commands use, root_ is
// the file tree the daemon runs on, and the tests compare the two to see whether an update reached
// the disk.
class CertUpdateDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const int64_t now = ::time(nullptr);
    // Two separate pairs, both valid since an hour ago, so either can be used at once. Their keys
    // differ, which the mismatch test relies on when it joins the new certificate with the old
    // key.
    old_ = zyn::testing::MakeCertKeyPair(dir_.path(), now - 3600, now + 365 * 86400);
    new_ = zyn::testing::MakeCertKeyPair(dir_.path(), now - 3600, now + 730 * 86400);
    zyn::testing::WriteFileText(dir_.File("new-cert.pem"), new_.cert_pem);
    zyn::testing::WriteFileText(dir_.File("new-key.pem"), new_.key_pem);
    zyn::testing::WriteFileText(dir_.File("old-key.pem"), old_.key_pem);
    // The hubs accept the node under either certificate.
    zyn::testing::WriteFileText(dir_.File("nodes.pem"), old_.cert_pem + new_.cert_pem);
    zyn::testing::WriteFileText(dir_.File("old-cert.pem"), old_.cert_pem);
    // DerDigest runs openssl on a file, so the PEM texts have to be written out first. The digests
    // are later matched against the hubs' "peer-cert" lines to tell which certificate the daemon
    // presented.
    old_digest_ = DerDigest(dir_.File("old-cert.pem"));
    new_digest_ = DerDigest(dir_.File("new-cert.pem"));
    hub_a_cert_ = SelfSigned(dir_, "hub-a");
    hub_b_cert_ = SelfSigned(dir_, "hub-b");

    // The node starts with the old pair. The new one exists only under dir_ until a commit
    // installs it.
    root_.Write(kCert, old_.cert_pem);
    root_.Write(kKey, old_.key_pem);
    // A key left readable to all: the committed key must not keep that.
    std::filesystem::permissions(root_.File(kKey), static_cast<std::filesystem::perms>(0644));
    // No controller uses TLS: the TLS hubs alone have the daemon watch its
    // certificate files, polled every second.
    root_.EditProxyConfig("<certChgPollInterval>10</certChgPollInterval>",
                          "<certChgPollInterval>1</certChgPollInterval>");

    // The ports are picked before the hubs start because both the scenario and the appliance file
    // have to name them.
    const uint16_t a_port = zyn::net::testing::FreePort();
    const uint16_t b_port = zyn::net::testing::FreePort();
    msg::ConfigurationMsg configuration;
    AphFile file;
    // One loop fills both descriptions, the scenario handed to the hubs and the appliance file
    // written to the daemon's root, so that uuid, port and certificate agree on the two sides. Hub
    // A's entry alone is marked master.
    for (const auto& [uuid, port, mp, master, cert] :
         {std::tuple{kHubA, a_port, kMpA, true, &hub_a_cert_}, std::tuple{kHubB, b_port, kMpB, false, &hub_b_cert_}}) {
      mpa::testing::AddScenarioHub(configuration, {uuid, port, mp, master, cert->pem});
      file.hubs.push_back(Hub{uuid,
                              "127.0.0.1",
                              "",
                              "",
                              "",
                              std::to_string(port),
                              "true",
                              cert->pem,
                              {{"MP", mp, master ? "true" : "false"}}});
    }
    // The same hash is named in the "heartbeats" command at the end of SetUp; change both
    // together.
    configuration.set_configuration_hash("h1");
    configuration.set_heartbeat_interval_ms(1000);
    mpa::testing::WriteScenario(dir_.File("scenario.cfg"), configuration);
    root_.Write("etc/quorix/zyn/appliance-info.xml", file.Xml());
    a_ = StartHub(kHubA, a_port, hub_a_cert_);
    b_ = StartHub(kHubB, b_port, hub_b_cert_);
    // Heartbeats keep the engine from starting over while a test runs.
    a_->Send("heartbeats 200 h1");
  }

  // Needs nodes.pem and scenario.cfg already written, since their paths go on the hub's command
  // line. Both hubs get the same scenario and tell themselves apart by uuid.
  std::unique_ptr<HubProcess> StartHub(const std::string& uuid, uint16_t port, const CertPair& cert) {
    return std::make_unique<HubProcess>(
        uuid,
        std::vector<std::string>{"--listen", "ssl://127.0.0.1:" + std::to_string(port), "--cert", cert.cert, "--key",
                                 cert.key, "--ca", dir_.File("nodes.pem"), "--scenario", dir_.File("scenario.cfg")});
  }

  // Replaces the text from "node-type: " up to the end of that line and keeps the rest of the
  // file. If it is the last line and has no newline, find gives npos and the replacement runs to
  // the end of the string.
  void SetNodeType(const std::string& type) {
    std::string issue = root_.Read("etc/zyn_issue");
    const size_t at = issue.find("node-type: ");
    ASSERT_NE(at, std::string::npos);
    issue.replace(at, issue.find('\n', at) - at, "node-type: " + type);
    root_.Write("etc/zyn_issue", issue);
  }

  // Starts the daemon and waits until hub A has one more connection that
  // presented the node's current certificate.
  void StartDaemon() {
    // Counted before the start, because the connection may come up before the RDY line is seen. It
    // also keeps a restart honest: if the first run left 2 such lines, the second call waits for a
    // third instead of accepting the old ones.
    const size_t seen = a_->Count("peer-cert " + old_digest_);
    proxy_ = std::make_unique<ProxyProcess>(root_, std::vector<std::string>{});
    ASSERT_TRUE(proxy_->WaitFor(kRdy, kLong)) << proxy_->Stdout() << proxy_->Stderr();
    ASSERT_TRUE(a_->WaitForCount("peer-cert " + old_digest_, seen + 1, kLong)) << a_->output();
  }

  // Commands go to hub A, the one with the master MP. The output is passed as a function because
  // CertCall reads it afresh after each attempt.
  std::string Call(const std::string& command) {
    return CertCall(*a_, command, [this] { return a_->output(); });
  }
  static std::string Success() { return CertUpdateSuccess(); }
  static std::string Failure(const std::string& error) { return CertUpdateFailure(error); }

  // Members are destroyed in reverse order, so the daemon object goes first, then the hubs, and
  // the directories they use last.
  zyn::testing::TempDir dir_;
  ProxyRoot root_;
  CertKeyPair old_, new_;
  std::string old_digest_, new_digest_;
  CertPair hub_a_cert_, hub_b_cert_;
  std::unique_ptr<HubProcess> a_, b_;
  std::unique_ptr<ProxyProcess> proxy_;
};

TEST_F(CertUpdateDaemonTest, APreparedVersionSurvivesAKillAndItsCommitReconnectsTheHubsWithTheNewCertificate) {
  SetNodeType("zyn-kvo");
  StartDaemon();
  const std::string prepare = "cert prepare 5 " + dir_.File("new-cert.pem") + " " + dir_.File("new-key.pem");
  EXPECT_EQ(Call(prepare), "reply cert-prepare " + Success());
  // PREPARE only records the version; the files in use stay as they were until COMMIT.
  EXPECT_EQ(root_.Read(kCert), old_.cert_pem);

  // SIGKILL leaves the daemon no chance to save anything on its way out, so the prepared version
  // must already be on disk when its reply is sent.
  ASSERT_TRUE(proxy_->Signal(SIGKILL));
  // Death by a signal is reported in the shell's manner, here 128 + 9 = 137. Finish also makes
  // sure the old process is gone before the next one starts on the same root.
  EXPECT_EQ(proxy_->Finish(), std::optional<int>(128 + SIGKILL));
  // This waits for the old digest again, so it also shows that a restart with a version merely
  // prepared does not switch certificates.
  StartDaemon();
  // The command carries just the version number; certificate and key have to come from what was
  // recorded before the kill.
  EXPECT_EQ(Call("cert commit 5"), "reply cert-commit " + Success());
  EXPECT_EQ(root_.Read(kCert), new_.cert_pem);
  EXPECT_EQ(root_.Read(kKey), new_.key_pem);
  EXPECT_EQ(zyn::testing::FileMode(root_.File(kKey)), 0600);
  // The daemon sees the new files and connects to both hubs again with them.
  EXPECT_TRUE(proxy_->WaitFor("[PROXY-MAIN] CertKeyMonitor Callback invoked", kLong)) << proxy_->Stdout();
  // A count of 1 is enough, as no earlier connection can have presented the new certificate.
  EXPECT_TRUE(a_->WaitForCount("peer-cert " + new_digest_, 1, kLong)) << a_->output() << proxy_->Stdout();
  EXPECT_TRUE(b_->WaitForCount("peer-cert " + new_digest_, 1, kLong)) << b_->output();
}

TEST_F(CertUpdateDaemonTest, AMismatchedPairIsRefusedAnAbortedVersionCannotBeCommittedAndLocalDaemonsAreRefused) {
  SetNodeType("zyn-kvo");
  StartDaemon();
  // A refused PREPARE must not use up its version: the next call sends 6 again with the matching
  // key and is accepted.
  EXPECT_EQ(Call("cert prepare 6 " + dir_.File("new-cert.pem") + " " + dir_.File("old-key.pem")),
            "reply cert-prepare " + Failure("Private key in CLIENT_PREPARE does not match the certificate"));
  EXPECT_EQ(Call("cert prepare 6 " + dir_.File("new-cert.pem") + " " + dir_.File("new-key.pem")),
            "reply cert-prepare " + Success());
  EXPECT_EQ(Call("cert abort 6"), "reply cert-abort " + Success());
  // The same answer is expected for a version that was aborted and, further down, for one that was
  // never recorded.
  EXPECT_EQ(Call("cert commit 6"), "reply cert-commit " + Failure("Unexpected CLIENT_COMMIT received."));

  // A local daemon that names hub A as its client id is refused, and its
  // PREPARE is not recorded.
  rpc::peer::PeerNode local(rpc::peer::PeerNode::Options{});
  auto connection = local.Connect(zyn::net::Endpoint("tcp://127.0.0.1:4096"));
  ASSERT_TRUE(connection);
  auto channel = local.OpenChannel(connection, msg::MessagingClientService::Stub::kFullName, nullptr,
                                   std::string("zyn://") + kTnUuid);
  ASSERT_TRUE(channel);
  rpc::ClientContext context;
  // The claim under test: the caller gives hub A's uuid as its own id, although it came in through
  // the local port.
  context.set_client_id(kHubA);
  msg::MessagingClientService::Stub spoof("spoof", "tcp://127.0.0.1:4096", context, channel);
  zyn::testing::CallRecorder<msg::GenericUnifiedMsg> result(false);
  msg::FrameworkHostUnifiedMsg update;
  update.set_object_type("com.quorix.zyn.messaging.ClientSecurityCtxUpdateRequestMsg");
  // A fresh version and a matching pair, so that the caller is the only thing left to refuse.
  auto* request = update.mutable_client_security_ctx_update_request();
  request->set_version(7);
  request->set_msg_type(msg::ClientSecurityCtxUpdateRequestMsg::CLIENT_PREPARE);
  request->set_certificate(new_.cert_pem);
  request->set_private_key(new_.key_pem);
  msg::GenericUnifiedMsg generic;
  // The update travels serialized inside the generic message, with object_type naming what the
  // payload holds.
  generic.set_payload(update.SerializeAsString());
  spoof.GenericUnifiedMsg(generic, &result);
  const std::optional<rpc::Status> status = result.WaitStatus(kLong);
  ASSERT_TRUE(status);
  // The refusal is the status of the call itself. The refusals seen through hub A differ: there
  // the call ends in SUCCESS and the response message says success=false.
  EXPECT_EQ(status->code, static_cast<int32_t>(rpc::StatusCode::PERMISSION_DENIED)) << status->ToString();
  // Asked through the real hub A, so a recorded version 7 would be committed here; the error shows
  // that nothing was kept.
  EXPECT_EQ(Call("cert commit 7"), "reply cert-commit " + Failure("Unexpected CLIENT_COMMIT received."));
  EXPECT_EQ(root_.Read(kCert), old_.cert_pem);
  EXPECT_EQ(root_.Read(kKey), old_.key_pem);
  local.CloseAll(rpc::CloseReason::CLOSED_BY_USER);
}

TEST_F(CertUpdateDaemonTest, ANodeTypeWithoutTheUpdateAnswersUnsupportedPlatform) {
  SetNodeType("zyn-kvm");
  StartDaemon();
  // The same command succeeds in the first test on "zyn-kvo", so the node type alone decides the
  // answer.
  EXPECT_EQ(Call("cert prepare 5 " + dir_.File("new-cert.pem") + " " + dir_.File("new-key.pem")),
            "reply cert-prepare " + Failure("Unsupported platform"));
  EXPECT_EQ(root_.Read(kCert), old_.cert_pem);
}

}  // namespace
}  // namespace zyn::mpa::testing
