/*
 * Takes AsioEventLoop through start, stop, restart and destruction, first on an io_context of its
 * own and then on one handed in through Options. RunAsync puts the loop on another thread, so
 * those tests wait on a Latch before they read what a task or timer callback wrote to their
 * locals. Run occupies the test thread, so whatever ends it, a posted task or a second thread, is
 * set up before the call. A stop ends one run only: work can be posted while the loop is stopped,
 * and the next start runs it.
 */
#include "platform/runtime/asio_event_loop.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <csignal>
#include <future>
#include <memory>
#include <stdexcept>

#include <boost/asio/post.hpp>

#include "tests/platform/runtime/loop_harness.h"

namespace zyn {
namespace {

using testing::Latch;

// Nanoseconds in a millisecond, as Schedule takes nanoseconds: 60'000 * kMs is one minute.
constexpr int64_t kMs = 1'000'000;

TEST(AsioEventLoop, RunAsyncRunsTasksAndTimersOnOneNamedThread) {
  boost::property_tree::ptree config;
  config.put("rpc.forwarding.insert_src_cert_thumbprint", true);
  AsioEventLoop provider(AsioEventLoop::Options{}, config, "event-source");
  EXPECT_TRUE(provider.config().get<bool>("rpc.forwarding.insert_src_cert_thumbprint"));
  EXPECT_EQ(provider.name(), "event-source");
  EXPECT_TRUE(provider.RunAsync(1));
  // A second start is refused while the loop runs, and the first run goes on.
  EXPECT_FALSE(provider.RunAsync(1));
  EXPECT_TRUE(provider.running());

  Latch done(2);
  std::thread::id task_thread, timer_thread;
  // Linux limits a thread name to 16 bytes with its terminator; the 12 characters of
  // "event-source" fit uncut.
  char name[16] = {};
  provider.dispatcher().Post([&] {
    task_thread = std::this_thread::get_id();
    pthread_getname_np(pthread_self(), name, sizeof(name));
    done.CountDown();
  });
  // The handle has to stay in scope until the wait is over, since dropping it cancels the timer.
  auto timer = provider.timers().Schedule(1 * kMs, [&] {
    timer_thread = std::this_thread::get_id();
    done.CountDown();
  });
  ASSERT_TRUE(done.Wait());
  EXPECT_EQ(task_thread, timer_thread);
  EXPECT_NE(task_thread, std::this_thread::get_id());
  EXPECT_STREQ(name, "event-source");
  EXPECT_EQ(&provider.dispatcher(), static_cast<Dispatcher*>(&provider.asio_dispatcher()));

  provider.StopAndWait(true);
  EXPECT_FALSE(provider.running());
}

TEST(AsioEventLoop, StopAndWaitEndsTheRunningTaskFirstThenRestarts) {
  AsioEventLoop provider(AsioEventLoop::Options{}, "main");
  provider.RunAsync(1);
  Latch started;
  std::atomic<bool> finished{false};
  std::promise<void> release;
  auto released = release.get_future().share();
  provider.dispatcher().Post([&, released] {
    started.CountDown();
    released.wait();
    finished = true;
  });
  ASSERT_TRUE(started.Wait());
  // StopAndWait blocks until the current task ends, and that task waits for `release`. Called on
  // this thread ahead of set_value, it would deadlock.
  std::thread stopper([&] { provider.StopAndWait(true); });
  release.set_value();
  stopper.join();
  EXPECT_TRUE(finished);  // StopAndWait returned only after the task ended
  EXPECT_FALSE(provider.running());

  // The loop can be started again; work posted while stopped runs then.
  Latch again;
  provider.dispatcher().Post([&] { again.CountDown(); });
  EXPECT_TRUE(provider.RunAsync(1));
  EXPECT_TRUE(again.Wait());
}

TEST(AsioEventLoop, RunReturnsWhenStoppedFromAnotherThreadOrTheLoop) {
  AsioEventLoop provider(AsioEventLoop::Options{}, "main");
  // Stopped from a task on the loop itself.
  provider.dispatcher().Post([&] { provider.StopAndWait(true); });
  // The stop comes from a task inside this very call, so StopAndWait cannot wait for the loop to
  // end there: Run would never return.
  EXPECT_TRUE(provider.Run());

  // Stopped from another thread once the loop runs.
  Latch running;
  // Runs only once Run is under way, which keeps the stopper from stopping a loop that has not
  // started.
  provider.dispatcher().Post([&] { running.CountDown(); });
  std::thread stopper([&] {
    EXPECT_TRUE(running.Wait());
    provider.StopAndWait(true);
  });
  EXPECT_TRUE(provider.Run());
  stopper.join();
  EXPECT_FALSE(provider.running());
}

TEST(AsioEventLoop, StopOnSignalsEndsRun) {
  AsioEventLoop::Options options;
  options.stop_on_signals = true;
  options.ignore_sigpipe = true;
  AsioEventLoop provider(options, "main");
  // Raised from a task so that the signal arrives while Run is executing. The default action of
  // SIGTERM would end the process.
  provider.dispatcher().Post([] { std::raise(SIGTERM); });
  EXPECT_TRUE(provider.Run());  // the process was not killed and Run returned
  // SIGPIPE is ignored: raising it does nothing.
  EXPECT_EQ(std::raise(SIGPIPE), 0);
}

TEST(AsioEventLoop, ExceptionInTaskIsLoggedAndTheLoopGoesOn) {
  AsioEventLoop provider(AsioEventLoop::Options{}, "main");
  provider.RunAsync(1);
  Latch after;
  provider.dispatcher().Post([] { throw std::runtime_error("task failure"); });
  // Queued behind the throwing task, so it runs only if the loop thread outlived the exception.
  provider.dispatcher().Post([&] { after.CountDown(); });
  EXPECT_TRUE(after.Wait());
}

TEST(AsioEventLoop, ExceptionInTaskLeavesRunToItsCaller) {
  AsioEventLoop provider(AsioEventLoop::Options{}, "main");
  provider.dispatcher().Post([] { throw std::runtime_error("task failure"); });
  // Run executes tasks on its caller's thread and lets the exception out there, whereas a loop
  // started with RunAsync keeps going.
  EXPECT_THROW(provider.Run(), std::runtime_error);
  EXPECT_FALSE(provider.running());
}

TEST(AsioEventLoop, DestroyedWithPendingWorkDropsItWithoutRunning) {
  std::atomic<bool> ran{false};
  // Both callbacks below hold a copy of `token`. Once the local one is reset, `watch` expires only
  // when both callbacks have been destroyed.
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  TimerHandle timer;
  {
    AsioEventLoop provider(AsioEventLoop::Options{}, "main");
    provider.RunAsync(1);
    timer = provider.timers().Schedule(60'000 * kMs, [&ran, token] { ran = true; });
    timer.reset();
    provider.StopAndWait(true);
    // Posted after the stop, so no thread is left to run it, and destroying the loop has to
    // release the task.
    provider.dispatcher().Post([&ran, token] { ran = true; });
    token.reset();
  }
  EXPECT_FALSE(ran);
  EXPECT_TRUE(watch.expired());
}

TEST(AsioEventLoop, RunsAnExternalIoContextAndLeavesItUsableAfterwards) {
  boost::asio::io_context io;
  AsioEventLoop::Options options;
  // The loop borrows this io_context, which is declared outside the block in order to outlive it.
  options.io_context = &io;
  {
    AsioEventLoop loop(options, "external");
    EXPECT_TRUE(loop.external_io_context());
    EXPECT_EQ(&loop.io_context(), &io);
    ASSERT_TRUE(loop.RunAsync(1));
    Latch done(2);
    std::thread::id task_thread, timer_thread;
    // Work posted to the io_context directly and through the loop's
    // dispatcher and timers runs on the one loop thread.
    boost::asio::post(io, [&] {
      task_thread = std::this_thread::get_id();
      done.CountDown();
    });
    auto timer = loop.timers().Schedule(1 * kMs, [&] {
      timer_thread = std::this_thread::get_id();
      done.CountDown();
    });
    ASSERT_TRUE(done.Wait());
    EXPECT_EQ(task_thread, timer_thread);
    EXPECT_NE(task_thread, std::this_thread::get_id());
    loop.StopAndWait(true);
    EXPECT_FALSE(loop.running());
    // Started again after a stop, like a loop of its own.
    Latch again;
    loop.dispatcher().Post([&] { again.CountDown(); });
    ASSERT_TRUE(loop.RunAsync(1));
    EXPECT_TRUE(again.Wait());
  }
  // The loop is gone, the io_context stays the caller's.
  bool ran = false;
  boost::asio::post(io, [&] { ran = true; });
  // A stopped io_context returns from run() at once, without running handlers, until restart() is
  // called.
  io.restart();
  io.run();
  EXPECT_TRUE(ran);
}

TEST(AsioEventLoop, OnAnIoContextThatOthersRunItStopsNothingItDoesNotRun) {
  testing::LoopThread runner;
  AsioEventLoop::Options options;
  options.io_context = &runner.io();
  {
    AsioEventLoop loop(options, "borrowed");
    Latch done;
    bool on_loop_thread = false;
    // The dispatcher's loop thread is whichever thread runs the io_context.
    loop.dispatcher().Post([&] {
      on_loop_thread = loop.dispatcher().IsLoopThread();
      done.CountDown();
    });
    ASSERT_TRUE(done.Wait());
    EXPECT_TRUE(on_loop_thread);
    loop.StopAndWait(true);  // the loop never ran: the runner goes on
  }
  Latch after;
  // This wait would time out if StopAndWait or the loop's destructor had stopped the runner's
  // io_context.
  boost::asio::post(runner.io(), [&] { after.CountDown(); });
  EXPECT_TRUE(after.Wait());
}

}  // namespace
}  // namespace zyn
