// Cost of a log statement: one below the level (the gate alone; its
// arguments are never evaluated) beside emitted ones, sent to a syslog socket
// whose reader discards them.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "logging/logger.h"
#include "logging/syslog_sink.h"

namespace {

zyn::LogLevelVar bench_library_level{zyn::INFO};

// Expensive to evaluate: builds a string. A suppressed statement must not.
std::string Describe(int n) {
  std::string s;
  for (int i = 0; i < 32; ++i) s += std::to_string(n + i);
  return s;
}

// A unix datagram socket in a temp dir, drained by a thread that throws the
// datagrams away: the syslog daemon, minus the daemon.
class DiscardingSyslog {
 public:
  DiscardingSyslog() {
    char dir[] = "/tmp/zynlogbench-XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    dir_ = dir;
    path_ = dir_ + "/syslog.sock";
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
    timeval tv{0, 100000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    reader_ = std::thread([this] {
      char buffer[65536];
      while (!stop_.load()) recv(fd_, buffer, sizeof buffer, 0);
    });
    zyn::logging::ConfigureSyslogSink(path_, std::chrono::milliseconds(1000));
  }
  ~DiscardingSyslog() {
    stop_ = true;
    reader_.join();
    close(fd_);
    unlink(path_.c_str());
    rmdir(dir_.c_str());
    zyn::logging::ConfigureSyslogSink(zyn::logging::kDefaultSyslogSocket, zyn::logging::kDefaultSyslogSendTimeout);
  }

 private:
  std::string dir_;
  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

void BM_SuppressedStatement(benchmark::State& state) {
  zyn::Logger::logLevel = zyn::INFO;
  int n = 0;
  for (auto _ : state) {
    ZYN_LOG(bench_library_level, zyn::DEBUG).s2comp("zyn-rpc").tag("errorCode:RPC60").put("%s", Describe(n).c_str());
    benchmark::DoNotOptimize(++n);
  }
}
BENCHMARK(BM_SuppressedStatement);

void BM_EmittedStatement(benchmark::State& state) {
  DiscardingSyslog syslog;
  zyn::Logger::logLevel = zyn::INFO;
  zyn::Logger::outputToConsole = false;
  int n = 0;
  for (auto _ : state) {
    ZYN_LOG(bench_library_level, zyn::WARNING)
        .s2comp("zyn-rpc")
        .entid("5c0e4d2a-9f1b-4c53-8d7e-0a1b2c3d4e5f")
        .tag("errorCode:RPC60")
        .put("connection %d to %s closed", n, "ssl://10.0.0.1:1234");
    ++n;
  }
}
BENCHMARK(BM_EmittedStatement);

// A record built and its text formatted, but below the process level with
// the echo off, so the destructor writes nothing.
void BM_FormattedButNotWritten(benchmark::State& state) {
  zyn::Logger::outputToConsole = false;
  int n = 0;
  for (auto _ : state) {
    zyn::Logger::logLevel = zyn::INFO;
    zyn::Logger record(zyn::DEBUG);
    record.s2comp("zyn-rpc").tag("errorCode:RPC60").put("connection %d closed", n++);
  }
  zyn::Logger::logLevel = zyn::INFO;
}
BENCHMARK(BM_FormattedButNotWritten);

}  // namespace

BENCHMARK_MAIN();
