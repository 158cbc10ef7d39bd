// The agent in the real daemon: started without hubs, the daemon waits for
// the appliance-info file; once it gains a hub the daemon ends with status
// 0 through its ordinary shut-down.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/proxy/mpa/aph_file.h"
#include "tests/proxy/proxy_process.h"

namespace zyn::mpa::testing {
namespace {

using zyn::proxy::testing::ProxyProcess;
using zyn::proxy::testing::ProxyRoot;

TEST(AgentDaemonTest, AHubListThatAppearsEndsTheDaemonWithStatusZero) {
  ProxyRoot root;
  ProxyProcess proxy(root, {});
  ASSERT_TRUE(proxy.WaitFor("MPA: Check for APH config in the config file.")) << proxy.Stdout();
  AphFile file;
  file.hubs.push_back(Hub{"aaaaaaaa-0000-4000-8000-0000000000aa", "127.0.0.1", "", "", "", "9", "false", "", {}});
  root.Write("etc/quorix/zyn/appliance-info.xml.tmp", file.Xml());
  std::filesystem::rename(root.File("etc/quorix/zyn/appliance-info.xml.tmp"),
                          root.File("etc/quorix/zyn/appliance-info.xml"));
  // The agent polls every 10 s.
  const std::optional<int> status = proxy.Finish(std::chrono::seconds(40));
  ASSERT_TRUE(status) << proxy.Stdout();
  EXPECT_EQ(*status, 0) << proxy.Stdout() << proxy.Stderr();
  const std::string out = proxy.Stdout();
  const size_t found = out.find("MPA: APH config successfully retrieved. Terminating tnProxy.");
  ASSERT_NE(found, std::string::npos) << out;
  EXPECT_NE(out.find("[PROXY-MAIN] Stop zyn proxy", found), std::string::npos) << out;
  EXPECT_NE(out.find("[PROXY-MAIN] Done", found), std::string::npos) << out;
}

}  // namespace
}  // namespace zyn::mpa::testing
