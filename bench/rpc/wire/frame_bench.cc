// Serialize plus deserialize of one message per iteration, legacy and
// version 2, with and without the trace chunk, beside a memcpy of the same
// number of bytes (the whole frame). After the run a table gives each frame
// time as a multiple of the memcpy time of its size.
//
// One iteration is what two processes do to one message apart from the
// network: ZynRpcMessage::Serialize (the payload's one copy), Finalize, the
// chunk walk and Deserialize, which reads the payload in place.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "rpc/wire/rpc_log.h"
#include "rpc/wire/zyn_rpc_message.h"

namespace {

using zyn::rpc::RpcFrame;
using zyn::rpc::RpcFramePtr;
using zyn::rpc::ZynRpcMessage;

const int64_t kSizes[] = {0, 1024, 64 * 1024, 1024 * 1024};

ZynRpcMessage MakeMessage(size_t payload) {
  ZynRpcMessage msg;
  boost::uuids::uuid id{};
  for (int i = 0; i < 16; ++i) id.data[i] = static_cast<uint8_t>(i + 1);
  msg.set_stream_id(id);
  msg.mutable_stream_control()->set_service("quorix.zyn.bench.Echo");
  msg.set_priority(zyn::rpc::RPC_STREAM_PRIORITY_NORMAL);
  msg.set_call_id(12345);
  msg.set_method_name("Say");
  zyn::SharedBufferPtr buffer(new zyn::SharedBuffer(payload));
  if (payload != 0) std::memset(buffer->data(), 0x5a, payload);
  msg.set_payload(buffer);
  return msg;
}

size_t FrameSize(size_t payload, RpcFrame::FrameFormat format, bool trace) {
  ZynRpcMessage msg = MakeMessage(payload);
  msg.set_trace(trace);
  RpcFramePtr f = msg.Serialize(format);
  f->Finalize(trace);
  return f->size();
}

void BM_Frame(benchmark::State& state, RpcFrame::FrameFormat format, bool trace) {
  ZynRpcMessage msg = MakeMessage(static_cast<size_t>(state.range(0)));
  msg.set_trace(trace);
  for (auto _ : state) {
    RpcFramePtr frame = msg.Serialize(format);
    frame->Trace(RpcFrame::TracePoint::WRITE);
    frame->Finalize(trace);
    frame->ParseBody();
    ZynRpcMessage received;
    if (!received.Deserialize(frame)) state.SkipWithError("Deserialize failed");
    benchmark::DoNotOptimize(received.get_payload().data());
  }
  const size_t bytes = FrameSize(static_cast<size_t>(state.range(0)), format, trace);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_Memcpy(benchmark::State& state, RpcFrame::FrameFormat format, bool trace) {
  const size_t bytes = FrameSize(static_cast<size_t>(state.range(0)), format, trace);
  std::vector<uint8_t> src(bytes, 0x5a), dst(bytes);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

struct Variant {
  const char* name;
  RpcFrame::FrameFormat format;
  bool trace;
};
const Variant kVariants[] = {
    {"legacy", RpcFrame::FrameFormat::LEGACY, false},
    {"legacy_trace", RpcFrame::FrameFormat::LEGACY, true},
    {"v2", RpcFrame::FrameFormat::VERSION_2, false},
    {"v2_trace", RpcFrame::FrameFormat::VERSION_2, true},
};

// Keeps the console output and remembers each run's time per iteration.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
  }

  // Prints frame time / memcpy time per variant and size; false when a frame
  // of 64 KiB or more is over twice its memcpy.
  bool PrintRatios() const {
    bool ok = true;
    std::printf("\nframe time / memcpy time of the same bytes (goal: <= 2.0 from 64 KiB)\n");
    std::printf("%-14s", "payload");
    for (int64_t size : kSizes) std::printf("%12lld", static_cast<long long>(size));
    std::printf("\n");
    for (const Variant& v : kVariants) {
      std::printf("%-14s", v.name);
      for (int64_t size : kSizes) {
        const std::string suffix = std::string(v.name) + "/" + std::to_string(size);
        auto f = times_.find("BM_Frame/" + suffix);
        auto m = times_.find("BM_Memcpy/" + suffix);
        if (f == times_.end() || m == times_.end() || m->second <= 0) {
          std::printf("%12s", "-");
          continue;
        }
        const double ratio = f->second / m->second;
        if (size >= 64 * 1024 && ratio > 2.0) ok = false;
        std::printf("%12.2f", ratio);
      }
      std::printf("\n");
    }
    return ok;
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  zyn::rpc::library_log_level = zyn::WARNING;
  for (const Variant& v : kVariants) {
    for (int64_t size : kSizes) {
      benchmark::RegisterBenchmark((std::string("BM_Memcpy/") + v.name).c_str(), BM_Memcpy, v.format, v.trace)
          ->Arg(size);
      benchmark::RegisterBenchmark((std::string("BM_Frame/") + v.name).c_str(), BM_Frame, v.format, v.trace)->Arg(size);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const bool ok = reporter.PrintRatios();
  benchmark::Shutdown();
  return ok ? 0 : 2;
}
