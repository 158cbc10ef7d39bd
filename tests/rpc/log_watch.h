// LogWatch: the log echo turned on at DEBUG for the process and the RPC
// library, with what it writes to standard output collected through a pipe,
// so that a test can wait for a line or count lines. Other output (the test
// framework's) is passed on when the watch ends, the log too when
// ZYN_TEST_LOG_DUMP is set. One at a time, created before what it watches
// and destroyed after it.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "logging/logger.h"
#include "rpc/wire/rpc_log.h"
#include "tests/support/wait.h"

namespace zyn::rpc::testing {

class LogWatch {
 public:
  static constexpr std::chrono::seconds kWait{20};

  LogWatch() {
    saved_level_ = Logger::logLevel.exchange(DEBUG);
    saved_rpc_level_ = rpc::library_log_level.exchange(DEBUG);
    saved_console_ = Logger::outputToConsole.exchange(true);
    std::fflush(stdout);
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    saved_stdout_ = ::dup(1);
    ::dup2(fds[1], 1);
    ::close(fds[1]);
    read_fd_ = fds[0];
    reader_ = std::thread([this] { Read(); });
  }
  ~LogWatch() {
    std::fflush(stdout);
    ::dup2(saved_stdout_, 1);  // closes the pipe's last write end: the reader sees its end
    reader_.join();
    ::close(read_fd_);
    ::close(saved_stdout_);
    Logger::outputToConsole = saved_console_;
    rpc::library_log_level = saved_rpc_level_;
    Logger::logLevel = saved_level_;
    // ZYN_TEST_LOG_DUMP=1 passes the captured log on as well.
    const bool dump = std::getenv("ZYN_TEST_LOG_DUMP") != nullptr;
    std::istringstream lines(text_);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(kMarker) != std::string::npos) continue;
      if (dump || line.find("[zyn@32473") == std::string::npos) {
        std::printf("%s\n", line.c_str());
      }
    }
    std::fflush(stdout);
  }
  LogWatch(const LogWatch&) = delete;
  LogWatch& operator=(const LogWatch&) = delete;

  // Lets TRACE statements through while it lives (their texts may span
  // lines, so only where a test waits for one).
  class Trace {
   public:
    Trace() {
      Logger::logLevel = TRACE;
      rpc::library_log_level = TRACE;
    }
    ~Trace() {
      Logger::logLevel = DEBUG;
      rpc::library_log_level = DEBUG;
    }
  };

  // How many times `text` has been logged by statements that ended before
  // this call.
  size_t Count(const std::string& text) {
    Sync();
    std::lock_guard<std::mutex> lock(waiter_.mutex());
    return CountLocked(text);
  }
  // Waits until `text` has been logged `count` times in all.
  bool WaitFor(const std::string& text, size_t count = 1, std::chrono::milliseconds timeout = kWait) {
    return waiter_.WaitFor([&] { return CountLocked(text) >= count; }, timeout);
  }
  // Whether `first` was logged, and `second` after it.
  bool InOrder(const std::string& first, const std::string& second) {
    Sync();
    std::lock_guard<std::mutex> lock(waiter_.mutex());
    const size_t a = text_.find(first);
    return a != std::string::npos && text_.find(second, a + first.size()) != std::string::npos;
  }

 private:
  static constexpr const char* kMarker = "@@log-watch-sync@@";

  // Writes a numbered marker behind everything already written and waits
  // until the reader has it: what was logged before is then in `text_`.
  void Sync() {
    const std::string marker = std::string(kMarker) + std::to_string(++markers_) + "\n";
    std::fwrite(marker.data(), 1, marker.size(), stdout);
    std::fflush(stdout);
    if (!waiter_.WaitFor([&] { return text_.find(marker) != std::string::npos; })) {
      throw std::runtime_error("log capture stalled");
    }
  }
  void Read() {
    char buffer[8192];
    for (;;) {
      const ssize_t n = ::read(read_fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      {
        std::lock_guard<std::mutex> lock(waiter_.mutex());
        text_.append(buffer, static_cast<size_t>(n));
      }
      waiter_.Notify();
    }
  }
  size_t CountLocked(const std::string& text) const {
    size_t count = 0;
    for (size_t at = text_.find(text); at != std::string::npos; at = text_.find(text, at + text.size())) ++count;
    return count;
  }

  int saved_level_ = 0;
  int saved_rpc_level_ = 0;
  bool saved_console_ = false;
  int saved_stdout_ = -1;
  int read_fd_ = -1;
  std::atomic<uint64_t> markers_{0};
  using Waiter = ::zyn::testing::Waiter;
  Waiter waiter_;
  std::string text_;  // guarded by waiter_.mutex()
  std::thread reader_;
};

}  // namespace zyn::rpc::testing
