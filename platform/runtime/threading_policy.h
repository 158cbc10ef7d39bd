// Lock policies for templates that are used both shared between threads and
// owned by one: zyn::policy::threading::Locked takes a mutex,
// zyn::policy::threading::Lockless takes nothing (its owner locks).
//
// Both are BasicLockable, so `std::lock_guard<Policy>` works with either.
// A Locked object may be locked from any thread; a Lockless one does nothing.
#pragma once

#include <mutex>

namespace zyn::policy::threading {

class Locked {
 public:
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

class Lockless {
 public:
  void lock() {}
  void unlock() {}
};

}  // namespace zyn::policy::threading
