/*
 * Cycles through fault windows on the caller's thread. Run fixes the time origin and calls Window
 * until time is up; Window draws a kind and a role, logs and counts them, applies and undoes the
 * fault through SoakTargets, lets things settle and checks health. The random engine and start_
 * belong to the running thread alone, while the tallies sit behind mutex_ so the accessors can
 * copy them from other threads meanwhile.
 */
#include "bench/system/fault_driver.h"

#include <algorithm>
#include <cstdio>
#include <thread>

namespace zyn::system::soak {

// Keeps a reference, so the targets must outlive the driver. A seed repeats a run's choices only
// while Roles gives the same answers, since those shape the draws.
FaultDriver::FaultDriver(SoakTargets& targets, uint64_t seed) : targets_(targets), random_(seed) {}

// The stop flag is read between windows, so a fault in progress is still held and undone first,
// which can take 35 s of hold plus 6 s of settling.
void FaultDriver::Run(Clock::time_point until, const std::atomic<bool>& stop,
                      const std::function<void(const std::string&)>& log) {
  start_ = Clock::now();
  while (Clock::now() < until && !stop) Window(log, until);
}

std::map<std::string, long> FaultDriver::counts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counts_;
}

std::map<std::string, long> FaultDriver::errors() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return errors_;
}

std::vector<std::string> FaultDriver::unhealthy() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return unhealthy_;
}

long FaultDriver::windows() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return windows_;
}

// With 5 s left and 8 s drawn it sleeps 5 s; once the end has passed it returns at once, and the
// caller goes straight on to undo the fault.
void FaultDriver::Hold(Clock::time_point until, int min_ms, int max_ms) {
  const int ms = std::uniform_int_distribution<int>(min_ms, max_ms)(random_);
  // A window never ends before its fault is undone, but starts no wait
  // past the run's end.
  std::this_thread::sleep_until(std::min(Clock::now() + std::chrono::milliseconds(ms), std::max(until, Clock::now())));
}

void FaultDriver::Error(const std::string& key, const std::string& why,
                        const std::function<void(const std::string&)>& log) {
  {
    // The lock ends before log is called, so a callback may itself call counts() or errors()
    // without deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    ++errors_[key];
  }
  log("  fault error: " + key + ": " + why);
}

void FaultDriver::Window(const std::function<void(const std::string&)>& log, Clock::time_point until) {
  // Faults of the peers weigh more than the node's own operations.
  static const std::pair<const char*, int> kKinds[] = {{"kill", 3}, {"stop", 3},   {"cut", 3},
                                                       {"drop", 2}, {"reload", 1}, {"rotate", 1}};
  // Parallel lists: an index drawn by weight picks the kind at the same place. If just drop and
  // reload have roles, the weights are {2, 1} and drop comes up two times in three.
  std::vector<std::string> kinds;
  std::vector<int> weights;
  for (const auto& [kind, weight] : kKinds) {
    if (targets_.Roles(kind).empty()) continue;
    kinds.push_back(kind);
    weights.push_back(weight);
  }
  // Sleeping out the run keeps Run from spinning, and the draw below needs at least one kind to
  // index.
  if (kinds.empty()) {
    std::this_thread::sleep_until(until);
    return;
  }
  const std::string kind = kinds[std::discrete_distribution<size_t>(weights.begin(), weights.end())(random_)];
  const std::vector<std::string> roles = targets_.Roles(kind);
  const std::string role = roles[std::uniform_int_distribution<size_t>(0, roles.size() - 1)(random_)];
  // Reload and rotate act on the node, so their key has no role, yet Roles must return at least
  // one entry to enable them.
  const std::string key = kind == "reload" || kind == "rotate" ? kind : kind + " " + role;
  const double at = std::chrono::duration<double>(Clock::now() - start_).count();
  char line[128];
  std::snprintf(line, sizeof(line), "  %7.1f s  %s", at, key.c_str());
  log(line);
  {
    // Counted before the attempt, so failures are included: a kill whose Kill and Restart both
    // fail adds one here and two to errors_.
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_[key];
    ++windows_;
  }
  std::string why;
  const auto applied = Clock::now();
  auto undone = [&] {
    const double now = std::chrono::duration<double>(Clock::now() - start_).count();
    const double held = std::chrono::duration<double>(Clock::now() - applied).count();
    char text[128];
    std::snprintf(text, sizeof(text), "  %7.1f s  %s undone after %.1f s", now, key.c_str(), held);
    log(text);
  };
  // One stop or cut in five outlasts the hub connections' keep-alive
  // (15 s idle, two 5 s probes), so the daemon gives the peer up.
  const bool long_hold = std::uniform_int_distribution<int>(0, 4)(random_) == 0;
  const int hold_min = long_hold ? 20000 : 1000, hold_max = long_hold ? 35000 : 8000;
  if (kind == "kill") {
    // A failed apply doesn't skip the hold or the undo, so a fault that took hold in part is still
    // reverted.
    if (!targets_.Kill(role)) Error(key, "kill failed", log);
    Hold(until, 1000, 8000);
    if (!targets_.Restart(role)) Error(key, "restart failed", log);
    undone();
  } else if (kind == "stop") {
    if (!targets_.Pause(role)) Error(key, "SIGSTOP failed", log);
    Hold(until, hold_min, hold_max);
    if (!targets_.Resume(role)) Error(key, "SIGCONT failed", log);
    undone();
  } else if (kind == "drop") {
    if (!targets_.Drop(role)) Error(key, "no close confirmed", log);
  } else if (kind == "cut") {
    if (!targets_.Cut(role)) Error(key, "nft cut failed", log);
    Hold(until, hold_min, hold_max);
    if (!targets_.Mend(role)) Error(key, "nft mend failed", log);
    undone();
  } else if (kind == "reload") {
    if (!targets_.ReloadControllers()) Error(key, "reload not OK", log);
  } else if (kind == "rotate") {
    if (!targets_.RotateCertificate(&why)) Error(key, why, log);
  }
  Hold(until, 2000, 6000);
  if (!targets_.DaemonHealthy(&why)) {
    const double when = std::chrono::duration<double>(Clock::now() - start_).count();
    char text[64];
    std::snprintf(text, sizeof(text), "%.1f s after %s: ", when, key.c_str());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      unhealthy_.push_back(text + why);
    }
    log(std::string("  UNHEALTHY ") + text + why);
  }
}

}  // namespace zyn::system::soak
