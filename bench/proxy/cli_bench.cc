// The command socket: commands per second on one persistent unixctl
// connection, and the latency of "get/aph-conn-status" with 1,000 hubs
// (p50/p99 as counters) while the main loop's 1 ms timer records how late
// it fires (its lateness p99 and maximum as counters).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/metrics/metric_registry.h"
#include "proxy/cli_server.h"
#include "proxy/log.h"
#include "services/provider/asio_zyn_provider.h"

namespace {

using Clock = std::chrono::steady_clock;

// A command server with one client connected to it. Members are built top to bottom, so the
// registry handed to the server exists before it and is destroyed after it.
struct Fixture {
  std::string root;
  zyn::metrics::MetricRegistry registry;
  std::unique_ptr<zyn::ZynProxy::CliServer> server;
  std::unique_ptr<zyn::ZynProxy::UnixctlClient> client;

  explicit Fixture(zyn::ZynProxy::HubListReader hubs) {
    // A writable array, since mkdtemp replaces the X's in place with the name it picked.
    char dir[] = "/tmp/zyn-cli-bench-XXXXXX";
    root = ::mkdtemp(dir);
    ::setenv("ZYN_ROOT", root.c_str(), 1);
    zyn::ZynProxy::proxy_log_level = 2;  // no INFO lines in the measurement
    server = std::make_unique<zyn::ZynProxy::CliServer>(registry, std::move(hubs), nullptr,
                                                        zyn::ZynProxy::AgentReportReader());
    // The loop below waits for the socket file to appear before connecting, because a connect to a
    // path that does not exist yet would fail.
    server->Start();
    while (!std::filesystem::exists(server->socket_path())) std::this_thread::yield();
    zyn::ZynProxy::UnixctlClient::Connect(server->socket_path(), client);
  }
  ~Fixture() {
    // The client goes before the server it is connected to, and both go before the directory tree
    // is removed.
    client.reset();
    server.reset();
    std::filesystem::remove_all(root);
    ::unsetenv("ZYN_ROOT");
  }
};

// Takes a copy, so sorting leaves the caller's samples in their order. The index is p * n rounded
// down: 250 values at 0.50 give index 125, 10 values at 0.99 give index 9, the largest. The min
// matters at p = 1, where the index would be n.
double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * values.size()))];
}

void BM_CommandsOnOnePersistentConnection(benchmark::State& state) {
  Fixture f{zyn::ZynProxy::HubListReader()};
  for (auto _ : state) {
    auto result = f.client->Transact("get-rpc/loglevel", {});
    if (!result.ok) state.SkipWithError("command failed");
  }
  state.SetItemsProcessed(state.iterations());
}
// Wall time, because the benchmark thread mostly waits for replies and its own CPU time would
// overstate the rate.
BENCHMARK(BM_CommandsOnOnePersistentConnection)->UseRealTime();

void BM_AphConnStatusWith1000Hubs(benchmark::State& state) {
  std::vector<zyn::mpa::AphInfo> hubs;
  for (int i = 0; i < 1000; ++i) {
    zyn::mpa::AphInfo hub;
    hub.uuid = "aph-" + std::to_string(100000 + i);
    // Every third hub, starting with i = 0, is NOT_CONNECTED: 334 of the 1,000.
    hub.connection_state =
        i % 3 ? zyn::mpa::AphConnectionState::CONNECTED : zyn::mpa::AphConnectionState::NOT_CONNECTED;
    hubs.push_back(hub);
  }
  std::mutex hubs_mutex;  // the cluster's own lock, as the agent holds it
  // The whole vector is copied while the lock is held, so that copy is part of each measured
  // latency. The vector and mutex are declared before the fixture and outlive its server.
  Fixture f{[&] {
    std::lock_guard<std::mutex> lock(hubs_mutex);
    return std::optional<std::vector<zyn::mpa::AphInfo>>(hubs);
  }};
  // The main loop: a 1 ms repeated timer whose lateness is recorded.
  zyn::AsioZynProvider main_loop("main");
  main_loop.RunAsync();
  std::mutex late_mutex;
  std::vector<double> late_us;
  auto last = std::make_shared<Clock::time_point>(Clock::now());
  // The period is in nanoseconds: 1,000,000 is the 1 ms that the callback subtracts as 1000.0
  // microseconds.
  auto timer = main_loop.timers().ScheduleRepeated(1000000, [&, last] {
    const auto now = Clock::now();
    // Measured from the previous firing, not from a fixed grid, so one delay is not counted again
    // in later samples. A gap of 1,250 us records 250; a gap of 900 us gives -100, stored as 0.
    const double late = std::chrono::duration<double, std::micro>(now - *last).count() - 1000.0;
    *last = now;
    std::lock_guard<std::mutex> lock(late_mutex);
    late_us.push_back(std::max(0.0, late));
  });
  std::vector<double> latency_us;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto result = f.client->Transact("get/aph-conn-status", {});
    latency_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    // 1,000 hubs at 40 bytes or more each; a shorter text means that the list did not arrive
    // whole.
    if (!result.ok || result.text.size() < 40000) state.SkipWithError("unexpected reply");
  }
  // The callback refers to locals of this function, so the timer is cancelled and the loop stopped
  // before the samples are read and the locals go away.
  timer->Cancel();
  timer.reset();
  main_loop.StopAndWait();
  state.counters["p50_us"] = Percentile(latency_us, 0.50);
  state.counters["p99_us"] = Percentile(latency_us, 0.99);
  std::lock_guard<std::mutex> lock(late_mutex);
  state.counters["timer_late_p99_us"] = Percentile(late_us, 0.99);
  state.counters["timer_late_max_us"] = late_us.empty() ? 0 : *std::max_element(late_us.begin(), late_us.end());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AphConnStatusWith1000Hubs)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
