// RPC connections between two processes against the raw socket, side by
// side in one run over loopback: unary Echo calls of 1 KiB (round trips per
// second, p50 and p99 latency) against a raw TCP ping-pong of the same
// size, and a server stream of 64 KiB messages against a raw bulk transfer
// of the same bytes, over TCP and TLS, each directly and through a
// forwarding hop (client -> middle -> serving peer, the stream addressed to
// the serving peer's endpoint id). Every RPC end is a zyn_test_peer process
// (one listening, a forwarding middle for the hop, one in client mode
// making the calls); the raw reference runs a blocking echo or sender
// thread and a blocking client in this process. Every RPC figure is printed
// with its ratio to the raw one, and the forwarded figures with their ratio
// to the direct ones.
//
//   rpc_peer_bench [--calls N] [--stream N] [--rounds R]
//
// Each figure is the best of R rounds (default 3).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/raw_socket.h"
#include "tests/rpc/connection/connection_harness.h"
#include "tests/rpc/peer/peer_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using zyn::rpc::peer::PeerProcess;

constexpr size_t kUnarySize = 1024;
constexpr size_t kStreamSize = 64 * 1024;

struct Unary {
  double rate = 0, p50_us = 0, p99_us = 0;
};
struct Bulk {
  double mib_per_s = 0;
};

// --- raw sockets ---

int Listener(uint16_t& port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("raw listen failed");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

int Dial(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("raw connect failed");
  }
  return fd;
}

using ::zyn::bench::NoDelay;
using ::zyn::bench::ReadAll;
using ::zyn::bench::WriteAll;

Unary RawPingPong(int64_t calls) {
  uint16_t port = 0;
  const int listener = Listener(port);
  std::thread server([listener] {
    const int fd = accept(listener, nullptr, nullptr);
    NoDelay(fd);
    std::vector<char> buffer(kUnarySize);
    while (ReadAll(fd, buffer.data(), buffer.size()) && WriteAll(fd, buffer.data(), buffer.size())) {
    }
    close(fd);
  });
  const int fd = Dial(port);
  NoDelay(fd);
  std::vector<char> out(kUnarySize, 'x'), in(kUnarySize);
  std::vector<double> latencies;
  latencies.reserve(static_cast<size_t>(calls));
  const auto start = Clock::now();
  for (int64_t i = 0; i < calls; ++i) {
    const auto before = Clock::now();
    if (!WriteAll(fd, out.data(), out.size()) || !ReadAll(fd, in.data(), in.size())) {
      throw std::runtime_error("raw ping-pong failed");
    }
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  close(fd);
  server.join();
  close(listener);
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) { return latencies[static_cast<size_t>(q * (latencies.size() - 1))]; };
  return Unary{static_cast<double>(calls) / seconds, at(0.5), at(0.99)};
}

Bulk RawBulk(int64_t messages) {
  uint16_t port = 0;
  const int listener = Listener(port);
  std::thread server([listener, messages] {
    const int fd = accept(listener, nullptr, nullptr);
    std::vector<char> buffer(kStreamSize, 's');
    for (int64_t i = 0; i < messages; ++i) {
      if (!WriteAll(fd, buffer.data(), buffer.size())) break;
    }
    close(fd);
  });
  const int fd = Dial(port);
  std::vector<char> in(kStreamSize);
  const auto start = Clock::now();
  for (int64_t i = 0; i < messages; ++i) {
    if (!ReadAll(fd, in.data(), in.size())) throw std::runtime_error("raw bulk failed");
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  close(fd);
  server.join();
  close(listener);
  return Bulk{static_cast<double>(messages) * kStreamSize / (1024.0 * 1024.0) / seconds};
}

// --- RPC through two zyn_test_peer processes ---

// "key=value" words of a result line.
std::map<std::string, double> Fields(const std::string& line) {
  std::map<std::string, double> fields;
  std::istringstream in(line);
  std::string word;
  while (in >> word) {
    const size_t eq = word.find('=');
    if (eq != std::string::npos) fields[word.substr(0, eq)] = std::atof(word.substr(eq + 1).c_str());
  }
  return fields;
}

std::vector<std::string> TlsArgs() {
  const auto& cert = zyn::rpc::testing::TestCertificate::Get();
  return {"--cert", cert.cert, "--key", cert.key, "--ca", cert.cert};
}

constexpr const char* kServingId = "bench-peer";

// A serving peer and, for the forwarded hop, a forwarding middle connected
// to it; clients connect to the middle when there is one.
class RpcServer {
 public:
  RpcServer(bool tls, bool forwarded) : tls_(tls) {
    const char* listen = tls ? "ssl://127.0.0.1:0" : "tcp://127.0.0.1:0";
    process_ = Start({"--listen", listen, "--endpoint-id", kServingId});
    uri_ = Listening(*process_);
    if (forwarded) {
      middle_ = Start({"--listen", listen, "--forward", "--no-echo", "--upstream", uri_});
      if (!middle_->WaitFor("upstream ")) throw std::runtime_error("middle did not connect upstream");
      uri_ = Listening(*middle_);
      destination_ = std::string("zyn://") + kServingId;
    }
  }

  // Runs a client-mode peer with `mode` and returns its result line.
  std::map<std::string, double> Run(const std::vector<std::string>& mode) {
    std::vector<std::string> argv = {"--connect", uri_};
    if (!destination_.empty()) argv.insert(argv.end(), {"--destination", destination_});
    argv.insert(argv.end(), mode.begin(), mode.end());
    auto client = Start(argv);
    auto line = client->ReadLine(std::chrono::seconds(120));
    if (!line) throw std::runtime_error("client peer printed no result");
    client->Finish();
    return Fields(*line);
  }

 private:
  std::unique_ptr<PeerProcess> Start(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {ZYN_TEST_PEER_PATH, "--no-keepalive"};
    argv.insert(argv.end(), args.begin(), args.end());
    if (tls_) {
      for (auto& a : TlsArgs()) argv.push_back(a);
    }
    return std::make_unique<PeerProcess>(argv);
  }
  static std::string Listening(PeerProcess& process) {
    auto line = process.WaitFor("listening ");
    if (!line) throw std::runtime_error("peer did not listen");
    return line->substr(10);
  }

  bool tls_;
  std::unique_ptr<PeerProcess> process_;
  std::unique_ptr<PeerProcess> middle_;
  std::string uri_;
  std::string destination_;
};

Unary RpcUnary(RpcServer& server, int64_t calls) {
  auto f = server.Run({"--calls", std::to_string(calls), "--size", std::to_string(kUnarySize)});
  return Unary{f["rate"], f["p50_us"], f["p99_us"]};
}

Bulk RpcStream(RpcServer& server, int64_t messages) {
  auto f = server.Run({"--stream", std::to_string(messages), "--size", std::to_string(kStreamSize)});
  return Bulk{f["mib_per_s"]};
}

template <typename T, typename Better>
T Best(int rounds, const std::function<T()>& run, Better better) {
  T best = run();
  for (int i = 1; i < rounds; ++i) {
    T next = run();
    if (better(next, best)) best = next;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t calls = 20000, stream = 2000;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--calls")
      calls = std::atoll(argv[i + 1]);
    else if (flag == "--stream")
      stream = std::atoll(argv[i + 1]);
    else if (flag == "--rounds")
      rounds = std::atoi(argv[i + 1]);
  }
  try {
    auto faster = [](const Unary& a, const Unary& b) { return a.p50_us < b.p50_us; };
    auto more = [](const Bulk& a, const Bulk& b) { return a.mib_per_s > b.mib_per_s; };
    const Unary raw_unary = Best<Unary>(
        rounds, [&] { return RawPingPong(calls); }, faster);
    const Bulk raw_bulk = Best<Bulk>(
        rounds, [&] { return RawBulk(stream); }, more);
    std::printf("loopback, %lld unary calls of %zu B, stream of %lld x %zu B, best of %d rounds\n",
                static_cast<long long>(calls), kUnarySize, static_cast<long long>(stream), kStreamSize, rounds);
    std::printf("%-26s %12s %10s %10s %12s\n", "", "calls/s", "p50 us", "p99 us", "MiB/s");
    std::printf("%-26s %12.0f %10.1f %10.1f %12.0f\n", "raw tcp", raw_unary.rate, raw_unary.p50_us, raw_unary.p99_us,
                raw_bulk.mib_per_s);
    auto row = [](const std::string& name, const Unary& u, const Bulk& b) {
      std::printf("%-26s %12.0f %10.1f %10.1f %12.0f\n", name.c_str(), u.rate, u.p50_us, u.p99_us, b.mib_per_s);
    };
    auto ratio = [](const std::string& name, const Unary& u, const Bulk& b, const Unary& ru, const Bulk& rb) {
      std::printf("%-26s %11.2fx %9.2fx %9.2fx %11.0f%%\n", name.c_str(), u.rate / ru.rate, u.p50_us / ru.p50_us,
                  u.p99_us / ru.p99_us, 100.0 * b.mib_per_s / rb.mib_per_s);
    };
    for (bool tls : {false, true}) {
      const std::string name = tls ? "rpc tls" : "rpc tcp";
      Unary unary[2];
      Bulk bulk[2];
      for (bool forwarded : {false, true}) {
        RpcServer server(tls, forwarded);
        unary[forwarded] = Best<Unary>(
            rounds, [&] { return RpcUnary(server, calls); }, faster);
        bulk[forwarded] = Best<Bulk>(
            rounds, [&] { return RpcStream(server, stream); }, more);
      }
      row(name, unary[0], bulk[0]);
      ratio(name + " / raw tcp", unary[0], bulk[0], raw_unary, raw_bulk);
      row(name + " forwarded", unary[1], bulk[1]);
      ratio(name + " fwd / raw tcp", unary[1], bulk[1], raw_unary, raw_bulk);
      ratio(name + " fwd / direct", unary[1], bulk[1], unary[0], bulk[0]);
    }
    std::printf("goals: unary latency within 2x of raw, stream at least 70%% of raw\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "rpc_peer_bench: %s\n", e.what());
    return 2;
  }
  return 0;
}
