// The controller-info file through ConfigManager: a table of files, reloads
// that apply all or nothing, the CCP uuid round robin, maintenance mode
// under the file's lock (held by another process, and kept across the
// rewrite), a kill -9 at each step of the rewrite, and the HTTP-proxy list.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/logger.h"
#include "proxy/config_manager.h"
#include "proxy/management_interface.h"
#include "tests/platform/net/net_harness.h"
#include "tests/proxy/controller_info_harness.h"
#include "tests/support/small_tmpfs.h"

namespace zyn::ZynProxy {
namespace {

using namespace testing;

struct FileCase {
  const char* name;
  std::vector<std::string> controllers;  // the connectionList's children
  bool ipv6;
  std::vector<std::string> endpoints;  // expected, in list order
  std::vector<std::string> uuids;
  std::vector<uint16_t> ports;  // rpc_ccp_port_ and rpc_ccp_port_ipv6 after the load
};

class ControllerFileTest : public ControllerInfoFixture, public ::testing::WithParamInterface<FileCase> {};

TEST_P(ControllerFileTest, GivesTheControllerList) {
  const FileCase& c = GetParam();
  managementinterface::ManagementInterface::GetInstance().SetType(c.ipv6 ? managementinterface::DUAL_STACK
                                                                         : managementinterface::IPV4_ONLY);
  std::string children;
  for (const auto& child : c.controllers) children += child;
  WriteControllerInfo(children);
  ASSERT_TRUE(config().LoadControllerInfo(""));
  managementinterface::ManagementInterface::GetInstance().SetType(managementinterface::IPV4_ONLY);
  const auto list = config().GetControllerList();
  ASSERT_EQ(list.size(), c.endpoints.size());
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].endpoint.uri(), c.endpoints[i]) << i;
    EXPECT_EQ(UuidToText(list[i].uuid), c.uuids[i]) << i;
  }
  EXPECT_EQ(config().rpc_ccp_port(), c.ports[0]);
  EXPECT_EQ(config().rpc_ccp_port_ipv6(), c.ports[1]);
  std::set<std::string> listed(c.uuids.begin(), c.uuids.end());
  const auto uuids = config().GetCcpUuidList();
  EXPECT_EQ(std::set<std::string>(uuids.begin(), uuids.end()), listed);
  EXPECT_EQ(config().default_ccp_uuid(), c.uuids.empty() ? "" : c.uuids.front());
  EXPECT_EQ(config().GetTransportNodeUuid(), kTnUuid);
}

const std::string kA = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string kB = "BBBBBBBB-0000-4000-8000-000000000002";
const std::string kBLower = "bbbbbbbb-0000-4000-8000-000000000002";
const std::string kNil = "00000000-0000-0000-0000-000000000000";

INSTANTIATE_TEST_SUITE_P(
    Files, ControllerFileTest,
    ::testing::Values(
        FileCase{
            "PortCarriedToTheNextEntry",
            {Controller(kA, "<server>10.0.0.1</server><port>6000</port>"), Controller(kB, "<server>10.0.0.2</server>")},
            false,
            {"tcp://10.0.0.1:6000", "tcp://10.0.0.2:6000"},
            {kA, kBLower},
            {6000, 1235}},
        FileCase{"TlsControllerGetsSsl",
                 {Controller(kA, "<server>10.0.0.1</server>", true)},
                 false,
                 {"ssl://10.0.0.1:1235"},
                 {kA},
                 {1235, 1235}},
        FileCase{"Ipv6HostIsBracketed",
                 {Controller(kA, "<server>10.0.0.1</server><serverV6>fd00::1</serverV6><portV6>7000</portV6>"),
                  Controller(kB, "<server>10.0.0.2</server>")},
                 true,
                 {"tcp://[fd00::1]:7000", "tcp://10.0.0.2:1235"},
                 {kA, kBLower},
                 {1235, 7000}},
        FileCase{"Ipv6IgnoredWhenTheNodeIsNotManagedOverIt",
                 {Controller(kA, "<server>10.0.0.1</server><serverV6>fd00::1</serverV6>")},
                 false,
                 {"tcp://10.0.0.1:1235"},
                 {kA},
                 {1235, 1235}},
        FileCase{"FqdnPreferredOverServer",
                 {Controller(kA, "<server>10.0.0.1</server><fqdn>ccp.example</fqdn>")},
                 false,
                 {"tcp://ccp.example:1235"},
                 {kA},
                 {1235, 1235}},
        FileCase{"BadPemSkipsOnlyThatControllerOnTheFirstLoad",
                 {Controller(kA, "<server>10.0.0.1</server><sslEnabled>true</sslEnabled><pemKey>not pem</pemKey>"),
                  Controller(kB, "<server>10.0.0.2</server>")},
                 false,
                 {"tcp://10.0.0.2:1235"},
                 {kBLower},
                 {1235, 1235}},
        FileCase{"BadUuidGivesTheNilUuid",
                 {Controller("not-a-uuid", "<server>10.0.0.1</server>")},
                 false,
                 {"tcp://10.0.0.1:1235"},
                 {kNil},
                 {1235, 1235}},
        FileCase{"PortsOutsideTheRangeAreRefused",
                 {Controller(kA, "<server>10.0.0.1</server><port>70000</port>"),
                  Controller(kB, "<server>10.0.0.2</server><port>0</port><portV6>x</portV6>")},
                 false,
                 {"tcp://10.0.0.1:1235", "tcp://10.0.0.2:1235"},
                 {kA, kBLower},
                 {1235, 1235}},
        FileCase{"EntryWithoutAnyHostIsSkipped", {Controller(kA, "<port>6000</port>")}, false, {}, {}, {1235, 1235}},
        FileCase{"MaintenanceModeGivesNoController",
                 {Controller(kA,
                             "<server>10.0.0.1</server></c></connectionList><maintenanceMode>true</maintenanceMode>"
                             "<connectionList><c>")},
                 false,
                 {},
                 {},
                 {1235, 1235}}),
    [](const ::testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

// A port that is no number is reported with the file, the key and the text
// found there; the controller is still taken on the port before it.
TEST_F(ControllerInfoFixture, BadPortErrorNamesTheFileAndTheKey) {
  WriteControllerInfo(Controller(kA, "<server>10.0.0.1</server><port>x1</port>"));
  const bool echo = Logger::outputToConsole.exchange(true);
  ::testing::internal::CaptureStdout();
  const bool loaded = config().LoadControllerInfo("");
  const std::string out = ::testing::internal::GetCapturedStdout();
  Logger::outputToConsole = echo;
  ASSERT_TRUE(loaded);
  EXPECT_NE(out.find("rpc_ccp_port_ invalid data " + info_path() +
                     ": config.connectionList.c (controller 1) port \"x1\": not a number"),
            std::string::npos)
      << out;
  ASSERT_EQ(config().GetControllerList().size(), 1u);
  EXPECT_EQ(config().GetControllerList()[0].endpoint.uri(), "tcp://10.0.0.1:1235");
}

TEST_F(ControllerInfoFixture, FqdnIsResolvedAndReachedAddressesRecorded) {
  WriteControllerInfo(Controller(kA, "<fqdn>localhost</fqdn>"));
  ASSERT_TRUE(config().LoadControllerInfo(""));
  EXPECT_TRUE(config().fqdn_enabled());
  auto list = config().GetControllerList();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].resolved_ipv4, "127.0.0.1");
  EXPECT_TRUE(config().GetCcpEndpoint(kA, "fd00::7"));
  EXPECT_FALSE(config().GetCcpEndpoint(kA, "ccp.example"));
  EXPECT_FALSE(config().GetCcpEndpoint(kB, "10.0.0.9"));
  list = config().GetControllerList();
  EXPECT_EQ(list[0].resolved_ipv4, "127.0.0.1");
  EXPECT_EQ(list[0].resolved_ipv6, "fd00::7");
  EXPECT_EQ(ConfigManager::ResolveFqdn("no-such-host.invalid", AF_INET, std::chrono::seconds(5)), "");
}

TEST_F(ControllerInfoFixture, ReloadAppliesAllOrNothing) {
  WriteControllerInfo(Controller(kA, "<server>10.0.0.1</server>") + Controller(kB, "<server>10.0.0.2</server>"));
  ASSERT_TRUE(config().LoadControllerInfo(""));
  // A bad certificate in the reloaded file keeps the whole old list.
  WriteControllerInfo(Controller(kA, "<server>10.0.0.1</server>") +
                      Controller(kB, "<server>10.0.0.3</server><sslEnabled>true</sslEnabled><pemKey>x</pemKey>"));
  EXPECT_FALSE(config().LoadControllerInfo(""));
  auto list = config().GetControllerList();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].endpoint.uri(), "tcp://10.0.0.2:1235");
  EXPECT_TRUE(cavedb().fqdn_updates.empty());
  // The same uuid at a new address: the old record goes, the new one is
  // appended, and the database hears of the address change.
  WriteControllerInfo(Controller(kB, "<server>10.0.0.3</server>") + Controller(kA, "<server>10.0.0.1</server>"));
  ASSERT_TRUE(config().LoadControllerInfo(""));
  list = config().GetControllerList();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].endpoint.uri(), "tcp://10.0.0.1:1235");
  EXPECT_EQ(list[1].endpoint.uri(), "tcp://10.0.0.3:1235");
  ASSERT_EQ(cavedb().fqdn_updates.size(), 1u);
  EXPECT_EQ(cavedb().fqdn_updates[0].size(), 3u);  // the removed record included
  EXPECT_EQ(cavedb().flushes, 0);
  // The node leaves the transport-node role once.
  WriteControllerInfo(Controller(kA, "<server>10.0.0.1</server>"), /*transport_node=*/false);
  ASSERT_TRUE(config().LoadControllerInfo(""));
  ASSERT_TRUE(config().LoadControllerInfo(""));
  EXPECT_EQ(config().GetTransportNodeUuid(), "");
  EXPECT_EQ(cavedb().flushes, 1);
}

TEST_F(ControllerInfoFixture, NextCcpUuidNeverReturnsTheCurrentWhileAnotherExists) {
  WriteControllerInfo(Controller(kA, "<server>10.0.0.1</server>"));
  ASSERT_TRUE(config().LoadControllerInfo(""));
  EXPECT_EQ(config().GetNextCcpUuid(kA), kA);
  std::string endpoint;
  EXPECT_TRUE(config().IsKnownCcpUuid(kA, endpoint));
  EXPECT_EQ(endpoint, "tcp://10.0.0.1:1235");
  const std::string kC = "cccccccc-0000-4000-8000-000000000003";
  WriteControllerInfo(Controller(kA, "<server>10.0.0.1</server>") + Controller(kB, "<server>10.0.0.2</server>") +
                      Controller(kC, "<server>10.0.0.3</server>"));
  ASSERT_TRUE(config().LoadControllerInfo(""));
  const auto order = config().GetCcpUuidList();
  ASSERT_EQ(order.size(), 3u);
  // The first pick after a rebuild is the second pair.
  EXPECT_EQ(config().GetNextCcpUuid(""), order[1]);
  for (int i = 0; i < 6; ++i) EXPECT_NE(config().GetNextCcpUuid(kA), kA);
  // Every pair with the same (nil) uuid: one round, then the current.
  WriteControllerInfo(Controller("x", "<server>10.0.0.1</server>") + Controller("y", "<server>10.0.0.2</server>"));
  ASSERT_TRUE(config().LoadControllerInfo(""));
  EXPECT_EQ(config().GetNextCcpUuid(kNil), kNil);
}

TEST_F(ControllerInfoFixture, MaintenanceModeRewritesOnlyTheModeAndReplays) {
  WriteControllerInfo(Controller(kA, "<server>10.0.0.1</server>") + "<!-- a comment -->");
  ASSERT_TRUE(config().LoadControllerInfo(""));
  const std::string written = ReadFile(info_path());
  EXPECT_TRUE(config().ReloadControllerInfo(false));  // already off: nothing written
  EXPECT_EQ(ReadFile(info_path()), written);
  const ReplayCounter replays(config());

  ASSERT_TRUE(config().ReloadControllerInfo(true));
  EXPECT_TRUE(config().IsMaintenanceModeEnabled());
  EXPECT_TRUE(config().GetControllerList().empty());
  EXPECT_TRUE(config().GetCcpUuidList().empty());
  EXPECT_EQ(cavedb().session_requests, 1);
  std::string text = ReadFile(info_path());
  EXPECT_NE(text.find("<maintenanceMode>true</maintenanceMode>"), std::string::npos) << text;
  EXPECT_NE(text.find("10.0.0.1"), std::string::npos) << text;  // the list stays in the file
  EXPECT_EQ(access((info_path() + ".new").c_str(), F_OK), -1);
  EXPECT_TRUE(replays.WaitFor(1));

  ASSERT_TRUE(config().ReloadControllerInfo(false));
  EXPECT_FALSE(config().IsMaintenanceModeEnabled());
  ASSERT_EQ(config().GetControllerList().size(), 1u);
  text = ReadFile(info_path());
  EXPECT_NE(text.find("<maintenanceMode>false</maintenanceMode>"), std::string::npos) << text;
  EXPECT_TRUE(replays.WaitFor(2));
}

TEST_F(ControllerInfoFixture, ForeignFileReloadedNeverLandsInTheConfiguredFile) {
  WriteControllerInfo(Controller(kA, "<server>10.0.0.1</server>"));
  ASSERT_TRUE(config().LoadControllerInfo(""));
  const std::string foreign = dir().File("foreign.xml");
  std::ofstream(foreign) << "<config><connectionList>" << Controller(kB, "<server>10.9.9.9</server>")
                         << "</connectionList></config>";
  ASSERT_TRUE(config().LoadControllerInfo(foreign));
  ASSERT_TRUE(config().ReloadControllerInfo(true));
  std::string text = ReadFile(info_path());
  EXPECT_NE(text.find("10.0.0.1"), std::string::npos) << text;
  EXPECT_EQ(text.find("10.9.9.9"), std::string::npos) << text;
  EXPECT_NE(text.find(kTnUuid), std::string::npos) << text;

  // The configured file no longer parses when the switch comes: what was
  // last read from it stands in, never the foreign tree in memory.
  ASSERT_TRUE(config().ReloadControllerInfo(false));
  ASSERT_TRUE(config().LoadControllerInfo(foreign));
  std::ofstream(info_path()) << "<config><connectionList>";
  ASSERT_TRUE(config().ReloadControllerInfo(true));
  text = ReadFile(info_path());
  EXPECT_NE(text.find("10.0.0.1"), std::string::npos) << text;
  EXPECT_EQ(text.find("10.9.9.9"), std::string::npos) << text;
  EXPECT_NE(text.find("<maintenanceMode>true</maintenanceMode>"), std::string::npos) << text;

  // Never read from the configured path at all: the switch is refused.
  ConfigManager fresh(1235);
  ASSERT_TRUE(fresh.LoadProxyConfig(proxy_config_path()));
  ASSERT_TRUE(fresh.LoadControllerInfo(foreign));
  std::ofstream(info_path()) << "<config><connectionList>";
  std::string error;
  EXPECT_FALSE(fresh.ReloadControllerInfo(true, &error));
  EXPECT_NE(error.find("malformed"), std::string::npos) << error;
  EXPECT_EQ(ReadFile(info_path()), "<config><connectionList>");
}

// A controller-info file reached through a symbolic link: the switch
// replaces the file the link names, and the link stays.
TEST_F(ControllerInfoFixture, SwitchThroughALinkReplacesItsTarget) {
  const std::string real = dir().File("real-controller-info.xml");
  WriteControllerInfoTo(real, Controller(kA, "<server>10.0.0.1</server>"));
  std::filesystem::create_symlink(real, info_path());
  ASSERT_TRUE(config().LoadControllerInfo(""));
  ASSERT_TRUE(config().ReloadControllerInfo(true));
  EXPECT_TRUE(std::filesystem::is_symlink(info_path()));
  EXPECT_NE(ReadFile(real).find("<maintenanceMode>true</maintenanceMode>"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(real + ".new"));
}

// Rewrites keep the layout fixed: the reader keeps whitespace, and the text
// between elements is not written back on top of the writer's own indent.
TEST_F(ControllerInfoFixture, RewritesAreIdempotent) {
  WriteControllerInfo(Controller(kA, "<server>10.0.0.1</server>", true) + Controller(kB, "<server>10.0.0.2</server>"));
  ASSERT_TRUE(config().LoadControllerInfo(""));
  ASSERT_TRUE(config().ReloadControllerInfo(true));
  const std::string on = ReadFile(info_path());
  ASSERT_TRUE(config().ReloadControllerInfo(false));
  const std::string off = ReadFile(info_path());
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(config().ReloadControllerInfo(true));
    EXPECT_EQ(ReadFile(info_path()), on) << round;
    ASSERT_TRUE(config().ReloadControllerInfo(false));
    EXPECT_EQ(ReadFile(info_path()), off) << round;
  }
  // The certificate, whose lines are text, is kept byte for byte.
  const std::string pem = ReadFile(zyn::net::testing::TestPki::Get().server_cert);
  EXPECT_NE(off.find("<pemKey>" + pem + "</pemKey>"), std::string::npos) << off;
  ASSERT_EQ(config().GetControllerList().size(), 2u);
}

// A file without its "config" root is malformed, at start-up as on a
// reload: "PRX0101", the running list and transport node kept, nothing
// flushed.
TEST_F(ControllerInfoFixture, EmptyOrRootlessFileIsMalformed) {
  WriteControllerInfo(Controller(kA, "<server>10.0.0.1</server>"));
  const std::string good = ReadFile(info_path());
  const std::vector<std::pair<const char*, std::string>> bad = {
      {"empty", ""},
      {"blank", "  \n"},
      {"declaration only", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"},
      {"comment only", "<!-- nothing -->\n"},
      {"other root", "<other/>"},
      {"other root with a list", "<other><connectionList><c><server>10.0.0.9</server></c></connectionList></other>"},
      {"truncated", good.substr(0, good.size() / 2)},
  };
  for (const auto& [name, text] : bad) {
    SCOPED_TRACE(name);
    ConfigManager starting(1235);
    ASSERT_TRUE(starting.LoadProxyConfig(proxy_config_path()));
    std::ofstream(info_path()) << text;
    EXPECT_FALSE(starting.LoadControllerInfo(""));
    EXPECT_TRUE(starting.GetControllerList().empty());
    try {
      starting.ReadControllerInfoFile(info_path());
      ADD_FAILURE() << "taken";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(info_path()), std::string::npos) << e.what();
    }

    WriteControllerInfo(Controller(kA, "<server>10.0.0.1</server>"));
    ASSERT_TRUE(config().LoadControllerInfo(""));
    std::ofstream(info_path()) << text;
    EXPECT_FALSE(config().LoadControllerInfo(""));
    EXPECT_EQ(config().GetControllerList().size(), 1u);
    EXPECT_EQ(config().GetTransportNodeUuid(), kTnUuid);
  }
  EXPECT_EQ(cavedb().flushes, 0);
  // The root alone is a file that lists no controller.
  std::ofstream(info_path()) << "<config/>";
  EXPECT_TRUE(config().LoadControllerInfo(""));
  EXPECT_TRUE(config().GetControllerList().empty());
}

// A file far larger than any controller-info file is refused before it is
// parsed.
TEST_F(ControllerInfoFixture, OversizedFileIsRefused) {
  WriteControllerInfo(Controller(kA, "<server>10.0.0.1</server>"));
  ASSERT_TRUE(config().LoadControllerInfo(""));
  {
    std::ofstream out(info_path());
    out << "<config><connectionList>";
    for (int i = 0; i < 40000; ++i) out << Controller(kB, "<server>10.0.0.2</server>");
    out << "</connectionList></config>";
  }
  EXPECT_FALSE(config().LoadControllerInfo(""));
  EXPECT_EQ(config().GetControllerList().size(), 1u);
}

TEST_F(ControllerInfoFixture, FailedSwitchKeepsTheOldModeAndList) {
  WriteControllerInfo(Controller(kA, "<server>10.0.0.1</server>"));
  ASSERT_TRUE(config().LoadControllerInfo(""));
  ASSERT_EQ(unlink(info_path().c_str()), 0);  // ten tries, none can open the file
  EXPECT_FALSE(config().ReloadControllerInfo(true));
  EXPECT_FALSE(config().IsMaintenanceModeEnabled());
  EXPECT_EQ(config().GetControllerList().size(), 1u);
  // Switching off fails before anything is written when the file would not
  // apply: the mode and the empty list stay.
  WriteControllerInfo(Controller(kA, "<server>10.0.0.1</server>"));
  ASSERT_TRUE(config().ReloadControllerInfo(true));
  WriteControllerInfo(Controller(kA,
                                 "<server>10.0.0.1</server><sslEnabled>true</sslEnabled><pemKey>x</pemKey>"
                                 "</c></connectionList><maintenanceMode>true</maintenanceMode><connectionList><c>"));
  const std::string before = ReadFile(info_path());
  EXPECT_FALSE(config().ReloadControllerInfo(false));
  EXPECT_TRUE(config().IsMaintenanceModeEnabled());
  EXPECT_TRUE(config().GetControllerList().empty());
  EXPECT_EQ(ReadFile(info_path()), before);
}

// Whether another process could take the write lock on `path` now.
bool LockableByAnotherProcess(const std::string& path) {
  const pid_t child = fork();
  if (child == 0) {
    const int fd = open(path.c_str(), O_RDWR);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    _exit(fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(ControllerInfoFixture, SwitchFailsWhileAnotherProcessHoldsTheLockAndKeepsItWhileRewriting) {
  WriteControllerInfo(Controller(kA, "<server>10.0.0.1</server>"));
  ASSERT_TRUE(config().LoadControllerInfo(""));
  const std::string before = ReadFile(info_path());
  std::vector<std::pair<std::string, bool>> steps;
  config().SetRewriteHook([&](const char* step) { steps.emplace_back(step, LockableByAnotherProcess(info_path())); });

  {
    // A holder that never lets go: every try fails without waiting for it,
    // and the answer says why.
    LockHolder holder(info_path());
    std::string error;
    EXPECT_FALSE(config().ReloadControllerInfo(true, &error));
    EXPECT_NE(error.find("locked by another process"), std::string::npos) << error;
    EXPECT_FALSE(config().IsMaintenanceModeEnabled());
    EXPECT_EQ(config().GetControllerList().size(), 1u);
    EXPECT_EQ(ReadFile(info_path()), before);
    EXPECT_TRUE(steps.empty());
  }
  ASSERT_TRUE(config().ReloadControllerInfo(true));
  EXPECT_TRUE(config().IsMaintenanceModeEnabled());
  // The lock is held at every step, also once the new file has the name.
  ASSERT_EQ(steps.size(), 3u);
  for (const auto& [step, lockable] : steps) EXPECT_FALSE(lockable) << step;
  EXPECT_TRUE(LockableByAnotherProcess(info_path()));

  steps.clear();
  ASSERT_TRUE(config().ReloadControllerInfo(false));
  ASSERT_EQ(steps.size(), 3u);
  for (const auto& [step, lockable] : steps) EXPECT_FALSE(lockable) << step;

  // Shut-down: a switch that finds the lock taken gives up at once.
  LockHolder holder(info_path());
  config().StopControllerInfoRewrites();
  std::string error;
  EXPECT_FALSE(config().ReloadControllerInfo(true, &error));
  EXPECT_NE(error.find("shutting down"), std::string::npos) << error;
}

// A full disk. With one page free the new text cannot be written whole: the
// file, the mode in memory and the controller list stay, and so does the
// mode after a restart. With two pages the copy fits but nothing more: the
// switch is then done whole or not at all, and file and memory agree.
TEST_F(ControllerInfoFixture, FullDiskLeavesFileAndModeAsTheyWere) {
  for (const size_t free_bytes : {4096, 8192}) {
    SCOPED_TRACE(free_bytes);
    const std::string small = dir().File("small-" + std::to_string(free_bytes));
    ASSERT_TRUE(std::filesystem::create_directory(small));
    const std::string info = small + "/controller-info.xml";
    const std::string proxy = dir().File("small-proxy.xml");
    WriteProxyConfig(proxy, info);
    const int result = zyn::testing::RunOnSmallTmpfs(small, 256 * 1024, [&]() -> int {
      // Eight TLS controllers: a file of more than one page.
      std::string children;
      for (int i = 1; i <= 8; ++i) {
        children += Controller("aaaaaaaa-0000-4000-8000-00000000000" + std::to_string(i),
                               "<server>10.0.0." + std::to_string(i) + "</server>", true);
      }
      WriteControllerInfoTo(info, children);
      ConfigManager running(1235);
      if (!running.LoadProxyConfig(proxy) || !running.LoadControllerInfo("")) return 10;
      const std::string before = ReadFile(info);
      if (before.size() <= 4096 || before.size() > 8192) return 11;
      if (!zyn::testing::FillLeaving(small, free_bytes)) return 12;
      std::string error;
      const bool switched = running.ReloadControllerInfo(true, &error);
      if (free_bytes == 4096 && switched) return 1;
      if (!switched && error.find("could not be written") == std::string::npos) return 2;
      if (!switched && ReadFile(info) != before) return 3;
      if (running.IsMaintenanceModeEnabled() != switched) return 4;
      if (running.GetControllerList().size() != (switched ? 0u : 8u)) return 5;
      if (access((info + ".new").c_str(), F_OK) == 0) return 6;
      ConfigManager restarted(1235);
      if (!restarted.LoadProxyConfig(proxy) || !restarted.LoadControllerInfo("")) return 7;
      if (restarted.IsMaintenanceModeEnabled() != switched) return 8;
      if (switched) return 0;
      // With room again the same switch goes through.
      if (unlink((small + "/fill").c_str()) != 0) return 13;
      if (!running.ReloadControllerInfo(true)) return 9;
      if (!running.IsMaintenanceModeEnabled() || !running.GetControllerList().empty()) return 14;
      return 0;
    });
    if (result == zyn::testing::kNoMountNamespace) GTEST_SKIP() << "no private mount namespace";
    EXPECT_EQ(result, 0);
  }
}

struct KillCase {
  const char* step;
  bool new_content;  // what the file holds after the next start
};

class KillDuringRewriteTest : public ControllerInfoFixture, public ::testing::WithParamInterface<KillCase> {};

TEST_P(KillDuringRewriteTest, NextStartFindsTheOldOrTheNewFile) {
  WriteControllerInfo(Controller(kA, "<server>10.0.0.1</server>"));
  // A writer process switches maintenance on and is killed (SIGKILL) at the
  // step.
  zyn::net::testing::ChildProcess writer({ZYN_CONTROLLER_INFO_WRITER_PATH, proxy_config_path(), "on", GetParam().step});
  EXPECT_EQ(writer.Wait(), 128 + SIGKILL) << writer.output();
  ConfigManager next(1235);
  ASSERT_TRUE(next.LoadProxyConfig(proxy_config_path()));
  ASSERT_TRUE(next.LoadControllerInfo(""));
  EXPECT_EQ(next.IsMaintenanceModeEnabled(), GetParam().new_content);
  const std::string text = ReadFile(info_path());
  EXPECT_NE(text.find("10.0.0.1"), std::string::npos) << text;
  EXPECT_EQ(access((info_path() + ".new").c_str(), F_OK), -1);
}

INSTANTIATE_TEST_SUITE_P(Steps, KillDuringRewriteTest,
                         ::testing::Values(KillCase{"temp-written", false}, KillCase{"renamed", true},
                                           KillCase{"committed", true}),
                         [](const ::testing::TestParamInfo<KillCase>& info) {
                           std::string name;
                           for (const char* c = info.param.step; *c; ++c) {
                             if (*c != '-') name += *c;
                           }
                           return name;
                         });

TEST_F(ControllerInfoFixture, HttpProxiesRotateAndAnEmptyEndpointIsSkipped) {
  const std::string path = dir().File("http-proxy.xml");
  std::ofstream(path) << "<config><httpProxiesList><p><endpoint>tcp://10.1.0.1:3128</endpoint></p>"
                         "<p><endpoint></endpoint></p><p><endpoint>tcp://10.1.0.2:3128</endpoint></p>"
                         "<p><endpoint>tcp://10.1.0.3:3128</endpoint></p></httpProxiesList></config>";
  EXPECT_FALSE(config().GetNextHttpProxyEndpoint());
  ASSERT_TRUE(config().LoadHttpProxyConfig(path));
  const auto proxies = config().GetHttpProxies().second;
  ASSERT_EQ(proxies.size(), 3u);
  for (size_t i : {1, 2, 0, 1}) EXPECT_EQ(config().GetNextHttpProxyEndpoint(), proxies[i]);
  EXPECT_FALSE(config().LoadHttpProxyConfig(dir().File("absent.xml")));
  std::ofstream(path) << "<config/>";
  EXPECT_THROW(config().LoadHttpProxyConfig(path), std::exception);
}

}  // namespace
}  // namespace zyn::ZynProxy
