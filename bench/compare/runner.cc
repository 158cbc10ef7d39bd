/*
 * Runs a benchmark client as a child process and turns its printed lines into figures. RunClient
 * waits for the client's "ready", samples the server and hop, sends "go", waits for "result", then
 * samples again, so the differences cover the timed loop and leave out connecting and warm-up.
 * Load builds the flags that choose a client's calls, and Paired repeats whole cases over the
 * configured rounds.
 */
#include "bench/compare/runner.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>

namespace zyn::bench::compare {

std::vector<std::string> Runner::ZynTls(bool tls) const {
  if (!tls) return {};
  return {"--cert", cert, "--key", key, "--ca", cert};
}

Figures Runner::RunClient(const std::vector<std::string>& argv, pid_t server, pid_t hop, PeerProcess* counted_hop,
                          bool stream, int64_t connections) const {
  Figures f;
  // -1 marks a reading that was not taken and switches off the per-connection figure below.
  const double resident_before = connections > 0 && hop > 0 ? ResidentKib(hop) : -1;
  auto client = Start(argv);
  const auto ready = client->WaitFor("ready", std::chrono::seconds(connections > 1000 ? 600 : 60));
  if (!ready) {
    std::fprintf(stderr, "zyn_compare: client %s did not get ready\n", argv[0].c_str());
    return f;
  }
  if (const double retried = Fields(*ready)["retried"]; retried > 0) {
    std::fprintf(stderr, "zyn_compare: client %s opened %.0f of its connections again\n", argv[0].c_str(), retried);
  }
  const double resident_ready = resident_before >= 0 ? ResidentKib(hop) : -1;
  if (resident_before >= 0 && resident_ready >= 0) {
    f.hop_kib_per_connection = std::max(0.0, resident_ready - resident_before) / static_cast<double>(connections);
  }
  std::map<std::string, double> before_stats;
  if (counted_hop && counted_hop->Send("stats")) {
    if (auto line = counted_hop->WaitFor("stats ")) before_stats = Fields(*line);
  }
  const double server_before = ProcessCpu(server);
  const double hop_before = hop > 0 ? ProcessCpu(hop) : 0;
  client->Send("go");
  // The fraction of the seconds is cut off before the minute of slack is added: 2.5 s waits 62 s.
  auto line = client->WaitFor("result ", std::chrono::seconds(static_cast<int>(options.seconds) + 60));
  // Read before the second "stats" request, so answering it does not count as the hop's load.
  const double server_after = ProcessCpu(server);
  const double hop_after = hop > 0 ? ProcessCpu(hop) : 0;
  if (counted_hop && counted_hop->Send("stats")) {
    if (auto stats = counted_hop->WaitFor("stats ")) {
      auto after = Fields(*stats);
      const double frames = after["frames"] - before_stats["frames"];
      // A key missing from the line reads as 0 through operator[], so absent frames skip the
      // division.
      if (after["allocs"] >= 0 && frames > 0) {
        const double all = after["allocs"] - before_stats["allocs"];
        const double buffers = after["frame_buffer_allocs"] - before_stats["frame_buffer_allocs"];
        f.allocs_per_frame = (all - buffers) / frames;
        f.buffer_allocs_per_frame = buffers / frames;
      }
    }
  }
  client->Finish();
  if (!line) {
    std::fprintf(stderr, "zyn_compare: client %s printed no result\n", argv[0].c_str());
    return f;
  }
  auto r = Fields(*line);
  f.ok = true;
  f.rate = r["rate"];
  f.p50 = r["p50_us"];
  f.p99 = r["p99_us"];
  f.mibs = r["mib_per_s"];
  f.calls = r["calls"];
  f.messages = stream ? f.calls * kRepeat : f.calls;
  f.stream = stream;
  // CPU is scaled to 100000 units, messages when streaming: 10 calls of 256 are 2560 units, and 2
  // CPU seconds over 50000 units give 4.
  const double units = stream ? f.messages : f.calls;
  if (units > 0) {
    f.cpu_client = r["cpu_s"] * 100000.0 / units;
    f.cpu_server = (server_after - server_before) * 100000.0 / units;
    if (hop > 0) f.cpu_hop = (hop_after - hop_before) * 100000.0 / units;
  }
  return f;
}

std::vector<std::vector<Figures>> Runner::Paired(const std::string& what,
                                                 const std::vector<std::function<Figures()>>& cases) const {
  std::vector<std::vector<Figures>> rounds(cases.size());
  for (int r = 0; r < options.rounds; ++r) {
    // Results are indexed by case, then round: cases A and B over two rounds run A B A B, and
    // rounds[0] holds both A figures.
    for (size_t c = 0; c < cases.size(); ++c) rounds[c].push_back(cases[c] ? cases[c]() : Figures{});
  }
  std::fprintf(stderr, "zyn_compare: %s done\n", what.c_str());
  return rounds;
}

std::vector<std::string> Load(int64_t size, bool stream, double seconds) {
  std::vector<std::string> args;
  if (stream) {
    args = {"--stream", std::to_string(size), "--repeat", std::to_string(kRepeat)};
  } else {
    args = {"--unary", std::to_string(size)};
  }
  args.insert(args.end(), {"--seconds", std::to_string(seconds)});
  return args;
}

}  // namespace zyn::bench::compare
