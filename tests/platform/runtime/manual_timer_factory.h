// zyn::testing::ManualTimerFactory: a TimerFactory whose timers fire only when the test
// says so, on the test's thread. Dropping or cancelling a handle disarms its
// timer, as with the real factory. Not thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "platform/runtime/timer.h"

namespace zyn::testing {

class ManualTimerFactory : public TimerFactory {
 public:
  TimerHandle Schedule(int64_t delay_ns, Callback callback, const TimerOptions& = TimerOptions::Default) override {
    auto entry = std::make_shared<Entry>(Entry{delay_ns, std::move(callback), false});
    entries_.push_back(entry);
    return std::make_shared<Handle>(entry);
  }
  TimerHandle ScheduleRepeated(int64_t period_ns, Callback callback,
                               const TimerOptions& options = TimerOptions::Default) override {
    return Schedule(period_ns, std::move(callback), options);
  }

  // Timers armed and neither fired nor disarmed.
  size_t armed() const {
    size_t n = 0;
    for (const auto& e : entries_) n += e->disarmed ? 0 : 1;
    return n;
  }
  // The delay of the most recently scheduled timer.
  int64_t last_delay_ns() const { return entries_.empty() ? -1 : entries_.back()->delay_ns; }

  // Fires every armed timer once; returns how many fired.
  size_t FireAll() {
    std::vector<std::shared_ptr<Entry>> due;
    for (const auto& e : entries_) {
      if (!e->disarmed) due.push_back(e);
    }
    for (const auto& e : due) {
      if (e->disarmed) continue;
      e->disarmed = true;
      Callback callback = std::move(e->callback);
      callback();
    }
    return due.size();
  }

 private:
  struct Entry {
    int64_t delay_ns;
    Callback callback;
    bool disarmed;
  };
  class Handle : public Timer {
   public:
    explicit Handle(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
    ~Handle() override { Cancel(); }
    void Cancel() override { entry_->disarmed = true; }

   private:
    std::shared_ptr<Entry> entry_;
  };

  std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace zyn::testing
