// zyn::metrics::SpinLock: the one-byte lock that guards a counter's records.
//
// Updates on the forwarding path take it, so the uncontended path is a single
// atomic exchange with no system call. A waiter retries once at once and then
// sleeps one microsecond before each further attempt, which keeps a preempted
// holder from being starved by spinning waiters. Not recursive. Satisfies
// BasicLockable, so std::lock_guard works with it.
#pragma once

#include <atomic>
#include <cstdint>

namespace zyn::metrics {

class SpinLock {
 public:
  SpinLock() = default;
  SpinLock(const SpinLock&) = delete;
  SpinLock& operator=(const SpinLock&) = delete;

  void lock() {
    if (flag_.exchange(1, std::memory_order_acquire) == 0) return;
    LockContended();
  }

  void unlock() { flag_.store(0, std::memory_order_release); }

 private:
  void LockContended();

  std::atomic<uint8_t> flag_{0};
};

}  // namespace zyn::metrics
