// Running commands through real child processes: exit status, a killed
// child, a child that never reads, and the descriptor helpers.
#include "monitoring/util.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/logging/logging_harness.h"

namespace zyn::monitoring {
namespace {

const std::string kChild = ZYN_PROCESS_TEST_CHILD;

TEST(ExecuteCmdTest, ResultOfTheCommand) {
  struct Case {
    std::string args;
    int result;
  };
  const std::vector<Case> cases = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"signal 9", SIGKILL},  // raw wait status of a killed child
      {"signal 15", SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    std::string error = "stale";
    EXPECT_EQ(Util::ExecuteCmd(kChild + " " + c.args, std::string(100000, 'x'), error), c.result);
    EXPECT_EQ(error, "");
  }
}

TEST(ExecuteCmdTest, InputArrivesWhole) {
  logging::testing::TempDir dir;
  std::string input;
  for (int i = 0; i < 50000; ++i) input += std::to_string(i) + ",";
  std::string error;
  ASSERT_EQ(Util::ExecuteCmd(kChild + " copy " + dir.path() + "/in", input, error), 0) << error;
  std::ifstream in(dir.path() + "/in");
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), input);
}

TEST(ExecuteCmdTest, ChildThatNeverReadsFailsTheWriteWithoutSigpipe) {
  // "true" exits at once; the write meets a closed pipe. With SIGPIPE at its
  // default action the process would die here.
  signal(SIGPIPE, SIG_DFL);
  std::string error;
  EXPECT_EQ(Util::ExecuteCmd("true", std::string(1 << 20, 'x'), error), -1);
  EXPECT_EQ(error, "write failed: " + Util::GetErrMsg(EPIPE));
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(ExecuteCmdTest, CommandThatCannotStart) {
  std::string error;
  EXPECT_EQ(Util::ExecuteCmd("/nonexistent/program", "", error), -1);
  EXPECT_EQ(error, "HmquserCompat_POpen failed");
}

TEST(UtilTest, DescriptorHelpers) {
  EXPECT_EQ(Util::GetErrMsg(0), "");
  EXPECT_EQ(Util::GetErrMsg(ENOENT), "No such file or directory");
  HmquserCompat_POpenHandle closed;
  std::string error = "stale";
  EXPECT_EQ(Util::ClosePipeKvo(closed, error), 0);
  EXPECT_EQ(error, "");

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_EQ(Util::IsReadyToBeRead(fds[0], nullptr, 0), 0);
  ASSERT_EQ(Util::WriteData(fds[1], "abc", 3), 0);
  EXPECT_EQ(Util::WriteData(fds[1], "", 0), 0);
  EXPECT_EQ(Util::IsReadyToBeRead(fds[0], nullptr, 1), 1);
  // A readable shutdown descriptor sets the stop flag.
  int shutdown_fds[2];
  ASSERT_EQ(pipe(shutdown_fds), 0);
  ASSERT_EQ(write(shutdown_fds[1], "s", 1), 1);
  fdShutdown.fd = shutdown_fds[0];
  bool stop = false;
  EXPECT_EQ(Util::IsReadyToBeRead(-1, &stop, 1), 0);
  EXPECT_TRUE(stop);
  fdShutdown.fd = -1;
  EXPECT_EQ(Util::WriteData(-1, "x", 1), -1);
  EXPECT_EQ(errno, EBADF);
  for (int fd : {fds[0], fds[1], shutdown_fds[0], shutdown_fds[1]}) close(fd);
}

}  // namespace
}  // namespace zyn::monitoring
