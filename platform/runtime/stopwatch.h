// zyn::Stopwatch: measures elapsed time on the steady clock.
//
// A value of two signed 64-bit counts: the nanoseconds accumulated by earlier
// runs and the start time of the current run (kNotRunning when stopped).
// Copied freely; one copy is not shared between threads without a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

namespace zyn {

class Stopwatch {
 public:
  static constexpr int64_t kNotRunning = std::numeric_limits<int64_t>::min();

  // A stopped stopwatch with nothing accumulated.
  Stopwatch() = default;

  // A stopwatch started now.
  static Stopwatch StartNew() {
    Stopwatch s;
    s.Start();
    return s;
  }

  // Clears the accumulated time and starts a run now.
  void Start() {
    accumulated_ns_ = 0;
    start_ns_ = Now();
  }

  // Ends the current run, adding it to the accumulated time.
  void Stop() {
    if (!running()) return;
    accumulated_ns_ += Now() - start_ns_;
    start_ns_ = kNotRunning;
  }

  bool running() const { return start_ns_ != kNotRunning; }

  int64_t ElapsedNanoseconds() const { return running() ? accumulated_ns_ + (Now() - start_ns_) : accumulated_ns_; }

  // Elapsed nanoseconds divided by 1,000,000, truncated.
  int64_t ElapsedMilliseconds() const { return ElapsedNanoseconds() / 1'000'000; }

 private:
  static int64_t Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  int64_t accumulated_ns_ = 0;
  int64_t start_ns_ = kNotRunning;
};

}  // namespace zyn
