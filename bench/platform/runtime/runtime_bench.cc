// Costs of the runtime operations under the RPC hot path: posting a task to
// a running loop, arming and abandoning a timer, formatting log texts and
// making stream ids.
#include <benchmark/benchmark.h>

#include <atomic>

#include "platform/runtime/asio_event_loop.h"
#include "platform/runtime/retry_policy.h"
#include "platform/runtime/string_format.h"
#include "platform/runtime/uuid_generator.h"

namespace zyn {
namespace {

// Posts from a foreign thread and waits for the loop to drain each batch.
void BM_PostToRunningLoop(benchmark::State& state) {
  AsioEventLoop provider(AsioEventLoop::Options{}, "bench");
  provider.RunAsync(1);
  std::atomic<int64_t> done{0};
  int64_t posted = 0;
  for (auto _ : state) {
    provider.dispatcher().Post([&done] { done.fetch_add(1, std::memory_order_relaxed); });
    ++posted;
  }
  while (done.load() != posted) {
  }
  state.SetItemsProcessed(posted);
}
BENCHMARK(BM_PostToRunningLoop);

// The keep-alive pattern: arm a timer and replace it before it fires.
void BM_ScheduleAndDrop(benchmark::State& state) {
  AsioEventLoop provider(AsioEventLoop::Options{}, "bench");
  provider.RunAsync(1);
  TimerHandle handle;
  for (auto _ : state) {
    handle = provider.timers().Schedule(60'000'000'000, [] {});
  }
  handle.reset();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScheduleAndDrop);

void BM_StringFormat(benchmark::State& state) {
  for (auto _ : state) {
    std::string s = string_format("%s established connection cid:%u", "RpcConnectionKeeper[3]", 42u);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_StringFormat);

void BM_UuidLocked(benchmark::State& state) {
  uuids::UuidGenerator<policy::threading::Locked> generator;
  for (auto _ : state) benchmark::DoNotOptimize(generator());
}
BENCHMARK(BM_UuidLocked);

void BM_RetryPolicyNextDelay(benchmark::State& state) {
  RetryPolicy policy(1000, 60000, 2.0, RetryPolicy::kUnlimited);
  for (auto _ : state) benchmark::DoNotOptimize(policy.NextDelay());
}
BENCHMARK(BM_RetryPolicyNextDelay);

}  // namespace
}  // namespace zyn

BENCHMARK_MAIN();
