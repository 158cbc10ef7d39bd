// zyn::ZynProxy::HealthTimings: the periods and deadlines of the daemon-health
// manager and its monitors. The defaults are the daemon's; tests shorten
// them. A value type, copied into each object at construction.
#pragma once

#include <chrono>
#include <cstdint>

namespace zyn::ZynProxy {

struct HealthTimings {
  // The period of every watcher's timer (echo, threat-state request,
  // database echo) and the delay of each agent-status report.
  std::chrono::milliseconds tick{5000};
  // A watched party counts as UP while its last successful answer is at
  // most this old.
  std::chrono::milliseconds up_window{15000};
  // The deadline of each echo, threat-state request and report: a call
  // still unanswered then is cancelled and counts as failed.
  std::chrono::milliseconds call_deadline{5000};
  // The delay before a failed stub creation is tried again.
  std::chrono::milliseconds stub_retry{5000};
  // The keepers' back-off between connection attempts: from `keeper_initial`,
  // doubling, up to `keeper_max`.
  std::chrono::milliseconds keeper_initial{1000};
  std::chrono::milliseconds keeper_max{5000};
};

// Steady-clock time in nanoseconds.
inline int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline int64_t ToNs(std::chrono::milliseconds ms) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(ms).count();
}

}  // namespace zyn::ZynProxy
