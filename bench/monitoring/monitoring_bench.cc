// The monitoring core's costs: a steady-state sample through
// EventType::SetEventInstanceSample (no transition), from one thread and from
// four threads on one type, with its heap allocations per sample; and
// raise+clear pairs per second from the sample to the syslog datagram of
// each line, through the report queue, the worker and the syslog reporter.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "logging/logger.h"
#include "logging/syslog_sink.h"
#include "monitoring/event_type.h"
#include "monitoring/log.h"

namespace {

std::atomic<int64_t> g_allocations{0};

}  // namespace

// Every operator new of the process is counted. (GCC cannot see that these
// pairs match and warns at the inlined frees.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace zyn::monitoring;

std::shared_ptr<Config> BenchConfig(bool poll_based) {
  auto c = std::make_shared<Config>();
  c->event_type_id = 1;
  c->event_type = "connection_down";
  c->feature_name = "communication";
  c->description = "Connection of {entity_id} to {appliance_address} is down";
  c->description_on_clear = "Connection of {entity_id} to {appliance_address} is up";
  c->severity = "error";
  c->sample_size = 1;
  c->sensitivity = 100;
  c->is_poll_based = poll_based;
  c->threshold = 180;
  return c;
}

std::vector<boost::uuids::uuid> Entities(int n) {
  std::vector<boost::uuids::uuid> out(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    out[static_cast<std::size_t>(i)].data[0] = static_cast<uint8_t>(i >> 8);
    out[static_cast<std::size_t>(i)].data[15] = static_cast<uint8_t>(i);
  }
  return out;
}

const std::string kContext = R"({"entity_id": "e", "appliance_address": "10.0.0.1"})";

// One type shared by the benchmark's threads.
struct SharedType {
  SharedType() : type(1, callback, mgr, logger) {
    mgr.Start("bench", logger, false);
    type.UpdateEventConfig(BenchConfig(true), false);
  }
  ConfigCallback callback;
  EventLogger logger;
  ReportingMgr mgr;
  EventType type;
};

// Samples that change nothing: every entity is sampled false, again and
// again, with its context, so each call stores the context and judges the
// ring without a report.
void BM_SteadySample(benchmark::State& state) {
  library_log_level = zyn::WARNING;
  static SharedType* const shared = new SharedType();  // lives to the end of the run
  const auto entities = Entities(static_cast<int>(state.range(0)));
  std::size_t i = static_cast<std::size_t>(state.thread_index());
  for (const auto& e : entities) shared->type.SetEventInstanceSample(e, false, kContext);
  const int64_t before = g_allocations.load();
  for (auto _ : state) {
    shared->type.SetEventInstanceSample(entities[i % entities.size()], false, kContext);
    ++i;
  }
  const int64_t after = g_allocations.load();
  state.counters["allocs/sample"] =
      benchmark::Counter(static_cast<double>(after - before), benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SteadySample)->Arg(1)->Arg(1000)->Arg(10000)->Threads(1)->Threads(4)->UseRealTime();

// A unix datagram socket that counts the event lines it receives.
class CountingSyslog {
 public:
  CountingSyslog() {
    char dir[] = "/tmp/zynmonbench-XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    dir_ = dir;
    path_ = dir_ + "/syslog.sock";
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
    int size = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    timeval tv{0, 100000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    reader_ = std::thread([this] {
      char buffer[65536];
      while (!stop_.load()) {
        const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n > 0 && memmem(buffer, static_cast<std::size_t>(n), "eventState", 10) != nullptr) lines_++;
      }
    });
    zyn::logging::ConfigureSyslogSink(path_, std::chrono::milliseconds(1000));
  }
  ~CountingSyslog() {
    stop_ = true;
    reader_.join();
    close(fd_);
    unlink(path_.c_str());
    rmdir(dir_.c_str());
    zyn::logging::ConfigureSyslogSink(zyn::logging::kDefaultSyslogSocket,
                                      zyn::logging::kDefaultSyslogSendTimeout);
  }
  int64_t lines() const { return lines_.load(); }

 private:
  std::string dir_;
  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> lines_{0};
  std::thread reader_;
};

// A batch of raise+clear pairs per iteration, each transition ending as a
// syslog datagram; an iteration's time runs until its last datagram arrived.
void BM_RaiseClearToSyslog(benchmark::State& state) {
  CountingSyslog syslog;
  zyn::Logger::logLevel = zyn::INFO;
  zyn::Logger::outputToConsole = false;
  library_log_level = zyn::WARNING;
  ConfigCallback callback;
  EventLogger logger;
  // Large enough that no report is coalesced: every transition is a line.
  ReportingMgr mgr(std::size_t{1} << 24);
  mgr.Start("bench", logger, false);
  EventType type(1, callback, mgr, logger);
  type.UpdateEventConfig(BenchConfig(true), false);
  const auto entity = Entities(1)[0];
  constexpr int64_t kBatch = 1000;
  int64_t pairs = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < kBatch; ++i) {
      type.SetEventInstanceSample(entity, true, kContext);
      type.SetEventInstanceSample(entity, false, kContext);
    }
    pairs += kBatch;
    while (syslog.lines() < 2 * pairs) std::this_thread::yield();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(pairs);
}
BENCHMARK(BM_RaiseClearToSyslog)->UseManualTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
