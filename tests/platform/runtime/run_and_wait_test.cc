/*
 * Checks that RunAndWait runs a task on the loop's thread and holds the caller until the task ends
 * or the deadline passes. The cases differ in where the call comes from and whether the loop is
 * running: another thread waits, the loop thread runs the task inline, and a loop not yet started
 * leads to a timeout with the task still queued.
 */
#include "platform/runtime/run_and_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "platform/runtime/asio_event_loop.h"
#include "tests/support/wait.h"

namespace zyn {
namespace {

using testing::Latch;

// Deadline for calls that are expected to finish; it is reached only when something hangs.
std::chrono::steady_clock::time_point Later() { return std::chrono::steady_clock::now() + testing::kWaitDeadline; }

TEST(RunAndWait, FromAnotherThreadRunsOnTheLoopAndReturnsAfterIt) {
  AsioEventLoop loop(AsioEventLoop::Options{}, "run-and-wait");
  ASSERT_TRUE(loop.RunAsync(1));
  std::thread::id ran_on;
  int value = 0;
  ASSERT_TRUE(RunAndWait(
      loop.dispatcher(),
      [&] {
        ran_on = std::this_thread::get_id();
        value = 42;
      },
      Later()));
  EXPECT_EQ(value, 42);  // seen by the caller without further synchronisation
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

TEST(RunAndWait, OnTheLoopThreadRunsInlineInsteadOfWaitingForItself) {
  AsioEventLoop loop(AsioEventLoop::Options{}, "run-and-wait");
  ASSERT_TRUE(loop.RunAsync(1));
  Latch done;
  bool ran_before_return = false;
  bool returned = false;
  loop.dispatcher().Post([&] {
    bool ran = false;
    // A deadline already passed: only an inline run can report success.
    returned = RunAndWait(
        loop.dispatcher(), [&] { ran = true; }, std::chrono::steady_clock::now());
    ran_before_return = ran;
    done.CountDown();
  });
  ASSERT_TRUE(done.Wait());
  EXPECT_TRUE(returned);
  EXPECT_TRUE(ran_before_return);
}

TEST(RunAndWait, ReturnsFalseAtTheDeadlineWhenTheLoopDoesNotRunAndTheTaskRunsLater) {
  AsioEventLoop loop(AsioEventLoop::Options{}, "run-and-wait");
  // Shared with the task, which is still queued when RunAndWait returns and runs only after
  // RunAsync.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  EXPECT_FALSE(RunAndWait(
      loop.dispatcher(), [ran] { *ran = true; }, std::chrono::steady_clock::now()));
  EXPECT_FALSE(*ran);
  // The posted task owns what it touches: running it after the caller gave
  // up is harmless.
  ASSERT_TRUE(loop.RunAsync(1));
  // Polls, because the late task has no caller left to wake.
  EXPECT_TRUE(testing::WaitUntil([&] { return ran->load(); }));
}

TEST(RunAndWait, AnExceptionOfTheTaskReachesTheCallerNotTheLoop) {
  AsioEventLoop loop(AsioEventLoop::Options{}, "run-and-wait");
  ASSERT_TRUE(loop.RunAsync(1));
  // The exception is rethrown on this thread, so a caller has to expect whatever its task may
  // throw.
  EXPECT_THROW(RunAndWait(
                   loop.dispatcher(), [] { throw std::runtime_error("task failure"); }, Later()),
               std::runtime_error);
  // The loop goes on.
  EXPECT_TRUE(RunAndWait(
      loop.dispatcher(), [] {}, Later()));
  EXPECT_TRUE(loop.running());
}

}  // namespace
}  // namespace zyn
