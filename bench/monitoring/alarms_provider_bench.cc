// The alarms-provider client's costs on a SmartNIC node: reports per second
// end to end, from EventSourceAPI::SetEventInstanceSample (a raise of a new
// entity each) through the report queue, the worker, the provider reporter and the
// RPC connection to the test provider's record of it (in this process, on
// its own loop); and, with the provider down, the memory a storm of raises
// and clears leaves behind: the client keeps one state per instance, so the
// kept reports and the resident size stay flat whatever the storm's length.
//
// Arguments: the monitoring library's log level (4 writes the client's INFO
// lines for each report, 3 only warnings), and for the storm the number of
// reports.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "monitoring/event_source_api.h"
#include "monitoring/log.h"
#include "monitoring/provider_reporter.h"
#include "platform/nicaid/nicaid.h"
#include "platform/root/root_path.h"
#include "tests/monitoring/provider/test_alarms_provider.h"

namespace {

using namespace zyn::monitoring;

constexpr uint16_t kFeature = 40;
constexpr uint16_t kType = 2;
constexpr int kEntities = 1000;
const char* const kSn = "5e000000-0000-4000-8000-0000000000d1";
const char* const kHost = "40000000-0000-4000-8000-0000000000f1";

void WriteFile(const std::string& path, const std::string& text) {
  const std::string dir = path.substr(0, path.rfind('/'));
  std::string made;
  for (size_t at = 1; at != std::string::npos; at = dir.find('/', at + 1)) {
    made = dir.substr(0, at);
    mkdir(made.c_str(), 0755);
  }
  mkdir(dir.c_str(), 0755);
  std::ofstream(path) << text;
}

// A root of the benchmark's own with a catalogue of one poll-based type that
// raises on one set sample, a managed node and the SmartNIC facts.
class BenchRoot {
 public:
  BenchRoot() {
    char dir[] = "/tmp/zyn-alarms-bench-XXXXXX";
    if (!mkdtemp(dir)) throw std::runtime_error("mkdtemp failed");
    path_ = dir;
    setenv("ZYN_ROOT", path_.c_str(), 1);
    WriteFile(zyn::RootPath(kIssueFilePath), "version = 1.0.0\nnode-type = zyn-kvm\n");
    WriteFile(zyn::RootPath(zyn::NicAid::kNicAidInfoPath),
              std::string("sn_uuid = ") + kSn + "\nsn_host_uuid = " + kHost + "\nnode_persona = 2\n");
    WriteFile(zyn::RootPath("/var/spool/snmp/.keep"), "");
    WriteFile(zyn::RootPath("/var/run/quorix/zyn-monitoring/.keep"), "");
    WriteFile(zyn::RootPath(kEventsCatalogPath), R"({"poll_type": {
      "cluster_event": false, "description": "{name} is down", "description_on_clear": "{name} is up",
      "disallow_snmp_trap": true, "entity_resource_type": "Node",
      "event_true_snmp_oid": "1.3.6.1.4.1.32473.120.1.2.0.1", "event_false_snmp_oid": "1.3.6.1.4.1.32473.120.1.2.0.2",
      "event_id": "bench.poll_type", "event_type": "poll_type", "event_type_id": 2, "feature_id": 40,
      "feature_name": "bench", "is_disabled": false, "is_poll_based": true, "is_threshold_fixed": false,
      "min_sampling_interval": 1, "recommended_action": "none", "sample_size": 1, "sampling_interval": 10,
      "sensitivity": 100, "severity": "error", "suppress_alarm": false, "suppress_clear_oid": false,
      "suppress_snmp_trap": true, "threshold": 60}})");
  }
  ~BenchRoot() {
    unsetenv("ZYN_ROOT");
    const std::string command = "rm -rf '" + path_ + "'";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", path_.c_str());
  }

 private:
  std::string path_;
};

std::shared_ptr<EventSource> StartSource(EventSourceAPI& api, const std::string& endpoint) {
  SourceIdentity identity{"bench", kFeature};
  EventSource::Options options;
  options.provider.endpoint = endpoint;
  auto source = api.CreateEx(&identity, options);
  if (!source) throw std::runtime_error("no event source");
  api.SetConfigCallback([](const EventTypeCfgSampleChg*, int) { return 0; });
  if (api.Start() != ES_SUCCESS) throw std::runtime_error("the event source did not start");
  return source;
}

boost::uuids::uuid Entity(int i) {
  boost::uuids::uuid id{};
  id.data[13] = static_cast<uint8_t>(i >> 16);
  id.data[14] = static_cast<uint8_t>(i >> 8);
  id.data[15] = static_cast<uint8_t>(i);
  return id;
}

// Resident set size in KiB.
long RssKib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// A loopback port that nobody listens on (bound, then released).
std::string DeadEndpoint() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return "tcp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

void BM_ReportsEndToEnd(benchmark::State& state) {
  const int was_level = library_log_level;
  library_log_level = static_cast<int>(state.range(0));
  BenchRoot root;
  testing::TestAlarmsProvider::Options provider_options;
  provider_options.host_uuid = kHost;
  provider_options.sn_uuid = kSn;
  provider_options.node_id = "a0000000-0000-4000-8000-00000000000e";
  provider_options.keep_lines = false;
  testing::TestAlarmsProvider provider(provider_options);
  EventSourceAPI api;
  StartSource(api, provider.endpoint().uri());
  if (!provider.WaitFor("subscribe", 1)) state.SkipWithError("no subscription");
  // A raise of a new entity each time, so that no report supersedes
  // another in the queue and every one travels.
  size_t sent = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    api.SetEventInstanceSample(kType, Entity(static_cast<int>(sent)), true, nullptr);
    ++sent;
  }
  // The queue keeps only the latest report of an instance when it is full:
  // what it dropped never travels.
  auto& queue = api.source()->reporting_mgr().queue();
  while (queue.size() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const size_t expected = sent - queue.dropped();
  if (!provider.WaitFor("report", expected, std::chrono::seconds(120))) state.SkipWithError("reports lost");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.counters["reports_per_s"] = static_cast<double>(provider.Count("report")) / seconds;
  state.counters["samples_per_s"] = static_cast<double>(sent) / seconds;
  state.counters["queue_dropped"] = static_cast<double>(queue.dropped());
  api.Destroy();
  library_log_level = was_level;
}
// Each run ends when the provider has recorded every report that travelled,
// so the iterations are fixed: the loop alone only measures queueing.
BENCHMARK(BM_ReportsEndToEnd)->Arg(4)->Arg(3)->Iterations(100000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_StormWithProviderDown(benchmark::State& state) {
  const int was_level = library_log_level;
  library_log_level = 2;  // the dropped-report warnings would dominate
  const int64_t reports = state.range(0);
  for (auto _ : state) {
    BenchRoot root;
    EventSourceAPI api;
    auto source = StartSource(api, DeadEndpoint());
    auto* reporter = dynamic_cast<ProviderReporter*>(source->reporters().provider.get());
    if (!reporter) {
      state.SkipWithError("no provider reporter");
      break;
    }
    std::vector<bool> raised(kEntities, false);
    const long rss_before = RssKib();
    for (int64_t n = 0; n < reports; ++n) {
      const int i = static_cast<int>(n % kEntities);
      raised[i] = !raised[i];
      api.SetEventInstanceSample(kType, Entity(i), raised[i], nullptr);
    }
    // Every queued report reaches the provider reporter.
    while (source->reporting_mgr().queue().size() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const long rss_after = RssKib();
    state.counters["kept_reports"] = static_cast<double>(reporter->communicator().undelivered_count());
    state.counters["queue_dropped"] = static_cast<double>(source->reporting_mgr().queue().dropped());
    state.counters["rss_growth_kib"] = static_cast<double>(rss_after - rss_before);
    api.Destroy();
  }
  library_log_level = was_level;
}
BENCHMARK(BM_StormWithProviderDown)->Arg(10000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
