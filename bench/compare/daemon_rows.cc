#include "bench/compare/daemon_rows.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>

#include "bench/compare/raw_floor.h"
#include "bench/compare/report.h"
#include "bench/compare/rigs.h"
#include "tests/proxy/proxy_process.h"

namespace zyn::bench::compare {

void DaemonRows(const Runner& runner, bool tls, bool have_haproxy, Goals& goals) {
  const std::string label = tls ? "TLS" : "TCP";
  Header(label + " daemon (local call)");
  if (!zyn::proxy::testing::kInOwnNetworkNamespace) {
    std::printf("%-30s not run: no network namespace of our own for its fixed ports\n", "zyn-proxy");
    return;
  }
  std::printf(
      "  client -> zyn-proxy 127.0.0.1:4096 (TCP) -> test hub (%s) -> Echo; srv: the hub; hop: zyn-proxy, "
      "haproxy\n",
      tls ? "TLS" : "TCP");
  try {
    Daemon daemon(runner.dir, tls, runner.cert, runner.key);
    std::unique_ptr<Haproxy> relay;
    if (have_haproxy)
      relay = std::make_unique<Haproxy>(runner.options.haproxy, runner.dir, PortOf(daemon.hub_uri()), 1000);
    const std::string scheme = tls ? "ssl" : "tcp";
    // To the hub (directly or through haproxy): our client with the run's
    // TLS; through the daemon: plain TCP to its local port.
    auto client = [&](const std::string& uri, const std::string& destination, bool with_tls, int64_t size,
                      bool stream) {
      std::vector<std::string> a = {runner.options.zyn_peer, "--connect", uri};
      if (!destination.empty()) a.insert(a.end(), {"--destination", destination});
      for (auto& t : runner.ZynTls(with_tls)) a.push_back(t);
      for (auto& l : Load(size, stream, runner.options.seconds)) a.push_back(l);
      return a;
    };
    struct Case {
      std::string name;
      int64_t size;
      bool stream;
    };
    // 64 B calls and the 64 KiB stream only, so that the default run stays
    // about as long as it was.
    for (const Case& load : {Case{"64 B", 64, false}, Case{"64 KiB stream", kStreamSize, true}}) {
      std::function<Figures()> via_haproxy;
      if (relay) {
        via_haproxy = [&] {
          return runner.RunClient(
              client(scheme + "://127.0.0.1:" + std::to_string(relay->port()), "", tls, load.size, load.stream),
              daemon.hub_pid(), relay->pid(), nullptr, load.stream);
        };
      }
      auto rounds = runner.Paired(
          label + " daemon " + load.name,
          {[&] {
             return runner.RunClient(client(daemon.hub_uri(), "", tls, load.size, load.stream), daemon.hub_pid(), 0,
                                     nullptr, load.stream);
           },
           [&] {
             return runner.RunClient(client(Daemon::kLocalUri, Daemon::destination(), false, load.size, load.stream),
                                     daemon.hub_pid(), daemon.pid(), nullptr, load.stream);
           },
           via_haproxy});
      const std::vector<Figures>& direct = rounds[0];
      const std::vector<Figures>& proxy = rounds[1];
      const std::vector<Figures>& haproxy = rounds[2];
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
      if (relay) Row("haproxy -> hub " + load.name, MedianOf(haproxy));
    }
  } catch (const std::exception& e) {
    std::printf("%-30s not run: %s\n", "zyn-proxy", e.what());
  }
}

}  // namespace zyn::bench::compare
