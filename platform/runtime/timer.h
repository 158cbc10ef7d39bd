// zyn::TimerFactory: one-shot and repeated timers on an event loop.
//
// Schedule and ScheduleRepeated return a shared handle. Dropping the last
// reference to the handle cancels the timer, as does Cancel(); a cancelled
// timer never calls its callback. Callbacks run on the factory's loop thread.
// The factory may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>

namespace zyn {

struct TimerOptions {
  static const TimerOptions Default;
};

class Timer {
 public:
  virtual ~Timer() = default;
  // Stops the timer; its callback is not called after Cancel returns when
  // Cancel runs on the loop thread, and at most once more otherwise.
  virtual void Cancel() = 0;
};

using TimerHandle = std::shared_ptr<Timer>;

class TimerFactory {
 public:
  using Callback = std::function<void()>;
  virtual ~TimerFactory() = default;

  // Calls `callback` once, `delay_ns` nanoseconds from now, on the loop.
  virtual TimerHandle Schedule(int64_t delay_ns, Callback callback,
                               const TimerOptions& options = TimerOptions::Default) = 0;

  // Calls `callback` every `period_ns` nanoseconds, the first time one
  // period from now, until the handle is cancelled or dropped.
  virtual TimerHandle ScheduleRepeated(int64_t period_ns, Callback callback,
                                       const TimerOptions& options = TimerOptions::Default) = 0;
};

class AsioTimerFactory : public TimerFactory {
 public:
  explicit AsioTimerFactory(boost::asio::io_context& io) : io_(io) {}

  TimerHandle Schedule(int64_t delay_ns, Callback callback,
                       const TimerOptions& options = TimerOptions::Default) override;
  TimerHandle ScheduleRepeated(int64_t period_ns, Callback callback,
                               const TimerOptions& options = TimerOptions::Default) override;

 private:
  boost::asio::io_context& io_;
};

}  // namespace zyn
