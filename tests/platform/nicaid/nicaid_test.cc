// The SmartNIC facts from their file under the test's own root: absent
// (most nodes), present, malformed lines, something that is not a file.
#include "platform/nicaid/nicaid.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/root/root_path.h"
#include "tests/logging/logging_harness.h"

namespace zyn {
namespace {

// Points ZYN_ROOT at a temporary directory for each test. The variable is set before the first
// RootPath() call, which depends on it, and the directories are listed parent first because mkdir
// creates one level at a time.
class NicAidTest : public ::testing::Test {
 protected:
  NicAidTest() {
    setenv("ZYN_ROOT", root_.path().c_str(), 1);
    for (const char* dir : {"/etc", "/etc/quorix", "/etc/quorix/zyn"}) mkdir(RootPath(dir).c_str(), 0700);
  }
  ~NicAidTest() override { unsetenv("ZYN_ROOT"); }

  logging::testing::TempDir root_;
};

// A missing file is a normal state: Init succeeds and the getters return empty strings.
TEST_F(NicAidTest, NoFileMeansNoSmartNic) {
  EXPECT_TRUE(NicAid::Init());
  EXPECT_EQ(NicAid::GetSNUUIDOnSN(), "");
  EXPECT_EQ(NicAid::GetSNHostUUID(), "");
  EXPECT_EQ(NicAid::GetNodePersona(), "");
  EXPECT_EQ(NicAid::GetSNMgmtIPOnSN(), "");
}

TEST_F(NicAidTest, ValuesFromTheFileReadOnEveryCall) {
  // Mixes a comment, blank line, padded key and value, line without "=", CRLF ending, unknown key
  // and repeated key; none may disturb the others.
  root_.Write("etc/quorix/zyn/smartnic.conf",
              "# SmartNIC\n\n  sn_uuid = 99999999-0000-0000-0000-000000000001 \nsn_host_uuid=host-1\n"
              "no equals sign\nnode_persona=dpu\r\nsn_mgmt_ip=192.0.2.7\nunknown=x\nsn_host_uuid=host-2\n");
  EXPECT_TRUE(NicAid::Init());
  EXPECT_EQ(NicAid::GetSNUUIDOnSN(), "99999999-0000-0000-0000-000000000001");
  EXPECT_EQ(NicAid::GetSNHostUUID(), "host-2");  // the last one wins
  EXPECT_EQ(NicAid::GetNodePersona(), "dpu");
  EXPECT_EQ(NicAid::GetSNMgmtIPOnSN(), "192.0.2.7");
  // No second Init here: the getters must see the new text, and a key that has gone must not keep
  // its old value.
  root_.Write("etc/quorix/zyn/smartnic.conf", "sn_uuid=changed\n");
  EXPECT_EQ(NicAid::GetSNUUIDOnSN(), "changed");
  EXPECT_EQ(NicAid::GetNodePersona(), "");
}

TEST_F(NicAidTest, UnreadableFileFailsInit) {
  // Something exists at the path but cannot be read as a file, which, unlike absence, is an error.
  mkdir(RootPath(NicAid::kNicAidInfoPath).c_str(), 0700);  // a directory in its place
  std::string error;
  EXPECT_FALSE(NicAid::Init(&error));
  EXPECT_NE(error.find("smartnic.conf: not a regular file"), std::string::npos) << error;
  EXPECT_EQ(NicAid::GetSNUUIDOnSN(), "");
}

}  // namespace
}  // namespace zyn
