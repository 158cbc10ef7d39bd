#include "platform/runtime/timer.h"

#include <chrono>
#include <mutex>

#include <boost/asio/steady_timer.hpp>

namespace zyn {

const TimerOptions TimerOptions::Default{};

namespace {

// The asio timer lives in a shared state that the pending wait also holds, so
// the wait can complete safely after the handle is gone. The handle's
// destructor cancels: dropping the last reference abandons the timer.
class AsioTimer : public Timer {
 public:
  struct State {
    explicit State(boost::asio::io_context& io) : timer(io) {}
    boost::asio::steady_timer timer;
    std::mutex mutex;
    bool cancelled = false;
    TimerFactory::Callback callback;
    int64_t period_ns = 0;
  };

  AsioTimer(boost::asio::io_context& io, int64_t delay_ns, int64_t period_ns,
            TimerFactory::Callback callback)
      : state_(std::make_shared<State>(io)) {
    state_->callback = std::move(callback);
    state_->period_ns = period_ns;
    state_->timer.expires_after(std::chrono::nanoseconds(delay_ns < 0 ? 0 : delay_ns));
    Arm(state_);
  }

  ~AsioTimer() override { Cancel(); }

  void Cancel() override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->cancelled) return;
    state_->cancelled = true;
    state_->timer.cancel();
  }

 private:
  static void Arm(const std::shared_ptr<State>& state) {
    state->timer.async_wait([state](const boost::system::error_code& ec) {
      TimerFactory::Callback callback;
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (ec || state->cancelled) return;
        callback = state->callback;
      }
      callback();
      std::lock_guard<std::mutex> lock(state->mutex);
      if (state->period_ns > 0 && !state->cancelled) {
        state->timer.expires_at(state->timer.expiry() + std::chrono::nanoseconds(state->period_ns));
        Arm(state);
      }
    });
  }

  std::shared_ptr<State> state_;
};

}  // namespace

TimerHandle AsioTimerFactory::Schedule(int64_t delay_ns, Callback callback, const TimerOptions&) {
  return std::make_shared<AsioTimer>(io_, delay_ns, 0, std::move(callback));
}

TimerHandle AsioTimerFactory::ScheduleRepeated(int64_t period_ns, Callback callback,
                                               const TimerOptions&) {
  if (period_ns <= 0) period_ns = 1;
  return std::make_shared<AsioTimer>(io_, period_ns, period_ns, std::move(callback));
}

}  // namespace zyn
