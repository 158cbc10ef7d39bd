// Real timers at a faster pace, for the keep-alive and ping tests, whose
// options are whole seconds: ScaledTimerFactory shortens every delay by
// kTimeScale and ScaledClock runs kTimeScale times faster than the steady
// clock, so the objects see consistent "seconds" that last 1/kTimeScale of a
// real one. Also a loop fixture that runs code on the loop thread and waits
// for conditions with a bounded deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <vector>

#include <boost/asio/post.hpp>

#include "platform/runtime/dispatcher.h"
#include "platform/runtime/timer.h"
#include "rpc/connection/keepalive_messages.h"
#include "tests/platform/runtime/loop_harness.h"

namespace zyn::rpc::testing {

// One scaled second is 20 ms of real time.
constexpr int64_t kTimeScale = 50;
constexpr int64_t kScaledSecondNs = 1000000000;

class ScaledTimerFactory : public TimerFactory {
 public:
  explicit ScaledTimerFactory(boost::asio::io_context& io) : real_(io) {}
  TimerHandle Schedule(int64_t delay_ns, Callback callback,
                       const TimerOptions& options = TimerOptions::Default) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      delays_.push_back(delay_ns);
    }
    return real_.Schedule(delay_ns / kTimeScale, std::move(callback), options);
  }
  TimerHandle ScheduleRepeated(int64_t period_ns, Callback callback,
                               const TimerOptions& options = TimerOptions::Default) override {
    return real_.ScheduleRepeated(period_ns / kTimeScale, std::move(callback), options);
  }

  // The delay of every one-shot timer asked for so far, in scaled ns: what
  // an object chose, whatever the loop's lateness in firing them.
  std::vector<int64_t> Delays() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return delays_;
  }
  void ClearDelays() {
    std::lock_guard<std::mutex> lock(mutex_);
    delays_.clear();
  }

 private:
  AsioTimerFactory real_;
  mutable std::mutex mutex_;
  std::vector<int64_t> delays_;
};

// Scaled nanoseconds, counted from the first call of the process.
inline int64_t ScaledNowNs() {
  static const int64_t origin = SteadyNowNs();
  return origin + (SteadyNowNs() - origin) * kTimeScale;
}

// A Dispatcher over the loop that can slip one task in ahead of the next
// posted one, as if the network had queued it first.
class InterposingDispatcher : public Dispatcher {
 public:
  explicit InterposingDispatcher(boost::asio::io_context& io) : real_(io) {}

  // The next Post first posts `task`. Call on the loop thread.
  void InterposeBeforeNextPost(Task task) { interposed_ = std::move(task); }

  void Post(Task task) override {
    if (interposed_) {
      real_.Post(std::move(interposed_));
      interposed_ = nullptr;
    }
    real_.Post(std::move(task));
  }
  void Dispatch(Task task) override { real_.Dispatch(std::move(task)); }
  bool IsLoopThread() const override { return real_.IsLoopThread(); }

 private:
  AsioDispatcher real_;
  Task interposed_;
};

// The loop, its dispatcher and scaled timers, and a condition variable that
// loop-side recorders notify.
class ScaledLoopFixture {
 public:
  ScaledLoopFixture() : dispatcher_(loop_.io()), timers_(loop_.io()), subject_timers_(loop_.io()) {}

  // Runs `fn` on the loop thread and returns its result.
  template <class F>
  auto OnLoop(F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    boost::asio::post(loop_.io(), [&task] { task(); });
    return result.get();
  }

  // Waits until `done` (evaluated under mutex_) holds, at most `timeout`.
  bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, done);
  }

  // Runs `fn` under mutex_ and wakes WaitUntil.
  template <class F>
  void Record(F fn) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      fn();
    }
    cv_.notify_all();
  }

  // Waits for `scaled_seconds` to pass on the loop, by a timer of the same
  // factory: everything due earlier has fired by then.
  bool LetTimePass(int64_t scaled_seconds) {
    zyn::testing::Latch fired;
    TimerHandle sentinel =
        OnLoop([&] { return timers_.Schedule(scaled_seconds * kScaledSecondNs, [&fired] { fired.CountDown(); }); });
    const bool ok = fired.Wait();
    OnLoop([&] { sentinel.reset(); });
    return ok;
  }

 protected:
  zyn::testing::LoopThread loop_;
  InterposingDispatcher dispatcher_;
  ScaledTimerFactory timers_;  // the test's own timers
  // The timers of the object under test, apart from the test's own, so that
  // their delays can be checked exactly.
  ScaledTimerFactory subject_timers_;
  std::mutex mutex_;
  std::condition_variable cv_;
};

}  // namespace zyn::rpc::testing
