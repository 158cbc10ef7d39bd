// Cost of a counter update on the forwarding path, alone and with several
// threads updating one shared counter (the per-priority and total values
// that all connections of a provider feed).
#include <benchmark/benchmark.h>

#include "platform/metrics/frequency_counter.h"
#include "platform/metrics/latency_counter.h"
#include "platform/metrics/metric.h"
#include "platform/metrics/unit_counter.h"

namespace zyn::metrics {
namespace {

MetricRegistry& Registry() {
  static MetricRegistry registry;
  return registry;
}

void BM_FrequencyCounterUpdate(benchmark::State& state) {
  static Metric<FrequencyCounter> counter(Registry(), "bench/ingress");
  for (auto _ : state) counter->update();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FrequencyCounterUpdate)->ThreadRange(1, 8)->UseRealTime();

void BM_UnitCounterIncrement(benchmark::State& state) {
  static Metric<UnitCounterT<uint64_t>> counter(Registry(), "bench/size");
  for (auto _ : state) ++*counter;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnitCounterIncrement)->ThreadRange(1, 8)->UseRealTime();

void BM_LatencyCounterUpdate(benchmark::State& state) {
  static Metric<LatencyCounterT> counter(Registry(), "bench/duration");
  uint64_t sample = 0;
  for (auto _ : state) counter->update(++sample & 1023);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LatencyCounterUpdate)->ThreadRange(1, 8)->UseRealTime();

// One thread per counter: what a connection pays when nothing contends.
void BM_FrequencyCounterUpdatePerThread(benchmark::State& state) {
  Metric<FrequencyCounter> counter(Registry(), "bench/own", tags{{"thread", std::to_string(state.thread_index())}});
  for (auto _ : state) counter->update();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FrequencyCounterUpdatePerThread)->ThreadRange(1, 8)->UseRealTime();

}  // namespace
}  // namespace zyn::metrics

BENCHMARK_MAIN();
