// zyn::system::soak::ResourceSampler: the daemon's resident memory and open
// descriptors over time, read from /proc/<pid>/status (VmRSS) and
// /proc/<pid>/fd every interval on a thread of its own, and the judgement
// whether they stayed flat.
//
// Flat: the run is cut in thirds; the first third is the warm-up, and its
// largest sample the plateau. The last third's largest sample may exceed the
// plateau by at most the margin: RSS by max(10 %, 4 MiB), descriptors by 8
// (connections being remade at the sample's instant). A leak of a few bytes
// per call or one descriptor per fault shows as a steady climb over the
// middle and last thirds and breaks it.
//
// Start and Stop from one thread; samples() and lost() from any.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace zyn::system::soak {

struct ResourceSample {
  double seconds = 0;  // since Start
  long rss_kb = 0;
  long fds = 0;
};

// One reading of `pid`; nullopt when the process is gone or a zombie.
std::optional<ResourceSample> ReadResources(pid_t pid);

struct Flatness {
  long plateau_rss_kb = 0, last_rss_kb = 0, rss_margin_kb = 0;
  long plateau_fds = 0, last_fds = 0, fd_margin = 0;
  bool rss_flat = false, fds_flat = false;
  bool judged = false;  // false: too few samples
  std::string ToString() const;
};

Flatness JudgeFlatness(const std::vector<ResourceSample>& samples, double run_seconds);

class ResourceSampler {
 public:
  ResourceSampler(pid_t pid, std::chrono::milliseconds interval);
  ~ResourceSampler();
  ResourceSampler(const ResourceSampler&) = delete;
  ResourceSampler& operator=(const ResourceSampler&) = delete;

  void Start();
  void Stop();
  std::vector<ResourceSample> samples() const;
  // The process was gone at a sample.
  bool lost() const { return lost_; }

 private:
  void Loop();

  const pid_t pid_;
  const std::chrono::milliseconds interval_;
  std::chrono::steady_clock::time_point start_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::vector<ResourceSample> samples_;
  std::atomic<bool> lost_{false};
  std::thread thread_;
};

}  // namespace zyn::system::soak
