// The node facts from the issue file, the serial-number file and the host
// configuration file, under a root of the test's own.
#include "monitoring/node_info_helper.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/root/root_path.h"
#include "tests/logging/logging_harness.h"

namespace zyn::monitoring {
namespace {

// Gives each test an empty root of its own. The variable is set before a test body can call
// RootPath, and unset before root_ is destroyed, since members outlive the destructor's body.
class NodeInfoHelperTest : public ::testing::Test {
 protected:
  NodeInfoHelperTest() {
    setenv("ZYN_ROOT", root_.path().c_str(), 1);
    // mkdir creates a single level, so each parent has to come before its child.
    mkdir((root_.path() + "/etc").c_str(), 0700);
    mkdir((root_.path() + "/etc/quorix").c_str(), 0700);
    mkdir((root_.path() + "/etc/quorix/zyn").c_str(), 0700);
    mkdir((root_.path() + "/common").c_str(), 0700);
    mkdir((root_.path() + "/common/configs").c_str(), 0700);
  }
  ~NodeInfoHelperTest() override { unsetenv("ZYN_ROOT"); }

  void Issue(const std::string& text) { root_.Write("etc/zyn_issue", text); }
  // Each call builds a new helper, so nothing an earlier one has remembered carries over.
  NodeInfoHelper Helper() { return NodeInfoHelper(RootPath(kHostCfgPath), RootPath(kIssueFilePath)); }

  logging::testing::TempDir root_;
};

TEST_F(NodeInfoHelperTest, ManagedAndManagerNodes) {
  struct Case {
    std::string issue;
    std::optional<bool> managed;
    std::optional<bool> manager;
  };
  // nullopt means the type is not known, which differs from a known "no". In the case with two
  // node-type lines the answers match different lines: not managed fits the standalone edge,
  // manager fits the second line.
  const std::vector<Case> cases = {
      {"node-type: zyn-standalone-edge\n", false, false},
      {"node-type: zyn-edge\n", true, false},
      {"node-type: zyn-kvo\n", true, false},
      {"node-type: zyn-manager\n", true, true},
      {"node-type: global-manager\n", true, true},
      {"version: 1\nnode-type: zyn-standalone-edge\nnode-type: zyn-manager\n", false, true},
      {"version: 1\n", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.issue);
    Issue(c.issue);
    // Has to be built per case, because a helper keeps the node type once it has found one.
    NodeInfoHelper helper = Helper();
    EXPECT_EQ(helper.IsManagedNode(), c.managed);
    EXPECT_EQ(helper.IsMpNode(), c.manager);
  }
}

// Follows one helper from unknown to known. A uuid set while the type is unknown is held back, not
// lost: GetNodeUuid gives "" at first and "u" once the issue file names a non-manager type.
TEST_F(NodeInfoHelperTest, NoIssueFile) {
  NodeInfoHelper helper = Helper();
  EXPECT_EQ(helper.IsManagedNode(), std::nullopt);
  EXPECT_EQ(helper.IsMpNode(), std::nullopt);
  helper.SetNodeUuid("u");
  EXPECT_EQ(helper.GetNodeUuid(), "");
  Issue("node-type: zyn-kvo\n");  // read again on the next call
  EXPECT_EQ(helper.GetNodeUuid(), "u");
  Issue("node-type: zyn-manager\n");  // known now: no effect
  EXPECT_EQ(helper.IsMpNode(), std::optional<bool>(false));
}

// On a manager node the value passed to SetNodeUuid is not used. The uuid is what follows the
// first equals sign, so "k=a=b" gives "a=b", and trailing blanks are kept.
TEST_F(NodeInfoHelperTest, ManagerUuidComesFromTheSerialNumberFile) {
  Issue("node-type: global-manager\n");
  NodeInfoHelper helper = Helper();
  helper.SetNodeUuid("ignored");
  EXPECT_EQ(helper.GetNodeUuid(), "");  // no serial-number file
  struct Case {
    std::string first_line;
    std::string uuid;
  };
  const std::vector<Case> cases = {
      {"uuid=abc", "abc"},
      {"k=a=b", "a=b"},
      {"no equals sign", ""},
      {"k=abc ", "abc "},
  };
  for (const Case& c : cases) {
    // The second line has an equals sign of its own, so the case without one in its first line
    // would fail if later lines were searched. One helper serves all the cases, which requires the
    // file to be read anew after each write.
    root_.Write("common/configs/serial_number", c.first_line + "\nsecond=line\n");
    EXPECT_EQ(helper.GetNodeUuid(), c.uuid) << c.first_line;
  }
}

TEST_F(NodeInfoHelperTest, HostConfigurationUuid) {
  NodeInfoHelper helper = Helper();
  EXPECT_EQ(helper.GetNodeUuidFromHostCfg(), "");
  const std::string path = root_.Write("etc/quorix/zyn/host-cfg.xml", "<config><!-- c --><uuid>u-1</uuid></config>");
  EXPECT_EQ(helper.GetNodeUuidFromHostCfg(), "u-1");
  root_.Write("etc/quorix/zyn/host-cfg.xml", "<config><uuid>u-2</uuid></config>");
  // Explicit times make each rewrite visible whatever the file system's clock resolution. This one
  // lies before the first write on a current clock, so a helper that only accepted newer files
  // would still answer u-1.
  const timespec times[2] = {{1700000000, 1}, {1700000000, 1}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(helper.GetNodeUuidFromHostCfg(), "u-2");
  root_.Write("etc/quorix/zyn/host-cfg.xml", "<config><uuid>u-3</uuid></config>");
  // Only the nanoseconds differ, 1 against 2, so comparing whole seconds would leave u-2 in place.
  const timespec later[2] = {{1700000000, 2}, {1700000000, 2}};  // same second
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
  EXPECT_EQ(helper.GetNodeUuidFromHostCfg(), "u-3");
  root_.Write("etc/quorix/zyn/host-cfg.xml", "<config><broken>");
  // The time changes here as well, so that u-3 cannot be expected merely because the file looks
  // untouched.
  const timespec broken[2] = {{1700000001, 0}, {1700000001, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), broken, 0), 0);
  EXPECT_EQ(helper.GetNodeUuidFromHostCfg(), "u-3");  // unreadable: the stored value
}

}  // namespace
}  // namespace zyn::monitoring
