// The command socket against the stock ovs-appctl and a persistent client of
// the library: every command with its reply and effect, the library's own
// refusals, the maintenance rewrite after a reload of a foreign file, the
// socket directory's mode and stopping after the socket file was removed.
#include "proxy/cli_server.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/metrics/log.h"
#include "platform/metrics/metric_registry.h"
#include "platform/net/log.h"
#include "platform/services/cavedb/log.h"
#include "proxy/log.h"
#include "rpc/wire/rpc_log.h"
#include "tests/proxy/controller_info_fixture.h"
#include "tests/proxy/fixed_connector.h"
#include "tests/support/wait.h"

namespace zyn::ZynProxy {
namespace {

using testing::Controller;
using ::testing::HasSubstr;
using testing::ReadFile;

const std::string kCcp1 = "11111111-1111-4111-8111-111111111111";
const std::string kCcp2 = "22222222-2222-4222-8222-222222222222";

struct Appctl {
  int status = -1;  // exit status
  std::string out;  // stdout and stderr
};

// Runs ovs-appctl -t SOCKET with `args`; the arguments are the test's own.
// A reply that never comes fails the command after 30 s (with the client's
// own message) rather than stalling the test until it is killed.
Appctl RunAppctl(const std::string& socket, const std::vector<std::string>& args) {
  std::string command = std::string(ZYN_OVS_APPCTL_PATH) + " --timeout=30 -t '" + socket + "'";
  for (const std::string& arg : args) command += " '" + arg + "'";
  command += " 2>&1";
  Appctl result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) result.out.append(buffer, n);
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (!result.out.empty() && result.out.back() == '\n') result.out.pop_back();
  return result;
}

// The six level globals, put back after each test.
struct SavedLevels {
  std::vector<std::pair<std::atomic<int>*, int>> saved;
  SavedLevels() {
    for (std::atomic<int>* level : {&Logger::logLevel, &proxy_log_level, &metrics::library_log_level,
                                    &net::library_log_level, &rpc::library_log_level, &cavedb::library_log_level}) {
      saved.emplace_back(level, level->load());
    }
  }
  ~SavedLevels() {
    for (auto& [level, value] : saved) level->store(value);
  }
};

class CliServerTest : public testing::ControllerInfoFixture {
 protected:
  CliServerTest() {
    setenv("ZYN_ROOT", dir().path().c_str(), 1);
    WriteControllerInfo(Controller(kCcp1, "<server>10.0.0.1</server>"));
    if (!config().LoadControllerInfo(std::string())) throw std::runtime_error("controller-info not loaded");
  }
  ~CliServerTest() override {
    server_.reset();
    unsetenv("ZYN_ROOT");
  }

  // Starts a server and waits until its socket accepts.
  void StartServer(HubListReader hubs = {}, AgentReportReader agents = {}) {
    server_ = std::make_unique<CliServer>(registry_, std::move(hubs), config_ptr_, std::move(agents));
    server_->Start();
    // Listening once a client gets through.
    ASSERT_TRUE(zyn::testing::WaitUntil([&] {
      std::unique_ptr<UnixctlClient> probe;
      return UnixctlClient::Connect(server_->socket_path(), probe) == 0;
    }));
  }
  std::string socket() const { return server_->socket_path(); }
  Appctl Run(const std::vector<std::string>& args) { return RunAppctl(socket(), args); }
  uint64_t Replied() {
    metrics::Metric<metrics::UnitCounterT<uint64_t>> tx(registry_, "cli/msg/tx");
    const std::string text = tx->string(true);
    const std::string::size_type at = text.find_first_of("0123456789", text.find("v~last") + 6);
    return std::stoull(text.substr(at));
  }

  SavedLevels levels_;
  metrics::MetricRegistry registry_;
  // The fixture's manager, shared without ownership.
  boost::shared_ptr<ConfigManager> config_ptr_{&config(), [](ConfigManager*) {}};
  std::unique_ptr<CliServer> server_;
};

TEST_F(CliServerTest, EveryCommandRepliesAndActs) {
  Logger::logLevel = 4;
  proxy_log_level = 4;
  rpc::library_log_level = 4;
  net::library_log_level = 4;
  metrics::library_log_level = 9;  // outside the names
  StartServer();
  struct Case {
    std::vector<std::string> args;
    std::string reply;
    std::atomic<int>* level = nullptr;
    int level_after = 0;
  };
  const Case cases[] = {
      {{"get/loglevel"}, R"({"level":"info"})"},
      {{"set/loglevel", "INFO"}, "Setting central logging level from info to INFO failed", &Logger::logLevel, 4},
      {{"set-proxy/loglevel", "verbose"},
       "Setting proxy logging level from info to verbose failed",
       &proxy_log_level,
       4},
      {{"set-rpc/loglevel", "debug"},
       "Setting rpc logging level from info to debug successfully",
       &rpc::library_log_level,
       5},
      {{"get-rpc/loglevel"}, R"({"level":"debug"})"},
      {{"set-net/loglevel", "off"},
       "Setting net logging level from info to off successfully",
       &net::library_log_level,
       0},
      {{"get-net/loglevel"}, R"({"level":"off"})"},
      {{"get-metrics/loglevel"}, R"({"level":""})"},
      {{"set-metrics/loglevel", "warn"},
       "Setting metrics logging level from  to warn successfully",
       &metrics::library_log_level,
       3},
      {{"set-cavedb/loglevel", "trace"},
       "Setting caveDb logging level from info to trace successfully",
       &cavedb::library_log_level,
       6},
      {{"get-cavedb/loglevel"}, R"({"level":"trace"})"},
      {{"set-proxy/loglevel", "error"},
       "Setting proxy logging level from info to error successfully",
       &proxy_log_level,
       2},
      {{"get-proxy/loglevel"}, R"({"level":"error"})"},
      {{"set/loglevel", "debug"},
       "Setting central logging level from info to debug successfully",
       &Logger::logLevel,
       5},
      {{"get/loglevel"}, R"({"level":"debug"})"},
      {{"get/maintenance-mode"}, R"({"Maintenance Mode":"disabled"})"},
      {{"set/maintenance-mode", "enabled"}, "Maintenance Mode: enabled"},
      {{"get/maintenance-mode"}, R"({"Maintenance Mode":"enabled"})"},
      {{"set/maintenance-mode", "enable"}, "Maintenance Mode setting failed"},
      {{"get/maintenance-mode"}, R"({"Maintenance Mode":"enabled"})"},
      {{"set/maintenance-mode", "disabled"}, "Maintenance Mode: disabled"},
      {{"get/maintenance-mode"}, R"({"Maintenance Mode":"disabled"})"},
      {{"controller-info/reload", ""}, "OK"},
      {{"controller-info/reload", dir().File("missing.xml")}, "FAIL"},
      {{"get/aph-conn-status"}, R"({"aph connection status":[]})"},
      {{"get/monitor-status"}, R"({"agent status":[],"threat state":{}})"},
  };
  uint64_t replied = Replied();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    const Appctl result = Run(c.args);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, c.reply);
    if (c.level) {
      EXPECT_EQ(c.level->load(), c.level_after);
    }
    const bool counted = c.args[0] != "get/aph-conn-status" && c.args[0] != "get/monitor-status";
    EXPECT_TRUE(zyn::testing::WaitUntil([&] { return Replied() == replied + (counted ? 1 : 0); }));
    replied = Replied();
  }
  EXPECT_THAT(ReadFile(info_path()), HasSubstr(kCcp1));
  EXPECT_THAT(ReadFile(info_path()), HasSubstr("<maintenanceMode>false</maintenanceMode>"));
}

TEST_F(CliServerTest, LibraryRefusesWrongArgumentCountsAndListsCommands) {
  StartServer();
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"controller-info/reload"}, {"get/loglevel", "x"}, {"set/loglevel"}, {"set/maintenance-mode", "a", "b"}}) {
    SCOPED_TRACE(args[0]);
    EXPECT_EQ(Run(args).status, 2);
  }
  const Appctl listed = Run({"list-commands"});
  EXPECT_EQ(listed.status, 0);
  for (const char* name :
       {"controller-info/reload", "set-cavedb/loglevel", "get/aph-conn-status", "get/monitor-status", "version"}) {
    EXPECT_THAT(listed.out, HasSubstr(name));
  }
  EXPECT_EQ(Run({"no/such-command"}).status, 2);
}

TEST_F(CliServerTest, MaintenanceAfterForeignReloadKeepsConfiguredControllers) {
  StartServer();
  const std::string foreign = dir().File("foreign.xml");
  {
    std::ofstream out(foreign);
    out << "<config><connectionList>" << Controller(kCcp2, "<server>10.0.0.2</server>")
        << "</connectionList><maintenanceMode>false</maintenanceMode></config>";
  }
  EXPECT_EQ(Run({"controller-info/reload", foreign}).out, "OK");
  EXPECT_EQ(config().GetCcpUuidList(), std::vector<std::string>{kCcp2});
  EXPECT_EQ(Run({"set/maintenance-mode", "enabled"}).out, "Maintenance Mode: enabled");
  const std::string written = ReadFile(info_path());
  EXPECT_THAT(written, HasSubstr(kCcp1));
  EXPECT_THAT(written, ::testing::Not(HasSubstr(kCcp2)));
  EXPECT_THAT(written, HasSubstr("<maintenanceMode>true</maintenanceMode>"));
  EXPECT_THAT(ReadFile(foreign), HasSubstr("<maintenanceMode>false</maintenanceMode>"));
  EXPECT_EQ(Run({"set/maintenance-mode", "disabled"}).out, "Maintenance Mode: disabled");
  EXPECT_EQ(config().GetCcpUuidList(), std::vector<std::string>{kCcp1});
}

// Another process holds the controller-info file's lock and never lets go:
// the switch fails with the cause in its answer instead of waiting, and the
// server stops while the holder still holds it.
TEST_F(CliServerTest, MaintenanceSwitchAgainstAForeignLockHolderFailsAndNeverHoldsUpStop) {
  StartServer();
  testing::LockHolder holder(info_path());
  EXPECT_EQ(Run({"set/maintenance-mode", "enabled"}).out,
            "Maintenance Mode setting failed: controller-info file " + info_path() + " is locked by another process");
  EXPECT_EQ(Run({"get/maintenance-mode"}).out, R"({"Maintenance Mode":"disabled"})");
  config().StopControllerInfoRewrites();
  server_->Stop();
  server_.reset();
}

TEST_F(CliServerTest, HubsAndAgentsAsTheirReadersGiveThem) {
  using quorix::zyn::daemon::TnThreatMsg;
  using quorix::zyn::daemon::TnThreatStateMsg;
  using testing::Hub;
  std::vector<mpa::AphInfo> hubs{Hub("aph-1", mpa::AphConnectionState::CONNECTED),
                                 Hub("aph-2", mpa::AphConnectionState::FAILED_TO_CONNECT),
                                 Hub("aph-3", static_cast<mpa::AphConnectionState>(7))};
  StartServer([&] { return std::optional<std::vector<mpa::AphInfo>>(hubs); },
              [](quorix::zyn::daemon::AgentStatusReportMsg& report) {
                auto* agent = report.add_agent_statuses();
                agent->set_agent_type(2);
                agent->set_agent_status(1);
                agent = report.add_agent_statuses();
                agent->set_agent_type(9);
                agent->set_agent_status(5);
                auto* state = report.mutable_threat_state();
                state->set_state(static_cast<TnThreatStateMsg::TnState>(1));
                auto* threat = state->add_threats();
                threat->set_entity_type(static_cast<TnThreatMsg::TnThreatEntityType>(1));
                threat->set_threat_type(static_cast<TnThreatMsg::TnThreatType>(1));
              });
  EXPECT_EQ(Run({"get/aph-conn-status"}).out,
            R"({"aph connection status":[{"UUID":"aph-1","STATUS":"CONNECTED"},)"
            R"({"UUID":"aph-2","STATUS":"FAILED_TO_CONNECT"},{"UUID":"aph-3","STATUS":"UNKNOWN_CONNECTION_STATE"}]})");
  const std::string state = TnThreatStateMsg::TnState_Name(static_cast<TnThreatStateMsg::TnState>(1));
  const std::string entity = TnThreatMsg::TnThreatEntityType_Name(static_cast<TnThreatMsg::TnThreatEntityType>(1));
  const std::string type = TnThreatMsg::TnThreatType_Name(static_cast<TnThreatMsg::TnThreatType>(1));
  EXPECT_EQ(Run({"get/monitor-status"}).out,
            R"({"agent status":[{"NAME":"zyn-cfgd","STATUS":"UP"},{"NAME":"invalid","STATUS":"INVILID"}],)"
            R"("threat state":{"TNSTATE":{"STATE":")" +
                state + R"("},"THREAT":[{"ENTITY":")" + entity + R"(","TYPE":")" + type + R"("}]}})");
}

TEST_F(CliServerTest, PersistentConnectionServesManyCommands) {
  StartServer();
  std::unique_ptr<UnixctlClient> client;
  ASSERT_EQ(UnixctlClient::Connect(socket(), client), 0);
  for (int i = 0; i < 200; ++i) {
    const UnixctlClient::Result result = client->Transact(i % 2 ? "get/maintenance-mode" : "get-rpc/loglevel", {});
    ASSERT_EQ(result.error, 0);
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.text, i % 2 ? R"({"Maintenance Mode":"disabled"})" : R"({"level":"info"})");
  }
  const UnixctlClient::Result refused = client->Transact("set/loglevel", {});
  EXPECT_EQ(refused.error, 0);
  EXPECT_FALSE(refused.ok);
}

TEST_F(CliServerTest, SocketDirectoryIsMadePrivateAndAnExistingOneIsLeft) {
  StartServer();
  const std::string directory = std::filesystem::path(socket()).parent_path();
  struct stat st;
  ASSERT_EQ(::stat(directory.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_EQ(::stat(socket().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0007, 0u);
  server_.reset();

  ASSERT_EQ(::chmod(directory.c_str(), 0755), 0);
  StartServer();
  ASSERT_EQ(::stat(directory.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(Run({"get/loglevel"}).status, 0);
}

TEST_F(CliServerTest, StopsAfterTheSocketFileWasRemoved) {
  StartServer();
  ASSERT_EQ(::unlink(socket().c_str()), 0);
  server_->Stop();
  server_.reset();
}

TEST_F(CliServerTest, StopsWhenTheSocketCouldNotBeCreated) {
  // A file where the socket's directory should be.
  std::filesystem::create_directories(dir().File("var/run/quorix"));
  std::ofstream(dir().File("var/run/quorix/zyn-proxy")) << "x";
  CliServer server(registry_, {}, config_ptr_, {});
  server.Start();
  server.Stop();
  EXPECT_FALSE(std::filesystem::exists(server.socket_path()));
}

TEST(CliServerMetrics, AnotherKindUnderAMetricNameFailsTheConstructor) {
  metrics::MetricRegistry registry;
  metrics::Metric<metrics::LatencyCounterT> taken(registry, "cli/msg/tx");
  EXPECT_THROW(CliServer(registry, {}, nullptr, {}), std::runtime_error);
}

TEST(LogLevelNames, RoundTripAndRefuseOthers) {
  for (int level = 0; level <= 6; ++level) EXPECT_EQ(LogLevelFromName(LogLevelToName(level)), level);
  for (const char* name : {"INFO", "Info", "info ", "", "verbose"}) EXPECT_EQ(LogLevelFromName(name), -1);
  EXPECT_EQ(LogLevelToName(-1), "");
  EXPECT_EQ(LogLevelToName(7), "");
}

}  // namespace
}  // namespace zyn::ZynProxy
