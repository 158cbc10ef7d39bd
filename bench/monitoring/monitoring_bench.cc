// The monitoring core's costs: a steady-state sample through
// EventType::SetEventInstanceSample (no transition), from one thread and from
// four threads on one type, with its heap allocations per sample; and
// raise+clear pairs per second from the sample to the syslog datagram of
// each line, through the report queue, the worker and the syslog reporter.
// Then the event source's own costs: a steady-state sample through the
// facade (EventSourceAPI) onto one started source from 1, 4 and 8 threads,
// one interrupt tick over 10,000 entities, and trap files per second from
// the SNMP reporter into a spool directory with a listening agent socket.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
#include "monitoring/event_source_api.h"
#include "monitoring/event_type.h"
#include "monitoring/log.h"
#include "monitoring/snmp_reporter.h"
#include "platform/root/root_path.h"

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
BENCHMARK(BM_SteadySample)->Arg(1)->Arg(1000)->Arg(10000)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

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
    zyn::logging::ConfigureSyslogSink(zyn::logging::kDefaultSyslogSocket, zyn::logging::kDefaultSyslogSendTimeout);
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

// A private root (ZYN_ROOT) holding a catalogue of one poll-based type that
// raises on one true sample and one interrupt-driven type, both at an
// interval long enough that no timer fires during a run.
struct BenchRoot {
  BenchRoot() {
    char dir[] = "/tmp/zynmonbench-root-XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    path = dir;
    setenv("ZYN_ROOT", path.c_str(), 1);
    for (const char* d : {"/opt", "/opt/quorix", "/opt/quorix/zyn-monitoring", "/opt/quorix/zyn-monitoring/python",
                          "/opt/quorix/zyn-monitoring/python/zyn_monitoring", "/etc", "/var", "/var/spool",
                          "/var/spool/snmp", "/var/run"}) {
      mkdir(zyn::RootPath(d).c_str(), 0700);
    }
    auto entry = [](const char* key, int id, bool poll) {
      return std::string("\"") + key + "\": {\"feature_id\": 50, \"cluster_event\": false, " +
             "\"description\": \"{entity_id} is down\", \"description_on_clear\": \"{entity_id} is up\", " +
             "\"disallow_snmp_trap\": false, \"entity_resource_type\": \"Node\", " +
             "\"event_true_snmp_oid\": \"1.3.6.1.4.1.32473.120.0.1\", " +
             "\"event_false_snmp_oid\": \"1.3.6.1.4.1.32473.120.0.2\", \"event_id\": \"bench." + key +
             "\", \"event_type\": \"" + key + "\", \"event_type_id\": " + std::to_string(id) +
             ", \"feature_name\": \"bench\", \"is_disabled\": false, \"is_poll_based\": " + (poll ? "true" : "false") +
             ", \"is_threshold_fixed\": false, \"min_sampling_interval\": 1, \"recommended_action\": \"none\", " +
             "\"sample_size\": 1, \"sampling_interval\": 3600, \"sensitivity\": 100, \"severity\": \"error\", " +
             "\"suppress_alarm\": false, \"suppress_clear_oid\": false, \"suppress_snmp_trap\": false, " +
             "\"threshold\": 1}";
    };
    Write(zyn::monitoring::kEventsCatalogPath, "{" + entry("poll", 1, true) + ", " + entry("intr", 2, false) + "}");
    Write(zyn::monitoring::kIssueFilePath, "node-type = zyn-kvm\n");
    Write(zyn::monitoring::kVarbindsPath, "{\"APPLIANCE_ADDRESS_OID\": \"1.3.6.1.4.1.32473.120.1.1.10\"}");
  }
  void Write(const char* fixed, const std::string& text) const {
    FILE* f = std::fopen(zyn::RootPath(fixed).c_str(), "w");
    if (!f) std::abort();
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  std::string path;
};

// Removes the trap files a run left in the spool.
void EmptySpool(const std::string& spool) {
  if (DIR* dir = opendir(spool.c_str())) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') unlink((spool + entry->d_name).c_str());
    }
    closedir(dir);
  }
}

BenchRoot& Root() {
  static BenchRoot* const root = new BenchRoot();
  return *root;
}

// One started source shared by the benchmark's threads.
EventSourceAPI& BenchSource() {
  static EventSourceAPI* const api = [] {
    Root();
    auto* a = new EventSourceAPI();
    SourceIdentity identity{"bench", 50};
    if (!a->CreateEx(&identity)) std::abort();
    a->SetConfigCallback([](const EventTypeCfgSampleChg*, int) { return 0; });
    if (a->Start() != ES_SUCCESS) std::abort();
    return a;
  }();
  return *api;
}

// The facade's steady-state sample: as BM_SteadySample, through
// EventSourceAPI::SetEventInstanceSample with a C-string context.
void BM_FacadeSample(benchmark::State& state) {
  library_log_level = zyn::WARNING;
  EventSourceAPI& api = BenchSource();
  const auto entities = Entities(static_cast<int>(state.range(0)));
  std::size_t i = static_cast<std::size_t>(state.thread_index());
  for (const auto& e : entities) api.SetEventInstanceSample(1, e, false, kContext.c_str());
  const int64_t before = g_allocations.load();
  for (auto _ : state) {
    api.SetEventInstanceSample(1, entities[i % entities.size()], false, kContext.c_str());
    ++i;
  }
  const int64_t after = g_allocations.load();
  state.counters["allocs/sample"] =
      benchmark::Counter(static_cast<double>(after - before), benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FacadeSample)->Arg(1000)->Arg(10000)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// One interrupt tick (UpdateEntitiesWithLastVal) over 10,000 entities that
// stay clear, as the interrupt scheduler runs it every interval.
void BM_IntrTick(benchmark::State& state) {
  library_log_level = zyn::WARNING;
  EventSourceAPI& api = BenchSource();
  const auto entities = Entities(static_cast<int>(state.range(0)));
  for (const auto& e : entities) api.SetEventInstanceSample(2, e, false, kContext.c_str());
  auto type = api.source()->GetEventType(2);
  for (auto _ : state) type->UpdateEntitiesWithLastVal(true);
  state.counters["entities/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IntrTick)->Arg(10000)->Unit(benchmark::kMicrosecond);

// Trap files per second: SnmpReporter::Report of one raise, written,
// synced, renamed and announced to a listening agent socket; the spool is
// emptied outside the timing.
void BM_TrapFiles(benchmark::State& state) {
  zyn::Logger::logLevel = zyn::ERROR;
  library_log_level = zyn::WARNING;
  Root();
  const std::string socket_path = zyn::RootPath(kSnmpControlSocket);
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  unlink(socket_path.c_str());
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 128) != 0) {
    std::abort();
  }
  std::atomic<bool> stop{false};
  std::thread agent([&] {
    while (!stop.load()) {
      const int conn = accept(listener, nullptr, nullptr);
      if (conn < 0) continue;
      char byte;
      if (read(conn, &byte, 1) < 0) {
      }
      close(conn);
    }
  });
  NodeInfoHelper helper(zyn::RootPath(kHostCfgPath), zyn::RootPath(kIssueFilePath));
  helper.SetNodeUuid("11111111-2222-3333-4444-555555555555");
  SnmpReporter reporter(helper, SnmpReporter::DefaultOptions());
  auto config = BenchConfig(false);
  config->source_id = "bench";
  config->event_true_snmp_oid = "1.3.6.1.4.1.32473.120.0.17";
  auto event = std::make_shared<ReportedEvent>();
  event->config = config;
  event->status = true;
  event->feature_context = kContext;
  const std::string spool = zyn::RootPath(kSnmpSpoolDir);
  int64_t written = 0;
  for (auto _ : state) {
    if (!reporter.Report(event)) std::abort();
    if (++written % 1000 == 0) {
      state.PauseTiming();
      EmptySpool(spool);
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
  stop = true;
  const int poke = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  connect(poke, reinterpret_cast<sockaddr*>(&address), sizeof address);
  close(poke);
  agent.join();
  close(listener);
  EmptySpool(spool);
}
BENCHMARK(BM_TrapFiles)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
