#include "bench/compare/daemon_rows.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>

#include "bench/compare/raw_floor.h"
#include "bench/compare/report.h"
#include "bench/compare/rigs.h"
#include "tests/proxy/proxy_process.h"

namespace zyn::bench::compare {
namespace {

// How many idle clients haproxy can hold beside the calling one: it wants
// two descriptors per connection and refuses to start when its connection
// limit needs more than the open-file limit.
int64_t RelayIdle(const Options& options) {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return options.idle;
  return std::max<int64_t>(0, std::min<int64_t>(options.idle, (static_cast<int64_t>(files.rlim_cur) - 1024) / 2));
}

// One side's processes: the daemon on its hub and haproxy relaying to the
// hub in TCP mode the way the daemon does: it takes plain TCP from the local
// client and, with `tls`, starts TLS to the hub itself; the scale rows get a
// second haproxy sized for their clients.
struct Rig {
  Rig(const Runner& runner, bool tls, const std::string& binary, bool have_haproxy, bool scale)
      : daemon(runner.dir, tls, runner.cert, runner.key, binary) {
    if (!have_haproxy) return;
    relay = std::make_unique<Haproxy>(runner.options.haproxy, runner.dir, daemon.hub_port(), 1000,
                                      tls ? runner.pem : std::string(), false);
    if (scale) {
      const int64_t most = *std::max_element(runner.options.clients.begin(), runner.options.clients.end());
      scale_relay = std::make_unique<Haproxy>(runner.options.haproxy, runner.dir, daemon.hub_port(),
                                              std::max(most, RelayIdle(runner.options) + 1) + 100,
                                              tls ? runner.pem : std::string(), false);
    }
  }
  Daemon daemon;
  std::unique_ptr<Haproxy> relay;
  std::unique_ptr<Haproxy> scale_relay;
};

// One case of a set: measured on a side's rig, one round per call; null
// when it cannot run (no haproxy).
using Case = std::function<Figures(const Rig&)>;

// rounds[side][case] of `cases`, side 0 this build's daemon, side 1 the
// baseline's. With one side the rig lives for every round; with two, each
// round starts a rig per side, one after the other.
std::vector<std::vector<std::vector<Figures>>> MeasureSides(const Runner& runner, bool tls, bool have_haproxy,
                                                            bool scale, const std::vector<Case>& cases,
                                                            const std::string& what) {
  const Options& options = runner.options;
  std::vector<std::string> binaries = {options.daemon};
  if (!options.daemon_baseline.empty()) binaries.push_back(options.daemon_baseline);
  std::vector<std::vector<std::vector<Figures>>> rounds(binaries.size(),
                                                        std::vector<std::vector<Figures>>(cases.size()));
  auto round = [&](const Rig& rig, size_t side) {
    for (size_t c = 0; c < cases.size(); ++c) rounds[side][c].push_back(cases[c] ? cases[c](rig) : Figures{});
  };
  std::unique_ptr<Rig> kept;
  for (int r = 0; r < options.rounds; ++r) {
    for (size_t side = 0; side < binaries.size(); ++side) {
      if (binaries.size() == 1) {
        if (!kept) kept = std::make_unique<Rig>(runner, tls, binaries[side], have_haproxy, scale);
        round(*kept, side);
      } else {
        const Rig rig(runner, tls, binaries[side], have_haproxy, scale);
        round(rig, side);
      }
    }
    std::fprintf(stderr, "zyn_compare: %s round %d of %d done\n", what.c_str(), r + 1, options.rounds);
  }
  return rounds;
}

// The baseline's row beside this build's: its medians, and this build's
// figures over the baseline's, per paired round.
void BaselineRow(const std::string& name, const std::vector<Figures>& ours, const std::vector<Figures>& base) {
  const Figures median = MedianOf(base);
  std::string ratio = "this build / baseline: ";
  if (median.stream) {
    ratio += "MiB/s " + SpreadOf(PairedRatios(ours, base, &Figures::mibs), "%.2fx");
  } else {
    ratio += "calls/s " + SpreadOf(PairedRatios(ours, base, &Figures::rate), "%.2fx") + ", p50 " +
             SpreadOf(PairedRatios(ours, base, &Figures::p50), "%.2fx") + ", p99 " +
             SpreadOf(PairedRatios(ours, base, &Figures::p99), "%.2fx");
  }
  ratio += ", hop cpu " + SpreadOf(PairedRatios(ours, base, &Figures::cpu_hop), "%.2fx");
  if (median.hop_kib_per_connection >= 0) {
    ratio += ", KiB/conn " + SpreadOf(PairedRatios(ours, base, &Figures::hop_kib_per_connection), "%.2fx");
  }
  Row("  baseline " + name, median, ratio);
}

struct CallLoad {
  std::string name;
  int64_t size;
  bool stream;
};
// 64 B calls and the 64 KiB stream only, so that the default run stays
// about as long as it was.
const CallLoad kLoads[] = {{"64 B", 64, false}, {"64 KiB stream", kStreamSize, true}};

// The daemon set's cases: per load, direct to the hub, through the daemon,
// through haproxy.
void AddCallCases(const Runner& runner, bool tls, std::vector<Case>& cases) {
  // To the hub directly: our client with the run's TLS; through the daemon
  // or haproxy: plain TCP to the hop, which makes the hub's TLS itself.
  auto client = [&runner](const std::string& uri, const std::string& destination, bool with_tls, const CallLoad& load) {
    std::vector<std::string> a = {runner.options.zyn_peer, "--connect", uri};
    if (!destination.empty()) a.insert(a.end(), {"--destination", destination});
    for (auto& t : runner.ZynTls(with_tls)) a.push_back(t);
    for (auto& l : Load(load.size, load.stream, runner.options.seconds)) a.push_back(l);
    return a;
  };
  for (const CallLoad& load : kLoads) {
    cases.push_back([&runner, client, tls, load](const Rig& rig) {
      return runner.RunClient(client(rig.daemon.hub_uri(), "", tls, load), rig.daemon.hub_pid(), 0, nullptr,
                              load.stream);
    });
    cases.push_back([&runner, client, load](const Rig& rig) {
      return runner.RunClient(client(Daemon::kLocalUri, Daemon::destination(), false, load), rig.daemon.hub_pid(),
                              rig.daemon.pid(), nullptr, load.stream);
    });
    cases.push_back([&runner, client, load](const Rig& rig) {
      if (!rig.relay) return Figures{};
      return runner.RunClient(client("tcp://127.0.0.1:" + std::to_string(rig.relay->port()), "", false, load),
                              rig.daemon.hub_pid(), rig.relay->pid(), nullptr, load.stream);
    });
  }
}

void PrintCallRows(const std::string& label, bool tls, bool have_haproxy,
                   const std::vector<std::vector<std::vector<Figures>>>& rounds, size_t first, Goals& goals) {
  Header(label + " daemon (local call)");
  std::printf(
      "  client -> zyn-proxy 127.0.0.1:4096 (TCP) -> test hub (%s) -> Echo; srv: the hub; hop: zyn-proxy, "
      "haproxy\n",
      tls ? "TLS" : "TCP");
  size_t at = first;
  for (const CallLoad& load : kLoads) {
    const std::vector<Figures>& direct = rounds[0][at];
    const std::vector<Figures>& proxy = rounds[0][at + 1];
    const std::vector<Figures>& haproxy = rounds[0][at + 2];
    std::string ratio;
    const std::string t = label + " daemon " + load.name;
    if (load.stream) {
      ratio = "MiB/s " + Ratio(PairedRatio(proxy, direct, &Figures::mibs)) + " of direct, " +
              Ratio(PairedRatio(proxy, haproxy, &Figures::mibs)) + " of haproxy";
      goals.Ratio(t + " >= haproxy", PairedRatios(proxy, haproxy, &Figures::mibs), 1.0, kAny);
      if (tls) {
        goals.Ratio(t + " hop cpu/message <= haproxy's", PairedRatios(proxy, haproxy, &Figures::cpu_hop), 0, 1.0);
      }
    } else {
      char text[120];
      std::snprintf(text, sizeof text, "added p50 %.1f us vs haproxy %.1f us", PairedAddedP50(proxy, direct),
                    PairedAddedP50(haproxy, direct));
      ratio = text;
      // Both add to the same direct call: per round, the daemon's p50
      // minus haproxy's is what it adds beyond haproxy.
      goals.Spread(t + " added p50 <= haproxy's (daemon - haproxy)",
                   PairedValues(proxy, haproxy, [](const Figures& x, const Figures& y) { return x.p50 - y.p50; }),
                   "%+.1f us", [](double d) { return d <= 0; });
      goals.Ratio(t + " calls/s >= haproxy", PairedRatios(proxy, haproxy, &Figures::rate), 1.0, kAny);
    }
    Row("hub direct " + load.name, MedianOf(direct));
    Row("zyn-proxy " + load.name, MedianOf(proxy), ratio);
    if (rounds.size() > 1) BaselineRow(load.name, proxy, rounds[1][at + 1]);
    if (have_haproxy) Row("haproxy -> hub " + load.name, MedianOf(haproxy));
    at += 3;
  }
}

// The scale set's cases: per client count, through the daemon and through
// haproxy; then the idle clients beside one calling client, both ways.
void AddScaleCases(const Runner& runner, std::vector<Case>& cases) {
  const Options& options = runner.options;
  auto client = [&runner](const std::string& uri, const std::string& destination, int64_t clients, int64_t idle) {
    std::vector<std::string> a = {runner.options.scale_client,
                                  "--connect",
                                  uri,
                                  "--clients",
                                  std::to_string(clients),
                                  "--unary",
                                  "64",
                                  "--seconds",
                                  std::to_string(runner.options.seconds)};
    if (!destination.empty()) a.insert(a.end(), {"--destination", destination});
    if (idle > 0) a.insert(a.end(), {"--idle", std::to_string(idle)});
    return a;
  };
  auto both = [&](int64_t clients, int64_t idle, int64_t relay_idle) {
    cases.push_back([&runner, client, clients, idle](const Rig& rig) {
      return runner.RunClient(client(Daemon::kLocalUri, Daemon::destination(), clients, idle), rig.daemon.hub_pid(),
                              rig.daemon.pid(), nullptr, false, clients + idle);
    });
    cases.push_back([&runner, client, clients, idle = relay_idle](const Rig& rig) {
      if (!rig.scale_relay) return Figures{};
      return runner.RunClient(client("tcp://127.0.0.1:" + std::to_string(rig.scale_relay->port()), "", clients, idle),
                              rig.daemon.hub_pid(), rig.scale_relay->pid(), nullptr, false, clients + idle);
    });
  };
  for (const int64_t n : options.clients) both(n, 0, 0);
  if (options.idle > 0) both(1, options.idle, RelayIdle(options));
}

void PrintScaleRows(const Runner& runner, const std::string& label, bool tls, bool have_haproxy,
                    const std::vector<std::vector<std::vector<Figures>>>& rounds, size_t first, Goals& goals) {
  const Options& options = runner.options;
  Header(label + " daemon scale (local clients)");
  std::printf(
      "  N clients, a connection each -> zyn-proxy 127.0.0.1:4096 (TCP) -> test hub (%s) -> Echo, back-to-back "
      "64 B calls;\n  haproxy: the same clients -> haproxy (TCP) -> test hub (%s); hop: zyn-proxy, haproxy; "
      "KiB/conn: the hop's resident memory per client connection\n",
      tls ? "TLS" : "TCP", tls ? "TLS, started by haproxy" : "TCP");
  auto memory = [](const Figures& f) { return "KiB/conn " + Num(f.hop_kib_per_connection, "%.1f"); };
  size_t at = first;
  // The rounds of each count's daemon case, for the lines across counts.
  std::vector<const std::vector<Figures>*> by_count;
  for (const int64_t n : options.clients) {
    const std::vector<Figures>& proxy = rounds[0][at];
    const std::vector<Figures>& haproxy = rounds[0][at + 1];
    by_count.push_back(&proxy);
    const std::string name = std::to_string(n) + (n == 1 ? " client" : " clients");
    const std::string t = label + " scale " + name;
    const Figures median = MedianOf(proxy);
    Row("zyn-proxy " + name, median,
        memory(median) + "; calls/s " + Ratio(PairedRatio(proxy, haproxy, &Figures::rate)) + ", p99 " +
            Ratio(PairedRatio(proxy, haproxy, &Figures::p99)) + " of haproxy");
    if (rounds.size() > 1) BaselineRow(name, proxy, rounds[1][at]);
    if (have_haproxy) Row("haproxy " + name, MedianOf(haproxy), memory(MedianOf(haproxy)));
    goals.Ratio(t + " calls/s >= haproxy", PairedRatios(proxy, haproxy, &Figures::rate), 1.0, kAny);
    goals.Ratio(t + " p99 <= haproxy's", PairedRatios(proxy, haproxy, &Figures::p99), 0, 1.0);
    if (n >= 16) {
      goals.Ratio(t + " memory per local connection <= haproxy's",
                  PairedRatios(proxy, haproxy, &Figures::hop_kib_per_connection), 0, 1.0);
    }
    at += 2;
  }
  // The cost per call grows with the work, not with the clients.
  const auto& counts = options.clients;
  const auto sixteen = std::find(counts.begin(), counts.end(), 16);
  const auto most = std::max_element(counts.begin(), counts.end());
  if (sixteen != counts.end() && *most > 16) {
    goals.Ratio(label + " scale cpu/call at " + std::to_string(*most) + " clients within 1.2x that at 16",
                PairedRatios(*by_count[static_cast<size_t>(most - counts.begin())],
                             *by_count[static_cast<size_t>(sixteen - counts.begin())], &Figures::cpu_hop),
                0, 1.2);
  }
  if (options.idle <= 0) return;
  const std::vector<Figures>& proxy = rounds[0][at];
  const std::vector<Figures>& haproxy = rounds[0][at + 1];
  const std::string name = "1 client + " + std::to_string(options.idle) + " idle";
  const Figures median = MedianOf(proxy);
  Row("zyn-proxy " + name, median,
      memory(median) + "; p99 " + Ratio(PairedRatio(proxy, haproxy, &Figures::p99)) + " of haproxy");
  if (rounds.size() > 1) BaselineRow(name, proxy, rounds[1][at]);
  if (have_haproxy) {
    const int64_t relay_idle = RelayIdle(options);
    Row("haproxy 1 client + " + std::to_string(relay_idle) + " idle", MedianOf(haproxy), memory(MedianOf(haproxy)));
    if (relay_idle < options.idle) {
      rlimit files{};
      getrlimit(RLIMIT_NOFILE, &files);
      std::printf("  haproxy: %lld idle clients only, the open-file limit is %llu\n",
                  static_cast<long long>(relay_idle), static_cast<unsigned long long>(files.rlim_cur));
    }
  }
  const std::string t = label + " scale " + std::to_string(options.idle) + " idle clients";
  goals.Ratio(t + " memory per local connection <= haproxy's",
              PairedRatios(proxy, haproxy, &Figures::hop_kib_per_connection), 0, 1.0);
  const auto one = std::find(counts.begin(), counts.end(), 1);
  if (one != counts.end()) {
    goals.Ratio(t + ": a call beside them within the p99 of 1 client alone",
                PairedRatios(proxy, *by_count[static_cast<size_t>(one - counts.begin())], &Figures::p99), 0, 1.0);
  }
}

}  // namespace

void DaemonRows(const Runner& runner, bool tls, bool have_haproxy, Goals& goals) {
  const Options& options = runner.options;
  const std::string label = tls ? "TLS" : "TCP";
  const bool calls = options.Wants("daemon");
  // The scale rows run over the run's last transport: TLS unless --no-tls.
  const bool scale = options.Wants("scale") && tls == options.tls && !options.clients.empty();
  if (!calls && !scale) return;
  if (!zyn::proxy::testing::kInOwnNetworkNamespace) {
    Header(label + " daemon");
    std::printf("%-30s not run: no network namespace of our own for its fixed ports\n", "zyn-proxy");
    return;
  }
  try {
    std::vector<Case> cases;
    if (calls) AddCallCases(runner, tls, cases);
    const size_t scale_first = cases.size();
    if (scale) AddScaleCases(runner, cases);
    const auto rounds = MeasureSides(runner, tls, have_haproxy, scale, cases, label + " daemon");
    if (calls) PrintCallRows(label, tls, have_haproxy, rounds, 0, goals);
    if (scale) PrintScaleRows(runner, label, tls, have_haproxy, rounds, scale_first, goals);
  } catch (const std::exception& e) {
    Header(label + " daemon");
    std::printf("%-30s not run: %s\n", "zyn-proxy", e.what());
  }
}

}  // namespace zyn::bench::compare
