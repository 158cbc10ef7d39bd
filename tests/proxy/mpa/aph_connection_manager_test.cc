// The hub connector against zyn_test_hub processes over TLS: one client TLS
// context per hub, a hub presenting another hub's certificate refused (and
// reported per attempt while it is retried), reconciliation of added and
// removed hubs (a hub whose uuid changes at the same endpoint is connected
// again), a failing context that skips only its hub, the refresh of every
// context, and HTTP CONNECT proxies taken in turn.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <boost/make_shared.hpp>

#include "platform/runtime/run_and_wait.h"
#include "proxy/mpa/aph_connection_manager.h"
#include "services/provider/asio_zyn_provider.h"
#include "tests/platform/net/test_proxy.h"
#include "tests/proxy/mpa/hub_harness.h"

namespace zyn::mpa::testing {
namespace {

// Runs AphConnectionManager against live hub processes and judges it by the events it reports. The
// fixture makes the certificates and starts the provider; Make then builds a manager and hooks the
// recorder to it. A test starts its hubs first, because the listed endpoint carries a port known
// only once the hub listens, and hands them to APHInfoReload as lists of added and removed hubs.
// Connecting is asynchronous, so tests wait for "up" or "failed" plus a uuid before they read
// records, contexts or connection counts.
constexpr const char* kUuidA = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr const char* kUuidB = "bbbbbbbb-0000-4000-8000-000000000002";
constexpr const char* kUuidC = "cccccccc-0000-4000-8000-000000000003";

// Fails the context of one hub.
class FailingManager : public AphConnectionManager {
 public:
  using AphConnectionManager::AphConnectionManager;
  // Set between Make and the first reload; while empty it matches none of the uuids used here.
  std::string fail_uuid;

 protected:
  // Returning false without calling the base stands in for a context that could not be built; the
  // other hubs take the real path.
  bool AddCertificate(const zyn::net::Endpoint& endpoint, const std::string& uuid,
                      const std::vector<zyn::net::X509CertificatePtr>& certificates) override {
    if (uuid == fail_uuid) return false;
    return AphConnectionManager::AddCertificate(endpoint, uuid, certificates);
  }
};

class AphConnectionManagerTest : public ::testing::Test {
 protected:
  // Members are initialized in declaration order: dir_ must exist before the certificates are made
  // in it, and cache_ before config_ takes it.
  AphConnectionManagerTest()
      : node_(SelfSigned(dir_, "node")),
        cert_a_(SelfSigned(dir_, "hub-a")),
        cert_b_(SelfSigned(dir_, "hub-b")),
        cache_(boost::make_shared<IntentCertCache>()),
        config_(boost::make_shared<AphConfigManager>(cache_, dir_.File("appliance-info.xml"))) {
    // The variable only has to be set; even an empty value turns console logging on.
    if (std::getenv("ZYN_TEST_CONSOLE")) zyn::Logger::outputToConsole = true;
    provider_.RunAsync();
  }
  ~AphConnectionManagerTest() override {
    // Destroyed on the loop, so that no connection callback runs meanwhile.
    RunAndWait(
        provider_.dispatcher(), [this] { manager_.reset(); },
        std::chrono::steady_clock::now() + std::chrono::seconds(20));
    // The reset above is run by the provider's dispatcher, so the provider may stop only after it.
    provider_.Shutdown();
    provider_.StopAndWait();
  }

  // Builds the manager under test, or a subclass whose extra members a test needs. The fixture
  // owns it through manager_, so the returned reference lasts until the next Make or the
  // destructor. An empty key_file means the node's own key.
  template <class Manager = AphConnectionManager>
  Manager& Make(const std::string& key_file = std::string()) {
    auto manager =
        boost::make_shared<Manager>(provider_, key_file.empty() ? node_.key : key_file, node_.cert, 5000, 1, config_);
    manager->SetIntentCertCache(cache_);
    // Registered before any reload, so that even the first connection event is counted.
    recorder_.Register(*manager);
    manager_ = manager;
    return *manager;
  }

  // Port 0 lets the system pick a free port, so hubs never collide; hub.endpoint() gives the one
  // chosen. The node's certificate is self-signed and therefore serves as its own CA for the hub.
  std::unique_ptr<HubProcess> StartHub(const std::string& uuid, const CertPair& cert,
                                       const std::string& listen = "ssl://127.0.0.1:0") {
    return std::make_unique<HubProcess>(
        uuid, std::vector<std::string>{"--listen", listen, "--cert", cert.cert, "--key", cert.key, "--ca", node_.cert});
  }

  // The certificate here is the one the manager is told to expect, not the one the hub presents;
  // passing another pair than StartHub got makes an impostor. TLS follows the hub's real endpoint.
  static AphInfo Info(const HubProcess& hub, const std::string& uuid, const CertPair& cert) {
    const zyn::net::Endpoint& ep = hub.endpoint();
    return AphInfo(ep, "127.0.0.1", "", "", "", {}, uuid, ep.is_tls(), cert.pem, false);
  }

  zyn::testing::TempDir dir_;
  CertPair node_, cert_a_, cert_b_;
  AsioZynProvider provider_{"main"};
  boost::shared_ptr<IntentCertCache> cache_;
  boost::shared_ptr<AphConfigManager> config_;
  // Reset in the destructor body, because recorder_, which is registered with it, is declared
  // later and would otherwise be destroyed first.
  boost::shared_ptr<AphConnectionManager> manager_;
  EventRecorder recorder_;
};

TEST_F(AphConnectionManagerTest, EachHubGetsItsOwnContextAndAnotherHubsCertificateIsRefused) {
  auto hub_a = StartHub(kUuidA, cert_a_);
  auto hub_b = StartHub(kUuidB, cert_b_);
  // Listed with A's certificate, presenting B's.
  auto impostor = StartHub(kUuidC, cert_b_);
  AphConnectionManager& manager = Make();
  // A registration for the control plane is refused; the agent's stays.
  manager.RegisterConnectionUpCallback([](const std::string&, const zyn::net::Endpoint&, uint32_t) {},
                                       ConnectionModule::CCP);

  manager.APHInfoReload(
      {Info(*hub_a, kUuidA, cert_a_), Info(*hub_b, kUuidB, cert_b_), Info(*impostor, kUuidC, cert_a_)}, {}, 1);
  ASSERT_TRUE(recorder_.WaitFor(std::string("up ") + kUuidA));
  ASSERT_TRUE(recorder_.WaitFor(std::string("up ") + kUuidB));
  // Each failed attempt is reported while the hub is retried.
  ASSERT_TRUE(recorder_.WaitFor(std::string("failed ") + kUuidC, 2));
  // Checked after two reported failures, so at least two attempts have ended without the hub
  // coming up.
  EXPECT_EQ(recorder_.Count(std::string("up ") + kUuidC), 0u);

  auto& security = provider_.net().security_manager();
  EXPECT_TRUE(security.client_context(kUuidA));
  EXPECT_TRUE(security.client_context(kUuidB));
  // A single context trusting both certificates could accept the impostor, which is listed with
  // A's but presents B's.
  EXPECT_NE(security.client_context(kUuidA), security.client_context(kUuidB));
  ConnectionRecord record;
  ASSERT_TRUE(manager.GetRecord(hub_a->endpoint(), record));
  EXPECT_EQ(record.state, CONNECTED);
  EXPECT_TRUE(record.has_security_context);
  // A refused hub keeps its record, unlike a removed one.
  ASSERT_TRUE(manager.GetRecord(impostor->endpoint(), record));
  EXPECT_EQ(record.state, FAILED);
}

TEST_F(AphConnectionManagerTest, ReconcilesAddedAndRemovedHubs) {
  auto hub_a = StartHub(kUuidA, cert_a_);
  auto hub_b = StartHub(kUuidB, cert_b_);
  AphConnectionManager& manager = Make();
  const AphInfo a = Info(*hub_a, kUuidA, cert_a_);
  const AphInfo b = Info(*hub_b, kUuidB, cert_b_);
  manager.APHInfoReload({a, b}, {}, 1);
  ASSERT_TRUE(recorder_.WaitFor(std::string("up ") + kUuidA));
  ASSERT_TRUE(recorder_.WaitFor(std::string("up ") + kUuidB));

  // Adding a connected hub again keeps its connection.
  manager.APHInfoReload({b}, {}, 2);
  // Removing A closes its connection and forgets it; B stays.
  manager.APHInfoReload({}, {a}, 3);
  // Waiting for the hub's own output shows that the connection really ended, not just that the
  // manager dropped its record.
  ASSERT_TRUE(zyn::testing::WaitUntil([&] { return hub_a->output().find("closed ") != std::string::npos; }));
  ConnectionRecord record;
  EXPECT_FALSE(manager.GetRecord(hub_a->endpoint(), record));
  EXPECT_FALSE(provider_.net().security_manager().client_context(kUuidA));
  ASSERT_TRUE(manager.GetRecord(hub_b->endpoint(), record));
  EXPECT_EQ(record.state, CONNECTED);
  // Still the first connection: neither the repeated add nor A's removal made B reconnect.
  EXPECT_EQ(hub_b->connections(), 1u);

  // The hub at B's endpoint changes its uuid, same certificate: removed and
  // added in one reload, it is connected again under its new uuid.
  AphInfo renamed = b;
  renamed.uuid = kUuidC;
  // Both lists name the same endpoint, so the removal of the old uuid must not take the new entry
  // with it.
  manager.APHInfoReload({renamed}, {b}, 4);
  ASSERT_TRUE(recorder_.WaitFor(std::string("up ") + kUuidC));
  ASSERT_TRUE(manager.GetRecord(hub_b->endpoint(), record));
  EXPECT_EQ(record.uuid, kUuidC);
  EXPECT_EQ(record.state, CONNECTED);
  EXPECT_TRUE(provider_.net().security_manager().client_context(kUuidC));
}

TEST_F(AphConnectionManagerTest, AFailingContextSkipsOnlyItsHub) {
  auto hub_a = StartHub(kUuidA, cert_a_);
  auto hub_b = StartHub(kUuidB, cert_b_);
  // Kept as FailingManager, since fail_uuid is not reachable through the base type.
  auto& manager = Make<FailingManager>();
  manager.fail_uuid = kUuidA;
  manager.APHInfoReload({Info(*hub_a, kUuidA, cert_a_), Info(*hub_b, kUuidB, cert_b_)}, {}, 1);
  // B coming up shows that A's failure did not end the reload.
  ASSERT_TRUE(recorder_.WaitFor(std::string("up ") + kUuidB));
  // A has no context: its attempts fail and are reported.
  ASSERT_TRUE(recorder_.WaitFor(std::string("failed ") + kUuidA));
  EXPECT_EQ(recorder_.Count(std::string("up ") + kUuidA), 0u);
}

TEST_F(AphConnectionManagerTest, RefreshReconnectsEveryHub) {
  auto hub_a = StartHub(kUuidA, cert_a_);
  auto hub_b = StartHub(kUuidB, cert_b_);
  AphConnectionManager& manager = Make();
  const AphInfo a = Info(*hub_a, kUuidA, cert_a_);
  const AphInfo b = Info(*hub_b, kUuidB, cert_b_);
  auto cluster = boost::make_shared<AphAddressCluster>();
  for (const AphInfo& hub : {a, b}) {
    cluster->AddMember(hub.endpoint, hub.ip, hub.ipv6, hub.fqdn, hub.fqdnv6, hub.entities, hub.uuid, hub.ssl_enabled,
                       hub.certificate, false);
  }
  // RegenerateSecurityContexts takes no hub list, so both hubs are also put in the configuration
  // the manager was built with.
  config_->SetCluster(cluster);
  manager.APHInfoReload({a, b}, {}, 1);
  ASSERT_TRUE(recorder_.WaitFor(std::string("up ") + kUuidA));
  ASSERT_TRUE(recorder_.WaitFor(std::string("up ") + kUuidB));
  // Each hub must have counted its first connection before the refresh, so that a count of 2
  // afterwards means a new one.
  ASSERT_TRUE(hub_a->WaitForConnections(1));
  ASSERT_TRUE(hub_b->WaitForConnections(1));

  manager.RegenerateSecurityContexts();
  ASSERT_TRUE(hub_a->WaitForConnections(2));
  ASSERT_TRUE(hub_b->WaitForConnections(2));
  // The count includes the "up" from before the refresh, so 2 means one more.
  ASSERT_TRUE(recorder_.WaitFor(std::string("up ") + kUuidA, 2));
  ASSERT_TRUE(recorder_.WaitFor(std::string("up ") + kUuidB, 2));
}

TEST_F(AphConnectionManagerTest, HttpProxiesAlternateStartingWithTheSecond) {
  auto hub_a = StartHub(kUuidA, cert_a_);
  auto hub_b = StartHub(kUuidB, cert_b_);
  zyn::net::testing::TestProxy first("HTTP/1.1 200 Connection established");
  zyn::net::testing::TestProxy second("HTTP/1.1 200 Connection established");
  // Set before the first reload, so that the very first connection already goes through a proxy.
  config_->SetHttpProxyEndpoints({0, {first.endpoint(), second.endpoint()}});
  AphConnectionManager& manager = Make();
  manager.APHInfoReload({Info(*hub_a, kUuidA, cert_a_)}, {}, 1);
  ASSERT_TRUE(recorder_.WaitFor(std::string("up ") + kUuidA));
  // Sent only after A is up, which fixes the turns: A takes the second proxy, B the first.
  manager.APHInfoReload({Info(*hub_b, kUuidB, cert_b_)}, {}, 2);
  ASSERT_TRUE(recorder_.WaitFor(std::string("up ") + kUuidB));
  // The hub's port in the recorded request tells which hub each proxy was asked for.
  EXPECT_NE(second.request().find(":" + std::to_string(hub_a->endpoint().port())), std::string::npos);
  EXPECT_NE(first.request().find(":" + std::to_string(hub_b->endpoint().port())), std::string::npos);
}

TEST_F(AphConnectionManagerTest, AHubWithoutCertificateConnectsOverPlainTcp) {
  // Started directly, because StartHub always passes certificate options.
  auto hub = std::make_unique<HubProcess>(kUuidA, std::vector<std::string>{"--listen", "tcp://127.0.0.1:0"});
  AphConnectionManager& manager = Make();
  // An empty CertPair leaves the listed certificate empty, and the tcp endpoint makes Info list
  // the hub without TLS.
  manager.APHInfoReload({Info(*hub, kUuidA, CertPair{})}, {}, 1);
  ASSERT_TRUE(recorder_.WaitFor(std::string("up ") + kUuidA));
  ConnectionRecord record;
  ASSERT_TRUE(manager.GetRecord(hub->endpoint(), record));
  EXPECT_FALSE(record.has_security_context);
}

}  // namespace
}  // namespace zyn::mpa::testing
