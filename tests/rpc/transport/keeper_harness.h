// Test support for the connection keeper and connection manager tests: the
// keeper's side (one event loop with its network layer and an RPC provider),
// a recorder of the keeper's callbacks, a zyn_test_peer process as the far
// end, raw TCP listeners that never answer or close every connection at
// once, a free port nobody listens on, two self-signed certificates and a
// capture of the RPC library's log lines.
//
// The loop runs on a thread of its own; tests wait on recorded events with
// generous deadlines, never with fixed sleeps. ZYN_TEST_PEER_PATH names the
// peer program.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/property_tree/ptree.hpp>

#include "logging/logger.h"
#include "platform/metrics/metric_registry.h"
#include "platform/net/approved_tls.h"
#include "platform/net/asio_net_transport.h"
#include "platform/net/rsa_private_key.h"
#include "platform/net/security_context.h"
#include "platform/net/x509_certificate.h"
#include "platform/runtime/asio_event_loop.h"
#include "platform/runtime/run_and_wait.h"
#include "rpc/connection/connection_info.h"
#include "rpc/connection/rpc_connection.h"
#include "rpc/transport/asio_zyn_rpc_provider.h"
#include "rpc/transport/connection_keeper.h"
#include "rpc/transport/rpc_transport.h"
#include "rpc/wire/rpc_log.h"
#include "tests/rpc/connection/connection_harness.h"
#include "tests/rpc/peer/peer_process.h"

namespace zyn::rpc::testing {

using FailureReason = ConnectionKeeper::FailureReason;

// Two self-signed certificates ("a" and "b", CN=localhost, SAN IP:127.0.0.1)
// with their keys, and a file that holds both; made once per test binary.
struct KeeperPki {
  std::string dir;
  std::string a_cert, a_key, b_cert, b_key, both;

  static const KeeperPki& Get() {
    static KeeperPki made;
    return made;
  }
  ~KeeperPki() {
    if (!dir.empty()) std::system(("rm -rf " + dir).c_str());
  }
  KeeperPki(const KeeperPki&) = delete;
  KeeperPki& operator=(const KeeperPki&) = delete;

 private:
  KeeperPki() {
    char tmpl[] = "/tmp/keeper_pki_XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    for (const char* name : {"a", "b"}) {
      const std::string base = dir + "/" + name;
      const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + base +
                              ".key -out " + base + ".pem -days 30 -subj '/CN=localhost' " +
                              "-addext subjectAltName=IP:127.0.0.1 2>/dev/null";
      if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl failed");
    }
    a_cert = dir + "/a.pem";
    a_key = dir + "/a.key";
    b_cert = dir + "/b.pem";
    b_key = dir + "/b.key";
    both = dir + "/both.pem";
    const std::string cat = "cat " + a_cert + " " + b_cert + " > " + both;
    if (std::system(cat.c_str()) != 0) throw std::runtime_error("cat failed");
  }
};

// A loopback TCP listener of the test's own. SILENT never accepts: the
// kernel completes the TCP handshake and nothing ever answers. CLOSING
// accepts every connection and closes it at once, counting them.
class RawListener {
 public:
  enum Mode { SILENT, CLOSING };

  explicit RawListener(Mode mode) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("raw listener failed");
    }
    port_ = ntohs(addr.sin_port);
    if (mode == CLOSING) {
      thread_ = std::thread([this] {
        for (;;) {
          const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (c < 0) {
            if (errno == EINTR) continue;
            return;  // the listener was shut down
          }
          ::close(c);
          accepted_.fetch_add(1);
          signal_.Notify();
        }
      });
    }
  }
  ~RawListener() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

  uint16_t port() const { return port_; }
  std::string Uri(const char* scheme) const { return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_.load(); }
  bool WaitAccepted(int count) {
    return signal_.WaitFor([&] { return accepted() >= count; });
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<int> accepted_{0};
  Signal signal_;
};

// A loopback port that nobody listens on: bound once to find it, then freed.
inline uint16_t UnusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// zyn_test_peer serving Echo on one endpoint; the far end of the keepers'
// connections. Its "connected <id> ..." and "closed <id> <reason>" lines are
// read with deadlines.
class TestPeer {
 public:
  // `listen` as zyn_test_peer takes it ("tcp://127.0.0.1:0", or a fixed port
  // to come back on); `extra` are further options (TLS files, ...).
  explicit TestPeer(const std::string& listen, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {ZYN_TEST_PEER_PATH, "--listen", listen};
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_ = std::make_unique<peer::PeerProcess>(argv, true);
    auto line = process_->WaitFor("listening ");
    if (!line) throw std::runtime_error("zyn_test_peer did not start listening on " + listen);
    endpoint_ = zyn::net::Endpoint(line->substr(std::string("listening ").size()));
    // A keeper already retrying on the port may connect before the peer's
    // main thread has printed "listening": those lines count too.
    early_ = process_->skipped();
  }

  const zyn::net::Endpoint& endpoint() const { return endpoint_; }
  uint16_t port() const { return endpoint_.port(); }

  // The peer's id of the next connection it reports negotiated.
  std::optional<std::string> WaitConnected() { return Field(Next("connected "), 1); }
  // The close reason text of the next connection it reports closed.
  std::optional<std::string> WaitClosed() {
    auto line = Next("closed ");
    if (!line) return std::nullopt;
    const size_t id_end = line->find(' ', 7);
    return id_end == std::string::npos ? std::string() : line->substr(id_end + 1);
  }
  // Closes every connection the peer holds ("closed by user" on its side).
  void CloseAll() { process_->Send("close"); }
  // Returns once the peer is stopped: it answers nothing until Continue.
  void Stop() {
    if (!process_->Stop()) throw std::runtime_error("zyn_test_peer could not be stopped");
  }
  void Continue() { process_->Continue(); }
  // SIGKILL and reap: the port is free afterwards.
  void Kill() {
    process_->Signal(SIGKILL);
    process_->Finish();
  }

 private:
  // The next line that starts with `prefix`: one printed before "listening"
  // first, then one read with a deadline.
  std::optional<std::string> Next(const std::string& prefix) {
    for (auto it = early_.begin(); it != early_.end(); ++it) {
      if (it->rfind(prefix, 0) == 0) {
        std::string line = *it;
        early_.erase(it);
        return line;
      }
    }
    return process_->WaitFor(prefix);
  }
  static std::optional<std::string> Field(const std::optional<std::string>& line, size_t index) {
    if (!line) return std::nullopt;
    size_t start = 0;
    for (size_t i = 0; i < index; ++i) start = line->find(' ', start) + 1;
    return line->substr(start, line->find(' ', start) - start);
  }

  std::unique_ptr<peer::PeerProcess> process_;
  zyn::net::Endpoint endpoint_;
  std::vector<std::string> early_;
};

// The keeper's side: one loop, its network layer and an RPC provider. The
// destructor shuts the provider's transport down and waits (bounded) until
// every connection it made is gone before it stops the loop.
class KeeperClient {
 public:
  KeeperClient() : net_(loop_.io_context()) {
    provider_ = std::make_unique<AsioZynRpcProvider>(loop_.dispatcher(), loop_.asio_dispatcher(), loop_.timers(),
                                                     registry_, net_, boost::property_tree::ptree());
    rpc_transport().SetOnConnectionUp([this](const ConnectionInfo& info) { OnUp(info); });
    loop_.RunAsync();
  }

  ~KeeperClient() {
    provider_->Shutdown();
    bool gone = false;
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (!gone && std::chrono::steady_clock::now() < deadline) {
      RunSync([&] {
        gone = rpc_transport().EnumerateConnections({}) == 0;
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& c : seen_) gone = gone && c.expired();
      });
      // Teardown only: closed connections finish their aborted I/O on the loop.
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(gone) << "a connection outlived the transport's shut-down";
    loop_.StopAndWait();
  }

  KeeperClient(const KeeperClient&) = delete;
  KeeperClient& operator=(const KeeperClient&) = delete;

  // Presents `cert` with `key` and trusts only the certificates in `trust`,
  // as client and as server.
  void UseTls(const std::string& cert, const std::string& key, const std::string& trust,
              zyn::net::TlsMethod method = zyn::net::TlsMethod::TLS) {
    zyn::net::NetSecurityContext::Builder b(method, crypto::tls::APPROVED_TLS12_CIPHER_SUITES,
                                            crypto::tls::APPROVED_TLS13_CIPHER_SUITES,
                                            crypto::tls::APPROVED_TLS_CURVES);
    b.UsePrivateKey(zyn::net::RSAPrivateKey::FromPemFile(key));
    b.UseCertificate(zyn::net::X509Certificate::FromPemFileNew(cert));
    for (const auto& c : zyn::net::X509Certificate::FromPemFileNew(trust)) b.TrustStore_AddCertificate(c);
    zyn::net::SecurityContextPtr context = b.release();
    net_.security_manager().default_server_context(context);
    net_.security_manager().default_client_context(context);
  }

  AsioZynRpcProvider& provider() { return *provider_; }
  RpcTransport& rpc_transport() { return dynamic_cast<RpcTransport&>(provider_->transport()); }
  ConnectionKeeperBuilder Builder(const zyn::net::Endpoint& endpoint) {
    return provider_->NewConnectionKeeperBuilder(endpoint);
  }
  zyn::AsioEventLoop& loop() { return loop_; }

  void RunSync(const std::function<void()>& fn) {
    if (!RunAndWait(loop_.asio_dispatcher(), fn, std::chrono::steady_clock::now() + kDeadline)) {
      throw std::runtime_error("loop task timed out");
    }
  }
  // Lets the loop run what is queued now, and what that queues in turn, a
  // few rounds deep.
  void Drain(int rounds = 3) {
    for (int i = 0; i < rounds; ++i) RunSync([] {});
  }

  // Polls `done` (on the test's thread) until it holds or the deadline
  // passes.
  static bool PollFor(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  bool WaitConnectionCount(size_t count) {
    return PollFor([&] { return connection_count() == count; });
  }

  size_t connection_count() {
    size_t n = 0;
    RunSync([&] { n = rpc_transport().EnumerateConnections({}); });
    return n;
  }
  // Waits until the transport has announced `count` connections up (its
  // up handler runs after the requester's answer was posted).
  bool WaitUp(size_t count) {
    return signal_.WaitFor([&] {
      std::lock_guard<std::mutex> lock(mutex_);
      return seen_.size() >= count;
    });
  }
  // The registered connection with `id`, null when there is none.
  std::shared_ptr<RpcConnection> Find(uint32_t id) {
    std::shared_ptr<RpcConnection> found;
    RunSync([&] {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& weak : seen_) {
        auto c = weak.lock();
        if (c && c->id() == id && c->state() != RpcConnection::CONNECTION_STATE_CLOSED) found = c;
      }
    });
    return found;
  }

 private:
  void OnUp(const ConnectionInfo& info) {
    for (const auto& endpoint : {info.net_info.endpoint, info.net_info.remote_endpoint}) {
      auto connection = rpc_transport().FindConnection(endpoint);
      if (connection && connection->id() == info.id) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          seen_.push_back(connection);
        }
        signal_.Notify();
        return;
      }
    }
  }

  // Declared first: the loop's pending handlers may hold the last references
  // to connections, which use the metrics.
  zyn::metrics::MetricRegistry registry_;
  zyn::AsioEventLoop loop_{zyn::AsioEventLoop::Options{}, "keeper-test"};
  zyn::net::AsioNetTransport net_;
  std::unique_ptr<AsioZynRpcProvider> provider_;
  Signal signal_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<RpcConnection>> seen_;
};

// The keeper callbacks' deliveries, in order, each with the thread it ran on.
class KeeperEvents {
 public:
  struct Close {
    zyn::net::Endpoint endpoint;
    CloseReason reason;
  };

  ConnectionKeeper::ConnectCallback OnConnect() {
    return [this](const ConnectionInfo& info) { Add([&] { connects_.push_back(info); }); };
  }
  ConnectionKeeper::CloseCallback OnClose() {
    return [this](zyn::net::Endpoint endpoint, CloseReason reason) {
      Add([&] { closes_.push_back(Close{std::move(endpoint), reason}); });
    };
  }
  ConnectionKeeper::FailureCallback OnFailure() {
    return [this](FailureReason reason) { Add([&] { failures_.push_back(reason); }); };
  }

  bool WaitConnects(size_t n) {
    return Wait([&] { return connects_.size() >= n; });
  }
  bool WaitCloses(size_t n) {
    return Wait([&] { return closes_.size() >= n; });
  }
  bool WaitFailures(size_t n) {
    return Wait([&] { return failures_.size() >= n; });
  }

  std::vector<ConnectionInfo> connects() const { return Copy(connects_); }
  std::vector<Close> closes() const { return Copy(closes_); }
  std::vector<FailureReason> failures() const { return Copy(failures_); }

 private:
  template <class Fn>
  void Add(Fn fn) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      fn();
    }
    signal_.Notify();
  }
  template <class Pred>
  bool Wait(Pred pred) {
    return signal_.WaitFor([&] {
      std::lock_guard<std::mutex> lock(mutex_);
      return pred();
    });
  }
  template <class T>
  std::vector<T> Copy(const std::vector<T>& v) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return v;
  }

  mutable std::mutex mutex_;
  Signal signal_;
  std::vector<ConnectionInfo> connects_;
  std::vector<Close> closes_;
  std::vector<FailureReason> failures_;
};

// Captures what the RPC library logs (console echo, up to `level`) while
// it lives; Stop returns it.
class LogCapture {
 public:
  explicit LogCapture(LibraryLogLevel level = LibraryLogLevel::INFO)
      : console_(Logger::outputToConsole.exchange(true)),
        level_(Logger::logLevel.exchange(level)),
        rpc_level_(zyn::rpc::library_log_level.exchange(level)) {
    ::testing::internal::CaptureStdout();
  }
  ~LogCapture() {
    if (!stopped_) Stop();
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Stop() {
    stopped_ = true;
    zyn::rpc::library_log_level = rpc_level_;
    Logger::logLevel = level_;
    Logger::outputToConsole = console_;
    std::string out = ::testing::internal::GetCapturedStdout();
    // Failure messages printed meanwhile went into the capture too.
    if (::testing::Test::HasFailure()) std::fputs(out.c_str(), stderr);
    return out;
  }

 private:
  bool console_;
  int level_;
  int rpc_level_;
  bool stopped_ = false;
};

// How often `needle` occurs in `text`.
inline size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

}  // namespace zyn::rpc::testing
