#include "rpc/connection/srr_queue.h"

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/connection/queue.h"

namespace zyn {
namespace {

using sched::SrrPopResult;

struct CountingMetrics : queue::QueueMetrics {
  void enqueue() override { ++enqueued; }
  void dequeue(int64_t latency_ns) override {
    ++dequeued;
    if (latency_ns < 0) ++negative_latencies;
  }
  void reset(uint64_t count) override { reset_counts.push_back(count); }
  int enqueued = 0;
  int dequeued = 0;
  int negative_latencies = 0;
  std::vector<uint64_t> reset_counts;
};

TEST(QueueTest, FifoWithMetricsAndClear) {
  CountingMetrics metrics;
  queue::Queue<int> q(&metrics);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(q.Append(i), static_cast<uint64_t>(i + 1));
  int v = -1;
  queue::Clock::time_point at;
  ASSERT_TRUE(q.TakeFront(&v, &at));
  EXPECT_EQ(v, 0);
  EXPECT_LE(at, queue::Clock::now());
  ASSERT_TRUE(q.TakeFront(&v));
  EXPECT_EQ(v, 1);
  EXPECT_EQ(q.size(), 3u);
  EXPECT_EQ(q.Clear(), 3u);
  EXPECT_TRUE(q.empty());
  EXPECT_FALSE(q.TakeFront(&v));
  EXPECT_EQ(metrics.enqueued, 5);
  EXPECT_EQ(metrics.dequeued, 2);
  EXPECT_EQ(metrics.negative_latencies, 0);
  EXPECT_EQ(metrics.reset_counts, std::vector<uint64_t>{3});
}

TEST(QueueTest, DestructionReportsUnservedItemsAndReleasesThem) {
  CountingMetrics metrics;
  auto item = std::make_shared<int>(1);
  {
    queue::SynchronizedQueue<std::shared_ptr<int>> q(&metrics);
    q.Append(item);
    q.Append(item);
    EXPECT_EQ(item.use_count(), 3);
  }
  EXPECT_EQ(item.use_count(), 1);
  EXPECT_EQ(metrics.reset_counts, std::vector<uint64_t>{2});
}

// A list-backed queue reuses the nodes it emptied: items keep their order
// and are released when taken, whatever the node they went into.
TEST(QueueTest, ReusedListNodesKeepOrderAndReleaseTheirItems) {
  queue::SynchronizedQueue<std::shared_ptr<int>> q;
  auto item = std::make_shared<int>(0);
  int next = 0, expected = 0;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 40; ++i) q.Append(std::make_shared<int>(next++));
    q.Append(item);
    for (int i = 0; i < 40; ++i) {
      std::shared_ptr<int> v;
      ASSERT_TRUE(q.TakeFront(&v));
      EXPECT_EQ(*v, expected++);
    }
    std::shared_ptr<int> v;
    ASSERT_TRUE(q.TakeFront(&v));
    EXPECT_EQ(v, item);
    v.reset();
    EXPECT_EQ(item.use_count(), 1);  // the emptied node kept nothing
  }
  EXPECT_TRUE(q.empty());
}

TEST(QueueTest, IdleFlagProtocol) {
  queue::SynchronizedQueue<int> q;
  EXPECT_TRUE(q.idle());
  bool was_idle = false;
  q.Append(1, &was_idle);
  EXPECT_TRUE(was_idle);  // the producer that finds it idle wakes the consumer
  q.Append(2, &was_idle);
  EXPECT_FALSE(was_idle);  // only once per busy period
  q.Append(3);             // without was_idle the flag is not read or changed
  EXPECT_FALSE(q.idle());
  int v;
  ASSERT_TRUE(q.TakeFront(&v));
  EXPECT_EQ(q.MarkIdleIfEmpty(), 2u);
  EXPECT_FALSE(q.idle());
  q.Clear();
  EXPECT_EQ(q.MarkIdleIfEmpty(), 0u);
  EXPECT_TRUE(q.idle());
}

// The egress-queue configuration: stream priorities 127, 96, 64, 32.
using EgressQueue = sched::SrrQueue<int, 4>;
EgressQueue::KeyWeight const kEgress[] = {{127, 10}, {96, 5}, {64, 2}, {32, 1}};

std::array<EgressQueue::KeyWeight, 4> EgressConfig(std::array<queue::QueueMetrics*, 4> hooks = {}) {
  std::array<EgressQueue::KeyWeight, 4> config;
  for (size_t i = 0; i < 4; ++i) config[i] = {kEgress[i].key, kEgress[i].weight, hooks[i]};
  return config;
}

// Removing items by a predicate takes them out of every sub-queue, keeps the
// others in order, counts them out of the total and reports them to the
// sub-queue's metrics.
TEST(SrrQueueTest, RemoveIfTakesMatchingItemsFromEveryKey) {
  CountingMetrics high, low;
  EgressQueue q(EgressConfig({nullptr, &high, nullptr, &low}));
  for (int i = 0; i < 6; ++i) q.push(96 * 100 + i, 96, nullptr);
  for (int i = 0; i < 4; ++i) q.push(32 * 100 + i, 32, nullptr);
  const std::vector<int> removed = q.remove_if([](int v) { return v % 2 == 1; });
  EXPECT_EQ(removed, (std::vector<int>{9601, 9603, 9605, 3201, 3203}));
  EXPECT_EQ(q.size(), 5u);
  EXPECT_EQ(high.reset_counts, std::vector<uint64_t>{3});
  EXPECT_EQ(low.reset_counts, std::vector<uint64_t>{2});
  EXPECT_TRUE(q.remove_if([](int) { return false; }).empty());
  std::vector<int> rest;
  int v = 0;
  while (q.pop(&v) != SrrPopResult::EMPTY) rest.push_back(v);
  EXPECT_EQ(rest, (std::vector<int>{9600, 9602, 9604, 3200, 3202}));
}

// Items that own something (frames are pointers) survive a removal that
// matches nothing in their sub-queue, and in the whole queue.
TEST(SrrQueueTest, RemoveIfLeavesOwningItemsOfUnmatchedKeysIntact) {
  using Owning = sched::SrrQueue<std::shared_ptr<int>, 2>;
  Owning q({{{96, 5, nullptr}, {32, 1, nullptr}}});
  for (int i = 0; i < 3; ++i) q.push(std::make_shared<int>(9600 + i), 96, nullptr);
  for (int i = 0; i < 2; ++i) q.push(std::make_shared<int>(3200 + i), 32, nullptr);
  EXPECT_EQ(q.remove_if([](const std::shared_ptr<int>& v) { return *v == 9601; }).size(), 1u);
  EXPECT_TRUE(q.remove_if([](const std::shared_ptr<int>&) { return false; }).empty());
  std::vector<int> rest;
  std::shared_ptr<int> v;
  while (q.pop(&v) != SrrPopResult::EMPTY) {
    ASSERT_TRUE(v);
    rest.push_back(*v);
  }
  EXPECT_EQ(rest, (std::vector<int>{9600, 9602, 3200, 3201}));
}

TEST(SrrQueueTest, ServesTenFiveTwoOneWhileAllKeysAreBusy) {
  EgressQueue q(EgressConfig());
  const int kCycles = 1000;
  // Each key gets exactly its share of kCycles cycles, so every pop of the
  // first 18 * kCycles is taken while all four keys are busy.
  for (const auto& kw : kEgress) {
    for (uint64_t i = 0; i < kw.weight * kCycles; ++i) q.push(static_cast<int>(kw.key), kw.key, nullptr);
  }
  std::map<int, int> served;
  int cycles = 0;
  int key = 0;
  for (int i = 0; i < 18 * kCycles; ++i) {
    const SrrPopResult r = q.pop(&key);
    ASSERT_NE(r, SrrPopResult::EMPTY);
    ++served[key];
    if (r == SrrPopResult::CYCLE_COMPLETE) {
      ++cycles;
      // A full cycle is 18 pops; the cycle always ends on the lowest key.
      EXPECT_EQ(key, 32);
      EXPECT_EQ((i + 1) % 18, 0);
    }
  }
  EXPECT_EQ(cycles, kCycles);
  EXPECT_EQ(served[127], 10 * kCycles);
  EXPECT_EQ(served[96], 5 * kCycles);
  EXPECT_EQ(served[64], 2 * kCycles);
  EXPECT_EQ(served[32], 1 * kCycles);
  EXPECT_EQ(q.size(), 0u);
  EXPECT_EQ(q.pop(&key), SrrPopResult::EMPTY);
}

TEST(SrrQueueTest, OneCycleIsServedHeaviestFirstInFifoOrder) {
  EgressQueue q(EgressConfig());
  // Pushed lightest first, to show that order of arrival across keys does not
  // matter, only weight; within a key it is FIFO.
  for (int key : {32, 64, 96, 127}) {
    for (int i = 0; i < 20; ++i) q.push(key * 100 + i, static_cast<uint32_t>(key), nullptr);
  }
  std::vector<int> cycle;
  int item = 0;
  SrrPopResult r;
  do {
    r = q.pop(&item);
    ASSERT_NE(r, SrrPopResult::EMPTY);
    cycle.push_back(item);
  } while (r != SrrPopResult::CYCLE_COMPLETE);
  std::vector<int> expected;
  for (int i = 0; i < 10; ++i) expected.push_back(12700 + i);
  for (int i = 0; i < 5; ++i) expected.push_back(9600 + i);
  for (int i = 0; i < 2; ++i) expected.push_back(6400 + i);
  expected.push_back(3200);
  EXPECT_EQ(cycle, expected);
}

TEST(SrrQueueTest, EmptySubQueueGivesUpItsShareAndPopNeverStallsWithItemsLeft) {
  EgressQueue q(EgressConfig());
  // Only the lowest key is busy: each pop is a whole cycle.
  for (int i = 0; i < 3; ++i) q.push(i, 32, nullptr);
  int item = -1;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(q.pop(&item), SrrPopResult::CYCLE_COMPLETE);
    EXPECT_EQ(item, i);
  }
  EXPECT_EQ(q.pop(&item), SrrPopResult::EMPTY);

  // Two items at 127 and one at 32: 127 runs dry before its weight is used.
  q.push(1, 127, nullptr);
  q.push(2, 127, nullptr);
  q.push(3, 32, nullptr);
  EXPECT_EQ(q.pop(&item), SrrPopResult::TAKEN);
  EXPECT_EQ(item, 1);
  EXPECT_EQ(q.pop(&item), SrrPopResult::TAKEN);
  EXPECT_EQ(item, 2);
  EXPECT_EQ(q.pop(&item), SrrPopResult::CYCLE_COMPLETE);
  EXPECT_EQ(item, 3);
}

TEST(SrrQueueTest, ArrivalAtKeyWithWeightLeftIsServedBeforeLaterKeysContinue) {
  EgressQueue q(EgressConfig());
  q.push(1, 127, nullptr);
  q.push(50, 64, nullptr);
  q.push(51, 64, nullptr);
  int item = 0;
  ASSERT_EQ(q.pop(&item), SrrPopResult::TAKEN);
  EXPECT_EQ(item, 1);
  ASSERT_EQ(q.pop(&item), SrrPopResult::TAKEN);
  EXPECT_EQ(item, 50);
  // 127 still has 9 of its 10 left in this cycle: a new item there goes first.
  q.push(2, 127, nullptr);
  ASSERT_NE(q.pop(&item), SrrPopResult::EMPTY);
  EXPECT_EQ(item, 2);
  ASSERT_NE(q.pop(&item), SrrPopResult::EMPTY);
  EXPECT_EQ(item, 51);
}

TEST(SrrQueueTest, ArrivalBehindTheCursorWaitsForTheSearchToWrapAround) {
  EgressQueue q(EgressConfig());
  q.push(60, 64, nullptr);
  q.push(61, 64, nullptr);
  q.push(30, 32, nullptr);
  int item = 0;
  ASSERT_EQ(q.pop(&item), SrrPopResult::TAKEN);
  ASSERT_EQ(q.pop(&item), SrrPopResult::TAKEN);  // 64's weight is used up
  q.push(1, 127, nullptr);
  // The search resumes after 64, so 32 goes first, and the cycle is not over
  // while 127 has an item and weight left.
  EXPECT_EQ(q.pop(&item), SrrPopResult::TAKEN);
  EXPECT_EQ(item, 30);
  EXPECT_EQ(q.pop(&item), SrrPopResult::CYCLE_COMPLETE);
  EXPECT_EQ(item, 1);
}

TEST(SrrQueueTest, UnknownKeyIsRefusedWithoutEffect) {
  CountingMetrics hooks[4];
  EgressQueue q(EgressConfig({&hooks[0], &hooks[1], &hooks[2], &hooks[3]}));
  bool was_idle = false;
  for (uint32_t bad : {0u, 33u, 128u, EgressQueue::kNoKey}) {
    EXPECT_EQ(q.push(9, bad, &was_idle), 0u) << bad;
  }
  EXPECT_FALSE(was_idle);
  EXPECT_TRUE(q.idle());
  EXPECT_EQ(q.size(), 0u);
  for (const auto& h : hooks) EXPECT_EQ(h.enqueued, 0);
  EXPECT_EQ(q.push(9, 64, &was_idle), 1u);
  EXPECT_TRUE(was_idle);
}

TEST(SrrQueueTest, IdleFlagOnlyMovesThroughWasIdleAndSize) {
  EgressQueue q(EgressConfig());
  q.push(1, 64, nullptr);  // the egress queue never asks for was_idle
  EXPECT_TRUE(q.idle());
  bool was_idle = false;
  EXPECT_EQ(q.push(2, 64, &was_idle), 2u);
  EXPECT_TRUE(was_idle);
  EXPECT_FALSE(q.idle());
  EXPECT_EQ(q.push(3, 96, &was_idle), 3u);
  EXPECT_FALSE(was_idle);
  int item;
  while (q.pop(&item) != SrrPopResult::EMPTY) {
  }
  EXPECT_FALSE(q.idle());  // draining alone does not mark it idle
  EXPECT_EQ(q.size(), 0u);
  EXPECT_TRUE(q.idle());
}

TEST(SrrQueueTest, HooksSeeTheirOwnKeyAndDestructionReportsWhatWasLeft) {
  CountingMetrics hooks[4];
  {
    EgressQueue q(EgressConfig({&hooks[0], &hooks[1], &hooks[2], &hooks[3]}));
    q.push(1, 127, nullptr);
    q.push(2, 127, nullptr);
    q.push(3, 32, nullptr);
    int item;
    q.pop(&item);
    EXPECT_EQ(hooks[0].enqueued, 2);
    EXPECT_EQ(hooks[0].dequeued, 1);
    EXPECT_EQ(hooks[3].enqueued, 1);
    EXPECT_EQ(hooks[1].enqueued + hooks[2].enqueued, 0);
  }
  EXPECT_EQ(hooks[0].reset_counts, std::vector<uint64_t>{1});
  EXPECT_EQ(hooks[1].reset_counts, std::vector<uint64_t>{0});
  EXPECT_EQ(hooks[3].reset_counts, std::vector<uint64_t>{1});
}

}  // namespace
}  // namespace zyn
