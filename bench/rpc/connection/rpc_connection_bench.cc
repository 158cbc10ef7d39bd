// Throughput of two RpcConnections over loopback TCP: one client sends a
// batch of stream messages and the server's channel counts them in; and
// the relay path, where frames received on one connection are queued and
// written on another, with and without a change of header layout.
#include <cstdint>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "tests/rpc/connection/connection_harness.h"

namespace zyn::rpc::testing {
namespace {

constexpr int kBatch = 1000;

struct Pair {
  explicit Pair(RpcConnectionOptions client_options = {}) {
    service.reset(new NamedService("bench.Sink"));
    harness.server().transport->registry().RegisterService(service.get(), {});
    harness.Connect(harness.Listen("tcp://127.0.0.1:0"), client_options);
    if (!harness.WaitConnected(harness.client()) || !harness.WaitServer() || !harness.WaitConnected(harness.server())) {
      throw std::runtime_error("pair did not connect");
    }
    harness.RunSync([&] {
      ZynRpcMessage open = OpenStreamMessage(stream, "bench.Sink");
      harness.client().connection->Send(open, RPC_STREAM_PRIORITY_NORMAL);
    });
    harness.signal().WaitFor([&] { return !harness.server().factory->channels().empty(); });
    channel = harness.server().factory->channels().at(0);
  }
  std::unique_ptr<NamedService> service;
  Harness harness;
  boost::uuids::uuid stream = NewStreamId();
  std::shared_ptr<RecordingChannel> channel;
};

void BM_MessageThroughput(benchmark::State& state) {
  Pair pair;
  const std::string payload(static_cast<size_t>(state.range(0)), 'x');
  size_t expected = 0;
  for (auto _ : state) {
    pair.harness.RunSync([&] {
      for (int i = 0; i < kBatch; ++i) {
        ZynRpcMessage m = DataMessage(pair.stream, static_cast<uint64_t>(i), payload);
        pair.harness.client().connection->Send(m, RPC_STREAM_PRIORITY_NORMAL);
      }
    });
    expected += kBatch;
    pair.harness.signal().WaitFor([&] { return pair.channel->received_count() >= expected; });
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * state.range(0));
}
BENCHMARK(BM_MessageThroughput)->Arg(0)->Arg(1024)->Arg(64 * 1024)->UseRealTime();

// Frames of the given layout relayed through the client connection, which
// speaks version 2: legacy frames are copied into the other layout first.
void BM_RelayFrames(benchmark::State& state) {
  Pair pair;
  const bool legacy = state.range(0) != 0;
  ZynRpcMessage m = DataMessage(pair.stream, 1, std::string(1024, 'r'));
  const RpcFramePtr frame = m.Serialize(legacy ? RpcFrame::FrameFormat::LEGACY : RpcFrame::FrameFormat::VERSION_2);
  size_t expected = 0;
  for (auto _ : state) {
    pair.harness.RunSync([&] {
      for (int i = 0; i < kBatch; ++i) {
        // A relayed frame is shared, not copied, when the layouts agree, so
        // each send needs a frame of its own to write.
        RpcFramePtr copy = RpcFrame::Allocate(frame->format());
        copy->ParseFrom(*frame);
        pair.harness.client().connection->Send(copy, RPC_STREAM_PRIORITY_NORMAL, false);
      }
    });
    expected += kBatch;
    pair.harness.signal().WaitFor([&] { return pair.channel->received_count() >= expected; });
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_RelayFrames)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
}  // namespace zyn::rpc::testing

BENCHMARK_MAIN();
