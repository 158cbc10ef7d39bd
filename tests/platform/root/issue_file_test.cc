// ReadNodeTypeLine: the node type of the first marked line, and nothing for
// a file that is missing, unmarked, unreadable or far too large.
#include "platform/root/issue_file.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/root/bounded_file.h"
#include "tests/support/temp_dir.h"

namespace zyn {
namespace {

TEST(IssueFileTest, NodeTypeIsTheFirstMarkedLineWithoutTheMarker) {
  struct Case {
    const char* text;
    const char* node_type;
  };
  const Case cases[] = {
      {"version: 4.2.0.0.1\nnode-type: zyn-kvm\n", "zyn-kvm"},
      {"node-type: zyn-bms\nnode-type: zyn-edge\n", "zyn-bms"},
      {"node-type: zyn-edge", "zyn-edge"},
      {"node-type = zyn-kvm\nnode-type:zyn-kvm\n", ""},
      {"", ""},
  };
  testing::TempDir dir("zyn-issue");
  for (const Case& c : cases) {
    EXPECT_EQ(ReadNodeTypeLine(dir.Write("zyn_issue", c.text)), c.node_type) << c.text;
  }
  EXPECT_EQ(ReadNodeTypeLine(dir.File("absent")), "");
  EXPECT_EQ(ReadNodeTypeLine(dir.path()), "");
  EXPECT_EQ(ReadNodeTypeLine(dir.Write("huge", "node-type: zyn-kvm\n" + std::string(kMaxInputFileSize, 'x'))), "");
}

}  // namespace
}  // namespace zyn
