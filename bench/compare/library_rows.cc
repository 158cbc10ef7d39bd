/*
 * Measures the library's own cases for one transport and turns them into table rows and goals.
 * RawRows runs first and yields the floors, a bare ping-pong and bulk transfer, that DirectRows
 * later compares with. LibraryRows starts the servers once and hands them to the direct, forwarded
 * and idle-memory sections, each run only if the options want it. Within a section, the cases of
 * one load go to Runner::Paired as a list, and the results are read back by position in that list,
 * so list and indexes must change together.
 */
#include "bench/compare/library_rows.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "bench/compare/report.h"
#include "bench/compare/rigs.h"

namespace zyn::bench::compare {

using Clock = std::chrono::steady_clock;

RawFloors RawRows(const Runner& runner, const RawTls* raw_tls) {
  const Options& options = runner.options;
  const double s = options.seconds;
  RawFloors raw;
  for (const bool tls : {false, true}) {
    // A skipped transport gets no entry in the map, and DirectRows relies on that: raw.count(tls)
    // tells it whether there is a floor.
    if ((tls && !raw_tls) || !options.Wants("raw")) continue;
    const RawTls* t = tls ? raw_tls : nullptr;
    // The order is fixed: the plain cases at 0, 1 and 2 match Case::floor, and the two hand-off
    // cases at 3 and 4 are their plain case's index plus 3.
    raw[tls] = runner.Paired(
        std::string("raw ") + (tls ? "TLS" : "TCP"),
        {[&] { return RawPingPong(64, s, t); }, [&] { return RawPingPong(1024, s, t); }, [&] { return RawBulk(s, t); },
         [&] { return RawPingPong(64, s, t, true); }, [&] { return RawPingPong(1024, s, t, true); }});
    const auto& r = raw[tls];
    Header(std::string("raw ") + (tls ? "TLS" : "TCP") + " (floor)");
    Row("raw 64 B", MedianOf(r[0]));
    Row("raw 1 KiB", MedianOf(r[1]));
    Row("raw 64 KiB bulk", MedianOf(r[2]));
    // Pairs the hand-off with its own plain case from the same rounds: a p50 of 14 us against 10
    // us shows as a ratio of 1.4.
    Row("raw 64 B hand-off", MedianOf(r[3]), "p50 " + Ratio(PairedRatio(r[3], r[0], &Figures::p50)) + " of raw");
    Row("raw 1 KiB hand-off", MedianOf(r[4]), "p50 " + Ratio(PairedRatio(r[4], r[1], &Figures::p50)) + " of raw");
  }
  return raw;
}

namespace {

struct Case {
  std::string name;
  int64_t size;
  bool stream;
  size_t floor;  // index into the raw floors
};
// The last column picks the raw case of the same kind: 64 B and 1 KiB use the ping-pongs, the
// stream uses the bulk transfer.
const Case kLoads[] = {{"64 B", 64, false, 0}, {"1 KiB", 1024, false, 1}, {"64 KiB stream", kStreamSize, true, 2}};

// One transport's servers (ours, and gRPC's when built) and the argv of the
// clients that call them.
struct Servers {
  // Starts the servers and waits for the address each one reports, since they are asked for port 0
  // and only they know what was bound. An empty grpc_peer means no gRPC server, and the gRPC
  // accessors then give 0 and an empty address. The Runner is kept by reference and has to outlive
  // this object.
  Servers(const Runner& runner, bool tls, const std::string& grpc_peer)
      : runner(runner), tls(tls), scheme(tls ? "ssl" : "tcp"), label(tls ? "TLS" : "TCP"), grpc_peer(grpc_peer) {
    std::vector<std::string> a = {runner.options.zyn_peer, "--serve", scheme + "://127.0.0.1:0", "--endpoint-id",
                                  "echo-server"};
    for (auto& t : runner.ZynTls(tls)) a.push_back(t);
    zyn_server = Start(a);
    zyn_uri = Listening(*zyn_server, "zyn server");
    if (have_grpc()) {
      std::vector<std::string> g = {grpc_peer, "--serve", "127.0.0.1:0"};
      if (tls) g.insert(g.end(), {"--cert", runner.cert, "--key", runner.key});
      grpc_server = Start(g);
      grpc_address = Listening(*grpc_server, "grpc server");
    }
  }
  bool have_grpc() const { return !grpc_peer.empty(); }
  pid_t zyn_pid() const { return zyn_server->pid(); }
  pid_t grpc_pid() const { return grpc_server ? grpc_server->pid() : 0; }
  // The argument list of one client run. An empty destination leaves the flag out, as for calls
  // that reach the server directly or through haproxy; the calls through our forwarder name the
  // server's endpoint instead. The load flags carry the run's duration.
  std::vector<std::string> ZynClient(const std::string& uri, const std::string& destination, int64_t size, bool stream,
                                     bool on_loop) const {
    std::vector<std::string> a = {runner.options.zyn_peer, "--connect", uri};
    if (!destination.empty()) a.insert(a.end(), {"--destination", destination});
    for (auto& t : runner.ZynTls(tls)) a.push_back(t);
    for (auto& l : Load(size, stream, runner.options.seconds)) a.push_back(l);
    if (on_loop) a.push_back("--on-loop");
    return a;
  }
  std::vector<std::string> GrpcClient(const std::string& address, int64_t size, bool stream) const {
    std::vector<std::string> a = {grpc_peer, "--connect", address};
    // The server's certificate itself serves as the client's root.
    if (tls) a.insert(a.end(), {"--ca", runner.cert});
    for (auto& l : Load(size, stream, runner.options.seconds)) a.push_back(l);
    return a;
  }

  const Runner& runner;
  const bool tls;
  const std::string scheme, label, grpc_peer;
  std::unique_ptr<PeerProcess> zyn_server, grpc_server;
  std::string zyn_uri, grpc_address;
};

// Direct: the raw floor, our loop-thread and cross-thread clients and
// gRPC's, in paired rounds.
void DirectRows(const Servers& at, RawFloors& raw, Goals& goals) {
  const Runner& runner = at.runner;
  const bool tls = at.tls;
  const std::string& label = at.label;
  const std::string& zyn_uri = at.zyn_uri;
  const pid_t zyn_pid = at.zyn_pid();
  const bool have_grpc = at.have_grpc();
  const std::string& grpc_address = at.grpc_address;
  const pid_t grpc_pid = at.grpc_pid();
  auto zyn_client = [&at](const std::string& uri, const std::string& destination, int64_t size, bool stream,
                          bool on_loop = false) { return at.ZynClient(uri, destination, size, stream, on_loop); };
  auto grpc_client = [&at](const std::string& address, int64_t size, bool stream) {
    return at.GrpcClient(address, size, stream);
  };
  Header(label + " direct");
  std::map<std::string, std::vector<Figures>> zyn_direct;
  for (const Case& load : kLoads) {
    // Without raw rounds this is an empty list: the paired ratios then have no values, and the
    // goals against raw are recorded as missed with "-" in place of a spread.
    const std::vector<Figures>& floor = raw.count(tls) ? raw[tls][load.floor] : std::vector<Figures>();
    std::function<Figures()> grpc_case;
    // Left empty without gRPC but still passed to Paired, so that the results keep their places: 0
    // is the cross-thread client, 1 the loop-thread client, 2 gRPC.
    if (have_grpc) {
      grpc_case = [&] {
        return runner.RunClient(grpc_client(grpc_address, load.size, load.stream), grpc_pid, 0, nullptr, load.stream);
      };
    }
    std::function<Figures()> loop_case;
    // Streams have no loop-thread case; slot 1 is not used for them below.
    if (!load.stream) {
      loop_case = [&] {
        return runner.RunClient(zyn_client(zyn_uri, "", load.size, false, true), zyn_pid, 0, nullptr, false);
      };
    }
    auto rounds = runner.Paired(label + " direct " + load.name, {[&] {
                                                                   return runner.RunClient(
                                                                       zyn_client(zyn_uri, "", load.size, load.stream),
                                                                       zyn_pid, 0, nullptr, load.stream);
                                                                 },
                                                                 loop_case, grpc_case});
    const std::vector<Figures>& zyn = rounds[0];
    const std::vector<Figures>& on_loop = rounds[1];
    const std::vector<Figures>& grpc = rounds[2];
    zyn_direct[load.name] = zyn;
    const std::string t = label + " " + load.name;
    std::string ratio;
    if (load.stream) {
      const double of_grpc = PairedRatio(zyn, grpc, &Figures::mibs);
      const double of_raw = PairedRatio(zyn, floor, &Figures::mibs);
      ratio = "MiB/s " + Ratio(of_grpc) + " of gRPC, " + Ratio(of_raw) + " of raw";
      goals.Ratio(t + " >= gRPC", PairedRatios(zyn, grpc, &Figures::mibs), 1.0, kAny);
      // The floor is stricter in TLS: 600 MiB/s against a raw 1000 gives 0.6, which meets the TCP
      // goal of 0.5 and misses the TLS goal of 0.7.
      goals.Ratio(t + (tls ? " >= 70% of raw TLS bulk" : " >= 50% of raw bulk"),
                  PairedRatios(zyn, floor, &Figures::mibs), tls ? 0.7 : 0.5, kAny);
      Row("zyn " + load.name, MedianOf(zyn), ratio);
    } else {
      const double rate = PairedRatio(on_loop, grpc, &Figures::rate);
      const double p50_raw = PairedRatio(on_loop, floor, &Figures::p50);
      const double hand_off = PairedRatio(zyn, on_loop, &Figures::p50);
      // Rates are bounded from below, while latency and CPU time are bounded from above with 0 as
      // the lower limit, because there less is better.
      goals.Ratio(t + " loop-thread rate >= 1.2x gRPC", PairedRatios(on_loop, grpc, &Figures::rate), 1.2, kAny);
      goals.Ratio(t + " loop-thread p50 <= 2x raw", PairedRatios(on_loop, floor, &Figures::p50), 0, 2.0);
      goals.Ratio(t + " loop-thread client cpu/call <= gRPC", PairedRatios(on_loop, grpc, &Figures::cpu_client), 0,
                  1.0);
      goals.Ratio(t + " loop-thread server cpu/call <= gRPC", PairedRatios(on_loop, grpc, &Figures::cpu_server), 0,
                  1.0);
      Row("zyn loop " + load.name, MedianOf(on_loop),
          "rate " + Ratio(rate) + " of gRPC, p50 " + Ratio(p50_raw) + " of raw");
      // What the hand-off adds, beside what it adds to the raw floor.
      auto added = [](const std::vector<Figures>& a, const std::vector<Figures>& b) {
        const double d = PairedAddedP50(a, b);
        if (std::isnan(d)) return std::string("-");
        char text[32];
        std::snprintf(text, sizeof text, "%+.1f us", d);
        return std::string(text);
      };
      std::string raw_added = "-";
      // The hand-off floors follow the three plain ones.
      if (raw.count(tls)) {
        // 64 B reads raw case 3 and 1 KiB raw case 4. A stream would reach past the end, but this
        // branch never sees one.
        const std::vector<Figures>& raw_hand_off = raw[tls][load.floor + 3];
        raw_added = added(raw_hand_off, floor);
        // What our hand-off adds beyond what the bare hand-off adds to
        // its ping-pong, per round: the raw rounds ran in a block of
        // their own, so round i pairs with round i by position.
        std::vector<double> beyond;
        for (size_t i = 0; i < zyn.size() && i < on_loop.size() && i < raw_hand_off.size() && i < floor.size(); ++i) {
          // All four measurements of a round are needed for one value, so a single failure drops
          // that round.
          if (!zyn[i].ok || !on_loop[i].ok || !raw_hand_off[i].ok || !floor[i].ok) continue;
          // With the cross-thread client at 30 us and the loop-thread one at 22, our hand-off adds
          // 8 us; with the raw pair at 14 and 10 the bare one adds 4. The round counts as 4 us
          // beyond, within the 5 us allowed.
          beyond.push_back((zyn[i].p50 - on_loop[i].p50) - (raw_hand_off[i].p50 - floor[i].p50));
        }
        goals.Spread(t + " cross-thread p50 adds at most the raw hand-off's added p50 + 5 us", beyond, "%+.1f us",
                     [](double d) { return d <= 5.0; });
      } else {
        // With nothing to compare against, the goal is listed as missed rather than left out.
        goals.Line(t + " cross-thread p50 adds at most the raw hand-off's added p50 + 5 us: no raw floor", false);
      }
      Row("zyn cross-thread " + load.name, MedianOf(zyn),
          "rate " + Ratio(PairedRatio(zyn, grpc, &Figures::rate)) + " of gRPC, p50 " + Ratio(hand_off) + " of loop (" +
              added(zyn, on_loop) + "; raw hand-off " + raw_added + ")");
    }
    if (have_grpc) Row("grpc " + load.name, MedianOf(grpc));
  }
}

// Forwarded: direct, our hop, haproxy relaying to our server (TCP mode;
// with TLS also terminating TLS on both sides), gRPC through haproxy for
// reference; in paired rounds.
void ForwardedRows(const Servers& at, bool have_haproxy, Goals& goals) {
  const Runner& runner = at.runner;
  const Options& options = runner.options;
  const bool tls = at.tls;
  const std::string& label = at.label;
  const std::string& scheme = at.scheme;
  const std::string& zyn_peer = options.zyn_peer;
  const std::string& zyn_uri = at.zyn_uri;
  const pid_t zyn_pid = at.zyn_pid();
  const bool have_grpc = at.have_grpc();
  const std::string& grpc_address = at.grpc_address;
  const pid_t grpc_pid = at.grpc_pid();
  auto zyn_client = [&at](const std::string& uri, const std::string& destination, int64_t size, bool stream,
                          bool on_loop = false) { return at.ZynClient(uri, destination, size, stream, on_loop); };
  auto grpc_client = [&at](const std::string& address, int64_t size, bool stream) {
    return at.GrpcClient(address, size, stream);
  };
  Header(label + " forwarded (one hop)");
  // The lambda is called on the spot to build the argument list. The forwarder's upstream is the
  // same server that the direct case calls, so the two differ only by the hop.
  auto forwarder = Start([&] {
    std::vector<std::string> a = {zyn_peer, "--forward", "--upstream", zyn_uri, "--serve", scheme + "://127.0.0.1:0"};
    for (auto& t : runner.ZynTls(tls)) a.push_back(t);
    return a;
  }());
  const std::string forwarder_uri = Listening(*forwarder, "zyn forwarder");
  // The relays are started once and serve all the loads; a pointer left null means that its case
  // is not run and its row not printed.
  std::unique_ptr<Haproxy> to_zyn, to_grpc, terminating;
  if (have_haproxy) {
    to_zyn = std::make_unique<Haproxy>(options.haproxy, runner.dir, PortOf(zyn_uri), 1000);
    if (have_grpc) to_grpc = std::make_unique<Haproxy>(options.haproxy, runner.dir, PortOf(grpc_address), 1000);
    if (tls) {
      // Given the PEM file, this relay ends the client's TLS itself. to_zyn gets none and only
      // passes bytes, so under TLS the handshake there is between client and server.
      terminating = std::make_unique<Haproxy>(options.haproxy, runner.dir, PortOf(zyn_uri), 1000, runner.pem);
    }
  }
  auto via = [&](const std::unique_ptr<Haproxy>& relay, const Case& load) -> std::function<Figures()> {
    // An empty function holds the place of a missing relay, so the later indexes stay valid.
    if (!relay) return nullptr;
    return [&, load] {
      // The client keeps the transport's scheme although it dials haproxy. The server's pid and
      // the relay's pid go in separately, so server and hop CPU are told apart.
      return runner.RunClient(
          zyn_client(scheme + "://127.0.0.1:" + std::to_string(relay->port()), "", load.size, load.stream), zyn_pid,
          relay->pid(), nullptr, load.stream);
    };
  };
  for (const Case& load : kLoads) {
    std::function<Figures()> grpc_case;
    if (to_grpc) {
      grpc_case = [&] {
        return runner.RunClient(grpc_client("127.0.0.1:" + std::to_string(to_grpc->port()), load.size, load.stream),
                                grpc_pid, to_grpc->pid(), nullptr, load.stream);
      };
    }
    // Results by position: 0 direct, 1 our forwarder, 2 haproxy in TCP mode, 3 haproxy terminating
    // TLS, 4 gRPC through haproxy.
    auto rounds = runner.Paired(
        label + " forwarded " + load.name,
        {[&] {
           return runner.RunClient(zyn_client(zyn_uri, "", load.size, load.stream), zyn_pid, 0, nullptr, load.stream);
         },
         [&] {
           return runner.RunClient(zyn_client(forwarder_uri, "zyn://echo-server", load.size, load.stream), zyn_pid,
                                   forwarder->pid(), forwarder.get(), load.stream);
         },
         via(to_zyn, load), via(terminating, load), grpc_case});
    const std::vector<Figures>& direct = rounds[0];
    const std::vector<Figures>& hop = rounds[1];
    const std::vector<Figures>& relay = rounds[2];
    const std::vector<Figures>& ended = rounds[3];
    const std::string t = label + " " + load.name;
    std::string ratio;
    if (load.stream) {
      const double of_direct = PairedRatio(hop, direct, &Figures::mibs);
      ratio =
          "MiB/s " + Ratio(of_direct) + " of direct, " + Ratio(PairedRatio(hop, relay, &Figures::mibs)) + " of haproxy";
      if (tls) {
        // A per-stream router decrypts and re-encrypts every byte,
        // which the direct call does not: it is judged against a relay
        // doing the same work.
        const double of_ended = PairedRatio(hop, ended, &Figures::mibs);
        ratio += ", " + Ratio(of_ended) + " of TLS-terminating haproxy";
        goals.Ratio(t + " hop >= TLS-terminating haproxy", PairedRatios(hop, ended, &Figures::mibs), 1.0, kAny);
        goals.Ratio(t + " hop cpu/message <= TLS-terminating haproxy's", PairedRatios(hop, ended, &Figures::cpu_hop), 0,
                    1.0);
      } else {
        // In plain TCP the forwarder is held to the direct call: 850 MiB/s against 1000 is 0.85
        // and meets the 0.8.
        goals.Ratio(t + " forwarded >= 80% of direct", PairedRatios(hop, direct, &Figures::mibs), 0.8, kAny);
      }
    } else {
      // Each added latency is the median of per-round differences from direct, not a difference of
      // medians. Direct at 20 us and the hop at 45 in one round give 25 us for that round.
      const double hop_added = PairedAddedP50(hop, direct);
      const double relay_added = PairedAddedP50(relay, direct);
      const double ended_added = PairedAddedP50(ended, direct);
      char text[200];
      std::snprintf(text, sizeof text, "added p50 %.1f us vs haproxy %.1f us", hop_added, relay_added);
      if (tls) {
        // Appends behind the text already written, with only the remaining room as the limit.
        const size_t used = std::strlen(text);
        std::snprintf(text + used, sizeof text - used, ", TLS-terminating %.1f us", ended_added);
      }
      ratio = text;
      if (!tls) {
        // Judged on the medians of the two added latencies; the spread
        // is that of the per-round difference of the two (hop - haproxy).
        char line[120];
        std::snprintf(line, sizeof line, "%s hop added p50 <= haproxy's: %.1f vs %.1f us", t.c_str(), hop_added,
                      relay_added);
        const std::vector<double> differences =
            PairedValues(hop, relay, [](const Figures& x, const Figures& y) { return x.p50 - y.p50; });
        std::string text = line;
        if (!differences.empty()) {
          const auto [low, high] = std::minmax_element(differences.begin(), differences.end());
          char spread[96];
          std::snprintf(spread, sizeof spread, " [hop - haproxy %+.1f - %+.1f us]", *low, *high);
          text += spread;
          // A difference of 0 meets the goal, so the spread straddles it only when the lowest is
          // at most 0 and the highest above it: -3.0 to +1.2 is marked, -3.0 to 0.0 is not.
          if (*low <= 0 && *high > 0) text += " (spread straddles the goal)";
        }
        // A NaN on either side, from having no successful pair, makes the goal missed. With 24 us
        // added by the hop and 26 by haproxy it is met, even if single rounds went the other way.
        goals.Line(text, !std::isnan(hop_added) && !std::isnan(relay_added) && hop_added <= relay_added);
      }
    }
    const Figures hop_median = MedianOf(hop);
    // A negative value means the allocation counts were not taken, and the row then goes without
    // them. The separator is written only behind an earlier note.
    if (hop_median.allocs_per_frame >= 0) {
      char text[64];
      std::snprintf(text, sizeof text, "%sallocs/frame %.2f + buffer %.2f", ratio.empty() ? "" : "; ",
                    hop_median.allocs_per_frame, hop_median.buffer_allocs_per_frame);
      ratio += text;
    }
    Row("zyn direct " + load.name, MedianOf(direct));
    Row("zyn hop " + load.name, hop_median, ratio);
    if (to_zyn) Row("haproxy -> zyn " + load.name, MedianOf(relay));
    if (terminating) Row("haproxy ssl->zyn " + load.name, MedianOf(ended));
    if (to_grpc) Row("haproxy -> grpc " + load.name, MedianOf(rounds[4]));
  }
}

// Idle streams: fresh hop processes, peak memory before and after.
void IdleMemoryRows(const Servers& at, bool have_haproxy) {
  const Runner& runner = at.runner;
  const Options& options = runner.options;
  const bool tls = at.tls;
  const std::string& scheme = at.scheme;
  const std::string& zyn_peer = options.zyn_peer;
  const std::string& zyn_uri = at.zyn_uri;
  // A forwarder of its own, since a peak never falls again: one that had already carried the load
  // cases would hide the growth caused by the idle streams.
  auto idle_forwarder = Start([&] {
    std::vector<std::string> a = {zyn_peer, "--forward", "--upstream", zyn_uri, "--serve", scheme + "://127.0.0.1:0"};
    for (auto& t : runner.ZynTls(tls)) a.push_back(t);
    return a;
  }());
  const std::string idle_uri = Listening(*idle_forwarder, "zyn forwarder");
  // Read before the client starts, so that all growth from here on is charged to the streams.
  const double zyn_before = PeakMib(idle_forwarder->pid());
  auto idle_client = Start([&] {
    std::vector<std::string> a = {
        zyn_peer, "--connect", idle_uri, "--destination", "zyn://echo-server", "--idle", std::to_string(options.idle)};
    for (auto& t : runner.ZynTls(tls)) a.push_back(t);
    return a;
  }());
  double zyn_after = -1;
  // The client reports once its streams are idle. If that line does not come within 300 seconds,
  // the after figure stays -1 and the per-stream value is passed on as -1 instead of being
  // computed.
  if (idle_client->WaitFor("idle ", std::chrono::seconds(300))) zyn_after = PeakMib(idle_forwarder->pid());
  idle_client->Finish();
  // Growth from 12 MiB to 22 MiB over 1000 streams is 10 * 1024 / 1000, or 10.24 KiB per stream.
  std::printf(
      "%-30s peak %s MiB -> %s MiB with %lld idle streams (%s KiB per stream)\n", "zyn hop memory",
      Num(zyn_before, "%.1f").c_str(), Num(zyn_after, "%.1f").c_str(), static_cast<long long>(options.idle),
      Num(zyn_after < 0 ? -1 : (zyn_after - zyn_before) * 1024.0 / static_cast<double>(options.idle), "%.2f").c_str());
  // haproxy only relays bytes: the same idle TCP connections with or
  // without TLS, so it is measured once.
  if (have_haproxy && !tls) try {
      auto hold = Start({zyn_peer, "--hold", "127.0.0.1"});
      const uint16_t hold_port = PortOf(Listening(*hold, "hold server"));
      // haproxy wants two descriptors per connection and refuses to
      // start when its connection limit needs more than the open-file
      // limit: the idle count is sized to the limit then.
      rlimit files{};
      int64_t relay_idle = options.idle;
      if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        // Keeps 1024 descriptors back and halves the rest: a limit of 20000 allows 9488
        // connections. An unlimited or unreadable limit leaves the idle count as asked.
        relay_idle = std::min<int64_t>(relay_idle, (static_cast<int64_t>(files.rlim_cur) - 1024) / 2);
      }
      if (relay_idle < options.idle) {
        std::printf("%-30s %lld idle connections only: the open-file limit is %llu\n", "haproxy memory",
                    static_cast<long long>(relay_idle), static_cast<unsigned long long>(files.rlim_cur));
      }
      // The connection limit lies 100 above the number of connections to be opened, so the test
      // itself does not run into it.
      Haproxy relay(options.haproxy, runner.dir, hold_port, relay_idle + 100);
      const double before = PeakMib(relay.pid());
      std::vector<int> sockets;
      for (int64_t i = 0; i < relay_idle; ++i) {
        const int fd = Dial(relay.port());
        // Stops at the first connection that fails; the figures below use the number actually
        // opened, not the number wanted.
        if (fd < 0) break;
        // One byte makes sure the relay has its server side open too.
        if (write(fd, "x", 1) != 1) break;
        sockets.push_back(fd);
      }
      // The relay opens its server side in its own time, so the hold server is asked every 50 ms
      // how many connections it has accepted. Reading the memory earlier would miss part of the
      // cost. After 60 seconds the measurement is taken with whatever has arrived.
      const auto deadline = Clock::now() + std::chrono::seconds(60);
      double accepted = 0;
      while (Clock::now() < deadline) {
        hold->Send("stats");
        auto line = hold->WaitFor("stats ");
        accepted = line ? Fields(*line)["accepted"] : 0;
        if (accepted >= static_cast<double>(sockets.size())) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      const double after = PeakMib(relay.pid());
      for (int fd : sockets) close(fd);
      // Divides by the sockets really opened, and passes -1 when there were none, which avoids a
      // division by zero.
      std::printf(
          "%-30s peak %s MiB -> %s MiB with %zu idle connections (%s KiB per connection)\n", "haproxy memory",
          Num(before, "%.1f").c_str(), Num(after, "%.1f").c_str(), sockets.size(),
          Num(sockets.empty() ? -1 : (after - before) * 1024.0 / static_cast<double>(sockets.size()), "%.2f").c_str());
    } catch (const std::exception& e) {
      std::printf("%-30s not measured: %s\n", "haproxy memory", e.what());
    }
}

}  // namespace

void LibraryRows(const Runner& runner, bool tls, RawFloors& raw, const std::string& grpc_peer, bool have_haproxy,
                 Goals& goals) {
  const Options& options = runner.options;
  // Returns before Servers is built, so a run that wants none of these sections starts no server
  // processes.
  if (!options.Wants("direct") && !options.Wants("forwarded") && !options.Wants("memory")) return;
  const Servers servers(runner, tls, grpc_peer);
  if (options.Wants("direct")) DirectRows(servers, raw, goals);
  if (options.Wants("forwarded")) ForwardedRows(servers, have_haproxy, goals);
  // An idle count of 0 skips the memory section, which divides by that count.
  if (options.idle > 0 && options.Wants("memory")) IdleMemoryRows(servers, have_haproxy);
}

}  // namespace zyn::bench::compare
