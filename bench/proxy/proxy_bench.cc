// zyn-proxy figures, each the best of R rounds (default 5):
//
//   - start-up: from the fork of zyn-proxy on the default root to its line
//     "[PROXY-MAIN] Start main provider" (read from its stdout);
//   - forwarded unary Echo calls of B bytes (default 1 KiB), one at a time:
//     calls per second, p50 and p99 latency, with the stream opened to
//     "zyn://<id>" of a serving zyn_test_peer that announced the id on its
//     connection to the forwarder; once through the daemon's
//     127.0.0.1:4096, once through a zyn_test_peer --forward, with the
//     daemon's figures as a ratio of the peer's.
//
//   proxy_bench [--calls N] [--size B] [--rounds R]
//
// Holds 127.0.0.1:4096 while it runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/proxy/proxy_process.h"
#include "tests/rpc/peer/peer_process.h"

namespace {

using zyn::proxy::testing::ProxyProcess;
using zyn::proxy::testing::ProxyRoot;
using zyn::rpc::peer::PeerProcess;

constexpr const char* kServerId = "bench-server";

struct Unary {
  double rate = 0;
  double p50_us = 0;
  double p99_us = 0;
};

// "key=value" words of a result line.
std::map<std::string, std::string> Fields(const std::string& line) {
  std::map<std::string, std::string> fields;
  std::istringstream in(line);
  std::string word;
  while (in >> word) {
    const size_t eq = word.find('=');
    if (eq != std::string::npos) fields[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return fields;
}

// A serving peer behind `forwarder`, then a client through it.
Unary Calls(const std::string& forwarder, long calls, long size) {
  PeerProcess server(
      {ZYN_TEST_PEER_PATH, "--listen", "tcp://127.0.0.1:0", "--endpoint-id", kServerId, "--upstream", forwarder});
  if (!server.WaitFor("upstream ")) throw std::runtime_error("the serving peer did not reach " + forwarder);
  PeerProcess client({ZYN_TEST_PEER_PATH, "--connect", forwarder, "--destination", std::string("zyn://") + kServerId,
                      "--calls", std::to_string(calls), "--size", std::to_string(size)});
  auto line = client.WaitFor("unary ", std::chrono::seconds(120));
  if (!line) throw std::runtime_error("the client gave no result through " + forwarder);
  auto fields = Fields(*line);
  return Unary{std::stod(fields["rate"]), std::stod(fields["p50_us"]), std::stod(fields["p99_us"])};
}

Unary Best(const std::vector<Unary>& rounds) {
  Unary best = rounds.front();
  for (const Unary& u : rounds) {
    best.rate = std::max(best.rate, u.rate);
    best.p50_us = std::min(best.p50_us, u.p50_us);
    best.p99_us = std::min(best.p99_us, u.p99_us);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  long calls = 20000, size = 1024, rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const long value = std::atol(argv[i + 1]);
    if (flag == "--calls")
      calls = value;
    else if (flag == "--size")
      size = value;
    else if (flag == "--rounds")
      rounds = value;
  }
  if (calls < 1 || size < 0 || rounds < 1) {
    std::fprintf(stderr, "usage: proxy_bench [--calls N] [--size B] [--rounds R]\n");
    return 1;
  }
  try {
    std::vector<double> startup_ms;
    std::vector<Unary> through_daemon, through_peer;
    for (long r = 0; r < rounds; ++r) {
      {
        ProxyRoot root;
        const auto begin = std::chrono::steady_clock::now();
        ProxyProcess proxy(root, {});
        if (!proxy.WaitFor("[PROXY-MAIN] Start main provider")) throw std::runtime_error("zyn-proxy did not start");
        startup_ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
        through_daemon.push_back(Calls("tcp://127.0.0.1:4096", calls, size));
        proxy.Signal(SIGTERM);
        if (proxy.Finish() != std::optional<int>(0)) throw std::runtime_error("zyn-proxy did not stop cleanly");
      }
      {
        PeerProcess middle({ZYN_TEST_PEER_PATH, "--listen", "tcp://127.0.0.1:0", "--forward", "--no-echo"});
        auto listening = middle.WaitFor("listening ");
        if (!listening) throw std::runtime_error("the forwarding peer did not listen");
        through_peer.push_back(Calls(listening->substr(10), calls, size));
      }
    }
    std::sort(startup_ms.begin(), startup_ms.end());
    std::printf("start-up to \"[PROXY-MAIN] Start main provider\": best %.1f ms, median %.1f ms (%ld rounds)\n",
                startup_ms.front(), startup_ms[startup_ms.size() / 2], rounds);
    const Unary daemon = Best(through_daemon), peer = Best(through_peer);
    std::printf("forwarded unary calls of %ld bytes, %ld per round, best of %ld:\n", size, calls, rounds);
    std::printf("  %-28s %10s %10s %10s\n", "", "calls/s", "p50 us", "p99 us");
    std::printf("  %-28s %10.0f %10.1f %10.1f\n", "zyn-proxy :4096", daemon.rate, daemon.p50_us, daemon.p99_us);
    std::printf("  %-28s %10.0f %10.1f %10.1f\n", "zyn_test_peer --forward", peer.rate, peer.p50_us, peer.p99_us);
    std::printf("  %-28s %10.2f %10.2f %10.2f\n", "ratio daemon / peer", daemon.rate / peer.rate,
                daemon.p50_us / peer.p50_us, daemon.p99_us / peer.p99_us);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "proxy_bench: %s\n", e.what());
    return 2;
  }
}
