/*
 * Checks how the scheduler shares one dispatcher among channels: visits per cycle by priority, a
 * batch limit per visit, ten cycles per task and a single posted task at a time. The fixture's
 * cases use a ManualDispatcher, whose tasks wait until the test runs them, so the state between
 * Enqueue and execution can be examined. Their channels log visits to one shared list, which gives
 * the order across channels. The final case uses a real io_context with several producer threads
 * and checks completion and the thread that visits run on.
 */
#include "rpc/connection/rpc_channel_scheduler.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "tests/rpc/connection/connection_doubles.h"

namespace zyn::rpc {
namespace {

using testing::FakeChannel;
using zyn::testing::ManualDispatcher;

class RpcChannelSchedulerTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeChannel> Channel(const std::string& name, RpcChannelPriority priority, uint64_t pending) {
    return std::make_shared<FakeChannel>(name, priority, pending, &visits_);
  }

  // Declared ahead of scheduler_, which is constructed with it; members are destroyed in reverse
  // order, so the dispatcher also outlives the fixture's reference to the scheduler.
  ManualDispatcher dispatcher_;
  std::shared_ptr<RpcChannelScheduler> scheduler_ = std::make_shared<RpcChannelScheduler>(3, dispatcher_);
  std::vector<std::string> visits_;
};

TEST_F(RpcChannelSchedulerTest, EnqueueNeverRunsAChannelInlineAndPostsOncePerBusyPeriod) {
  auto a = Channel("a", RPC_CHANNEL_PRIORITY_NORMAL, 1);
  auto b = Channel("b", RPC_CHANNEL_PRIORITY_HIGH, 1);
  scheduler_->Enqueue(a);
  scheduler_->Enqueue(b);
  EXPECT_EQ(a->visits() + b->visits(), 0u);
  EXPECT_EQ(dispatcher_.pending(), 1u);  // the second Enqueue posted nothing
  EXPECT_EQ(dispatcher_.dispatch_calls(), 0u);

  ASSERT_TRUE(dispatcher_.RunOne());
  // Priority outweighs arrival: b was enqueued second but is HIGH, so it goes before a.
  EXPECT_EQ(visits_, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(dispatcher_.pending(), 0u);  // drained: idle again, nothing posted

  scheduler_->Enqueue(a);  // a new busy period posts again
  EXPECT_EQ(dispatcher_.pending(), 1u);
  EXPECT_EQ(scheduler_->name(), "RpcChannelScheduler[3]");
}

TEST_F(RpcChannelSchedulerTest, ServesChannelsFiveTwoOneByPriority) {
  auto high = Channel("H", RPC_CHANNEL_PRIORITY_HIGH, FakeChannel::kEndless);
  auto normal = Channel("N", RPC_CHANNEL_PRIORITY_NORMAL, FakeChannel::kEndless);
  auto low = Channel("L", RPC_CHANNEL_PRIORITY_LOW, FakeChannel::kEndless);
  // Enqueued from lowest to highest, so the expected order can come only from the priorities.
  scheduler_->Enqueue(low);
  scheduler_->Enqueue(normal);
  scheduler_->Enqueue(high);

  // One task: 10 cycles of 8 visits, then it posts its successor.
  ASSERT_TRUE(dispatcher_.RunOne());
  ASSERT_EQ(visits_.size(), 80u);
  EXPECT_EQ(std::vector<std::string>(visits_.begin(), visits_.begin() + 8),
            (std::vector<std::string>{"H", "H", "H", "H", "H", "N", "N", "L"}));
  EXPECT_EQ(dispatcher_.pending(), 1u);

  // Over many tasks the ratio holds exactly.
  dispatcher_.RunAll(99);
  std::map<std::string, int> served;
  for (const auto& v : visits_) ++served[v];
  // The first task and the 99 that follow make 100 tasks of 10 cycles, or 1,000 cycles, with 5, 2
  // and 1 visits in each. RunAll needs its limit here because endless channels cause a successor
  // to be posted every time.
  EXPECT_EQ(served["H"], 5000);
  EXPECT_EQ(served["N"], 2000);
  EXPECT_EQ(served["L"], 1000);
  // Operations are weighted twice, by visits and by batch size: one cycle runs 5 * 10 = 50 high, 2
  // * 5 = 10 normal and 1 low operation.
  EXPECT_EQ(high->operations_run(), 5000u * 10);
  EXPECT_EQ(normal->operations_run(), 2000u * 5);
  EXPECT_EQ(low->operations_run(), 1000u * 1);
}

TEST_F(RpcChannelSchedulerTest, SingleBusyChannelGetsTenVisitsPerTask) {
  auto only = Channel("x", RPC_CHANNEL_PRIORITY_LOW, FakeChannel::kEndless);
  scheduler_->Enqueue(only);
  ASSERT_TRUE(dispatcher_.RunOne());
  // A task is limited by cycles, not by a total of 80 visits: the low priority gets one visit per
  // cycle, so ten cycles give 10 visits even with no competitor.
  EXPECT_EQ(only->visits(), 10u);  // each visit is a whole cycle
  EXPECT_EQ(dispatcher_.pending(), 1u);
  ASSERT_TRUE(dispatcher_.RunOne());
  EXPECT_EQ(only->visits(), 20u);
}

TEST_F(RpcChannelSchedulerTest, ChannelWithWorkLeftAfterItsBatchIsServedAgain) {
  struct Case {
    RpcChannelPriority priority;
    size_t batch;
  };
  for (const Case& c :
       {Case{RPC_CHANNEL_PRIORITY_LOW, 1}, Case{RPC_CHANNEL_PRIORITY_NORMAL, 5}, Case{RPC_CHANNEL_PRIORITY_HIGH, 10}}) {
    auto channel = Channel("c", c.priority, c.batch + 2);
    scheduler_->Enqueue(channel);
    ASSERT_TRUE(dispatcher_.RunOne());
    // Two operations more than the batch: at batch 1, three operations take three visits; at batch
    // 5, seven run as 5 + 2; at batch 10, twelve run as 10 + 2.
    EXPECT_EQ(channel->visits(), c.batch == 1 ? 3u : 2u) << c.batch;
    EXPECT_EQ(channel->operations_run(), c.batch + 2);
    // This is the limit handed to the channel, not the work done: the last visit at batch 5 has
    // only two operations left, yet 5 is expected.
    EXPECT_EQ(channel->last_batch(), c.batch);
    // All the visits fit in one task, so the scheduler is idle again before the next case enqueues
    // its channel.
    EXPECT_EQ(dispatcher_.pending(), 0u);
  }
}

TEST_F(RpcChannelSchedulerTest, HighChannelArrivingMidCycleIsServedBeforeOthersContinue) {
  auto first = Channel("H1", RPC_CHANNEL_PRIORITY_HIGH, 1);
  auto second = Channel("H2", RPC_CHANNEL_PRIORITY_HIGH, 1);
  auto normal = Channel("N", RPC_CHANNEL_PRIORITY_NORMAL, 10);
  auto low = Channel("L", RPC_CHANNEL_PRIORITY_LOW, 1);
  bool enqueued = false;
  normal->set_on_process([&] {
    // The normal channel has 10 operations at 5 per visit, so this hook runs twice; the flag keeps
    // the second visit from enqueuing H2 again.
    if (!enqueued) scheduler_->Enqueue(second);  // from inside a visit
    enqueued = true;
  });
  scheduler_->Enqueue(first);
  scheduler_->Enqueue(normal);
  scheduler_->Enqueue(low);
  ASSERT_TRUE(dispatcher_.RunOne());
  EXPECT_EQ(dispatcher_.pending(), 0u);  // Enqueue during Run posts nothing
  // Stops the test before begin() + 4 could go past the end of a shorter list.
  ASSERT_GE(visits_.size(), 4u);
  // N still has a second visit due in this cycle when H2 arrives, but H2 is served first and N
  // resumes afterwards.
  EXPECT_EQ(std::vector<std::string>(visits_.begin(), visits_.begin() + 4),
            (std::vector<std::string>{"H1", "N", "H2", "N"}));
}

TEST_F(RpcChannelSchedulerTest, DestroyedChannelIsSkippedAndTheSchedulerGoesIdle) {
  auto gone = Channel("gone", RPC_CHANNEL_PRIORITY_NORMAL, 3);
  scheduler_->Enqueue(gone);
  std::weak_ptr<FakeChannel> weak = gone;
  gone.reset();
  EXPECT_TRUE(weak.expired());  // the scheduler holds queued channels weakly
  // The task posted for the lost channel is still queued; it has to run and find nothing to serve.
  ASSERT_TRUE(dispatcher_.RunOne());
  EXPECT_TRUE(visits_.empty());
  EXPECT_EQ(dispatcher_.pending(), 0u);

  // A fresh post shows that skipping the dead channel ended the busy period; a scheduler still
  // marked busy would post nothing and leave this channel waiting.
  auto next = Channel("next", RPC_CHANNEL_PRIORITY_NORMAL, 1);
  scheduler_->Enqueue(next);
  EXPECT_EQ(dispatcher_.pending(), 1u);
  dispatcher_.RunAll();
  EXPECT_EQ(next->visits(), 1u);
}

TEST_F(RpcChannelSchedulerTest, ChannelWithInvalidPriorityIsRefusedWithoutAborting) {
  // The values -1 and 3 lie just outside the range 0 to 2, which the threaded test below uses for
  // its priorities.
  for (int bad : {-1, 3, 127}) {
    auto channel = Channel("bad", static_cast<RpcChannelPriority>(bad), 1);
    scheduler_->Enqueue(channel);
    EXPECT_EQ(dispatcher_.pending(), 0u) << bad;
    EXPECT_EQ(RpcChannelScheduler::BatchSize(static_cast<RpcChannelPriority>(bad)), 0u);
  }
  // A refused channel must leave nothing behind that blocks or precedes a valid one.
  auto good = Channel("good", RPC_CHANNEL_PRIORITY_LOW, 1);
  scheduler_->Enqueue(good);
  dispatcher_.RunAll();
  EXPECT_EQ(visits_, std::vector<std::string>{"good"});
}

TEST_F(RpcChannelSchedulerTest, TaskOfADestroyedSchedulerDoesNothing) {
  auto channel = Channel("c", RPC_CHANNEL_PRIORITY_NORMAL, 1);
  scheduler_->Enqueue(channel);
  std::weak_ptr<RpcChannelScheduler> weak = scheduler_;
  scheduler_.reset();
  EXPECT_TRUE(weak.expired());  // the posted task does not keep it alive
  // The task outlives the scheduler in the dispatcher's queue, so RunOne still finds it, but the
  // channel must stay unvisited.
  ASSERT_TRUE(dispatcher_.RunOne());
  EXPECT_EQ(channel->visits(), 0u);
}

// Channels enqueued from many threads while the loop runs: each is served to
// completion exactly once per busy period.
TEST(RpcChannelSchedulerThreadsTest, EnqueueFromManyThreadsServesEveryChannel) {
  boost::asio::io_context io;
  // Keeps io.run() from returning for lack of work before the first Enqueue.
  auto guard = boost::asio::make_work_guard(io);
  AsioDispatcher dispatcher(io);
  auto scheduler = std::make_shared<RpcChannelScheduler>(1, dispatcher);
  std::thread loop([&io] { io.run(); });

  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  std::mutex mutex;
  std::condition_variable done_cv;
  int done = 0;
  std::atomic<bool> off_loop{false};
  std::vector<std::shared_ptr<FakeChannel>> channels;
  for (int i = 0; i < kThreads * kPerThread; ++i) {
    // Mixes the three priorities with 1 to 13 operations, so some channels finish in one visit and
    // others must be queued again.
    auto c = std::make_shared<FakeChannel>("c", static_cast<RpcChannelPriority>(i % 3), 1 + i % 13);
    // The hook takes a raw pointer because a captured shared_ptr would make the channel own itself
    // and never be freed.
    FakeChannel* raw = c.get();
    c->set_on_process([raw, &mutex, &done, &done_cv, &dispatcher, &off_loop] {
      if (!dispatcher.IsLoopThread()) off_loop = true;
      // Counts finished channels, not visits; the expected total is 8 * 200 = 1,600.
      if (raw->pending() == 0) {
        std::lock_guard<std::mutex> lock(mutex);
        ++done;
        done_cv.notify_one();
      }
    });
    channels.push_back(std::move(c));
  }
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      // Each producer has its own slice, for example 400 to 599 for t = 2, so no channel is
      // enqueued by two threads.
      for (int i = 0; i < kPerThread; ++i) scheduler->Enqueue(channels[t * kPerThread + i]);
    });
  }
  for (auto& p : producers) p.join();
  {
    std::unique_lock<std::mutex> lock(mutex);
    // EXPECT rather than ASSERT: returning early on a timeout would destroy a joinable
    // std::thread, which terminates the process.
    EXPECT_TRUE(done_cv.wait_for(lock, std::chrono::seconds(30), [&] { return done == kThreads * kPerThread; }));
  }
  guard.reset();
  io.stop();
  // Joined before the checks below, so no visit is still running while the counts are read.
  loop.join();
  EXPECT_FALSE(off_loop.load());
  for (int i = 0; i < kThreads * kPerThread; ++i) {
    EXPECT_EQ(channels[i]->operations_run(), static_cast<uint64_t>(1 + i % 13));
  }
}

}  // namespace
}  // namespace zyn::rpc
