// Throughput of the channel scheduler, of a channel's operation queue served
// through it, and of the weighted round-robin queue, with 1, 100 and 10,000
// channels. The dispatcher runs posted tasks on the benchmark thread, so the
// figures are the scheduling cost alone.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "rpc/connection/queue.h"
#include "rpc/connection/rpc_channel_scheduler.h"
#include "rpc/connection/srr_queue.h"
#include "tests/rpc/connection/connection_doubles.h"

namespace zyn::rpc {
namespace {

using testing::FakeChannel;
using zyn::testing::ManualDispatcher;

RpcChannelPriority PriorityOf(int64_t i) { return static_cast<RpcChannelPriority>(i % 3); }

// Channel visits: every channel has 10 operations of no cost.
void BM_SchedulerVisits(benchmark::State& state) {
  const int64_t n = state.range(0);
  constexpr uint64_t kOps = 10;
  ManualDispatcher dispatcher;
  auto scheduler = std::make_shared<RpcChannelScheduler>(1, dispatcher);
  std::vector<std::shared_ptr<FakeChannel>> channels;
  for (int64_t i = 0; i < n; ++i) channels.push_back(std::make_shared<FakeChannel>("c", PriorityOf(i), 0));
  uint64_t ops = 0;
  for (auto _ : state) {
    for (auto& c : channels) {
      c->set_pending(kOps);
      scheduler->Enqueue(c);
    }
    dispatcher.RunAll();
    ops += kOps * static_cast<uint64_t>(n);
  }
  state.counters["ops/s"] = benchmark::Counter(static_cast<double>(ops), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SchedulerVisits)->Arg(1)->Arg(100)->Arg(10000);

// A channel whose work is a real operation queue, served as the channel
// implementation serves it: an Append that finds the queue idle enqueues the
// channel; Process runs a batch and marks the queue idle once drained.
class QueueChannel : public FakeChannel, public std::enable_shared_from_this<QueueChannel> {
 public:
  using Operation = std::function<void()>;

  QueueChannel(RpcChannelPriority priority, ChannelScheduler& scheduler)
      : FakeChannel("q", priority, 0), scheduler_(scheduler) {}

  void Append(Operation op) {
    bool was_idle = false;
    queue_.Append(std::move(op), &was_idle);
    if (was_idle) scheduler_.Enqueue(shared_from_this());
  }

  bool Process(size_t max_operations) override {
    Operation op;
    for (size_t i = 0; i < max_operations && queue_.TakeFront(&op); ++i) op();
    return queue_.MarkIdleIfEmpty() > 0;
  }

 private:
  ChannelScheduler& scheduler_;
  queue::SynchronizedQueue<Operation> queue_;
};

void BM_OperationQueue(benchmark::State& state) {
  const int64_t n = state.range(0);
  constexpr int kOps = 10;
  ManualDispatcher dispatcher;
  auto scheduler = std::make_shared<RpcChannelScheduler>(1, dispatcher);
  std::vector<std::shared_ptr<QueueChannel>> channels;
  for (int64_t i = 0; i < n; ++i) channels.push_back(std::make_shared<QueueChannel>(PriorityOf(i), *scheduler));
  uint64_t ran = 0;
  for (auto _ : state) {
    for (auto& c : channels) {
      for (int k = 0; k < kOps; ++k) c->Append([&ran] { ++ran; });
    }
    dispatcher.RunAll();
  }
  benchmark::DoNotOptimize(ran);
  state.counters["ops/s"] = benchmark::Counter(static_cast<double>(ran), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OperationQueue)->Arg(1)->Arg(100)->Arg(10000);

// The egress configuration: push then pop `n` items spread over the four keys.
void BM_SrrQueuePushPop(benchmark::State& state) {
  const int64_t n = state.range(0);
  using Egress = sched::SrrQueue<int, 4>;
  Egress q({{{127, 10}, {96, 5}, {64, 2}, {32, 1}}});
  const uint32_t keys[] = {127, 96, 64, 32};
  int item = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < n; ++i) q.push(static_cast<int>(i), keys[i % 4], nullptr);
    while (q.pop(&item) != sched::SrrPopResult::EMPTY) {
    }
  }
  benchmark::DoNotOptimize(item);
  state.counters["items/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SrrQueuePushPop)->Arg(1)->Arg(100)->Arg(10000);

}  // namespace
}  // namespace zyn::rpc

BENCHMARK_MAIN();
