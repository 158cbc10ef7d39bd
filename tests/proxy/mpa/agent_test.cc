// The agent (MPA): the build number from the issue file, the print flag,
// the agent thread waiting for a host configuration file that appears late
// and building the engine with its uuid, a late hub list stopping the
// daemon's loop with status 0, an exception in the thread or an engine
// that stops without terminating stopping it with status 1, and Stop
// without or after Start.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/make_shared.hpp>

#include "proxy/mpa/agent.h"
#include "proxy/mpa/forwarding_engine.h"
#include "services/provider/asio_zyn_provider.h"
#include "tests/proxy/mpa/aph_file.h"
#include "tests/proxy/mpa/hub_harness.h"

namespace zyn::mpa::testing {
namespace {

constexpr const char* kTnUuid = "eeeeeeee-0000-4000-8000-0000000000ee";

// The connector whose hub list hand-over throws, as a service that cannot
// start would.
class ThrowingConnector : public NullConnector {
 public:
  void UpdateAphList(const std::vector<AphInfo>&) override { throw std::runtime_error("cannot serve"); }
};

// The connector whose hub requests throw: the engine's start action fails
// inside the dispatch loop, which ends without FIN.
class FailingReloadConnector : public NullConnector {
 public:
  void APHInfoReload(const std::vector<AphInfo>&, const std::vector<AphInfo>&, uint64_t) override {
    throw std::runtime_error("cannot request hubs");
  }
};

class AgentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new zyn::testing::TempDir();
    setenv("ZYN_ROOT", root_->path().c_str(), 1);
  }
  static void TearDownTestSuite() {
    unsetenv("ZYN_ROOT");
    delete root_;
  }

  AgentTest() {
    std::filesystem::remove_all(root_->path() + "/etc");
    std::filesystem::create_directories(root_->path() + "/etc/quorix/zyn");
    cache_ = boost::make_shared<IntentCertCache>();
    config_ = boost::make_shared<AphConfigManager>(cache_, root_->File("etc/quorix/zyn/appliance-info.xml"));
  }

  void WriteIssue(const std::string& text) { root_->Write("etc/zyn_issue", text); }
  void WriteHosts(const std::string& uuid) {
    WriteAtomically("etc/quorix/zyn/host-cfg.xml",
                    "<?xml version=\"1.0\"?>\n<config><uuid>" + uuid + "</uuid></config>\n");
  }
  void WriteHubs() {
    AphFile file;
    file.hubs.push_back(Hub{"aaaaaaaa-0000-4000-8000-0000000000aa", "127.0.0.1", "", "", "", "9", "false", "", {}});
    WriteAtomically("etc/quorix/zyn/appliance-info.xml", file.Xml());
  }
  // Written whole under a temporary name, so a poll never reads half a file.
  void WriteAtomically(const std::string& relative, const std::string& text) {
    root_->Write(relative + ".tmp", text);
    std::filesystem::rename(root_->File(relative + ".tmp"), root_->File(relative));
  }

  std::unique_ptr<MPA> Make(AsioZynProvider& provider, boost::shared_ptr<HubConnector> connector = nullptr,
                            bool no_exit = false) {
    auto agent =
        std::make_unique<MPA>(provider, connector ? connector : boost::make_shared<NullConnector>(), std::string(),
                              FrontendProviderMap(), cache_, config_, nullptr, no_exit, zyn::net::Endpoint());
    agent->SetPollInterval(std::chrono::milliseconds(20));
    return agent;
  }

  static zyn::testing::TempDir* root_;
  boost::shared_ptr<IntentCertCache> cache_;
  boost::shared_ptr<AphConfigManager> config_;
};

zyn::testing::TempDir* AgentTest::root_ = nullptr;

TEST_F(AgentTest, InitReadsTheBuildNumberOfTheIssueFile) {
  struct Case {
    const char* issue;  // nullptr: no file
    bool ok;
    int32_t build;
  };
  const Case cases[] = {
      {"version: 4.2.0.0.17\nnode-type: zyn-kvm\n", true, 17},
      {"version: 4.2.0.0.abc\n", true, 0},
      {"no full stop here\n", true, 0},
      {nullptr, true, 0},
      {"version: 9.9.9.9.1\n", false, -1},
  };
  AsioZynProvider provider("main");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.issue ? c.issue : "(no file)");
    std::filesystem::remove(root_->File("etc/zyn_issue"));
    if (c.issue) WriteIssue(c.issue);
    auto agent = Make(provider);
    EXPECT_EQ(agent->Init("tcp://127.0.0.1:9004", false), c.ok);
    EXPECT_EQ(agent->build_number(), c.build);
    if (c.ok) {
      EXPECT_EQ(agent->aph_info_endpoint(), "tcp://127.0.0.1:9004");
    }
  }
}

TEST_F(AgentTest, ThePrintFlagPrintsTheBuildAndInitialisesAsUsual) {
  WriteIssue("version: 4.2.0.0.5\n");
  AsioZynProvider provider("main");
  auto agent = Make(provider);
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(agent->Init("tcp://127.0.0.1:9004", true));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "MPA build: " + std::to_string(AgentBuildNumber()) + "\n");
  // The hub-information endpoint is set, so the engine can serve it.
  EXPECT_EQ(agent->aph_info_endpoint(), "tcp://127.0.0.1:9004");
  EXPECT_EQ(agent->build_number(), 5);
}

TEST_F(AgentTest, AHostConfigurationThatAppearsLateGivesTheEngineItsUuid) {
  WriteHubs();
  ASSERT_TRUE(config_->CheckAphConfigFile());
  AsioZynProvider provider("main");
  provider.RunAsync();
  auto agent = Make(provider);
  agent->Stop();  // without Start: nothing
  agent->Start();
  agent->Start();  // once
  WriteHosts(kTnUuid);
  ASSERT_TRUE(zyn::testing::WaitUntil([&] { return agent->engine() != nullptr; }));
  EXPECT_EQ(agent->engine()->tn_uuid(), kTnUuid);
  EXPECT_FALSE(provider.stop_status().has_value());
  agent->Stop();
  agent->Stop();
  EXPECT_EQ(agent->engine(), nullptr);
  provider.Shutdown();
  provider.StopAndWait();
}

TEST_F(AgentTest, AHubListFoundLateStopsTheDaemonWithStatusZero) {
  WriteHosts(kTnUuid);
  AsioZynProvider provider("main");
  auto agent = Make(provider);
  agent->Start();
  WriteHubs();
  ASSERT_TRUE(zyn::testing::WaitUntil([&] { return provider.stop_status().has_value(); }));
  EXPECT_EQ(*provider.stop_status(), 0);
  EXPECT_EQ(agent->engine(), nullptr);
  agent->Stop();
}

// The engine's loop ends on an action's error: no half-working agent that
// answers heartbeats and takes updates it never applies.
TEST_F(AgentTest, AnEngineThatStopsWithoutTerminatingStopsTheDaemonWithStatusOne) {
  WriteHosts(kTnUuid);
  WriteHubs();
  ASSERT_TRUE(config_->CheckAphConfigFile());
  AsioZynProvider provider("main");
  provider.RunAsync();
  auto agent = Make(provider, boost::make_shared<FailingReloadConnector>());
  agent->Start();
  ASSERT_TRUE(zyn::testing::WaitUntil([&] { return provider.stop_status().has_value(); }));
  EXPECT_EQ(*provider.stop_status(), 1);
  ASSERT_NE(agent->engine(), nullptr);
  EXPECT_EQ(agent->engine()->LockState(10), ForwardingEngine::INIT);
  agent->Stop();
  provider.Shutdown();
  provider.StopAndWait();
}

TEST_F(AgentTest, AnExceptionInTheAgentThreadStopsTheDaemonWithAFailure) {
  WriteHosts(kTnUuid);
  WriteHubs();
  ASSERT_TRUE(config_->CheckAphConfigFile());
  AsioZynProvider provider("main");
  provider.RunAsync();
  auto agent = Make(provider, boost::make_shared<ThrowingConnector>());
  agent->Start();
  ASSERT_TRUE(zyn::testing::WaitUntil([&] { return provider.stop_status().has_value(); }));
  EXPECT_NE(*provider.stop_status(), 0);
  agent->Stop();
  provider.Shutdown();
  provider.StopAndWait();
}

}  // namespace
}  // namespace zyn::mpa::testing
