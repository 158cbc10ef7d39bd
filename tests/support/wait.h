// Waits for tests, each bounded by a deadline so that a lost event fails the
// test instead of hanging it; none sleeps for a fixed time to let something
// happen.
//
// Waiter: a predicate over state guarded by its mutex, re-checked on each
// Notify. Signal: the same for state with a lock of its own (the predicate
// runs outside the Signal's mutex). Latch: a count down to zero. WaitUntil:
// polls a condition that no one notifies about (a weak pointer expiring, a
// file appearing). Notify and CountDown may be called from any thread; they
// notify under the lock, so that a waiter that sees its predicate hold may
// destroy the object as soon as it can take the lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace zyn::testing {

// The default bound of every wait here.
constexpr std::chrono::milliseconds kWaitDeadline = std::chrono::seconds(20);

class Waiter {
 public:
  // Wakes the waiters; change the state under mutex() first.
  void Notify() {
    std::lock_guard<std::mutex> lock(mutex_);
    cv_.notify_all();
  }
  // True when `pred` (called under mutex()) held within `timeout`.
  template <class Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds timeout = kWaitDeadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return pred(); });
  }
  std::mutex& mutex() { return mutex_; }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
};

class Signal {
 public:
  // Wakes the waiters after a change of the state they watch.
  void Notify() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++generation_;
    cv_.notify_all();
  }
  // True when `done` (called without the Signal's lock) held within
  // `timeout`; re-checked after each Notify.
  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = kWaitDeadline) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      // A Notify that comes while `done` runs unlocked changes the
      // generation, so the wait below returns at once instead of missing it.
      const uint64_t seen = generation_;
      lock.unlock();
      if (done()) return true;
      lock.lock();
      if (!cv_.wait_until(lock, until, [&] { return generation_ != seen; })) {
        lock.unlock();
        return done();
      }
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t generation_ = 0;
};

class Latch {
 public:
  explicit Latch(int count = 1) : count_(count) {}
  void CountDown() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_ > 0 && --count_ == 0) cv_.notify_all();
  }
  // True when the count reached 0 within `timeout`.
  bool Wait(std::chrono::milliseconds timeout = kWaitDeadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [this] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_;
};

// Polls `condition` (about every millisecond) until it holds or `timeout`
// has passed; its last value.
inline bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = kWaitDeadline) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace zyn::testing
