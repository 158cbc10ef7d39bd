/*
 * Measures what bare blocking loopback sockets can do, as round-trip latencies or as bulk
 * throughput, with OpenSSL over them when a RawTls is given. In both measurements a server thread
 * accepts one connection on a fresh listener while the calling thread dials it, runs against the
 * clock and turns its counts into Figures. RawStream hides whether TLS is in use, so the loops are
 * the same either way. The server thread ends when its stream fails, so the client's end must be
 * closed or shut down before that thread is joined.
 */
#include "bench/compare/raw_floor.h"

#include <arpa/inet.h>
#include <linux/futex.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bench/compare/rigs.h"
#include "bench/raw_socket.h"

namespace zyn::bench::compare {
namespace {

using Clock = std::chrono::steady_clock;
using ::zyn::bench::NoDelay;
using ::zyn::bench::ReadAll;
using ::zyn::bench::WriteAll;

// The address keeps port 0, so the kernel picks a free one and getsockname reads it back into
// `port`. The socket listens before this returns, so a client may connect before the server thread
// has reached accept: the connection waits in the backlog.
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

// One end of a raw stream: the socket, with TLS over it when made with a
// context.
class RawStream {
 public:
  // The TLS handshake runs here and blocks until the other end plays its part, so the two ends of
  // a connection must be built on different threads. A failed accept or dial arrives as a negative
  // `fd` and throws before any TLS state is made.
  RawStream(int fd, SSL_CTX* tls, bool server) : fd_(fd) {
    if (fd_ < 0) throw std::runtime_error("raw connect failed");
    if (!tls) return;
    ssl_ = SSL_new(tls);
    SSL_set_fd(ssl_, fd_);
    if ((server ? SSL_accept(ssl_) : SSL_connect(ssl_)) != 1) throw std::runtime_error("raw TLS handshake failed");
  }
  ~RawStream() {
    // SSL_set_fd leaves the descriptor with its caller, so SSL_free does not close it and the
    // close below is still needed.
    if (ssl_) SSL_free(ssl_);
    close(fd_);
  }
  RawStream(const RawStream&) = delete;
  RawStream& operator=(const RawStream&) = delete;
  bool ReadAll(char* data, size_t size) {
    if (!ssl_) return ::zyn::bench::ReadAll(fd_, data, size);
    // One SSL_read returns at most one record's data, up to 16 KiB, so a 64 KiB message takes at
    // least four passes. The peer closing and an error both end in false, even when part of the
    // message has arrived.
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
  // Null means plain TCP; the read and write calls choose their path by it.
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
  // The release store pairs with the acquire exchange in Wait(), so plain variables written before
  // Set() are visible to the thread that wakes.
  void Set() {
    word_.store(1, std::memory_order_release);
    syscall(SYS_futex, &word_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
  void Wait() {
    // The exchange takes the signal and resets the word in one step. If Set() comes between the
    // exchange and the futex call, the word is no longer 0 and the kernel returns at once, so no
    // wake is lost; after a spurious return the loop tests again.
    while (word_.exchange(0, std::memory_order_acquire) == 0) {
      syscall(SYS_futex, &word_, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
    }
  }

 private:
  std::atomic<uint32_t> word_{0};
};

}  // namespace

RawTls::RawTls(const std::string& cert, const std::string& key)
    : server_(SSL_CTX_new(TLS_server_method())), client_(SSL_CTX_new(TLS_client_method())) {
  if (!server_ || !client_ || SSL_CTX_use_certificate_chain_file(server_, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(server_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("raw TLS set-up failed");
  }
  SSL_CTX_set_verify(client_, SSL_VERIFY_NONE, nullptr);
}

RawTls::~RawTls() {
  SSL_CTX_free(server_);
  SSL_CTX_free(client_);
}

// An echo server thread sends back `size` bytes for every `size` it reads, while the client side
// times one round trip after another until the deadline or a failure.
Figures RawPingPong(size_t size, double seconds, const RawTls* tls, bool hand_off) {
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
      // From here on only this thread touches the stream. `request` and `answer` alternate
      // strictly, so `ok` and `stop` need no lock of their own.
      io = std::thread([&] {
        for (;;) {
          request.Wait();
          if (stop) return;
          ok = round_trip();
          answer.Set();
        }
      });
    }
    // Taken once the connection, and its handshake with TLS, is complete, so the `seconds` window
    // holds round trips alone.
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
      // The end of one round trip is the start of the next, so one clock reading per trip is
      // enough and the samples leave no gaps.
      now = after;
    }
    if (hand_off) {
      // The last answer has been taken, so the I/O thread is waiting for a request; this one makes
      // it see `stop` and return. It must be joined before the stream and buffers it refers to
      // leave scope.
      stop = true;
      request.Set();
      io.join();
    }
    if (!ok) throw std::runtime_error("raw failed");
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  // The client stream was closed at the end of the block above, which fails the server's read and
  // lets its thread finish.
  server.join();
  close(listener);
  std::sort(latencies.begin(), latencies.end());
  // Picks from the sorted samples without interpolating: with 11 samples, 0.5 gives index 5 and
  // 0.99 gives 9.9, cut to 9.
  auto at = [&](double q) { return latencies[static_cast<size_t>(q * static_cast<double>(latencies.size() - 1))]; };
  Figures f;
  f.ok = true;
  f.calls = static_cast<double>(latencies.size());
  f.rate = f.calls / elapsed;
  f.p50 = at(0.5);
  f.p99 = at(0.99);
  return f;
}

Figures RawBulk(double seconds, const RawTls* tls) {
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
    // The server may be asleep in a write on a full socket buffer, where it cannot see `stop`;
    // ending the connection makes that write fail.
    stream.Shutdown();
  }
  server.join();
  close(listener);
  Figures f;
  f.ok = true;
  f.stream = true;
  f.messages = static_cast<double>(messages);
  // A message is 1/16 MiB, so 1600 messages in 2 seconds give 50 MiB/s.
  f.mibs = static_cast<double>(messages) * kStreamSize / (1024.0 * 1024.0) / elapsed;
  return f;
}

}  // namespace zyn::bench::compare
