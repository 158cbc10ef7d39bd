#include "platform/runtime/timer.h"

#include <chrono>
#include <mutex>

#include <boost/asio/steady_timer.hpp>

#include "platform/runtime/log.h"

namespace zyn {

const TimerOptions TimerOptions::Default{};

namespace {

// The asio timer lives in a TimerState that the pending wait also holds, so the
// wait can complete safely after the handle is gone; the handle's destructor
// cancels. `mutex` serialises the asio timer object and `cancelled` between
// Cancel (any thread) and the completion (loop thread). Only the loop thread
// calls or releases `callback`, so it is invoked without the lock held and
// without a copy.
struct TimerState {
  TimerState(boost::asio::io_context& io, int64_t period, TimerFactory::Callback cb)
      : timer(io), callback(std::move(cb)), period_ns(period) {}

  boost::asio::steady_timer timer;
  std::mutex mutex;
  bool cancelled = false;
  TimerFactory::Callback callback;
  const int64_t period_ns;  // 0 for a one-shot timer
};

class AsioTimer : public Timer {
 public:
  AsioTimer(boost::asio::io_context& io, int64_t delay_ns, int64_t period_ns, TimerFactory::Callback callback)
      : state_(std::make_shared<TimerState>(io, period_ns, std::move(callback))) {
    std::lock_guard<std::mutex> lock(state_->mutex);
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
  // The pending wait's hold on the state. A wait destroyed without having
  // run (its io_context went first) lets go of the callback: one that holds
  // a handle of this very timer would otherwise keep both alive for good.
  class Wait {
   public:
    explicit Wait(std::shared_ptr<TimerState> state) : state_(std::move(state)) {}
    Wait(Wait&& other) noexcept : state_(std::move(other.state_)) {}
    Wait(const Wait&) = delete;
    Wait& operator=(const Wait&) = delete;
    Wait& operator=(Wait&&) = delete;
    ~Wait() {
      if (!state_) return;
      TimerFactory::Callback spent;
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->cancelled = true;
      spent.swap(state_->callback);
      // `spent` goes after the lock (declared before it): its captures may
      // drop a handle of this timer, whose Cancel takes the lock.
    }
    void operator()(const boost::system::error_code& ec) {
      const std::shared_ptr<TimerState> state = std::move(state_);
      OnExpiry(state, ec);
    }

   private:
    std::shared_ptr<TimerState> state_;
  };

  // Called with state->mutex held.
  static void Arm(const std::shared_ptr<TimerState>& state) { state->timer.async_wait(Wait(state)); }

  // Every callable that leaves `state->callback` is destroyed after the lock
  // is released: its captures may drop a handle of this very timer, whose
  // Cancel takes the lock.
  static void OnExpiry(const std::shared_ptr<TimerState>& state, const boost::system::error_code& ec) {
    TimerFactory::Callback spent;
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      if (ec || state->cancelled) {
        spent.swap(state->callback);
        return;
      }
      if (state->period_ns == 0) {
        // Fired for good: a Cancel from here on has nothing left to stop.
        state->cancelled = true;
        spent.swap(state->callback);
      }
    }
    if (state->period_ns == 0) {
      if (spent) spent();
      return;
    }
    if (state->callback) state->callback();
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->cancelled) {
      spent.swap(state->callback);
      return;
    }
    auto next = state->timer.expiry() + std::chrono::nanoseconds(state->period_ns);
    const auto now = boost::asio::steady_timer::clock_type::now();
    if (next < now) next = now + std::chrono::nanoseconds(state->period_ns);
    state->timer.expires_at(next);
    Arm(state);
  }

  std::shared_ptr<TimerState> state_;
};

// The handle of a refused timer: nothing to cancel.
class InertTimer : public Timer {
 public:
  void Cancel() override {}
};

}  // namespace

TimerHandle AsioTimerFactory::Schedule(int64_t delay_ns, Callback callback, const TimerOptions&) {
  return std::make_shared<AsioTimer>(io_, delay_ns, 0, std::move(callback));
}

TimerHandle AsioTimerFactory::ScheduleRepeated(int64_t period_ns, Callback callback, const TimerOptions&) {
  if (period_ns <= 0) {
    ZYN_LOG(core::library_log_level, LibraryLogLevel::ERROR)
        .s2comp(core::kLogComponent)
        .put("TimerFactory: repeated timer with period %lld ns refused", static_cast<long long>(period_ns));
    return std::make_shared<InertTimer>();
  }
  return std::make_shared<AsioTimer>(io_, period_ns, period_ns, std::move(callback));
}

}  // namespace zyn
