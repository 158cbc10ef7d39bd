// zyn-proxy on a bare-metal node ("zyn-bms") attached to a plain-TCP hub,
// with its threat detector on its socket, and a local process that connects
// to the daemon-health port 4096 announcing "threat-detector" and the hub's
// uuid. While the real peers are up, down and back, the daemon's own
// threat-state requests and a local daemon's stream forwarded to
// "zyn://<hub uuid>" reach only the real peers; the claimant keeps its
// connection, its announcement is refused and logged once.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/proxy/health/health_peer.h"
#include "tests/proxy/mpa/aph_file.h"
#include "tests/proxy/mpa/hub_harness.h"
#include "tests/proxy/mpa/mp_scenario.h"
#include "tests/proxy/proxy_process.h"
#include "tests/support/wait.h"

namespace zyn::proxy::testing {
namespace {

using zyn::mpa::testing::AphFile;
using zyn::mpa::testing::Hub;
using zyn::mpa::testing::HubProcess;
using zyn::ZynProxy::testing::HealthPeer;

constexpr const char* kHub = "aaaaaaaa-0000-4000-8000-00000000000a";
constexpr const char* kMp = "aaaaaaaa-1111-4000-8000-00000000000a";
// The detector's status follows the daemon's 5 s ticks and 15 s window.
constexpr auto kBound = std::chrono::seconds(60);

class NameClaimsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.Write("etc/zyn_issue", "version: 4.2.0.0.1\nnode-type: zyn-bms\n");
    root_.EditProxyConfig("<rpcCliListeningEndpoint>tcp://127.0.0.1:2080</rpcCliListeningEndpoint>",
                          "<rpcCliListeningEndpoint>unix://" + root_.File("query.sock") + "</rpcCliListeningEndpoint>");
    port_ = zyn::net::testing::FreePort();
    zyn::mpa::testing::WriteScenario(dir_.File("one.cfg"),
                                     zyn::mpa::testing::ScenarioConfiguration({{kHub, port_, kMp, true}}, "h1"));
    AphFile file;
    file.hubs.push_back(Hub{kHub, "127.0.0.1", "", "", "", std::to_string(port_), "false", "", {{"MP", kMp, "true"}}});
    root_.Write("etc/quorix/zyn/appliance-info.xml", file.Xml());
    StartHub();
    StartDetector();
    proxy_ = std::make_unique<ProxyProcess>(root_, std::vector<std::string>{});
  }
  void StartHub() {
    hub_ = std::make_unique<HubProcess>(
        kHub, std::vector<std::string>{"--listen", "tcp://127.0.0.1:" + std::to_string(port_), "--scenario",
                                       dir_.File("one.cfg")});
  }
  void StartDetector() {
    detector_ = std::make_unique<HealthPeer>(
        std::vector<std::string>{"threat", "unix://" + root_.File("var/run/quorix/zyn-agent/threat-detector.sock")});
  }

  // Reads what the daemon logged so far: its stdout must not fill up, or
  // the daemon stops in its log statements.
  void Drain(std::chrono::milliseconds wait = std::chrono::milliseconds(10)) {
    proxy_->WaitFor("\x01 never logged", wait);
  }
  // Runs `fn` on another thread, reading the daemon's log meanwhile.
  template <class F>
  auto Meanwhile(F fn) {
    auto result = std::async(std::launch::async, std::move(fn));
    while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      Drain(std::chrono::milliseconds(20));
    }
    return result.get();
  }
  size_t Logged(const std::string& text) {
    Drain();
    size_t n = 0;
    for (const std::string& line : proxy_->lines()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  // The threat detector's entry of monitor-status.
  bool DetectorIs(const char* status) {
    const std::string want = std::string(R"({"NAME":"zyn-agent-daemon","STATUS":")") + status + "\"}";
    std::string seen;
    const bool shown = zyn::testing::WaitUntil(
        [&] {
          Drain();
          seen = Meanwhile([&] { return Appctl(ZYN_OVS_APPCTL_PATH, socket_, "get/monitor-status"); });
          return seen.find(want) != std::string::npos;
        },
        kBound);
    if (!shown) ADD_FAILURE() << "monitor-status: " << seen;
    return shown;
  }
  // A local daemon's unary calls through the forwarding port to the hub.
  bool LocalCallsReachTheHub() {
    const std::string out = Meanwhile([&] {
      return zyn::net::testing::RunCommand("timeout 20 " + std::string(ZYN_TEST_PEER_PATH) +
                                           " --connect tcp://127.0.0.1:4096 --destination zyn://" + kHub +
                                           " --calls 5 --size 10 2>&1; true");
    });
    return out.find("unary calls=5") != std::string::npos;
  }
  bool EventuallyLocalCallsReachTheHub() {
    return zyn::testing::WaitUntil(
        [&] {
          Drain();
          return LocalCallsReachTheHub();
        },
        kBound);
  }

  void TearDown() override {
    // The peers go before the daemon, which is read meanwhile.
    if (proxy_) {
      if (HasFailure()) std::fprintf(stderr, "the daemon's log:\n%s", proxy_->Stdout().c_str());
      Meanwhile([&] {
        hub_.reset();
        detector_.reset();
        return 0;
      });
    }
  }

  zyn::testing::TempDir dir_;
  ProxyRoot root_;
  uint16_t port_ = 0;
  std::unique_ptr<HubProcess> hub_;
  std::unique_ptr<HealthPeer> detector_;
  std::unique_ptr<ProxyProcess> proxy_;
  const std::string socket_ = root_.File("var/run/quorix/zyn-proxy/zyn-proxy-cli");
};

TEST_F(NameClaimsTest, ALocalClaimantReachesNeitherTheDaemonsCallsNorForwardedStreams) {
  ASSERT_TRUE(proxy_->WaitFor("ForwardingEngine: State transition 'WAIT' -> 'RDY'", kBound)) << proxy_->Stdout();
  ASSERT_TRUE(DetectorIs("UP"));

  // The claimant serves the threat service too, and counts what it gets.
  HealthPeer claimant(
      {"threat", "unix://" + dir_.File("claimant.sock"), "--id", kHub, "--upstream", "tcp://127.0.0.1:4096"});
  ASSERT_TRUE(claimant.WaitUpstream(1));
  ASSERT_TRUE(zyn::testing::WaitUntil([&] { return Logged("Refusing names") == 1; }, kBound)) << proxy_->Stdout();
  Drain();
  for (const std::string& line : proxy_->lines()) {
    if (line.find("Refusing names") == std::string::npos) continue;
    EXPECT_NE(line.find("zyn://threat-detector"), std::string::npos) << line;
    EXPECT_NE(line.find(std::string("zyn://") + kHub), std::string::npos) << line;
    EXPECT_NE(line.find("announced by accepted peer"), std::string::npos) << line;
  }

  // Up: the detector's reconnection makes the monitor ask for a new stub.
  EXPECT_TRUE(LocalCallsReachTheHub());
  ASSERT_TRUE(Meanwhile([&] { return detector_->Command("close"); }));
  const uint64_t before = detector_->Count();
  ASSERT_TRUE(zyn::testing::WaitUntil(
      [&] {
        Drain();
        return detector_->Count() > before + 1;
      },
      kBound));
  EXPECT_TRUE(DetectorIs("UP"));

  // Down: nothing falls back to the claimant.
  Meanwhile([&] {
    detector_->Kill();
    hub_->Kill();
    return 0;
  });
  ASSERT_TRUE(DetectorIs("DOWN"));
  EXPECT_FALSE(LocalCallsReachTheHub());

  // Back: the real peers answer again.
  Meanwhile([&] {
    StartDetector();
    StartHub();
    return 0;
  });
  ASSERT_TRUE(DetectorIs("UP"));
  EXPECT_GT(detector_->Count(), 0u);
  EXPECT_TRUE(EventuallyLocalCallsReachTheHub());

  EXPECT_EQ(claimant.Count(), 0u);
  EXPECT_EQ(Logged("Refusing names"), 1u);
  Meanwhile([&] {
    claimant.Kill();
    return 0;
  });
  TearDown();
  proxy_->Signal(SIGTERM);
  EXPECT_EQ(proxy_->Finish(), std::optional<int>(0)) << proxy_->Stderr();
  proxy_.reset();
}

}  // namespace
}  // namespace zyn::proxy::testing
