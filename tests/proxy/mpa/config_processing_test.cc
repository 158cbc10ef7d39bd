// Configuration processing on the agent thread's side, without hubs: the
// entries that are left out with their error (no usable host, an endpoint
// that does not parse, no uuid) while the others are taken, only an MP
// entity recorded as the master MP, the heartbeat interval taken into 32
// bits, and the result for an update without hubs or without a hash.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <boost/make_shared.hpp>

#include "proto/util/uuid_msg.h"
#include "proxy/mpa/forwarding_engine.h"
#include "services/provider/asio_zyn_provider.h"
#include "tests/proxy/mpa/hub_harness.h"
#include "tests/support/small_tmpfs.h"

namespace zyn::mpa::testing {
namespace {

namespace msg = quorix::zyn::messaging;

constexpr const char* kTnUuid = "eeeeeeee-0000-4000-8000-0000000000ee";
constexpr const char* kHub1 = "11111111-0000-4000-8000-000000000001";
constexpr const char* kHub2 = "22222222-0000-4000-8000-000000000002";
constexpr const char* kMp = "dddddddd-0000-4000-8000-0000000000dd";
constexpr const char* kCcp = "cccccccc-0000-4000-8000-0000000000cc";

class ConfigEngine : public ForwardingEngine {
 public:
  using ForwardingEngine::ForwardingEngine;
  using ForwardingEngine::HandleControlEvent;
  using ForwardingEngine::ProcessConfig;
};

msg::ApplProxyCfgMsg* AddHub(msg::ConfigurationMsg& configuration, const char* uuid, uint32_t port) {
  msg::ApplProxyCfgMsg* hub = configuration.add_appl_proxy_cfg();
  if (uuid != nullptr) *hub->mutable_uuid() = UuidTextToMsgOrNil(uuid);
  hub->mutable_ipv4()->add_addresses()->set_address(0x7f000001);
  hub->set_port(port);
  return hub;
}

void AddEntity(msg::ApplProxyCfgMsg* hub, msg::EntityInfoMsg::EntityType type, const char* uuid, bool master) {
  msg::EntityInfoMsg* entity = hub->add_entities();
  entity->set_entity_type(type);
  *entity->mutable_entity_uuid() = UuidTextToMsgOrNil(uuid);
  entity->set_is_master(master);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class ConfigProcessingTest : public ::testing::Test {
 protected:
  explicit ConfigProcessingTest(const std::string& file = "")
      : cache_(boost::make_shared<IntentCertCache>()),
        config_(boost::make_shared<AphConfigManager>(cache_, file.empty() ? dir_.File("appliance-info.xml") : file)),
        connector_(boost::make_shared<NullConnector>()) {
    engine_ = boost::make_shared<ConfigEngine>(kTnUuid, config_, provider_, connector_, FrontendProviderMap(), "", "",
                                               nullptr, 1, 255);
    engine_->SetIntentCertCache(cache_);
  }

  std::vector<std::string> Hubs() {
    std::vector<std::string> uuids;
    if (auto cluster = config_->GetCluster()) {
      for (const AphInfo& member : cluster->GetAphList()) uuids.push_back(member.uuid);
    }
    return uuids;
  }

  zyn::testing::TempDir dir_;
  AsioZynProvider provider_{"main"};
  boost::shared_ptr<IntentCertCache> cache_;
  boost::shared_ptr<AphConfigManager> config_;
  boost::shared_ptr<NullConnector> connector_;
  boost::shared_ptr<ConfigEngine> engine_;
};

TEST_F(ConfigProcessingTest, FaultyEntriesAreLeftOutAndTheOthersTaken) {
  msg::ConfigurationMsg configuration;
  // A CCP entity flagged master is no master MP.
  AddEntity(AddHub(configuration, kHub1, 443), msg::EntityInfoMsg::CCP, kCcp, true);
  AddHub(configuration, nullptr, 444);                                      // no uuid
  AddHub(configuration, kHub2, 445)->mutable_ipv4()->set_fqdn("bad host");  // no endpoint
  msg::ApplProxyCfgMsg* no_host = AddHub(configuration, kHub2, 446);
  no_host->mutable_ipv4()->clear_addresses();  // nothing to connect to
  configuration.set_configuration_hash("h");
  EXPECT_TRUE(engine_->ProcessConfig(configuration, 1));
  EXPECT_EQ(Hubs(), std::vector<std::string>{kHub1});
  EXPECT_EQ(engine_->node_info().GetMpUuid(), "");
  EXPECT_EQ(engine_->config_hash(), "h");

  AddEntity(configuration.mutable_appl_proxy_cfg(0), msg::EntityInfoMsg::MP, kMp, true);
  EXPECT_TRUE(engine_->ProcessConfig(configuration, 2));
  EXPECT_EQ(engine_->node_info().GetMpUuid(), kMp);
  EXPECT_EQ(config_->GetMasterMp(), kMp);
}

TEST_F(ConfigProcessingTest, TheHeartbeatIntervalIsTakenInto32Bits) {
  const struct {
    int64_t given;
    uint32_t taken;
  } cases[] = {{1500, 1500}, {(int64_t{1} << 32) + 5, UINT32_MAX}, {-1, 0}, {int64_t{1} << 32, UINT32_MAX}};
  for (const auto& c : cases) {
    msg::ConfigurationMsg configuration;
    AddHub(configuration, kHub1, 443);
    configuration.set_configuration_hash("h");
    configuration.set_heartbeat_interval_ms(c.given);
    engine_->ProcessConfig(configuration, 1);
    EXPECT_EQ(engine_->heartbeat_interval_ms(), c.taken) << c.given;
  }
}

TEST_F(ConfigProcessingTest, NoHubChangesNothingAndNoHashStillUpdates) {
  msg::ConfigurationMsg first;
  AddHub(first, kHub1, 443);
  first.set_configuration_hash("h");
  ASSERT_TRUE(engine_->ProcessConfig(first, 1));

  msg::ConfigurationMsg empty;
  empty.set_configuration_hash("other");
  EXPECT_FALSE(engine_->ProcessConfig(empty, 2));
  EXPECT_EQ(Hubs(), std::vector<std::string>{kHub1});
  EXPECT_EQ(engine_->config_hash(), "h");

  msg::ConfigurationMsg unhashed;
  AddHub(unhashed, kHub2, 443);
  EXPECT_FALSE(engine_->ProcessConfig(unhashed, 3));
  EXPECT_EQ(Hubs(), std::vector<std::string>{kHub2});
  std::ifstream in(dir_.File("appliance-info.xml"));
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(file.find(kHub2), std::string::npos) << file;
}

// Entries the file's reader would refuse (a port it cannot take, a second
// hub at the same address and port) are left out of the update, so that the
// file written reads back with the hubs that were taken.
TEST_F(ConfigProcessingTest, EntriesTheFileReaderRefusesAreLeftOut) {
  constexpr const char* kHub3 = "33333333-0000-4000-8000-000000000003";
  msg::ConfigurationMsg configuration;
  AddHub(configuration, kHub1, 443);
  AddHub(configuration, kHub2, 0);      // port 0
  AddHub(configuration, kHub2, 70000);  // beyond 16 bits
  AddHub(configuration, kHub3, 443);    // the first one's address and port
  AddHub(configuration, kHub2, 444);
  configuration.set_configuration_hash("h");
  EXPECT_TRUE(engine_->ProcessConfig(configuration, 1));
  EXPECT_EQ(Hubs(), (std::vector<std::string>{kHub1, kHub2}));

  AphConfigManager reader(nullptr, dir_.File("appliance-info.xml"));
  ASSERT_TRUE(reader.ReadAphConfigFile()) << ReadAll(dir_.File("appliance-info.xml"));
  std::vector<std::string> read;
  for (const AphInfo& member : reader.GetCluster()->GetAphList()) read.push_back(member.uuid);
  EXPECT_EQ(read, (std::vector<std::string>{kHub1, kHub2}));
}

// The appliance-info file lives on a full disk (a small tmpfs in a private
// mount namespace): an update whose file cannot be written is not taken.
// Memory keeps the old hubs, master MP and hash, the file its old content,
// and the management plane's answer says it failed.
class FullDiskConfigTest : public ::testing::Test {};

TEST_F(FullDiskConfigTest, UpdateThatCannotBeWrittenIsNotTakenNorAnsweredAsTaken) {
  zyn::testing::TempDir dir("zyn-full-disk");
  const std::string small = dir.File("small");
  ASSERT_TRUE(std::filesystem::create_directory(small));
  const int result = zyn::testing::RunOnSmallTmpfs(small, 256 * 1024, [&]() -> int {
    struct Engine : ConfigProcessingTest {
      explicit Engine(const std::string& file) : ConfigProcessingTest(file) {}
      void TestBody() override {}
      using ConfigProcessingTest::engine_;
      using ConfigProcessingTest::Hubs;
    } fixture(small + "/appliance-info.xml");
    ConfigEngine& engine = *fixture.engine_;
    msg::ConfigurationMsg first;
    AddEntity(AddHub(first, kHub1, 443), msg::EntityInfoMsg::MP, kMp, true);
    AddHub(first, kHub2, 444);
    first.set_configuration_hash("h1");
    if (!engine.ProcessConfig(first, 1)) return 1;
    const std::string before = ReadAll(small + "/appliance-info.xml");
    if (!zyn::testing::FillLeaving(small, 0)) return 2;

    // Hub 2 removed, another master MP named.
    msg::ConfigurationMsg second;
    AddEntity(AddHub(second, kHub1, 443), msg::EntityInfoMsg::MP, kCcp, true);
    second.set_configuration_hash("h2");
    int answers = 0;
    bool taken = true;
    auto update = ForwardingEngine::ControlEventContext::CfgUpdateContext::Create(second, 2, [&](bool t) {
      ++answers;
      taken = t;
    });
    engine.HandleControlEvent(ForwardingEngine::EventEntry(
        ForwardingEngine::CONTROL_EVENT,
        ForwardingEngine::ControlEventContext::Create(ForwardingEngine::CFG_UPDATE, update)));
    if (answers != 1 || taken) return 3;
    if (fixture.Hubs() != std::vector<std::string>{kHub1, kHub2}) return 4;
    if (ReadAll(small + "/appliance-info.xml") != before) return 5;
    if (engine.config_hash() != "h1") return 6;
    if (engine.node_info().GetMpUuid() != kMp) return 7;
    update.reset();
    if (answers != 1) return 8;  // answered once only

    // With room again the same update is taken.
    if (unlink((small + "/fill").c_str()) != 0) return 9;
    if (!engine.ProcessConfig(second, 3)) return 10;
    if (fixture.Hubs() != std::vector<std::string>{kHub1} || engine.config_hash() != "h2") return 11;
    return 0;
  });
  if (result == zyn::testing::kNoMountNamespace) GTEST_SKIP() << "no private mount namespace";
  EXPECT_EQ(result, 0);
}

// An update dropped before it was processed is answered as not taken.
TEST(CfgUpdateContextTest, DroppedUpdateIsAnsweredAsNotTaken) {
  std::vector<bool> answers;
  ForwardingEngine::ControlEventContext::CfgUpdateContext::Create(msg::ConfigurationMsg(), 1,
                                                                  [&](bool taken) { answers.push_back(taken); });
  EXPECT_EQ(answers, std::vector<bool>{false});
}

}  // namespace
}  // namespace zyn::mpa::testing
