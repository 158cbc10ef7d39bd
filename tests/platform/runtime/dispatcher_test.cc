#include "platform/runtime/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "tests/platform/runtime/loop_harness.h"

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

// Only what the loop thread posted to its own loop and has not yet run
// counts as queued: not posts from other threads, not Dispatch, not posts
// to another loop.
TEST(AsioDispatcher, HasQueuedOwnPostsSeesOnlyTheLoopThreadsWaitingPosts) {
  LoopThread loop;
  LoopThread other;
  AsioDispatcher dispatcher(loop.io());
  AsioDispatcher elsewhere(other.io());
  Latch done(2);
  std::vector<bool> seen;
  dispatcher.Post([&] {
    seen.push_back(dispatcher.HasQueuedOwnPosts());  // after a foreign post
    dispatcher.Dispatch([] {});
    elsewhere.Post([&] { done.CountDown(); });
    seen.push_back(dispatcher.HasQueuedOwnPosts() || elsewhere.HasQueuedOwnPosts());
    dispatcher.Post([&] {
      seen.push_back(dispatcher.HasQueuedOwnPosts());  // itself, once running
      done.CountDown();
    });
    seen.push_back(dispatcher.HasQueuedOwnPosts());
  });
  ASSERT_TRUE(done.Wait());
  EXPECT_EQ(seen, (std::vector<bool>{false, false, true, false}));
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

// The tests below run the io_context on the test thread itself, so that each
// handler's place in the loop is certain. A raw asio post stands for other
// work on the loop (a socket's completion).

// PostInTurn on the loop runs at the end of the turn, ahead of work queued
// before it; a plain Post still goes behind that work.
TEST(AsioDispatcherTurn, PostsInTurnRunAtItsEndAPlainPostGoesBehindOtherWork) {
  boost::asio::io_context io;
  AsioDispatcher dispatcher(io);
  std::vector<std::string> events;
  dispatcher.Post([&] {
    boost::asio::post(io, [&] { events.push_back("other work"); });
    dispatcher.PostInTurn([&] {
      events.push_back("b");
      dispatcher.PostInTurn([&] { events.push_back("c"); });
    });
    events.push_back("a");
  });
  io.run();
  EXPECT_EQ(events, (std::vector<std::string>{"a", "b", "c", "other work"}));

  events.clear();
  io.restart();
  dispatcher.Post([&] {
    boost::asio::post(io, [&] { events.push_back("other work"); });
    dispatcher.Post([&] { events.push_back("posted"); });
  });
  io.run();
  EXPECT_EQ(events, (std::vector<std::string>{"other work", "posted"}));
}

// A post is kept only when nothing the thread posted before waits in the
// io_context: otherwise the turn would run it ahead of its elder.
TEST(AsioDispatcherTurn, APostInTurnBehindAQueuedOneKeepsItsPlace) {
  boost::asio::io_context io;
  AsioDispatcher dispatcher(io);
  std::vector<std::string> events;
  boost::asio::post(io, [&] {
    AsioDispatcher::Turn turn(dispatcher);
    dispatcher.Post([&] { events.push_back("first, queued"); });
    dispatcher.PostInTurn([&] { events.push_back("second"); });
    turn.Finish();
    events.push_back("turn finished");
  });
  io.run();
  EXPECT_EQ(events, (std::vector<std::string>{"turn finished", "first, queued", "second"}));
}

// A task that posts itself for ever leaves the loop to other work after
// kMaxKeptTasks runs, and its chain goes on in order.
TEST(AsioDispatcherTurn, AnEndlessChainYieldsTheLoopAfterItsBound) {
  boost::asio::io_context io;
  AsioDispatcher dispatcher(io);
  constexpr int kLinks = 3 * static_cast<int>(AsioDispatcher::kMaxKeptTasks);
  std::vector<int> links;
  int other_at = -1;
  std::function<void()> link = [&] {
    if (links.empty()) boost::asio::post(io, [&] { other_at = static_cast<int>(links.size()); });
    links.push_back(static_cast<int>(links.size()));
    if (static_cast<int>(links.size()) < kLinks) dispatcher.PostInTurn(link);
  };
  dispatcher.Post(link);
  io.run();
  ASSERT_EQ(links.size(), static_cast<size_t>(kLinks));
  for (int i = 0; i < kLinks; ++i) ASSERT_EQ(links[i], i);
  EXPECT_GT(other_at, 0);
  EXPECT_LE(other_at, static_cast<int>(AsioDispatcher::kMaxKeptTasks) + 1);
}

// What a turn kept is never lost: a kept task that throws lets the exception
// out of run() and leaves the rest queued; a stop leaves it for the next run;
// a turn left by an exception queues what it kept.
TEST(AsioDispatcherTurn, KeptTasksSurviveAThrowAStopAndAnUnfinishedTurn) {
  boost::asio::io_context io;
  AsioDispatcher dispatcher(io);
  std::vector<std::string> events;
  dispatcher.Post([&] {
    dispatcher.PostInTurn([&] { throw std::runtime_error("kept task failed"); });
    dispatcher.PostInTurn([&] {
      events.push_back("after the throw");
      io.stop();
    });
    dispatcher.PostInTurn([&] { events.push_back("after the stop"); });
  });
  EXPECT_THROW(io.run(), std::runtime_error);
  EXPECT_TRUE(events.empty());
  io.run();
  EXPECT_EQ(events, (std::vector<std::string>{"after the throw"}));
  io.restart();
  io.run();
  EXPECT_EQ(events, (std::vector<std::string>{"after the throw", "after the stop"}));

  events.clear();
  io.restart();
  boost::asio::post(io, [&] {
    try {
      AsioDispatcher::Turn turn(dispatcher);
      dispatcher.PostInTurn([&] { events.push_back("kept, then queued"); });
      throw std::runtime_error("before Finish");
    } catch (const std::runtime_error&) {
      events.push_back("caught");
    }
  });
  io.run();
  EXPECT_EQ(events, (std::vector<std::string>{"caught", "kept, then queued"}));
}

}  // namespace
}  // namespace zyn
