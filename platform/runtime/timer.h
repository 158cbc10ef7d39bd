// zyn::TimerFactory: one-shot and repeated timers on an event loop.
//
// Schedule and ScheduleRepeated return a shared handle (TimerHandle). The
// handle owns the timer: Cancel() stops it, and so does dropping the last
// reference to the handle, from any thread, including from inside the
// timer's own callback. Callers keep one handle per purpose, replace it to
// re-arm and drop it to abandon the timer.
//
// Callbacks run on the factory's loop thread. A callback is released on the
// loop once its timer has fired for the last time or has been cancelled, so
// the objects it captures do not outlive the timer's use. Callbacks should
// hold only weak references to their owners: a repeated timer whose callback
// holds its own handle is never dropped.
//
// The factory may be called from any thread. Every handle must be dropped
// before the event loop (io_context) it was made on is destroyed.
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
  // Stops the timer; callable from any thread. No call of the callback
  // starts after Cancel returns; on another thread than the loop, one call
  // that had already started may still be running.
  virtual void Cancel() = 0;
};

using TimerHandle = std::shared_ptr<Timer>;

class TimerFactory {
 public:
  using Callback = std::function<void()>;
  virtual ~TimerFactory() = default;

  // Calls `callback` once, `delay_ns` nanoseconds from now (a negative delay
  // counts as 0), on the loop. Returns the timer's handle.
  virtual TimerHandle Schedule(int64_t delay_ns, Callback callback,
                               const TimerOptions& options = TimerOptions::Default) = 0;

  // Calls `callback` on the loop every `period_ns` nanoseconds, the first
  // time one period from now, until the handle is cancelled or dropped.
  // Ticks missed while the loop was busy are skipped, not made up in a burst.
  // A period of 0 or less is refused: the handle returned never fires.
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
