// The timed loops that the comparison clients (ours and the gRPC one) share,
// so that both sides measure the same way: a warm-up, a "ready" line, a wait
// for one line on stdin (the runner samples the other processes' CPU time
// then), the loop for a bounded time, and one result line:
//
//   result calls=N seconds=S rate=R p50_us=X p99_us=Y bytes=B mib_per_s=M cpu_s=C
//
// `cpu_s` is this process's user and system time during the loop, all its
// threads together.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

namespace zyn::bench {

inline double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

inline void PrintLine(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Announces "ready" and waits for the runner's go-ahead (a line on stdin).
inline bool WaitForGo() {
  PrintLine("ready");
  std::string go;
  return static_cast<bool>(std::getline(std::cin, go));
}

// Prints the result line of `latencies_us` (sorted here), `bytes` received
// in `elapsed` seconds, `cpu` seconds of this process's time.
inline void PrintResult(std::vector<double>& latencies_us, int64_t bytes, double elapsed, double cpu) {
  std::sort(latencies_us.begin(), latencies_us.end());
  auto at = [&](double q) {
    if (latencies_us.empty()) return 0.0;
    return latencies_us[static_cast<size_t>(q * static_cast<double>(latencies_us.size() - 1))];
  };
  char line[512];
  std::snprintf(line, sizeof line,
                "result calls=%zu seconds=%.6f rate=%.3f p50_us=%.3f p99_us=%.3f bytes=%lld mib_per_s=%.3f cpu_s=%.6f",
                latencies_us.size(), elapsed, static_cast<double>(latencies_us.size()) / elapsed, at(0.50), at(0.99),
                static_cast<long long>(bytes), static_cast<double>(bytes) / (1024.0 * 1024.0) / elapsed, cpu);
  PrintLine(line);
}

// Runs `one` (one call, returning the bytes it received, or -1 on failure)
// `warmup` times, then for `seconds`, and prints the result line. Latency is
// taken around each call. Returns false when a call failed.
inline bool TimedLoop(double seconds, int64_t warmup, const std::function<int64_t()>& one) {
  using Clock = std::chrono::steady_clock;
  for (int64_t i = 0; i < warmup; ++i) {
    if (one() < 0) return false;
  }
  if (!WaitForGo()) return false;
  std::vector<double> latencies_us;
  latencies_us.reserve(1 << 20);
  int64_t bytes = 0;
  const double cpu_before = CpuSeconds();
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (auto now = start; now < end;) {
    const int64_t got = one();
    const auto after = Clock::now();
    if (got < 0) return false;
    bytes += got;
    latencies_us.push_back(std::chrono::duration<double, std::micro>(after - now).count());
    now = after;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  PrintResult(latencies_us, bytes, elapsed, CpuSeconds() - cpu_before);
  return true;
}

}  // namespace zyn::bench
