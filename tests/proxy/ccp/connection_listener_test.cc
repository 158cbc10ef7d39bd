// The listening-mode connector in process, with a fixed configuration,
// test controllers and test hubs that connect to it over TLS, each a process
// of its own: controllers and hubs accepted by their pinned certificates, an
// unpinned certificate refused in the TLS handshake, peers posing as a
// controller or another hub with a certificate that is not theirs closed
// while the master's connection stays, a shared hub pin kept when one of its
// hubs is removed, a removed hub's connection closed, and reloads applied in
// the order they come. The test enters a network namespace of its own, so
// the fixed listening port is free.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include "platform/runtime/run_and_wait.h"
#include "proxy/ccp/ccp_lcp_alarm_reporter.h"
#include "proxy/ccp/connection_listener.h"
#include "rpc/transport/asio_zyn_rpc_provider.h"
#include "tests/proxy/ccp/ccp_harness.h"
#include "tests/proxy/ccp/controller_config_doubles.h"
#include "tests/proxy/mpa/hub_harness.h"

namespace zyn::ZynProxy::testing {
namespace {

constexpr const char* kListening = "ssl://127.0.0.1:4443";
constexpr const char* kHub1 = "d1000000-0000-4000-8000-0000000000d1";
constexpr const char* kHub2 = "d2000000-0000-4000-8000-0000000000d2";
constexpr const char* kHub3 = "d3000000-0000-4000-8000-0000000000d3";

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    EnterOwnNetworkNamespace();
    PrepareMessageTexts();
  }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

std::chrono::steady_clock::time_point Deadline() {
  return std::chrono::steady_clock::now() + zyn::net::testing::kDeadline;
}

// What the listener reported, in order: "ccp up A", "mpa down H", ...
class Events {
 public:
  void Add(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
  }
  bool WaitFor(const std::string& event) {
    return zyn::testing::WaitUntil([&] {
      std::lock_guard<std::mutex> lock(mutex_);
      return std::find(events_.begin(), events_.end(), event) != events_.end();
    });
  }
  bool Seen(const std::string& event) { return Count(event) != 0; }
  size_t Count(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count(events_.begin(), events_.end(), event));
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// The lines a controller printed that its waits passed over.
std::string Lines(TestController& controller) {
  std::string text;
  for (const auto& line : controller.process().skipped()) text += line + "\n";
  return text;
}

// Waits until the controller's connection to the listener ended: closed once
// up, or closed while the controller still negotiated.
bool WaitRefused(TestController& controller) {
  while (const auto line = controller.WaitFor("conn")) {
    if (line->rfind("connection down", 0) == 0 || line->rfind("connect failed", 0) == 0) return true;
  }
  return false;
}

// A zyn_test_hub that connects out to the listener.
class OutboundHub {
 public:
  OutboundHub(const std::string& uuid, const mpa::testing::CertPair& cert, const std::string& trust)
      : child_({ZYN_TEST_HUB_PATH, "--uuid", uuid, "--cert", cert.cert, "--key", cert.key, "--ca", trust, "--connect",
                kListening}) {}
  bool Connected() { return Outcome() == "connected-out"; }
  // Waits for the end of its connection to the listener: closed once up, or
  // closed while the hub still negotiated.
  bool WaitClosed() {
    return zyn::testing::WaitUntil([&] {
      const std::string out = child_.output();
      return out.find("closed ") != std::string::npos || out.find("connect-failed") != std::string::npos;
    });
  }

 private:
  std::string Outcome() {
    std::string out;
    zyn::testing::WaitUntil([&] {
      out = child_.output();
      return out.find("connected-out") != std::string::npos || out.find("connect-failed") != std::string::npos;
    });
    return out.find("connected-out") != std::string::npos ? "connected-out" : "failed";
  }
  zyn::net::testing::ChildProcess child_;
};

class ConnectionListenerTest : public ::testing::Test {
 protected:
  // `port_taken`: another process holds the listening port when the
  // listener starts to listen.
  explicit ConnectionListenerTest(bool port_taken = false) {
    if (port_taken) blocker_ = std::make_unique<TestController>(kUuidC, "tcp://127.0.0.1:4443");
    // The node's own certificate, which every peer trusts.
    config_->SetHostFiles(node_.key, node_.cert);
    config_->SetListeningMode();
    config_->Set({ControllerA(), ControllerB()}, kNodeUuid);
    provider_.RunAsync();
    RunAndWait(
        provider_.dispatcher(),
        [this] {
          alarm_ = std::make_unique<CcpLcpAlarmReporter>(provider_.timers(), config_);
          listener_ = boost::make_shared<ConnectionListener>(provider_, config_, *alarm_);
          for (const auto module : {mpa::ConnectionModule::CCP, mpa::ConnectionModule::MPA}) {
            const std::string name = module == mpa::ConnectionModule::CCP ? "ccp " : "mpa ";
            listener_->RegisterConnectionUpCallback([this, name](const std::string& uuid, const zyn::net::Endpoint&,
                                                                 uint32_t) { events_.Add(name + "up " + uuid); },
                                                    module);
            listener_->RegisterConnectionDownCallback(
                [this, name](const std::string& uuid, const zyn::net::Endpoint&, uint32_t, rpc::CloseReason) {
                  events_.Add(name + "down " + uuid);
                },
                module);
          }
          listener_->Start();
          listener_->Listen(zyn::net::Endpoint(kListening));
        },
        Deadline());
  }
  ~ConnectionListenerTest() override {
    RunAndWait(
        provider_.dispatcher(),
        [this] {
          listener_->Stop();
          listener_.reset();
          alarm_.reset();
        },
        Deadline());
    provider_.StopAndWait();
  }
  // The two listed controllers, pinned to their certificates.
  CcpConfig ControllerA() const { return ControllerAt(kUuidA, zyn::net::Endpoint("ssl://127.0.0.1:1"), a_cert_.pem); }
  CcpConfig ControllerB() const { return ControllerAt(kUuidB, zyn::net::Endpoint("ssl://127.0.0.1:2"), b_cert_.pem); }
  // A controller process with `cert` announcing `uuid`, connecting in.
  std::unique_ptr<TestController> ConnectIn(const std::string& uuid, const mpa::testing::CertPair& cert) {
    return std::make_unique<TestController>(
        uuid, "tcp://127.0.0.1:0",
        std::vector<std::string>{"--cert", cert.cert, "--key", cert.key, "--ca", node_.cert, "--connect", kListening});
  }
  static mpa::AphInfo Hub(const std::string& uuid, const mpa::testing::CertPair& cert) {
    return mpa::AphInfo(zyn::net::Endpoint("ssl://127.0.0.1:9"), "127.0.0.1", "", "", "", {}, uuid, true, cert.pem,
                        false);
  }
  void Reload(const std::vector<mpa::AphInfo>& added, const std::vector<mpa::AphInfo>& removed, uint64_t version) {
    listener_->APHInfoReload(added, removed, version);
  }

  std::unique_ptr<TestController> blocker_;
  zyn::testing::TempDir certs_;
  const mpa::testing::CertPair node_ = mpa::testing::SelfSigned(certs_, "node");
  const mpa::testing::CertPair a_cert_ = mpa::testing::SelfSigned(certs_, "controller-a");
  const mpa::testing::CertPair b_cert_ = mpa::testing::SelfSigned(certs_, "controller-b");
  const mpa::testing::CertPair hub_cert_ = mpa::testing::SelfSigned(certs_, "hub");
  const mpa::testing::CertPair other_cert_ = mpa::testing::SelfSigned(certs_, "other");
  AsioZynProvider provider_{"listener-test"};
  boost::shared_ptr<FixedControllerConfig> config_ = boost::make_shared<FixedControllerConfig>();
  std::unique_ptr<CcpLcpAlarmReporter> alarm_;
  boost::shared_ptr<ConnectionListener> listener_;
  Events events_;
};

TEST_F(ConnectionListenerTest, ControllerAndHubsConnectInByTheirPinnedCertificates) {
  auto a = ConnectIn(kUuidA, a_cert_);
  ASSERT_TRUE(a->WaitFor("connected"));
  ASSERT_TRUE(events_.WaitFor("ccp up " + std::string(kUuidA)));
  EXPECT_TRUE(listener_->IsConnectedToCcp(""));
  EXPECT_EQ(listener_->GetVersionMastershipClientMasterCCPUuid(), kUuidA);
  // Two hubs share one certificate.
  Reload({Hub(kHub1, hub_cert_), Hub(kHub2, hub_cert_)}, {}, 1);
  OutboundHub h1(kHub1, hub_cert_, node_.cert);
  OutboundHub h2(kHub2, hub_cert_, node_.cert);
  ASSERT_TRUE(h1.Connected());
  ASSERT_TRUE(h2.Connected());
  EXPECT_TRUE(events_.WaitFor("mpa up " + std::string(kHub1)));
  EXPECT_TRUE(events_.WaitFor("mpa up " + std::string(kHub2)));
  EXPECT_EQ(events_.Count("ccp up " + std::string(kHub1)), 0u);
}

TEST_F(ConnectionListenerTest, UnpinnedCertificateFailsTheTlsHandshake) {
  auto imposter = ConnectIn(kUuidA, other_cert_);
  EXPECT_TRUE(imposter->WaitFor("connect failed"));
  Reload({Hub(kHub1, hub_cert_)}, {}, 1);
  OutboundHub hub(kHub1, other_cert_, node_.cert);
  EXPECT_FALSE(hub.Connected());
  EXPECT_FALSE(listener_->IsConnectedToCcp(""));
}

TEST_F(ConnectionListenerTest, PeersPosingWithAnotherPeersCertificateAreClosedAndTheMasterStays) {
  auto a = ConnectIn(kUuidA, a_cert_);
  ASSERT_TRUE(events_.WaitFor("ccp up " + std::string(kUuidA)));
  ASSERT_TRUE(a->WaitFor("connection up"));
  Reload({Hub(kHub1, hub_cert_), Hub(kHub3, other_cert_)}, {}, 1);
  // A hub's certificate announcing the handshake service and B's uuid, and
  // B's certificate announcing A's uuid.
  auto hub_as_controller = ConnectIn(kUuidB, hub_cert_);
  EXPECT_TRUE(WaitRefused(*hub_as_controller)) << Lines(*hub_as_controller);
  auto b_as_a = ConnectIn(kUuidA, b_cert_);
  EXPECT_TRUE(WaitRefused(*b_as_a)) << Lines(*b_as_a);
  // The hub's certificate announcing another hub's uuid.
  OutboundHub hub_as_other(kHub3, hub_cert_, node_.cert);
  EXPECT_TRUE(hub_as_other.WaitClosed());
  EXPECT_EQ(events_.Count("mpa up " + std::string(kHub3)), 0u);
  EXPECT_EQ(events_.Count("ccp down " + std::string(kUuidA)), 0u);
  EXPECT_EQ(listener_->GetVersionMastershipClientMasterCCPUuid(), kUuidA);
  EXPECT_TRUE(listener_->IsConnectedToCcp(""));
}

TEST_F(ConnectionListenerTest, SecondListedControllerEndsBothForTheHandover) {
  auto a = ConnectIn(kUuidA, a_cert_);
  ASSERT_TRUE(events_.WaitFor("ccp up " + std::string(kUuidA)));
  ASSERT_TRUE(a->WaitFor("connection up"));
  auto b = ConnectIn(kUuidB, b_cert_);
  EXPECT_TRUE(a->WaitFor("connection down"));
  EXPECT_TRUE(WaitRefused(*b));
  EXPECT_TRUE(events_.WaitFor("ccp down " + std::string(kUuidA)));
  ASSERT_TRUE(b->Command("connect " + std::string(kListening)));
  EXPECT_TRUE(events_.WaitFor("ccp up " + std::string(kUuidB)));
}

// A controller-info reload keeps the connected controller while it stays
// listed and closes its connection once it is not.
TEST_F(ConnectionListenerTest, ControllerInfoReloadKeepsAListedControllerAndClosesAnUnlistedOne) {
  auto a = ConnectIn(kUuidA, a_cert_);
  ASSERT_TRUE(events_.WaitFor("ccp up " + std::string(kUuidA)));
  ASSERT_TRUE(a->WaitFor("connection up"));
  config_->Set({ControllerA(), ControllerB()}, kNodeUuid);
  RunAndWait(
      provider_.dispatcher(), [this] { listener_->ControllerInfoReload(); }, Deadline());
  EXPECT_TRUE(listener_->IsConnectedToCcp(""));
  EXPECT_EQ(events_.Count("ccp down " + std::string(kUuidA)), 0u);
  config_->Set({ControllerB()}, kNodeUuid);
  RunAndWait(
      provider_.dispatcher(), [this] { listener_->ControllerInfoReload(); }, Deadline());
  EXPECT_TRUE(a->WaitFor("connection down"));
  EXPECT_TRUE(events_.WaitFor("ccp down " + std::string(kUuidA)));
  EXPECT_FALSE(listener_->IsConnectedToCcp(""));
}

TEST_F(ConnectionListenerTest, ReloadsApplyInOrderAndRemovalClosesTheHubButKeepsTheSharedPin) {
  // The second update carries the lower number: it is applied all the same.
  Reload({Hub(kHub1, hub_cert_)}, {}, 2);
  Reload({Hub(kHub2, hub_cert_)}, {}, 1);
  OutboundHub h1(kHub1, hub_cert_, node_.cert);
  ASSERT_TRUE(h1.Connected());
  ASSERT_TRUE(events_.WaitFor("mpa up " + std::string(kHub1)));
  Reload({}, {Hub(kHub1, hub_cert_)}, 3);
  EXPECT_TRUE(h1.WaitClosed());
  EXPECT_TRUE(events_.WaitFor("mpa down " + std::string(kHub1)));
  // H2 still passes the TLS handshake with the certificate it shared.
  OutboundHub h2(kHub2, hub_cert_, node_.cert);
  ASSERT_TRUE(h2.Connected());
  EXPECT_TRUE(events_.WaitFor("mpa up " + std::string(kHub2)));
  // Re-added with a new certificate, H1 is pinned by that one.
  Reload({Hub(kHub1, other_cert_)}, {}, 4);
  OutboundHub h1_new(kHub1, other_cert_, node_.cert);
  ASSERT_TRUE(h1_new.Connected());
  // The hub sees its handshake end before the listener reports the hub up.
  EXPECT_TRUE(zyn::testing::WaitUntil([&] { return events_.Count("mpa up " + std::string(kHub1)) == 2u; }));
  // A hub whose certificate does not parse adds no pin and takes none away.
  Reload({Hub(kHub3, mpa::testing::CertPair{"", "", "not a certificate"})}, {}, 5);
  OutboundHub h2_again(kHub2, hub_cert_, node_.cert);
  EXPECT_TRUE(h2_again.Connected());
}

class ConnectionListenerPortTakenTest : public ConnectionListenerTest {
 protected:
  ConnectionListenerPortTakenTest() : ConnectionListenerTest(true) {}
};

TEST_F(ConnectionListenerPortTakenTest, FailedListenIsRetriedUntilThePortIsFree) {
  ASSERT_FALSE(listener_->IsConnectedToCcp(""));
  blocker_.reset();
  auto a = ConnectIn(kUuidA, a_cert_);
  // Until the retry listens, A's attempts are refused; it tries again.
  const std::string up = "ccp up " + std::string(kUuidA);
  EXPECT_TRUE(zyn::testing::WaitUntil([&] {
    if (events_.Seen(up)) return true;
    if (a->process().Send("connect " + std::string(kListening))) a->WaitFor("");
    return events_.Seen(up);
  }));
}

}  // namespace
}  // namespace zyn::ZynProxy::testing
