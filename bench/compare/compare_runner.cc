// zyn_compare: our RPC library side by side with gRPC and an L4 TCP relay,
// and the daemon's forwarding of a local call beside the same relay, in one
// run on loopback, printed as one table.
//
//   zyn_compare [--seconds S] [--rounds R] [--idle N] [--haproxy PATH] [--no-tls]
//               [--zyn-peer PATH]   (another build of zyn_compare_peer, for a before/after)
//               [--daemon-baseline PATH]
//                                   (another build of zyn-proxy, measured beside this
//                                    build's in the daemon and scale sets, paired rounds)
//               [--clients N,...]   (the scale set's client counts; default 1,16,256,1024)
//               [--only SET,...]    (some of the sets of rows: raw, direct, forwarded,
//                                    memory, daemon, scale; default all)
//
// Direct cases: one connection, one serving thread in the server process
// (our event loop; one gRPC completion-queue thread) and one calling thread
// in the client process: sequential unary calls of 64 B and 1 KiB (round
// trips per second, p50 and p99 latency), ours both issued on the client's
// loop thread (each call's end posting the next, the way the daemon's
// components call) and from another thread (each call handed over to the
// loop), and server-streaming calls of 256 messages of 64 KiB (MiB/s). Raw
// sockets, over TCP and over TLS (a blocking ping-pong and a bulk transfer
// of the same sizes), give the floor; the same ping-pong driven by a second
// thread, to which the calling thread hands each request and from which it
// is woken with the answer, gives the floor of the cross-thread hand-off.
// Forwarded cases: the same calls of our client directly and through one
// hop to our echo server, the hop being our forwarding process (per-stream
// routing, one event loop; it ends and starts TLS on each side), haproxy
// in TCP mode with one thread (passing TLS through) and, over TLS, haproxy
// ending and starting TLS on both sides too (the same work as our hop);
// gRPC through haproxy is shown for reference.
// Daemon cases: zyn-proxy attached to a test hub that plays the management
// plane and serves Echo; a local daemon's call (our client on the daemon's
// stub-forwarding port 127.0.0.1:4096, plain TCP, addressed to the hub's
// uuid) against the same call made directly to the hub and through haproxy
// in TCP mode; over TLS the daemon's leg to the hub is TLS, haproxy too takes
// the client's plain TCP and starts TLS to the hub itself (the daemon's two
// legs), and the direct call is TLS. The
// daemon binds fixed ports, so the whole run is in a network namespace of
// its own (entered before main; loopback there is the same as outside).
// Scale cases: N local clients in one process (zyn_scale_client), each on a
// connection of its own to the daemon's local port, back-to-back 64 B calls
// to the Echo behind the TLS hub, beside the same clients through haproxy
// starting TLS to the hub itself; per N the aggregate rate and latency, the
// hop's CPU per call and resident memory per client connection; then
// --idle N clients connected and idle beside one calling client. With
// --daemon-baseline the daemon and scale cases run for both daemons, round
// i of each one after the other, and the baseline's rows show this build's
// figures over its own with their spread.
//
// Every case runs for S seconds after a warm-up, R times. The rounds of the
// cases compared with each other are paired (round i of each back to back),
// every figure printed is the median over its rounds, and every ratio or
// added latency is the median over the paired rounds of that round's ratio
// or difference. The goal lines at the end judge those medians, each with
// the spread (min-max) of its paired values over the rounds beside it, and
// say where that spread straddles the goal; the load average is printed at
// the start and the end. Progress goes to stderr.
//
// CPU time is taken per process (client: getrusage around its loop; server
// and hop: /proc/<pid>/stat before and after) and given per 100,000 calls
// (streaming: per 100,000 messages). Heap allocations of our forwarding
// process are counted over each forwarded case and divided by the frames it
// made (read): those beyond the frame buffer's own, and the buffer's. Peak
// memory (VmHWM) of a fresh hop process is taken before and after N idle
// streams (our hop: N streams on one connection; haproxy: N idle TCP
// connections, its unit of routing, fewer when the open-file limit cannot
// hold twice their number, which is then printed).
//
// The runner's files, by job: rigs.h (the processes: peers, haproxy, the
// daemon on its hub, and what is read of them), runner.h (options, one
// client run to its result, paired rounds), figures.h (a case's figures and
// the statistics over rounds), raw_floor.h, library_rows.h and
// daemon_rows.h (the sets of rows), goals.h (the goal lines) and report.h
// (the printed table); this file reads the options, makes the run's
// certificate and runs the sets.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/compare/daemon_rows.h"
#include "bench/compare/goals.h"
#include "bench/compare/library_rows.h"
#include "bench/compare/raw_floor.h"
#include "bench/compare/report.h"
#include "bench/compare/runner.h"
#include "tests/support/temp_dir.h"

using zyn::bench::compare::DaemonRows;
using zyn::bench::compare::Goals;
using zyn::bench::compare::kRepeat;
using zyn::bench::compare::LibraryRows;
using zyn::bench::compare::Options;
using zyn::bench::compare::RawFloors;
using zyn::bench::compare::RawRows;
using zyn::bench::compare::RawTls;
using zyn::bench::compare::Runner;

int main(int argc, char** argv) {
  Runner runner;
  Options& options = runner.options;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument("missing value of " + flag);
      return argv[++i];
    };
    try {
      if (flag == "--seconds")
        options.seconds = std::atof(value().c_str());
      else if (flag == "--rounds")
        options.rounds = std::max(1, std::atoi(value().c_str()));
      else if (flag == "--idle")
        options.idle = std::atoll(value().c_str());
      else if (flag == "--haproxy")
        options.haproxy = value();
      else if (flag == "--zyn-peer")
        options.zyn_peer = value();
      else if (flag == "--no-tls")
        options.tls = false;
      else if (flag == "--daemon-baseline")
        options.daemon_baseline = value();
      else if (flag == "--clients") {
        options.clients.clear();
        std::istringstream counts(value());
        for (std::string count; std::getline(counts, count, ',');) {
          const int64_t n = std::atoll(count.c_str());
          if (n <= 0) throw std::invalid_argument("bad client count " + count);
          options.clients.push_back(n);
        }
      } else if (flag == "--only") {
        std::istringstream sets(value());
        for (std::string set; std::getline(sets, set, ',');) {
          if (set != "raw" && set != "direct" && set != "forwarded" && set != "memory" && set != "daemon" &&
              set != "scale") {
            throw std::invalid_argument("unknown set of rows " + set);
          }
          options.only.insert(set);
        }
      } else
        throw std::invalid_argument("unknown option " + flag);
    } catch (const std::exception& e) {
      std::fprintf(stderr,
                   "zyn_compare: %s\nusage: zyn_compare [--seconds S] [--rounds R] [--idle N] "
                   "[--haproxy PATH] [--zyn-peer PATH] [--no-tls]\n"
                   "                   [--daemon-baseline PATH] [--clients N,...]\n"
                   "                   [--only raw,direct,forwarded,memory,daemon,scale]\n",
                   e.what());
      return 1;
    }
  }
  // The idle cases hold N sockets here, N in the hold server and 2N in
  // haproxy: raise the limit (the hard one too, where allowed), inherited
  // by every peer.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    const rlim_t wanted = static_cast<rlim_t>(std::max<int64_t>(65536, 3 * options.idle + 1024));
    rlimit raised{wanted, std::max(wanted, limit.rlim_max)};
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      limit.rlim_cur = limit.rlim_max;
      setrlimit(RLIMIT_NOFILE, &limit);
    }
  }
  const std::string grpc_peer = ZYN_COMPARE_GRPC_PEER;
  const bool have_grpc = !grpc_peer.empty() && access(grpc_peer.c_str(), X_OK) == 0;
  const bool have_haproxy = !options.haproxy.empty() && access(options.haproxy.c_str(), X_OK) == 0;
  if (!options.daemon_baseline.empty() && access(options.daemon_baseline.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "zyn_compare: the baseline daemon %s is not an executable file\n",
                 options.daemon_baseline.c_str());
    return 1;
  }
  try {
    zyn::testing::TempDir temp;
    runner.dir = temp.path();
    runner.cert = temp.path() + "/cert.pem";
    runner.key = temp.path() + "/key.pem";
    const std::string openssl = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                                runner.key + " -out " + runner.cert +
                                " -days 30 -subj '/CN=localhost' -addext subjectAltName=IP:127.0.0.1 2>/dev/null";
    if (std::system(openssl.c_str()) != 0) throw std::runtime_error("openssl could not make a test certificate");
    runner.pem = temp.path() + "/cert-key.pem";
    {
      std::ifstream cert_in(runner.cert), key_in(runner.key);
      std::ofstream pem_out(runner.pem);
      pem_out << cert_in.rdbuf() << key_in.rdbuf();
    }

    double loadavg[3] = {0, 0, 0};
    if (getloadavg(loadavg, 3) < 0) loadavg[0] = loadavg[1] = loadavg[2] = -1;
    std::printf(
        "loopback, %.1f s per case, medians of %d paired rounds, one connection; client: one calling thread "
        "(loop: calls issued on its loop thread); server: one serving thread;\nstream: calls of %lld x 64 KiB; "
        "cpu: seconds per 100k calls (stream: per 100k messages); load average %.2f %.2f %.2f at the start; %s%s\n",
        options.seconds, options.rounds, static_cast<long long>(kRepeat), loadavg[0], loadavg[1], loadavg[2],
        have_grpc ? "" : "gRPC peer not built; ", have_haproxy ? "" : "haproxy not found");

    Goals goals;

    std::unique_ptr<RawTls> raw_tls;
    if (options.tls) raw_tls = std::make_unique<RawTls>(runner.cert, runner.key);
    RawFloors raw = RawRows(runner, raw_tls.get());

    std::vector<bool> transports = {false};
    if (options.tls) transports.push_back(true);
    for (const bool tls : transports) LibraryRows(runner, tls, raw, have_grpc ? grpc_peer : "", have_haproxy, goals);
    for (const bool tls : transports) DaemonRows(runner, tls, have_haproxy, goals);

    if (getloadavg(loadavg, 3) < 0) loadavg[0] = loadavg[1] = loadavg[2] = -1;
    std::printf("\ngoals (paired-round medians [min - max over the rounds]; load average %.2f %.2f %.2f at the end)\n",
                loadavg[0], loadavg[1], loadavg[2]);
    goals.Print();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zyn_compare: %s\n", e.what());
    return 2;
  }
  return 0;
}
