// One comparison run: its options, the run's temp dir and certificate, and
// the two ways a case is measured: one client process to its result line
// (compare_client.h) with the other processes' CPU time sampled around its
// loop, and the rounds of compared cases in pairs.
//
// Used from the runner's main thread only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "bench/compare/figures.h"
#include "bench/compare/rigs.h"

namespace zyn::bench::compare {

// Messages per streaming call.
constexpr int64_t kRepeat = 256;

struct Options {
  double seconds = 2;
  int rounds = 1;
  // Idle streams of the memory set, idle clients of the scale set.
  int64_t idle = 10000;
  std::string haproxy = ZYN_COMPARE_HAPROXY;
  std::string zyn_peer = ZYN_COMPARE_PEER;
  std::string scale_client = ZYN_SCALE_CLIENT;
  // The daemon measured, and the one beside it in paired rounds (empty:
  // none).
  std::string daemon = ZYN_PROXY_PATH;
  std::string daemon_baseline;
  // Local clients of the scale rows, each on a connection of its own; the
  // idle clients' row holds `idle` of them.
  std::vector<int64_t> clients = {1, 16, 256, 1024};
  bool tls = true;
  // The sets of rows to run (raw, direct, forwarded, memory, daemon, scale);
  // empty: all of them.
  std::set<std::string> only;
  bool Wants(const std::string& set) const { return only.empty() || only.count(set) > 0; }
};

struct Runner {
  Options options;
  std::string dir;
  std::string cert, key;
  // The certificate and its key in one file (haproxy's form).
  std::string pem;

  // The TLS flags of our peers for the run's certificate; none without TLS.
  std::vector<std::string> ZynTls(bool tls) const;

  // Runs one client (argv) to its result line, sampling the server's and the
  // hop's CPU time (and the hop's allocations, for our hop) around its loop.
  // With `connections` (the client's count of them) the hop's resident
  // memory is taken before the client starts and once it is ready.
  Figures RunClient(const std::vector<std::string>& argv, pid_t server, pid_t hop, PeerProcess* counted_hop,
                    bool stream, int64_t connections = 0) const;

  // The rounds of compared cases, paired: round i of every case back to
  // back, so that the machine's load at the time weighs on all of them
  // alike. A null case gives failed rounds. Progress goes to stderr.
  std::vector<std::vector<Figures>> Paired(const std::string& what,
                                           const std::vector<std::function<Figures()>>& cases) const;
};

// The load flags of a client: unary calls of `size` bytes, or streaming
// calls of kRepeat messages of `size`, for `seconds`.
std::vector<std::string> Load(int64_t size, bool stream, double seconds);

}  // namespace zyn::bench::compare
