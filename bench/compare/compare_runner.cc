// zyn_compare: our RPC library side by side with gRPC and an L4 TCP relay,
// in one run on loopback, printed as one table.
//
//   zyn_compare [--seconds S] [--rounds R] [--idle N] [--haproxy PATH] [--no-tls]
//
// Direct cases: one connection, one calling thread in the client process and
// one serving thread in the server process (our event loop; one gRPC
// completion-queue thread): sequential unary calls of 64 B and 1 KiB (round
// trips per second, p50 and p99 latency), and server-streaming calls of 256
// messages of 64 KiB (MiB/s). Raw sockets (a blocking ping-pong and a bulk
// transfer of the same sizes) give the floor. Forwarded cases: the same
// calls of our client through one hop to our echo server, the hop being
// either our forwarding process (per-stream routing, one event loop) or
// haproxy in TCP mode with one thread (TLS passes through haproxy untouched,
// while our hop ends and starts TLS on each side); gRPC through haproxy is
// shown for reference. Every case runs for S seconds after a warm-up; with
// R rounds the best by rate is kept.
//
// CPU time is taken per process (client: getrusage around its loop; server
// and hop: /proc/<pid>/stat before and after) and given per 100,000 calls
// (streaming: per 100,000 messages). Heap allocations of our forwarding
// process are counted over each forwarded case and divided by the frames it
// made (read): those beyond the frame buffer's own, and the buffer's. Peak memory (VmHWM) of a fresh hop process is
// taken before and after N idle streams (our hop: N streams on one connection; haproxy: N idle TCP connections, its
// unit of routing).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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
#include "tests/rpc/peer/peer_process.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using zyn::rpc::peer::PeerProcess;

constexpr int64_t kStreamSize = 64 * 1024;
constexpr int64_t kRepeat = 256;

struct Options {
  double seconds = 2;
  int rounds = 1;
  int64_t idle = 10000;
  std::string haproxy = ZYN_COMPARE_HAPROXY;
  bool tls = true;
};

struct Figures {
  bool ok = false;
  double rate = 0, p50 = 0, p99 = 0, mibs = 0;
  double calls = 0, messages = 0;
  double cpu_client = 0, cpu_server = 0, cpu_hop = -1;
  // Our hop: heap allocations per frame beyond the frame buffer's own, and
  // the frame buffer's.
  double allocs_per_frame = -1;
  double buffer_allocs_per_frame = -1;
};

// --- processes ---

double ProcessCpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  // Fields after the command: state is field 3; utime and stime are 14, 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::atof(field.c_str());
    if (i == 15) stime = std::atof(field.c_str());
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Peak resident set of `pid`, in MiB.
double PeakMib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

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

std::unique_ptr<PeerProcess> Start(std::vector<std::string> argv) { return std::make_unique<PeerProcess>(argv); }

std::string Listening(PeerProcess& process, const std::string& what) {
  auto line = process.WaitFor("listening ");
  if (!line) throw std::runtime_error(what + " did not start listening");
  return line->substr(10);
}

// "tcp://127.0.0.1:123" -> 123
uint16_t PortOf(const std::string& uri) {
  return static_cast<uint16_t>(std::atoi(uri.substr(uri.rfind(':') + 1).c_str()));
}

int Dial(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("no free port");
  }
  close(fd);
  return ntohs(addr.sin_port);
}

using ::zyn::testing::TempDir;

// haproxy in TCP mode with one thread, from a configuration written to the
// run's temp dir, relaying 127.0.0.1:<port> to `backend_port`.
class Haproxy {
 public:
  Haproxy(const std::string& binary, const std::string& dir, uint16_t backend_port, int64_t maxconn) {
    port_ = FreePort();
    const std::string config = dir + "/haproxy-" + std::to_string(port_) + ".cfg";
    std::ofstream out(config);
    out << "global\n"
        << "  nbthread 1\n"
        << "  maxconn " << maxconn << "\n"
        << "defaults\n"
        << "  mode tcp\n"
        << "  timeout connect 5s\n"
        << "  timeout client 10m\n"
        << "  timeout server 10m\n"
        << "frontend relay\n"
        << "  bind 127.0.0.1:" << port_ << "\n"
        << "  default_backend echo\n"
        << "backend echo\n"
        << "  server echo 127.0.0.1:" << backend_port << "\n";
    out.close();
    process_ = Start({binary, "-db", "-q", "-f", config});
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    for (;;) {
      const int fd = Dial(port_);
      if (fd >= 0) {
        close(fd);
        break;
      }
      if (Clock::now() > deadline) throw std::runtime_error("haproxy did not listen on its port");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  uint16_t port() const { return port_; }
  pid_t pid() const { return process_->pid(); }

 private:
  uint16_t port_ = 0;
  std::unique_ptr<PeerProcess> process_;
};

// --- raw floor ---

using ::zyn::bench::NoDelay;
using ::zyn::bench::ReadAll;
using ::zyn::bench::WriteAll;

int RawListener(uint16_t& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

Figures RawPingPong(size_t size, double seconds) {
  uint16_t port = 0;
  const int listener = RawListener(port);
  std::thread server([listener, size] {
    const int fd = accept(listener, nullptr, nullptr);
    NoDelay(fd);
    std::vector<char> buffer(size);
    while (ReadAll(fd, buffer.data(), size) && WriteAll(fd, buffer.data(), size)) {
    }
    close(fd);
  });
  const int fd = Dial(port);
  NoDelay(fd);
  std::vector<char> out(size, 'x'), in(size);
  std::vector<double> latencies;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (auto now = start; now < end;) {
    if (!WriteAll(fd, out.data(), size) || !ReadAll(fd, in.data(), size)) throw std::runtime_error("raw failed");
    const auto after = Clock::now();
    latencies.push_back(std::chrono::duration<double, std::micro>(after - now).count());
    now = after;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  close(fd);
  server.join();
  close(listener);
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) { return latencies[static_cast<size_t>(q * static_cast<double>(latencies.size() - 1))]; };
  Figures f;
  f.ok = true;
  f.calls = static_cast<double>(latencies.size());
  f.rate = f.calls / elapsed;
  f.p50 = at(0.5);
  f.p99 = at(0.99);
  f.cpu_client = f.cpu_server = -1;
  return f;
}

Figures RawBulk(double seconds) {
  uint16_t port = 0;
  const int listener = RawListener(port);
  std::atomic<bool> stop{false};
  std::thread server([listener, &stop] {
    const int fd = accept(listener, nullptr, nullptr);
    std::vector<char> buffer(kStreamSize, 's');
    while (!stop && WriteAll(fd, buffer.data(), buffer.size())) {
    }
    close(fd);
  });
  const int fd = Dial(port);
  std::vector<char> in(kStreamSize);
  int64_t messages = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    if (!ReadAll(fd, in.data(), in.size())) throw std::runtime_error("raw bulk failed");
    ++messages;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  close(fd);
  server.join();
  close(listener);
  Figures f;
  f.ok = true;
  f.messages = static_cast<double>(messages);
  f.mibs = static_cast<double>(messages) * kStreamSize / (1024.0 * 1024.0) / elapsed;
  f.cpu_client = f.cpu_server = -1;
  return f;
}

// --- one case ---

struct Runner {
  Options options;
  std::string dir;
  std::string cert, key;

  std::vector<std::string> ZynTls(bool tls) const {
    if (!tls) return {};
    return {"--cert", cert, "--key", key, "--ca", cert};
  }

  // Runs one client (argv) to its result line, sampling the server's and the
  // hop's CPU time (and the hop's allocations, for our hop) around its loop.
  Figures RunClient(const std::vector<std::string>& argv, pid_t server, pid_t hop, PeerProcess* counted_hop,
                    bool stream) const {
    Figures f;
    auto client = Start(argv);
    if (!client->WaitFor("ready", std::chrono::seconds(60))) {
      std::fprintf(stderr, "zyn_compare: client %s did not get ready\n", argv[0].c_str());
      return f;
    }
    std::map<std::string, double> before_stats;
    if (counted_hop && counted_hop->Send("stats")) {
      if (auto line = counted_hop->WaitFor("stats ")) before_stats = Fields(*line);
    }
    const double server_before = ProcessCpu(server);
    const double hop_before = hop > 0 ? ProcessCpu(hop) : 0;
    client->Send("go");
    auto line = client->WaitFor("result ", std::chrono::seconds(static_cast<int>(options.seconds) + 60));
    const double server_after = ProcessCpu(server);
    const double hop_after = hop > 0 ? ProcessCpu(hop) : 0;
    if (counted_hop && counted_hop->Send("stats")) {
      if (auto stats = counted_hop->WaitFor("stats ")) {
        auto after = Fields(*stats);
        const double frames = after["frames"] - before_stats["frames"];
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
    f.cpu_client = r["cpu_s"];
    f.cpu_server = server_after - server_before;
    if (hop > 0) f.cpu_hop = hop_after - hop_before;
    return f;
  }

  // The best of the rounds: by throughput for streams, else by rate.
  template <class Fn>
  Figures Best(Fn run, bool stream = false) const {
    Figures best = run();
    for (int i = 1; i < options.rounds; ++i) {
      Figures next = run();
      if (next.ok && (!best.ok || (stream ? next.mibs > best.mibs : next.rate > best.rate))) best = next;
    }
    return best;
  }
};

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

// --- printing ---

std::string Num(double v, const char* format) {
  if (v < 0 || std::isnan(v)) return "-";
  char text[32];
  std::snprintf(text, sizeof text, format, v);
  return text;
}

void Header(const std::string& title) {
  std::printf("\n%-30s %10s %9s %9s %8s | %7s %7s %7s | %-s\n", title.c_str(), "calls/s", "p50 us", "p99 us", "MiB/s",
              "cpu cli", "srv", "hop", "ratio");
}

void Row(const std::string& name, const Figures& f, const std::string& ratio = "") {
  if (!f.ok) {
    std::printf("%-30s %10s\n", name.c_str(), "failed");
    return;
  }
  const bool stream = f.mibs > 0 && f.messages != f.calls;
  auto per = [&](double cpu) { return cpu < 0 ? -1.0 : cpu * 100000.0 / (stream ? f.messages : f.calls); };
  std::printf("%-30s %10s %9s %9s %8s | %7s %7s %7s | %s\n", name.c_str(), Num(stream ? -1 : f.rate, "%.0f").c_str(),
              Num(stream ? -1 : f.p50, "%.1f").c_str(), Num(stream ? -1 : f.p99, "%.1f").c_str(),
              Num(f.mibs > 0 ? f.mibs : -1, "%.0f").c_str(), Num(per(f.cpu_client), "%.2f").c_str(),
              Num(per(f.cpu_server), "%.2f").c_str(), Num(per(f.cpu_hop), "%.2f").c_str(), ratio.c_str());
}

std::string Ratio(double v) { return Num(v, "%.2fx"); }

}  // namespace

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
      else if (flag == "--no-tls")
        options.tls = false;
      else
        throw std::invalid_argument("unknown option " + flag);
    } catch (const std::exception& e) {
      std::fprintf(stderr,
                   "zyn_compare: %s\nusage: zyn_compare [--seconds S] [--rounds R] [--idle N] "
                   "[--haproxy PATH] [--no-tls]\n",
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
  const std::string zyn_peer = ZYN_COMPARE_PEER;
  const std::string grpc_peer = ZYN_COMPARE_GRPC_PEER;
  const bool have_grpc = !grpc_peer.empty() && access(grpc_peer.c_str(), X_OK) == 0;
  const bool have_haproxy = !options.haproxy.empty() && access(options.haproxy.c_str(), X_OK) == 0;
  try {
    TempDir temp;
    runner.dir = temp.path();
    runner.cert = temp.path() + "/cert.pem";
    runner.key = temp.path() + "/key.pem";
    const std::string openssl = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                                runner.key + " -out " + runner.cert +
                                " -days 30 -subj '/CN=localhost' -addext subjectAltName=IP:127.0.0.1 2>/dev/null";
    if (std::system(openssl.c_str()) != 0) throw std::runtime_error("openssl could not make a test certificate");

    std::printf(
        "loopback, %.1f s per case (best of %d), one connection; client: one calling thread; server: one "
        "serving thread;\nstream: calls of %lld x 64 KiB; cpu: seconds per 100k calls (stream: per 100k "
        "messages); %s%s\n",
        options.seconds, options.rounds, static_cast<long long>(kRepeat), have_grpc ? "" : "gRPC peer not built; ",
        have_haproxy ? "" : "haproxy not found");

    const double s = options.seconds;
    struct Goal {
      std::string text;
      bool met;
    };
    std::vector<Goal> goals;

    Header("raw TCP (floor)");
    const Figures raw64 = runner.Best([&] { return RawPingPong(64, s); });
    const Figures raw1k = runner.Best([&] { return RawPingPong(1024, s); });
    const Figures rawbulk = runner.Best([&] { return RawBulk(s); }, true);
    Row("raw 64 B", raw64);
    Row("raw 1 KiB", raw1k);
    Row("raw 64 KiB bulk", rawbulk);

    std::vector<bool> transports = {false};
    if (options.tls) transports.push_back(true);
    for (const bool tls : transports) {
      const std::string scheme = tls ? "ssl" : "tcp";
      const std::string label = tls ? "TLS" : "TCP";
      // Servers for this transport: ours, gRPC's.
      auto zyn_server = Start([&] {
        std::vector<std::string> a = {zyn_peer, "--serve", scheme + "://127.0.0.1:0", "--endpoint-id", "echo-server"};
        for (auto& t : runner.ZynTls(tls)) a.push_back(t);
        return a;
      }());
      const std::string zyn_uri = Listening(*zyn_server, "zyn server");
      std::unique_ptr<PeerProcess> grpc_server;
      std::string grpc_address;
      if (have_grpc) {
        std::vector<std::string> a = {grpc_peer, "--serve", "127.0.0.1:0"};
        if (tls) a.insert(a.end(), {"--cert", runner.cert, "--key", runner.key});
        grpc_server = Start(a);
        grpc_address = Listening(*grpc_server, "grpc server");
      }
      auto zyn_client = [&](const std::string& uri, const std::string& destination, int64_t size, bool stream) {
        std::vector<std::string> a = {zyn_peer, "--connect", uri};
        if (!destination.empty()) a.insert(a.end(), {"--destination", destination});
        for (auto& t : runner.ZynTls(tls)) a.push_back(t);
        for (auto& l : Load(size, stream, s)) a.push_back(l);
        return a;
      };
      auto grpc_client = [&](const std::string& address, int64_t size, bool stream) {
        std::vector<std::string> a = {grpc_peer, "--connect", address};
        if (tls) a.insert(a.end(), {"--ca", runner.cert});
        for (auto& l : Load(size, stream, s)) a.push_back(l);
        return a;
      };

      struct Case {
        std::string name;
        int64_t size;
        bool stream;
      };
      const std::vector<Case> loads = {
          {"64 B", 64, false}, {"1 KiB", 1024, false}, {"64 KiB stream", kStreamSize, true}};

      // Direct.
      Header(label + " direct");
      std::map<std::string, Figures> zyn_direct;
      for (const Case& load : loads) {
        const Figures zyn = runner.Best(
            [&] {
              return runner.RunClient(zyn_client(zyn_uri, "", load.size, load.stream), zyn_server->pid(), 0, nullptr,
                                      load.stream);
            },
            load.stream);
        zyn_direct[load.name] = zyn;
        Figures grpc;
        if (have_grpc) {
          grpc = runner.Best(
              [&] {
                return runner.RunClient(grpc_client(grpc_address, load.size, load.stream), grpc_server->pid(), 0,
                                        nullptr, load.stream);
              },
              load.stream);
        }
        std::string ratio;
        if (zyn.ok && grpc.ok) {
          if (load.stream) {
            ratio = "MiB/s " + Ratio(zyn.mibs / grpc.mibs) + " of gRPC";
            goals.push_back(
                {label + " stream throughput >= gRPC: " + Ratio(zyn.mibs / grpc.mibs), zyn.mibs >= grpc.mibs});
          } else {
            ratio = "rate " + Ratio(zyn.rate / grpc.rate) + " p50 " + Ratio(zyn.p50 / grpc.p50) + " p99 " +
                    Ratio(zyn.p99 / grpc.p99) + " of gRPC";
            goals.push_back(
                {label + " " + load.name + " rate >= gRPC: " + Ratio(zyn.rate / grpc.rate), zyn.rate >= grpc.rate});
            goals.push_back(
                {label + " " + load.name + " p99 <= gRPC: " + Ratio(zyn.p99 / grpc.p99), zyn.p99 <= grpc.p99});
          }
        }
        Row("zyn " + load.name, zyn, ratio);
        if (have_grpc) Row("grpc " + load.name, grpc);
      }

      // Forwarded.
      Header(label + " forwarded (one hop)");
      auto forwarder = Start([&] {
        std::vector<std::string> a = {zyn_peer, "--forward", "--upstream",
                                      zyn_uri,  "--serve",   scheme + "://127.0.0.1:0"};
        for (auto& t : runner.ZynTls(tls)) a.push_back(t);
        return a;
      }());
      const std::string forwarder_uri = Listening(*forwarder, "zyn forwarder");
      std::unique_ptr<Haproxy> to_zyn, to_grpc;
      if (have_haproxy) {
        to_zyn = std::make_unique<Haproxy>(options.haproxy, runner.dir, PortOf(zyn_uri), 1000);
        if (have_grpc) to_grpc = std::make_unique<Haproxy>(options.haproxy, runner.dir, PortOf(grpc_address), 1000);
      }
      for (const Case& load : loads) {
        const Figures hop = runner.Best(
            [&] {
              return runner.RunClient(zyn_client(forwarder_uri, "zyn://echo-server", load.size, load.stream),
                                      zyn_server->pid(), forwarder->pid(), forwarder.get(), load.stream);
            },
            load.stream);
        Figures relay, grpc_relay;
        if (to_zyn) {
          relay = runner.Best(
              [&] {
                return runner.RunClient(
                    zyn_client(scheme + "://127.0.0.1:" + std::to_string(to_zyn->port()), "", load.size, load.stream),
                    zyn_server->pid(), to_zyn->pid(), nullptr, load.stream);
              },
              load.stream);
        }
        if (to_grpc) {
          grpc_relay = runner.Best(
              [&] {
                return runner.RunClient(
                    grpc_client("127.0.0.1:" + std::to_string(to_grpc->port()), load.size, load.stream),
                    grpc_server->pid(), to_grpc->pid(), nullptr, load.stream);
              },
              load.stream);
        }
        const Figures& direct = zyn_direct[load.name];
        std::string ratio;
        if (hop.ok && relay.ok && direct.ok) {
          if (load.stream) {
            ratio = "MiB/s " + Ratio(hop.mibs / relay.mibs) + " of haproxy";
          } else {
            const double added = hop.p50 - direct.p50, relay_added = relay.p50 - direct.p50;
            const double added99 = hop.p99 - direct.p99, relay_added99 = relay.p99 - direct.p99;
            char text[160];
            std::snprintf(text, sizeof text, "added p50 %.1f us vs %.1f (%s), p99 %.1f vs %.1f (%s)", added,
                          relay_added, Ratio(added / relay_added).c_str(), added99, relay_added99,
                          Ratio(added99 / relay_added99).c_str());
            ratio = text;
            goals.push_back({label + " " + load.name + " added p50 <= 1.2x haproxy's: " + Ratio(added / relay_added),
                             added <= 1.2 * relay_added});
          }
        }
        if (hop.allocs_per_frame >= 0) {
          char text[64];
          std::snprintf(text, sizeof text, "%sallocs/frame %.2f + buffer %.2f", ratio.empty() ? "" : "; ",
                        hop.allocs_per_frame, hop.buffer_allocs_per_frame);
          ratio += text;
        }
        Row("zyn hop " + load.name, hop, ratio);
        if (to_zyn) Row("haproxy -> zyn " + load.name, relay);
        if (to_grpc) Row("haproxy -> grpc " + load.name, grpc_relay);
      }

      // Idle streams: fresh hop processes, peak memory before and after.
      if (options.idle > 0) {
        auto idle_forwarder = Start([&] {
          std::vector<std::string> a = {zyn_peer, "--forward", "--upstream",
                                        zyn_uri,  "--serve",   scheme + "://127.0.0.1:0"};
          for (auto& t : runner.ZynTls(tls)) a.push_back(t);
          return a;
        }());
        const std::string idle_uri = Listening(*idle_forwarder, "zyn forwarder");
        const double zyn_before = PeakMib(idle_forwarder->pid());
        auto idle_client = Start([&] {
          std::vector<std::string> a = {zyn_peer,
                                        "--connect",
                                        idle_uri,
                                        "--destination",
                                        "zyn://echo-server",
                                        "--idle",
                                        std::to_string(options.idle)};
          for (auto& t : runner.ZynTls(tls)) a.push_back(t);
          return a;
        }());
        double zyn_after = -1;
        if (idle_client->WaitFor("idle ", std::chrono::seconds(300))) zyn_after = PeakMib(idle_forwarder->pid());
        idle_client->Finish();
        std::printf(
            "%-30s peak %s MiB -> %s MiB with %lld idle streams (%s KiB per stream)\n", "zyn hop memory",
            Num(zyn_before, "%.1f").c_str(), Num(zyn_after, "%.1f").c_str(), static_cast<long long>(options.idle),
            Num(zyn_after < 0 ? -1 : (zyn_after - zyn_before) * 1024.0 / static_cast<double>(options.idle), "%.2f")
                .c_str());
        // haproxy only relays bytes: the same idle TCP connections with or
        // without TLS, so it is measured once.
        if (have_haproxy && !tls) try {
            auto hold = Start({zyn_peer, "--hold", "127.0.0.1"});
            const uint16_t hold_port = PortOf(Listening(*hold, "hold server"));
            Haproxy relay(options.haproxy, runner.dir, hold_port, options.idle + 100);
            const double before = PeakMib(relay.pid());
            std::vector<int> sockets;
            for (int64_t i = 0; i < options.idle; ++i) {
              const int fd = Dial(relay.port());
              if (fd < 0) break;
              // One byte makes sure the relay has its server side open too.
              if (write(fd, "x", 1) != 1) break;
              sockets.push_back(fd);
            }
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
            std::printf(
                "%-30s peak %s MiB -> %s MiB with %zu idle connections (%s KiB per connection)\n", "haproxy memory",
                Num(before, "%.1f").c_str(), Num(after, "%.1f").c_str(), sockets.size(),
                Num(sockets.empty() ? -1 : (after - before) * 1024.0 / static_cast<double>(sockets.size()), "%.2f")
                    .c_str());
          } catch (const std::exception& e) {
            std::printf("%-30s not measured: %s\n", "haproxy memory", e.what());
          }
      }
    }

    std::printf("\ngoals\n");
    for (const Goal& goal : goals) std::printf("  %-4s %s\n", goal.met ? "met" : "MISS", goal.text.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zyn_compare: %s\n", e.what());
    return 2;
  }
  return 0;
}
