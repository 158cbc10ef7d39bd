// zyn::RetryPolicy: the delays between the attempts of a retried operation
// (connection attempts, reconnections, stub channel requests).
//
// NextDelay gives, in milliseconds, the initial delay first, then each delay
// the previous one times the factor, never more than the maximum; once as
// many delays as the attempt count have been given it returns a negative
// value, and keeps doing so until Reset. The attempt count is the number of
// retries after a first try: 0 allows no retry (the first NextDelay is
// already negative: "try once"), 3 gives three delays, and kUnlimited
// (4294967295, what -1 converts to) never runs out.
//
// A value type: copying keeps the progress, so a copy continues where the
// original stood. Not thread-safe; each owner holds its own copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace zyn {

class RetryPolicy {
 public:
  static constexpr uint32_t kUnlimited = UINT32_MAX;

  // 1000 ms, doubling up to 10000 ms, unlimited attempts.
  RetryPolicy();

  // The same delay every time, unlimited attempts.
  explicit RetryPolicy(int64_t delay_ms);
  explicit RetryPolicy(std::chrono::milliseconds delay) : RetryPolicy(delay.count()) {}

  // A negative initial or maximum delay counts as 0; a factor that is
  // negative or not finite counts as 1.0.
  RetryPolicy(int64_t initial_ms, int64_t maximum_ms, double factor, uint32_t attempts);

  // The delay before the next attempt in milliseconds; negative when the
  // attempts are spent.
  int64_t NextDelay();

  // Starts again from the initial delay with the full attempt count.
  void Reset();

  // "{initial:1000ms max:5000ms factor:2 attempts:3 made:1}"; attempts print
  // as "unlimited" for kUnlimited.
  std::string ToString() const;

  int64_t initial_ms() const { return initial_ms_; }
  int64_t maximum_ms() const { return maximum_ms_; }
  double factor() const { return factor_; }
  uint32_t attempts() const { return attempts_; }
  uint32_t attempts_made() const { return made_; }

 private:
  int64_t initial_ms_;
  int64_t maximum_ms_;
  double factor_;
  uint32_t attempts_;
  // Delays given since the last Reset, and the next delay before capping.
  uint32_t made_ = 0;
  double next_ms_;
};

}  // namespace zyn
