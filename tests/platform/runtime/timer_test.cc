#include "platform/runtime/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "tests/platform/runtime/loop_harness.h"

namespace zyn {
namespace {

using testing::Latch;
using testing::LoopThread;

constexpr int64_t kMs = 1'000'000;

TEST(AsioTimerFactory, DroppedHandleCancels) {
  boost::asio::io_context io;
  AsioTimerFactory timers(io);
  bool kept = false, dropped = false;
  auto handle = timers.Schedule(1 * kMs, [&] { kept = true; });
  timers.Schedule(1 * kMs, [&] { dropped = true; });
  io.run();
  EXPECT_TRUE(kept);
  EXPECT_FALSE(dropped);
}

TEST(AsioTimerFactory, OneShotsFireOnceInDeadlineOrder) {
  boost::asio::io_context io;
  AsioTimerFactory timers(io);
  std::vector<int> order;
  // Far enough apart that a stalled thread between the two calls cannot
  // swap their deadlines.
  auto late = timers.Schedule(1000 * kMs, [&] { order.push_back(3); });
  auto soon = timers.Schedule(5 * kMs, [&] { order.push_back(2); });
  auto past = timers.Schedule(-5 * kMs, [&] { order.push_back(1); });
  io.run();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(AsioTimerFactory, HandleDroppedFromAnotherThreadCancels) {
  LoopThread loop;
  AsioTimerFactory timers(loop.io());
  std::atomic<bool> fired{false};
  Latch sentinel;
  auto handle = timers.Schedule(30 * kMs, [&] { fired = true; });
  auto later = timers.Schedule(60 * kMs, [&] { sentinel.CountDown(); });
  handle.reset();  // this thread is not the loop thread
  ASSERT_TRUE(sentinel.Wait());
  EXPECT_FALSE(fired);
}

TEST(AsioTimerFactory, CancelStopsTimerButHandleStaysUsable) {
  boost::asio::io_context io;
  AsioTimerFactory timers(io);
  bool fired = false;
  auto handle = timers.Schedule(1 * kMs, [&] { fired = true; });
  handle->Cancel();
  handle->Cancel();
  io.run();
  EXPECT_FALSE(fired);
}

TEST(AsioTimerFactory, RepeatedFiresUntilDroppedInsideItsOwnCallback) {
  boost::asio::io_context io;
  AsioTimerFactory timers(io);
  int ticks = 0;
  TimerHandle handle;
  handle = timers.ScheduleRepeated(1 * kMs, [&] {
    if (++ticks == 3) handle.reset();
  });
  io.run();  // returns once nothing is pending: the timer did not re-arm
  EXPECT_EQ(ticks, 3);
}

TEST(AsioTimerFactory, RepeatedCancelledFromAnotherThreadStops) {
  LoopThread loop;
  AsioTimerFactory timers(loop.io());
  std::atomic<int> ticks{0};
  Latch two(2);
  auto handle = timers.ScheduleRepeated(1 * kMs, [&] {
    ++ticks;
    two.CountDown();
  });
  ASSERT_TRUE(two.Wait());
  handle->Cancel();
  // A tick that had already started may finish; none starts afterwards.
  int after_cancel = ticks.load();
  Latch sentinel;
  auto later = timers.Schedule(20 * kMs, [&] { sentinel.CountDown(); });
  ASSERT_TRUE(sentinel.Wait());
  EXPECT_LE(ticks.load(), after_cancel + 1);
}

TEST(AsioTimerFactory, NonPositivePeriodIsRefused) {
  boost::asio::io_context io;
  AsioTimerFactory timers(io);
  int ticks = 0;
  auto zero = timers.ScheduleRepeated(0, [&] { ++ticks; });
  auto negative = timers.ScheduleRepeated(-kMs, [&] { ++ticks; });
  ASSERT_NE(zero, nullptr);
  zero->Cancel();
  EXPECT_EQ(io.run(), 0u);
  EXPECT_EQ(ticks, 0);
}

// An owner that keeps its timer's handle and is itself kept alive only by the
// timer's callback: the cycle a self-rescheduling object builds.
struct Owner {
  TimerHandle timer;
  bool* destroyed;
  ~Owner() { *destroyed = true; }
};

TEST(AsioTimerFactory, FiredOneShotReleasesItsCallbackWithoutDeadlock) {
  boost::asio::io_context io;
  AsioTimerFactory timers(io);
  bool destroyed = false, fired = false;
  {
    auto owner = std::make_shared<Owner>();
    owner->destroyed = &destroyed;
    owner->timer = timers.Schedule(1 * kMs, [owner, &fired] { fired = true; });
  }
  io.run();
  EXPECT_TRUE(fired);
  // Releasing the callback dropped the owner, whose handle cancels the
  // already-fired timer.
  EXPECT_TRUE(destroyed);
}

TEST(AsioTimerFactory, CancelledTimerReleasesItsCallbackOnTheLoop) {
  boost::asio::io_context io;
  AsioTimerFactory timers(io);
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  auto handle = timers.ScheduleRepeated(1 * kMs, [token] {});
  token.reset();
  handle->Cancel();
  EXPECT_FALSE(watch.expired());  // the handle still holds the timer
  io.run();
  EXPECT_TRUE(watch.expired());
}

// A callback that holds its own timer's handle (an object that keeps its
// pending timer, the timer's callback keeping the object) is let go of when
// the io_context goes before the timer fires, so neither outlives it.
TEST(AsioTimerFactory, PendingTimerOfAGoneLoopReleasesItsCallback) {
  bool one_shot_gone = false, repeated_gone = false;
  {
    boost::asio::io_context io;
    AsioTimerFactory timers(io);
    auto one_shot = std::make_shared<Owner>();
    one_shot->destroyed = &one_shot_gone;
    one_shot->timer = timers.Schedule(3600'000 * kMs, [one_shot] {});
    auto repeated = std::make_shared<Owner>();
    repeated->destroyed = &repeated_gone;
    repeated->timer = timers.ScheduleRepeated(3600'000 * kMs, [repeated] {});
    one_shot.reset();
    repeated.reset();
    io.poll();
    EXPECT_FALSE(one_shot_gone);
    EXPECT_FALSE(repeated_gone);
  }
  EXPECT_TRUE(one_shot_gone);
  EXPECT_TRUE(repeated_gone);
}

TEST(AsioTimerFactory, ScheduleFromAnotherThreadRunsOnTheLoop) {
  LoopThread loop;
  AsioTimerFactory timers(loop.io());
  Latch fired;
  std::thread::id ran_on;
  std::thread::id loop_id;
  boost::asio::post(loop.io(), [&] { loop_id = std::this_thread::get_id(); });
  auto handle = timers.Schedule(1 * kMs, [&] {
    ran_on = std::this_thread::get_id();
    fired.CountDown();
  });
  ASSERT_TRUE(fired.Wait());
  EXPECT_EQ(ran_on, loop_id);
}

// Handles dropped on this thread while their timers expire on the loop:
// exercised for races and crashes (the sanitizer builds), and every kept
// timer still fires exactly once.
TEST(AsioTimerFactory, HandlesDroppedWhileExpiringOnTheLoop) {
  LoopThread loop;
  AsioTimerFactory timers(loop.io());
  constexpr int kTimers = 2000;
  std::atomic<int> kept_fired{0};
  Latch kept_done(kTimers / 2);
  std::vector<TimerHandle> kept;
  for (int i = 0; i < kTimers; ++i) {
    if (i % 2 == 0) {
      kept.push_back(timers.Schedule((i % 7) * 100'000, [&] {
        ++kept_fired;
        kept_done.CountDown();
      }));
    } else {
      auto dropped = timers.Schedule((i % 5) * 100'000, [] {});
      if (i % 3 == 0) dropped->Cancel();
    }
  }
  ASSERT_TRUE(kept_done.Wait());
  Latch sentinel;
  auto last = timers.Schedule(5 * kMs, [&] { sentinel.CountDown(); });
  ASSERT_TRUE(sentinel.Wait());
  EXPECT_EQ(kept_fired.load(), kTimers / 2);
}

}  // namespace
}  // namespace zyn
