// zyn_compare: our RPC library side by side with gRPC and an L4 TCP relay,
// and the daemon's forwarding of a local call beside the same relay, in one
// run on loopback, printed as one table.
//
//   zyn_compare [--seconds S] [--rounds R] [--idle N] [--haproxy PATH] [--no-tls]
//               [--zyn-peer PATH]   (another build of zyn_compare_peer, for a before/after)
//               [--only SET,...]    (some of the sets of rows: raw, direct, forwarded,
//                                    memory, daemon; default all)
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
// in TCP mode; over TLS the daemon's leg to the hub is TLS, haproxy passes
// the client's TLS through to the hub, and the direct call is TLS. The
// daemon binds fixed ports, so the whole run is in a network namespace of
// its own (entered before main; loopback there is the same as outside).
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
#include <arpa/inet.h>
#include <linux/futex.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include <google/protobuf/text_format.h>

#include "bench/raw_socket.h"
#include "proto/util/uuid_msg.h"
#include "quorix/zyn/messaging/messaging.pb.h"
#include "tests/proxy/mpa/aph_file.h"
#include "tests/proxy/mpa/mp_scenario.h"
#include "tests/proxy/proxy_process.h"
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
  std::string zyn_peer = ZYN_COMPARE_PEER;
  bool tls = true;
  // The sets of rows to run (raw, direct, forwarded, memory, daemon); empty:
  // all of them.
  std::set<std::string> only;
  bool Wants(const std::string& set) const { return only.empty() || only.count(set) > 0; }
};

// One round of one case, or the medians over its rounds. The CPU figures
// are seconds per 100,000 calls (streams: per 100,000 messages), -1 when not
// taken.
struct Figures {
  bool ok = false;
  bool stream = false;
  double rate = 0, p50 = 0, p99 = 0, mibs = 0;
  double calls = 0, messages = 0;
  double cpu_client = -1, cpu_server = -1, cpu_hop = -1;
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
  // With `tls_pem` (certificate and key in one file) it ends TLS on its bind
  // and starts it again towards the server, presenting the same pair.
  Haproxy(const std::string& binary, const std::string& dir, uint16_t backend_port, int64_t maxconn,
          const std::string& tls_pem = "") {
    port_ = FreePort();
    const std::string bind_tls = tls_pem.empty() ? "" : " ssl crt " + tls_pem;
    const std::string server_tls = tls_pem.empty() ? "" : " ssl verify none crt " + tls_pem;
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
        << "  bind 127.0.0.1:" << port_ << bind_tls << "\n"
        << "  default_backend echo\n"
        << "backend echo\n"
        << "  server echo 127.0.0.1:" << backend_port << server_tls << "\n";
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

// --- the daemon ---

std::string FileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// zyn-proxy attached to one zyn_test_hub that plays the management plane
// (the hub hosts the master MP) and serves Echo, the service the local
// calls reach. The daemon runs under a root of its own (the default root
// with an appliance-info file naming the hub); with TLS the hub listens with
// TLS, presenting the run's certificate and accepting the node's (the same
// one, the daemon's host certificate), so the daemon's leg to it is TLS.
// Local calls reach the daemon's stub-forwarding port 127.0.0.1:4096 in
// plain TCP either way. The discovery answer turns heartbeat supervision off
// (interval 0): the test hub sends no heartbeats, and the engine must not
// start over in the middle of a case.
//
// The daemon binds fixed ports (4096, 9004 ...): the run is in a network
// namespace of its own (proxy_process.h enters one before main). Its stdout
// is read by a thread of its own once it has attached, so that its log never
// fills the pipe and stalls it. The destructor stops the daemon (SIGTERM,
// bounded wait), then the hub.
class Daemon {
 public:
  static constexpr const char* kHub = "aaaaaaaa-0000-4000-8000-00000000000a";
  static constexpr const char* kMp = "aaaaaaaa-1111-4000-8000-00000000000a";
  static constexpr const char* kLocalUri = "tcp://127.0.0.1:4096";

  Daemon(const std::string& dir, bool tls, const std::string& cert, const std::string& key) {
    const uint16_t port = FreePort();
    const std::string scheme = tls ? "ssl" : "tcp";
    const std::string pem = FileText(cert);
    const std::string scenario = dir + "/hub-" + scheme + ".cfg";
    zyn::mpa::testing::WriteScenario(scenario, zyn::mpa::testing::ScenarioConfiguration(
                                                   {{kHub, port, kMp, true, tls ? pem : std::string()}}, "compare", 0));

    std::vector<std::string> argv = {
        ZYN_TEST_HUB_PATH, "--uuid", kHub, "--listen", scheme + "://127.0.0.1:" + std::to_string(port),
        "--scenario",      scenario};
    if (tls) argv.insert(argv.end(), {"--cert", cert, "--key", key, "--ca", cert});
    hub_ = Start(argv);
    hub_uri_ = Listening(*hub_, "test hub");

    zyn::mpa::testing::AphFile file;
    file.hubs.push_back(zyn::mpa::testing::Hub{kHub,
                                               "127.0.0.1",
                                               "",
                                               "",
                                               "",
                                               std::to_string(port),
                                               tls ? "true" : "false",
                                               tls ? pem : "",
                                               {{"MP", kMp, "true"}}});
    root_.Write("etc/quorix/zyn/appliance-info.xml", file.Xml());
    if (tls) {
      root_.Write("etc/quorix/zyn/host-cert.pem", pem);
      root_.Write("etc/quorix/zyn/host-privkey.pem", FileText(key));
      std::filesystem::permissions(root_.File("etc/quorix/zyn/host-privkey.pem"),
                                   std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    proxy_ = std::make_unique<zyn::proxy::testing::ProxyProcess>(root_, std::vector<std::string>{});
    if (!proxy_->WaitFor("ForwardingEngine: State transition 'WAIT' -> 'RDY'", std::chrono::seconds(60))) {
      const std::string err = proxy_->Stderr();
      throw std::runtime_error("zyn-proxy did not attach to the test hub" +
                               (err.empty() ? std::string() : ": " + err.substr(0, 300)));
    }
    drain_ = std::thread([this] {
      while (!stop_) {
        const auto asked = Clock::now();
        // No line holds a line feed: this only reads, until the output ends.
        if (!proxy_->WaitFor("\n", std::chrono::milliseconds(200)) &&
            Clock::now() - asked < std::chrono::milliseconds(100)) {
          return;
        }
      }
    });
  }
  ~Daemon() {
    stop_ = true;
    drain_.join();
    // The figures hold only while the daemon stayed attached.
    for (const std::string& line : proxy_->lines()) {
      if (line.find("ForwardingEngine: State transition 'RDY' -> ") != std::string::npos) {
        std::fprintf(stderr, "zyn_compare: zyn-proxy left RDY during its cases: %s\n", line.c_str());
      }
    }
    proxy_->Signal(SIGTERM);
    proxy_->Finish();
    hub_->Finish();
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // The hub's listening uri ("ssl://127.0.0.1:<port>"), a local call's
  // destination through the daemon.
  const std::string& hub_uri() const { return hub_uri_; }
  static std::string destination() { return std::string("zyn://") + kHub; }
  pid_t hub_pid() const { return hub_->pid(); }
  pid_t pid() const { return proxy_->pid(); }

 private:
  zyn::proxy::testing::ProxyRoot root_;
  std::unique_ptr<PeerProcess> hub_;
  std::string hub_uri_;
  std::unique_ptr<zyn::proxy::testing::ProxyProcess> proxy_;
  std::atomic<bool> stop_{false};
  std::thread drain_;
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

// TLS for the raw floors: blocking OpenSSL streams, the server with the
// run's certificate, the client trusting anything (no verification cost).
class RawTls {
 public:
  RawTls(const std::string& cert, const std::string& key)
      : server_(SSL_CTX_new(TLS_server_method())), client_(SSL_CTX_new(TLS_client_method())) {
    if (!server_ || !client_ || SSL_CTX_use_certificate_chain_file(server_, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(server_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("raw TLS set-up failed");
    }
    SSL_CTX_set_verify(client_, SSL_VERIFY_NONE, nullptr);
  }
  ~RawTls() {
    SSL_CTX_free(server_);
    SSL_CTX_free(client_);
  }
  RawTls(const RawTls&) = delete;
  RawTls& operator=(const RawTls&) = delete;
  SSL_CTX* server() const { return server_; }
  SSL_CTX* client() const { return client_; }

 private:
  SSL_CTX* server_;
  SSL_CTX* client_;
};

// One end of a raw stream: the socket, with TLS over it when made with a
// context.
class RawStream {
 public:
  RawStream(int fd, SSL_CTX* tls, bool server) : fd_(fd) {
    if (fd_ < 0) throw std::runtime_error("raw connect failed");
    if (!tls) return;
    ssl_ = SSL_new(tls);
    SSL_set_fd(ssl_, fd_);
    if ((server ? SSL_accept(ssl_) : SSL_connect(ssl_)) != 1) throw std::runtime_error("raw TLS handshake failed");
  }
  ~RawStream() {
    if (ssl_) SSL_free(ssl_);
    close(fd_);
  }
  RawStream(const RawStream&) = delete;
  RawStream& operator=(const RawStream&) = delete;
  bool ReadAll(char* data, size_t size) {
    if (!ssl_) return ::zyn::bench::ReadAll(fd_, data, size);
    while (size > 0) {
      const int n = SSL_read(ssl_, data, static_cast<int>(size));
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  bool WriteAll(const char* data, size_t size) {
    if (!ssl_) return ::zyn::bench::WriteAll(fd_, data, size);
    while (size > 0) {
      const int n = SSL_write(ssl_, data, static_cast<int>(size));
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  // Stops the peer's blocking calls (ends the stream under them).
  void Shutdown() { shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
};

// For a raw server thread: a write after the client went away fails with
// EPIPE instead of ending the runner (SIGPIPE is sent to the writing thread).
void BlockSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// A futex word handed between two threads: Set() publishes with one store
// and one wake, Wait() sleeps until set and clears it. No spinning, the way
// our cross-thread caller waits.
class HandOver {
 public:
  void Set() {
    word_.store(1, std::memory_order_release);
    syscall(SYS_futex, &word_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
  void Wait() {
    while (word_.exchange(0, std::memory_order_acquire) == 0) {
      syscall(SYS_futex, &word_, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
    }
  }

 private:
  std::atomic<uint32_t> word_{0};
};

// Sequential round trips of `size` bytes on a blocking socket. With
// `hand_off` the socket is driven by a thread of its own and the calling
// thread hands it each request and sleeps until it hands back the answer:
// the floor of a call crossing threads both ways.
Figures RawPingPong(size_t size, double seconds, const RawTls* tls = nullptr, bool hand_off = false) {
  uint16_t port = 0;
  const int listener = RawListener(port);
  std::thread server([listener, size, tls] {
    BlockSigpipe();
    try {
      const int fd = accept(listener, nullptr, nullptr);
      NoDelay(fd);
      RawStream stream(fd, tls ? tls->server() : nullptr, true);
      std::vector<char> buffer(size);
      while (stream.ReadAll(buffer.data(), size) && stream.WriteAll(buffer.data(), size)) {
      }
    } catch (const std::exception&) {
    }
  });
  std::vector<double> latencies;
  const auto start = Clock::now();
  {
    const int fd = Dial(port);
    NoDelay(fd);
    RawStream stream(fd, tls ? tls->client() : nullptr, false);
    std::vector<char> out(size, 'x'), in(size);
    auto round_trip = [&] { return stream.WriteAll(out.data(), size) && stream.ReadAll(in.data(), size); };
    HandOver request, answer;
    bool stop = false, ok = true;  // written before `request` is set, read after
    std::thread io;
    if (hand_off) {
      io = std::thread([&] {
        for (;;) {
          request.Wait();
          if (stop) return;
          ok = round_trip();
          answer.Set();
        }
      });
    }
    const auto begin = Clock::now();
    const auto end = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (auto now = begin; now < end;) {
      if (hand_off) {
        request.Set();
        answer.Wait();
      } else {
        ok = round_trip();
      }
      if (!ok) break;
      const auto after = Clock::now();
      latencies.push_back(std::chrono::duration<double, std::micro>(after - now).count());
      now = after;
    }
    if (hand_off) {
      stop = true;
      request.Set();
      io.join();
    }
    if (!ok) throw std::runtime_error("raw failed");
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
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
  return f;
}

Figures RawBulk(double seconds, const RawTls* tls = nullptr) {
  uint16_t port = 0;
  const int listener = RawListener(port);
  std::atomic<bool> stop{false};
  std::thread server([listener, &stop, tls] {
    BlockSigpipe();
    try {
      const int fd = accept(listener, nullptr, nullptr);
      RawStream stream(fd, tls ? tls->server() : nullptr, true);
      std::vector<char> buffer(kStreamSize, 's');
      while (!stop && stream.WriteAll(buffer.data(), buffer.size())) {
      }
    } catch (const std::exception&) {
    }
  });
  int64_t messages = 0;
  double elapsed = 0;
  {
    RawStream stream(Dial(port), tls ? tls->client() : nullptr, false);
    std::vector<char> in(kStreamSize);
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < end) {
      if (!stream.ReadAll(in.data(), in.size())) throw std::runtime_error("raw bulk failed");
      ++messages;
    }
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    stop = true;
    stream.Shutdown();
  }
  server.join();
  close(listener);
  Figures f;
  f.ok = true;
  f.stream = true;
  f.messages = static_cast<double>(messages);
  f.mibs = static_cast<double>(messages) * kStreamSize / (1024.0 * 1024.0) / elapsed;
  return f;
}

// --- one case ---

struct Runner {
  Options options;
  std::string dir;
  std::string cert, key;
  // The certificate and its key in one file (haproxy's form).
  std::string pem;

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
    f.stream = stream;
    const double units = stream ? f.messages : f.calls;
    if (units > 0) {
      f.cpu_client = r["cpu_s"] * 100000.0 / units;
      f.cpu_server = (server_after - server_before) * 100000.0 / units;
      if (hop > 0) f.cpu_hop = (hop_after - hop_before) * 100000.0 / units;
    }
    return f;
  }

  // The rounds of compared cases, paired: round i of every case back to
  // back, so that the machine's load at the time weighs on all of them
  // alike. A null case gives failed rounds. Progress goes to stderr.
  std::vector<std::vector<Figures>> Paired(const std::string& what,
                                           const std::vector<std::function<Figures()>>& cases) const {
    std::vector<std::vector<Figures>> rounds(cases.size());
    for (int r = 0; r < options.rounds; ++r) {
      for (size_t c = 0; c < cases.size(); ++c) rounds[c].push_back(cases[c] ? cases[c]() : Figures{});
    }
    std::fprintf(stderr, "zyn_compare: %s done\n", what.c_str());
    return rounds;
  }
};

// The median of `values`; NaN when there are none.
double MedianAll(std::vector<double> values) {
  if (values.empty()) return std::nan("");
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The median of the values that are not negative (figures not taken are
// -1); -1 when none is.
double Median(std::vector<double> values) {
  values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return v < 0 || std::isnan(v); }),
               values.end());
  return values.empty() ? -1 : MedianAll(values);
}

// Every figure as its median over the rounds that succeeded.
Figures MedianOf(const std::vector<Figures>& rounds) {
  Figures m;
  auto median = [&](double Figures::*field) {
    std::vector<double> values;
    for (const Figures& f : rounds) {
      if (f.ok) values.push_back(f.*field);
    }
    return Median(values);
  };
  for (const Figures& f : rounds) {
    if (!f.ok) continue;
    m.ok = true;
    m.stream = f.stream;
  }
  if (!m.ok) return m;
  for (double Figures::*field : {&Figures::rate, &Figures::p50, &Figures::p99, &Figures::mibs, &Figures::calls,
                                 &Figures::messages, &Figures::cpu_client, &Figures::cpu_server, &Figures::cpu_hop,
                                 &Figures::allocs_per_frame, &Figures::buffer_allocs_per_frame}) {
    m.*field = median(field);
  }
  return m;
}

// `of(a round, b round)` over the paired rounds where both succeeded.
std::vector<double> PairedValues(const std::vector<Figures>& a, const std::vector<Figures>& b,
                                 const std::function<double(const Figures&, const Figures&)>& of) {
  std::vector<double> values;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i].ok && b[i].ok) values.push_back(of(a[i], b[i]));
  }
  return values;
}

// The median over paired rounds of a difference (which may be negative);
// NaN without a pair.
double PairedMedian(const std::vector<Figures>& a, const std::vector<Figures>& b,
                    const std::function<double(const Figures&, const Figures&)>& of) {
  return MedianAll(PairedValues(a, b, of));
}

// The median over paired rounds of a.p50 - b.p50: the latency `a` adds to
// `b` (which may be negative); NaN without a pair.
double PairedAddedP50(const std::vector<Figures>& a, const std::vector<Figures>& b) {
  return PairedMedian(a, b, [](const Figures& x, const Figures& y) { return x.p50 - y.p50; });
}

// a.field / b.field over the paired rounds where both were taken.
std::vector<double> PairedRatios(const std::vector<Figures>& a, const std::vector<Figures>& b, double Figures::*field) {
  std::vector<double> values = PairedValues(a, b, [field](const Figures& x, const Figures& y) {
    return x.*field > 0 && y.*field > 0 ? x.*field / y.*field : -1;
  });
  values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return v < 0; }), values.end());
  return values;
}

// The median over paired rounds of a.field / b.field; -1 without a pair.
double PairedRatio(const std::vector<Figures>& a, const std::vector<Figures>& b, double Figures::*field) {
  return Median(PairedRatios(a, b, field));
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

// --- printing ---

std::string Num(double v, const char* format) {
  if (v < 0 || std::isnan(v)) return "-";
  char text[32];
  std::snprintf(text, sizeof text, format, v);
  return text;
}

// As Num, for a figure that may be negative (a difference).
std::string SignedNum(double v, const char* format) {
  if (std::isnan(v)) return "-";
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
  const bool stream = f.stream;
  std::printf("%-30s %10s %9s %9s %8s | %7s %7s %7s | %s\n", name.c_str(), Num(stream ? -1 : f.rate, "%.0f").c_str(),
              Num(stream ? -1 : f.p50, "%.1f").c_str(), Num(stream ? -1 : f.p99, "%.1f").c_str(),
              Num(f.mibs > 0 ? f.mibs : -1, "%.0f").c_str(), Num(f.cpu_client, "%.2f").c_str(),
              Num(f.cpu_server, "%.2f").c_str(), Num(f.cpu_hop, "%.2f").c_str(), ratio.c_str());
  std::fflush(stdout);
}

std::string Ratio(double v) { return Num(v, "%.2fx"); }

// The daemon's rows of one transport: a local daemon's call through
// zyn-proxy (client -> 127.0.0.1:4096 in TCP -> the daemon's hub connection,
// TLS with `tls` -> Echo on the test hub) beside the same call made directly
// to the hub and through haproxy in TCP mode (with `tls` the client's TLS
// passes through it to the hub), in paired rounds. Server cpu is the hub's,
// hop cpu the daemon's or haproxy's.
// The goal lines printed at the end of the run.
class Goals {
 public:
  // A goal on the paired per-round values of a figure: met when their
  // median meets it, printed with the values' spread (min - max), and
  // marked where some rounds meet it and others do not.
  void Spread(const std::string& text, const std::vector<double>& values, const char* format,
              const std::function<bool(double)>& meets) {
    if (values.empty()) {
      Line(text + ": -", false);
      return;
    }
    const double median = MedianAll(values);
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    const size_t meeting = static_cast<size_t>(std::count_if(values.begin(), values.end(), meets));
    std::string line = text + ": " + SignedNum(median, format) + " [" + SignedNum(*low, format) + " - " +
                       SignedNum(*high, format) + "]";
    if (meeting > 0 && meeting < values.size()) {
      line += " (spread straddles the goal: " + std::to_string(meeting) + " of " + std::to_string(values.size()) +
              " rounds meet it)";
    }
    Line(line, meets(median));
  }
  // A goal on paired ratios: at least `at_least`, at most `at_most`.
  void Ratio(const std::string& text, const std::vector<double>& ratios, double at_least, double at_most) {
    Spread(text, ratios, "%.2fx", [=](double r) { return r >= at_least && r <= at_most; });
  }
  void Line(const std::string& text, bool met) { goals_.push_back({text, met}); }
  void Print() const {
    for (const Goal& goal : goals_) std::printf("  %-4s %s\n", goal.met ? "met" : "MISS", goal.text.c_str());
  }

 private:
  struct Goal {
    std::string text;
    bool met;
  };
  std::vector<Goal> goals_;
};

constexpr double kAny = 1e300;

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
      else if (flag == "--zyn-peer")
        options.zyn_peer = value();
      else if (flag == "--no-tls")
        options.tls = false;
      else if (flag == "--only") {
        std::istringstream sets(value());
        for (std::string set; std::getline(sets, set, ',');) {
          if (set != "raw" && set != "direct" && set != "forwarded" && set != "memory" && set != "daemon") {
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
                   "                   [--only raw,direct,forwarded,memory,daemon]\n",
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
  const std::string zyn_peer = options.zyn_peer;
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

    const double s = options.seconds;
    Goals goals;

    std::unique_ptr<RawTls> raw_tls;
    if (options.tls) raw_tls = std::make_unique<RawTls>(runner.cert, runner.key);
    // The raw floors: [transport][case] rounds, 64 B, 1 KiB, bulk, then the
    // 64 B and 1 KiB ping-pongs handed across threads.
    std::map<bool, std::vector<std::vector<Figures>>> raw;
    for (const bool tls : {false, true}) {
      if ((tls && !raw_tls) || !options.Wants("raw")) continue;
      const RawTls* t = tls ? raw_tls.get() : nullptr;
      raw[tls] = runner.Paired(std::string("raw ") + (tls ? "TLS" : "TCP"),
                               {[&] { return RawPingPong(64, s, t); }, [&] { return RawPingPong(1024, s, t); },
                                [&] { return RawBulk(s, t); }, [&] { return RawPingPong(64, s, t, true); },
                                [&] { return RawPingPong(1024, s, t, true); }});
      const auto& r = raw[tls];
      Header(std::string("raw ") + (tls ? "TLS" : "TCP") + " (floor)");
      Row("raw 64 B", MedianOf(r[0]));
      Row("raw 1 KiB", MedianOf(r[1]));
      Row("raw 64 KiB bulk", MedianOf(r[2]));
      Row("raw 64 B hand-off", MedianOf(r[3]), "p50 " + Ratio(PairedRatio(r[3], r[0], &Figures::p50)) + " of raw");
      Row("raw 1 KiB hand-off", MedianOf(r[4]), "p50 " + Ratio(PairedRatio(r[4], r[1], &Figures::p50)) + " of raw");
    }

    std::vector<bool> transports = {false};
    if (options.tls) transports.push_back(true);
    for (const bool tls : transports) {
      if (!options.Wants("direct") && !options.Wants("forwarded") && !options.Wants("memory")) break;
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
      auto zyn_client = [&](const std::string& uri, const std::string& destination, int64_t size, bool stream,
                            bool on_loop = false) {
        std::vector<std::string> a = {zyn_peer, "--connect", uri};
        if (!destination.empty()) a.insert(a.end(), {"--destination", destination});
        for (auto& t : runner.ZynTls(tls)) a.push_back(t);
        for (auto& l : Load(size, stream, s)) a.push_back(l);
        if (on_loop) a.push_back("--on-loop");
        return a;
      };
      auto grpc_client = [&](const std::string& address, int64_t size, bool stream) {
        std::vector<std::string> a = {grpc_peer, "--connect", address};
        if (tls) a.insert(a.end(), {"--ca", runner.cert});
        for (auto& l : Load(size, stream, s)) a.push_back(l);
        return a;
      };
      const pid_t zyn_pid = zyn_server->pid();
      const pid_t grpc_pid = grpc_server ? grpc_server->pid() : 0;

      struct Case {
        std::string name;
        int64_t size;
        bool stream;
        size_t floor;  // index into the raw floors
      };
      const std::vector<Case> loads = {
          {"64 B", 64, false, 0}, {"1 KiB", 1024, false, 1}, {"64 KiB stream", kStreamSize, true, 2}};

      if (options.Wants("direct")) {
        // Direct: the raw floor, our loop-thread and cross-thread clients and
        // gRPC's, in paired rounds.
        Header(label + " direct");
        std::map<std::string, std::vector<Figures>> zyn_direct;
        for (const Case& load : loads) {
          const std::vector<Figures>& floor = raw.count(tls) ? raw[tls][load.floor] : std::vector<Figures>();
          std::function<Figures()> grpc_case;
          if (have_grpc) {
            grpc_case = [&] {
              return runner.RunClient(grpc_client(grpc_address, load.size, load.stream), grpc_pid, 0, nullptr,
                                      load.stream);
            };
          }
          std::function<Figures()> loop_case;
          if (!load.stream) {
            loop_case = [&] {
              return runner.RunClient(zyn_client(zyn_uri, "", load.size, false, true), zyn_pid, 0, nullptr, false);
            };
          }
          auto rounds = runner.Paired(label + " direct " + load.name,
                                      {[&] {
                                         return runner.RunClient(zyn_client(zyn_uri, "", load.size, load.stream),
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
            goals.Ratio(t + (tls ? " >= 70% of raw TLS bulk" : " >= 50% of raw bulk"),
                        PairedRatios(zyn, floor, &Figures::mibs), tls ? 0.7 : 0.5, kAny);
            Row("zyn " + load.name, MedianOf(zyn), ratio);
          } else {
            const double rate = PairedRatio(on_loop, grpc, &Figures::rate);
            const double p50_raw = PairedRatio(on_loop, floor, &Figures::p50);
            const double hand_off = PairedRatio(zyn, on_loop, &Figures::p50);
            goals.Ratio(t + " loop-thread rate >= 1.2x gRPC", PairedRatios(on_loop, grpc, &Figures::rate), 1.2, kAny);
            goals.Ratio(t + " loop-thread p50 <= 2x raw", PairedRatios(on_loop, floor, &Figures::p50), 0, 2.0);
            goals.Ratio(t + " loop-thread client cpu/call <= gRPC", PairedRatios(on_loop, grpc, &Figures::cpu_client),
                        0, 1.0);
            goals.Ratio(t + " loop-thread server cpu/call <= gRPC", PairedRatios(on_loop, grpc, &Figures::cpu_server),
                        0, 1.0);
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
              const std::vector<Figures>& raw_hand_off = raw[tls][load.floor + 3];
              raw_added = added(raw_hand_off, floor);
              // What our hand-off adds beyond what the bare hand-off adds to
              // its ping-pong, per round: the raw rounds ran in a block of
              // their own, so round i pairs with round i by position.
              std::vector<double> beyond;
              for (size_t i = 0; i < zyn.size() && i < on_loop.size() && i < raw_hand_off.size() && i < floor.size();
                   ++i) {
                if (!zyn[i].ok || !on_loop[i].ok || !raw_hand_off[i].ok || !floor[i].ok) continue;
                beyond.push_back((zyn[i].p50 - on_loop[i].p50) - (raw_hand_off[i].p50 - floor[i].p50));
              }
              goals.Spread(t + " cross-thread p50 adds at most the raw hand-off's added p50 + 5 us", beyond, "%+.1f us",
                           [](double d) { return d <= 5.0; });
            } else {
              goals.Line(t + " cross-thread p50 adds at most the raw hand-off's added p50 + 5 us: no raw floor", false);
            }
            Row("zyn cross-thread " + load.name, MedianOf(zyn),
                "rate " + Ratio(PairedRatio(zyn, grpc, &Figures::rate)) + " of gRPC, p50 " + Ratio(hand_off) +
                    " of loop (" + added(zyn, on_loop) + "; raw hand-off " + raw_added + ")");
          }
          if (have_grpc) Row("grpc " + load.name, MedianOf(grpc));
        }
      }

      if (options.Wants("forwarded")) {
        // Forwarded: direct, our hop, haproxy relaying to our server (TCP mode;
        // with TLS also terminating TLS on both sides), gRPC through haproxy
        // for reference; in paired rounds.
        Header(label + " forwarded (one hop)");
        auto forwarder = Start([&] {
          std::vector<std::string> a = {zyn_peer, "--forward", "--upstream",
                                        zyn_uri,  "--serve",   scheme + "://127.0.0.1:0"};
          for (auto& t : runner.ZynTls(tls)) a.push_back(t);
          return a;
        }());
        const std::string forwarder_uri = Listening(*forwarder, "zyn forwarder");
        std::unique_ptr<Haproxy> to_zyn, to_grpc, terminating;
        if (have_haproxy) {
          to_zyn = std::make_unique<Haproxy>(options.haproxy, runner.dir, PortOf(zyn_uri), 1000);
          if (have_grpc) to_grpc = std::make_unique<Haproxy>(options.haproxy, runner.dir, PortOf(grpc_address), 1000);
          if (tls) {
            terminating = std::make_unique<Haproxy>(options.haproxy, runner.dir, PortOf(zyn_uri), 1000, runner.pem);
          }
        }
        auto via = [&](const std::unique_ptr<Haproxy>& relay, const Case& load) -> std::function<Figures()> {
          if (!relay) return nullptr;
          return [&, load] {
            return runner.RunClient(
                zyn_client(scheme + "://127.0.0.1:" + std::to_string(relay->port()), "", load.size, load.stream),
                zyn_pid, relay->pid(), nullptr, load.stream);
          };
        };
        for (const Case& load : loads) {
          std::function<Figures()> grpc_case;
          if (to_grpc) {
            grpc_case = [&] {
              return runner.RunClient(
                  grpc_client("127.0.0.1:" + std::to_string(to_grpc->port()), load.size, load.stream), grpc_pid,
                  to_grpc->pid(), nullptr, load.stream);
            };
          }
          auto rounds = runner.Paired(label + " forwarded " + load.name,
                                      {[&] {
                                         return runner.RunClient(zyn_client(zyn_uri, "", load.size, load.stream),
                                                                 zyn_pid, 0, nullptr, load.stream);
                                       },
                                       [&] {
                                         return runner.RunClient(
                                             zyn_client(forwarder_uri, "zyn://echo-server", load.size, load.stream),
                                             zyn_pid, forwarder->pid(), forwarder.get(), load.stream);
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
            ratio = "MiB/s " + Ratio(of_direct) + " of direct, " + Ratio(PairedRatio(hop, relay, &Figures::mibs)) +
                    " of haproxy";
            if (tls) {
              // A per-stream router decrypts and re-encrypts every byte,
              // which the direct call does not: it is judged against a relay
              // doing the same work.
              const double of_ended = PairedRatio(hop, ended, &Figures::mibs);
              ratio += ", " + Ratio(of_ended) + " of TLS-terminating haproxy";
              goals.Ratio(t + " hop >= TLS-terminating haproxy", PairedRatios(hop, ended, &Figures::mibs), 1.0, kAny);
              goals.Ratio(t + " hop cpu/message <= TLS-terminating haproxy's",
                          PairedRatios(hop, ended, &Figures::cpu_hop), 0, 1.0);
            } else {
              goals.Ratio(t + " forwarded >= 80% of direct", PairedRatios(hop, direct, &Figures::mibs), 0.8, kAny);
            }
          } else {
            const double hop_added = PairedAddedP50(hop, direct);
            const double relay_added = PairedAddedP50(relay, direct);
            const double ended_added = PairedAddedP50(ended, direct);
            char text[200];
            std::snprintf(text, sizeof text, "added p50 %.1f us vs haproxy %.1f us", hop_added, relay_added);
            if (tls) {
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
                if (*low <= 0 && *high > 0) text += " (spread straddles the goal)";
              }
              goals.Line(text, !std::isnan(hop_added) && !std::isnan(relay_added) && hop_added <= relay_added);
            }
          }
          const Figures hop_median = MedianOf(hop);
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
      if (options.idle > 0 && options.Wants("memory")) {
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
            // haproxy wants two descriptors per connection and refuses to
            // start when its connection limit needs more than the open-file
            // limit: the idle count is sized to the limit then.
            rlimit files{};
            int64_t relay_idle = options.idle;
            if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
              relay_idle = std::min<int64_t>(relay_idle, (static_cast<int64_t>(files.rlim_cur) - 1024) / 2);
            }
            if (relay_idle < options.idle) {
              std::printf("%-30s %lld idle connections only: the open-file limit is %llu\n", "haproxy memory",
                          static_cast<long long>(relay_idle), static_cast<unsigned long long>(files.rlim_cur));
            }
            Haproxy relay(options.haproxy, runner.dir, hold_port, relay_idle + 100);
            const double before = PeakMib(relay.pid());
            std::vector<int> sockets;
            for (int64_t i = 0; i < relay_idle; ++i) {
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
    if (options.Wants("daemon")) {
      for (const bool tls : transports) DaemonRows(runner, tls, have_haproxy, goals);
    }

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
