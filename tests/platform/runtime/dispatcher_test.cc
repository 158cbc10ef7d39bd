#include "platform/runtime/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/platform/runtime/loop_fixture.h"

namespace zyn {
namespace {

using testing::Latch;
using testing::LoopThread;

TEST(AsioDispatcher, PostNeverRunsInlineDispatchMayOnTheLoop) {
  LoopThread loop;
  AsioDispatcher dispatcher(loop.io());
  EXPECT_FALSE(dispatcher.IsLoopThread());

  std::vector<std::string> events;  // touched on the loop thread only
  Latch done;
  dispatcher.Post([&] {
    EXPECT_TRUE(dispatcher.IsLoopThread());
    dispatcher.Post([&] {
      events.push_back("posted");
      done.CountDown();
    });
    dispatcher.Dispatch([&] { events.push_back("dispatched"); });
    events.push_back("after calls");
  });
  ASSERT_TRUE(done.Wait());
  EXPECT_EQ(events, (std::vector<std::string>{"dispatched", "after calls", "posted"}));
}

TEST(AsioDispatcher, PostFromOffLoopThreadDoesNotRunInline) {
  boost::asio::io_context io;  // not running: nothing can run until run()
  AsioDispatcher dispatcher(io);
  bool ran = false;
  dispatcher.Post([&] { ran = true; });
  dispatcher.Dispatch([&] { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_EQ(io.run(), 2u);
  EXPECT_TRUE(ran);
}

// Only what the loop thread posts to its own loop counts: not posts from
// other threads, not Dispatch, not posts to another loop.
TEST(AsioDispatcher, OwnLoopPostsCountsThePostsOfTheLoopThreadToItsLoop) {
  LoopThread loop;
  LoopThread other;
  AsioDispatcher dispatcher(loop.io());
  AsioDispatcher elsewhere(other.io());
  const uint64_t outside = AsioDispatcher::OwnLoopPosts();
  Latch done(3);
  dispatcher.Post([&] { done.CountDown(); });
  EXPECT_EQ(AsioDispatcher::OwnLoopPosts(), outside);
  uint64_t counted = 0;
  dispatcher.Post([&] {
    const uint64_t start = AsioDispatcher::OwnLoopPosts();
    dispatcher.Dispatch([] {});
    elsewhere.Post([&] { done.CountDown(); });
    dispatcher.Post([&] { done.CountDown(); });
    dispatcher.Post([] {});
    counted = AsioDispatcher::OwnLoopPosts() - start;
  });
  ASSERT_TRUE(done.Wait());
  EXPECT_EQ(counted, 2u);
}

TEST(AsioDispatcher, PostsFromManyThreadsAllRunInOrderPerThread) {
  LoopThread loop;
  AsioDispatcher dispatcher(loop.io());
  constexpr int kThreads = 8, kPerThread = 2000;
  std::vector<std::vector<int>> seen(kThreads);  // written on the loop only
  Latch done(kThreads * kPerThread);
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        dispatcher.Post([&, t, i] {
          seen[t].push_back(i);
          done.CountDown();
        });
      }
    });
  }
  for (auto& p : producers) p.join();
  ASSERT_TRUE(done.Wait());
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kPerThread));
    for (int i = 0; i < kPerThread; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
  }
}

}  // namespace
}  // namespace zyn
