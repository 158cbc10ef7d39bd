// Starting real child processes: words split on blanks with no shell, the
// pipe to the child's standard input, and programs that cannot be run.
#include "platform/process/popen.h"

#include <errno.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/logging/logging_harness.h"

namespace zyn {
namespace {

// Yields an empty string when the file is missing, so a child that wrote nothing fails the
// comparison.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Closes the pipe before waiting: a child that reads its input to the end, as "copy" does, would
// otherwise never exit and waitpid would block. Returns the raw wait status for the W* macros.
int Reap(HmquserCompat_POpenHandle& handle) {
  close(handle.fd);
  int status = 0;
  EXPECT_EQ(waitpid(handle.pid, &status, 0), handle.pid);
  return status;
}

TEST(POpenTest, SplitsOnBlanksWithoutAShell) {
  logging::testing::TempDir dir;
  const std::string out = dir.path() + "/args";
  // Runs of blanks and tabs separate words, and trailing ones add no empty word. Quotes do not
  // group, so 'a b' arrives as two words, and $HOME, ; and >x arrive literally: five lines in the
  // file.
  const std::string command = std::string(ZYN_PROCESS_TEST_CHILD) + "  args\t" + out + " 'a b' $HOME ; >x  ";
  HmquserCompat_POpenHandle handle;
  ASSERT_EQ(HmquserCompat_POpen(command.c_str(), "w", &handle), 0);
  EXPECT_GT(handle.pid, 0);
  const int status = Reap(handle);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadFile(out), "'a\nb'\n$HOME\n;\n>x\n");
}

TEST(POpenTest, ThePipeFeedsStandardInput) {
  logging::testing::TempDir dir;
  const std::string out = dir.path() + "/copy";
  const std::string command = std::string(ZYN_PROCESS_TEST_CHILD) + " copy " + out;
  HmquserCompat_POpenHandle handle;
  ASSERT_EQ(HmquserCompat_POpen(command.c_str(), "w", &handle), 0);
  ASSERT_EQ(write(handle.fd, "hello", 5), 5);
  EXPECT_EQ(WEXITSTATUS(Reap(handle)), 0);
  EXPECT_EQ(ReadFile(out), "hello");
}

// Errors come back as the return value, not through errno.
TEST(POpenTest, Refusals) {
  HmquserCompat_POpenHandle handle;
  EXPECT_EQ(HmquserCompat_POpen(nullptr, "w", &handle), EINVAL);
  EXPECT_EQ(HmquserCompat_POpen(" \t ", "w", &handle), EINVAL);
  EXPECT_EQ(HmquserCompat_POpen("true", "r", &handle), EINVAL);
  EXPECT_EQ(HmquserCompat_POpen("true", "w", nullptr), EINVAL);
  // The failed exec is reported to the caller itself rather than as a child's exit status, and
  // leaves no descriptor in the handle.
  EXPECT_EQ(HmquserCompat_POpen("/nonexistent/program arg", "w", &handle), ENOENT);
  EXPECT_EQ(handle.fd, -1);
  EXPECT_EQ(HmquserCompat_POpen("zyn-no-such-program-on-path", "w", &handle), ENOENT);
}

}  // namespace
}  // namespace zyn
