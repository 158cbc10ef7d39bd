// Cost of the egress queue's metrics hooks per frame: one enqueue and one
// dequeue through a connection's per-priority hook, with and without the
// per-endpoint statistics (six or nine counters touched per frame), alone and
// with several threads sharing the same registry values as connections of
// one provider do.
#include <cstdint>
#include <memory>

#include <benchmark/benchmark.h>

#include "platform/metrics/metric_registry.h"
#include "rpc/connection/rpc_metrics.h"

namespace zyn::rpc {
namespace {

struct Shared {
  metrics::MetricRegistry registry;
  std::unique_ptr<RpcMetrics> rpc;
};

Shared& SharedFor(bool per_endpoint) {
  static Shared with, without;
  Shared& s = per_endpoint ? with : without;
  if (!s.rpc) s.rpc = std::make_unique<RpcMetrics>(s.registry, RpcMetrics::Options{per_endpoint});
  return s;
}

void BM_HookEnqueueDequeue(benchmark::State& state) {
  static Shared* shared = nullptr;
  static std::shared_ptr<ConnectionMetrics> conn[2];
  const bool per_endpoint = state.range(0) != 0;
  if (state.thread_index() == 0) {
    shared = &SharedFor(per_endpoint);
    conn[per_endpoint] = shared->rpc->connection_metrics().Get(net::Endpoint("tcp://127.0.0.1:4096"));
  }
  // Threads other than 0 start once thread 0's setup is done (the benchmark
  // library synchronises threads before the timed loop).
  for (auto _ : state) {
    queue::QueueMetrics* hook = conn[per_endpoint]->GetStreamQueueMetrics(RPC_STREAM_PRIORITY_NORMAL);
    hook->enqueue();
    hook->dequeue(12345);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HookEnqueueDequeue)->Arg(0)->Arg(1)->Threads(1)->Threads(4);

}  // namespace
}  // namespace zyn::rpc

BENCHMARK_MAIN();
