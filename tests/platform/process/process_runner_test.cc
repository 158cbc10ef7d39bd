// Real children run to their end by RunProcess and started by SpawnChild:
// exit status and signal, both output streams while the input is fed, the
// output cap, the deadline, programs that cannot be run.
#include "platform/process/process_runner.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace zyn {
namespace {

using Outcome = RunResult::Outcome;

// Path of the helper program, supplied by the build; its first argument selects what it does.
const std::string kChild = ZYN_PROCESS_TEST_CHILD;

// True once `pid` is no child of this process any more (reaped).
bool Reaped(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD; }

// One run and its expected result. exit_code is -1 unless the child exited by itself, and signal
// is 0 unless a signal is the reported outcome. Standard output is compared by size only, standard
// error by its full text.
struct RunCase {
  const char* name;
  std::vector<std::string> argv;
  std::string input;
  size_t cap;
  Outcome outcome;
  int exit_code;
  int signal;
  size_t out_size;
  std::string err;
};

class RunProcessTest : public ::testing::TestWithParam<RunCase> {};

// The cap is inclusive: 5000 bytes under a cap of 5000 is a normal exit, while 300000 bytes under
// the same cap ends as kOutputCap with exactly the first 5000 kept and no exit code or signal
// reported.
TEST_P(RunProcessTest, EndsWithItsOutcome) {
  const RunCase& c = GetParam();
  RunOptions options;
  options.spawn.argv = c.argv;
  options.input = c.input;
  options.output_cap = c.cap;
  const RunResult r = RunProcess(options);
  // Compared as names so that a failure prints readable text; the std::string makes it a
  // comparison of contents and not of pointers.
  EXPECT_EQ(OutcomeName(r.outcome), std::string(OutcomeName(c.outcome)));
  EXPECT_EQ(r.exit_code, c.exit_code);
  EXPECT_EQ(r.signal, c.signal);
  EXPECT_EQ(r.out.size(), c.out_size);
  EXPECT_EQ(r.err, c.err);
  EXPECT_TRUE(r.input_complete);
  // RunProcess has to collect the child itself; one left behind would stay as a zombie.
  EXPECT_TRUE(Reaped(r.pid));
}

// A megabyte through "cat" passes the pipes' buffers both ways: input and
// output have to move together.
INSTANTIATE_TEST_SUITE_P(
    Commands, RunProcessTest,
    ::testing::Values(
        RunCase{"ExitStatus", {kChild, "exit", "3"}, "in", 100, Outcome::kExited, 3, 0, 0, ""},
        RunCase{"Signal", {kChild, "signal", "15"}, "", 100, Outcome::kSignaled, -1, SIGTERM, 0, ""},
        RunCase{"InputAndOutputTogether",
                {kChild, "cat", "-"},
                std::string(1 << 20, 'i'),
                2 << 20,
                Outcome::kExited,
                0,
                0,
                1 << 20,
                "done"},
        RunCase{"OutputAtTheCap", {kChild, "emit", "5000"}, "", 5000, Outcome::kExited, 0, 0, 5000, ""},
        RunCase{"OutputBeyondTheCap", {kChild, "emit", "300000"}, "", 5000, Outcome::kOutputCap, -1, 0, 5000, ""}),
    [](const ::testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

// The child closes its standard output and then sleeps, so the end of output must not be taken for
// the end of the child. Only the 200 ms deadline can finish this run.
TEST(RunProcessDeadlineTest, AHangingChildIsKilledAndReaped) {
  RunOptions options;
  options.spawn.argv = {kChild, "hang", "-"};
  options.deadline = std::chrono::milliseconds(200);
  const RunResult r = RunProcess(options);
  // It never ends by itself: ended and reaped, it was killed.
  EXPECT_EQ(r.outcome, Outcome::kDeadline);
  // Needed for the next check to mean anything: waitpid with -1 asks about any child, and would
  // also report ECHILD when there are none.
  EXPECT_GT(r.pid, 0);
  EXPECT_TRUE(Reaped(r.pid));
}

TEST(RunProcessTest, ProgramsThatCannotRun) {
  for (const auto& [argv, search] : std::vector<std::pair<std::vector<std::string>, bool>>{
           {{"/nonexistent/program", "arg"}, false},
           {{"zyn-no-such-program-on-path"}, true},
           {{"true"}, false}}) {  // no PATH search: "true" names a file here
    RunOptions options;
    options.spawn.argv = argv;
    options.spawn.search_path = search;
    const RunResult r = RunProcess(options);
    // A program that cannot be executed has its own outcome, with the errno in error and no pid.
    // The empty argv further down is kStartFailed instead, as there is nothing to execute.
    EXPECT_EQ(r.outcome, Outcome::kCannotRun) << argv[0];
    EXPECT_EQ(r.error, ENOENT) << argv[0];
    EXPECT_EQ(r.pid, -1);
  }
  RunOptions empty;
  EXPECT_EQ(RunProcess(empty).outcome, Outcome::kStartFailed);
  EXPECT_EQ(RunProcess(empty).error, EINVAL);
}

TEST(RunProcessTest, InputTheChildNeverTakesIsReportedWithoutSigpipe) {
  // With the default action a SIGPIPE delivered while feeding the child would kill this test
  // process, so reaching the checks is part of the result.
  signal(SIGPIPE, SIG_DFL);
  RunOptions options;
  options.spawn.argv = {kChild, "emit", "0"};
  // A megabyte is more than the pipe holds, so some input is still unwritten when the child, which
  // never reads, exits.
  options.input = std::string(1 << 20, 'x');
  const RunResult r = RunProcess(options);
  EXPECT_EQ(r.outcome, Outcome::kExited);
  EXPECT_EQ(r.exit_code, 0);
  // Lost input does not change the outcome: the child still counts as exited with 0, and the
  // caller learns of it only from these two fields.
  EXPECT_FALSE(r.input_complete);
  EXPECT_EQ(r.input_error, EPIPE);
  sigset_t pending;
  sigpending(&pending);
  // Blocking the signal during the write and leaving it pending would only postpone it; nothing
  // may remain for later.
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(RunProcessTest, EnvironmentGivenOrInherited) {
  RunOptions options;
  options.spawn.argv = {"env"};
  options.spawn.search_path = true;
  options.spawn.env = std::vector<std::string>{"ZYN_A=1", "ZYN_B=two words"};
  // The search uses this process's PATH, not the environment given.
  RunResult r = RunProcess(options);
  EXPECT_EQ(r.outcome, Outcome::kExited);
  // Equality, not a search: the child must get these two entries and nothing more.
  EXPECT_EQ(r.out, "ZYN_A=1\nZYN_B=two words\n");

  setenv("ZYN_RUNNER_TEST", "inherited", 1);
  // With no environment given the child inherits this process's, including the variable set just
  // above. The rest of it varies by machine, hence the search for a single line.
  options.spawn.env.reset();
  r = RunProcess(options);
  EXPECT_NE(r.out.find("ZYN_RUNNER_TEST=inherited\n"), std::string::npos);
}

TEST(SpawnChildTest, StreamsOnNullAFileAndAPipeInItsOwnGroup) {
  testing::TempDir dir;
  SpawnOptions options;
  options.argv = {kChild, "cat", "-"};
  options.in = ChildStream::kNull;
  options.out = ChildStream::kPipe;
  options.err = ChildStream::kFile;
  options.err_path = dir.File("err");
  options.own_process_group = true;
  SpawnedChild child;
  ASSERT_EQ(SpawnChild(options, &child), 0);
  // Only a stream set to kPipe hands a descriptor back; the null and file streams leave -1.
  EXPECT_EQ(child.in, -1);
  EXPECT_EQ(child.err, -1);
  // Asked before the child is reaped, while its pid still names it. A group leader's group id
  // equals its pid.
  EXPECT_EQ(getpgid(child.pid), child.pid);
  // /dev/null ends its input at once: "cat" copies nothing and says done.
  char byte;
  EXPECT_EQ(read(child.out, &byte, 1), 0);
  close(child.out);
  int status = 0;
  ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Read only after waitpid, when the child has certainly finished writing.
  std::ifstream err(dir.File("err"));
  std::stringstream text;
  text << err.rdbuf();
  EXPECT_EQ(text.str(), "done");
}

TEST(SpawnChildTest, Refusals) {
  SpawnedChild child;
  SpawnOptions options;
  EXPECT_EQ(SpawnChild(options, &child), EINVAL);
  options.argv = {kChild, "exit", "0"};
  // Asks for a file as input without naming one, which is refused as an invalid argument.
  options.in = ChildStream::kFile;
  EXPECT_EQ(SpawnChild(options, &child), EINVAL);
  options.in = ChildStream::kInherit;
  options.err = ChildStream::kFile;
  options.err_path = "/nonexistent/dir/err";
  // Starts as true so that the false below proves SpawnChild wrote it. The flag tells an error
  // file that cannot be opened from a program that cannot be executed, since both can give ENOENT.
  bool exec_failed = true;
  EXPECT_EQ(SpawnChild(options, &child, &exec_failed), ENOENT);
  EXPECT_FALSE(exec_failed);
  EXPECT_EQ(child.pid, -1);
}

}  // namespace
}  // namespace zyn
