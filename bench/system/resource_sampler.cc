/*
 * Reads a process's memory and descriptor count from /proc at a steady pace and decides from the
 * readings whether either grew. Start launches a thread that runs Loop, which calls ReadResources
 * and appends to samples_ under mutex_; samples() hands out a copy, from which JudgeFlatness makes
 * a Flatness. Stop ends the thread and also runs from the destructor, since the thread uses the
 * object's members.
 */
#include "bench/system/resource_sampler.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace zyn::system::soak {

std::optional<ResourceSample> ReadResources(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream status(dir + "/status");
  if (!status) return std::nullopt;
  ResourceSample sample;
  bool rss = false;
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("State:", 0) == 0 && line.find('Z') != std::string::npos) return std::nullopt;
    if (line.rfind("VmRSS:", 0) == 0) {
      sample.rss_kb = std::atol(line.c_str() + 6);
      rss = true;
    }
  }
  if (!rss) return std::nullopt;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir + "/fd", ec), end; !ec && it != end; it.increment(ec)) ++sample.fds;
  // An error in opening or walking the directory also ends the loop, so a partial count is dropped
  // here.
  if (ec) return std::nullopt;
  return sample;
}

std::string Flatness::ToString() const {
  char text[256];
  std::snprintf(text, sizeof(text),
                "RSS plateau %.1f MiB, last third max %.1f MiB (margin %.1f MiB): %s; "
                "fds plateau %ld, last third max %ld (margin %ld): %s",
                plateau_rss_kb / 1024.0, last_rss_kb / 1024.0, rss_margin_kb / 1024.0, rss_flat ? "flat" : "GROWING",
                plateau_fds, last_fds, fd_margin, fds_flat ? "flat" : "GROWING");
  return text;
}

Flatness JudgeFlatness(const std::vector<ResourceSample>& samples, double run_seconds) {
  Flatness flat;
  const double third = run_seconds / 3;
  size_t first = 0, last = 0;
  for (const ResourceSample& s : samples) {
    // In a 90 s run, samples up to 30 s set the plateau, those from 60 s on set the last maximum,
    // and those between are ignored.
    if (s.seconds <= third) {
      ++first;
      flat.plateau_rss_kb = std::max(flat.plateau_rss_kb, s.rss_kb);
      flat.plateau_fds = std::max(flat.plateau_fds, s.fds);
    } else if (s.seconds >= 2 * third) {
      ++last;
      flat.last_rss_kb = std::max(flat.last_rss_kb, s.rss_kb);
      flat.last_fds = std::max(flat.last_fds, s.fds);
    }
  }
  // A plateau of 20480 kB gets the 4096 kB floor; one of 102400 kB gets 10240 kB.
  flat.rss_margin_kb = std::max(flat.plateau_rss_kb / 10, 4096L);
  flat.fd_margin = 8;
  // Fewer than three samples in either third leave both flat flags false, so judged has to be read
  // before them.
  flat.judged = first >= 3 && last >= 3;
  flat.rss_flat = flat.judged && flat.last_rss_kb <= flat.plateau_rss_kb + flat.rss_margin_kb;
  flat.fds_flat = flat.judged && flat.last_fds <= flat.plateau_fds + flat.fd_margin;
  return flat;
}

ResourceSampler::ResourceSampler(pid_t pid, std::chrono::milliseconds interval) : pid_(pid), interval_(interval) {}

ResourceSampler::~ResourceSampler() { Stop(); }

void ResourceSampler::Start() {
  start_ = std::chrono::steady_clock::now();
  thread_ = std::thread([this] { Loop(); });
}

void ResourceSampler::Stop() {
  {
    // Setting the flag under the mutex keeps Loop from missing the wake-up between testing stop_
    // and waiting. The join below comes after the unlock because Loop needs the mutex to finish.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::vector<ResourceSample> ResourceSampler::samples() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return samples_;
}

void ResourceSampler::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  auto next = start_;
  while (!stop_) {
    // Unlocked during the /proc read, so that samples() and Stop need not wait for it.
    lock.unlock();
    std::optional<ResourceSample> sample = ReadResources(pid_);
    lock.lock();
    if (!sample) {
      lost_ = true;
    } else {
      sample->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
      samples_.push_back(*sample);
    }
    // Counted from start_, so read times do not add up: at 2000 ms the wake-ups are due at 2, 4
    // and 6 s.
    next += interval_;
    cv_.wait_until(lock, next, [this] { return stop_; });
  }
}

}  // namespace zyn::system::soak
