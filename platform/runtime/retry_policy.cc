/*
 * Computes capped exponential backoff. Construction clamps the settings; NextDelay then advances
 * the count of delays given and the next delay, and Reset restores both.
 */
#include "platform/runtime/retry_policy.h"

#include <algorithm>
#include <cmath>

#include "platform/runtime/string_format.h"

namespace zyn {

RetryPolicy::RetryPolicy() : RetryPolicy(1000, 10000, 2.0, kUnlimited) {}

RetryPolicy::RetryPolicy(int64_t delay_ms) : RetryPolicy(delay_ms, delay_ms, 1.0, kUnlimited) {}

// next_ms_ reads initial_ms_, so initial_ms_ must stay declared before it.
RetryPolicy::RetryPolicy(int64_t initial_ms, int64_t maximum_ms, double factor, uint32_t attempts)
    : initial_ms_(std::max<int64_t>(initial_ms, 0)),
      maximum_ms_(std::max<int64_t>(maximum_ms, 0)),
      factor_(std::isfinite(factor) && factor >= 0 ? factor : 1.0),
      attempts_(attempts),
      next_ms_(static_cast<double>(initial_ms_)) {}

int64_t RetryPolicy::NextDelay() {
  if (attempts_ != kUnlimited && made_ >= attempts_) return -1;
  // Saturates, so an unlimited policy's count never wraps to 0.
  if (made_ != kUnlimited) ++made_;
  const double max = static_cast<double>(maximum_ms_);
  // Also caps an initial delay above the maximum. Initial 1000, maximum 5000, factor 2 gives 1000,
  // 2000, 4000, 5000, 5000.
  const double delay = std::min(next_ms_, max);
  // Kept capped so that an unlimited policy never grows towards infinity.
  next_ms_ = std::min(delay * factor_, max);
  // Only the result loses its fraction: 5 ms with factor 1.5 returns 5, 7, 11 while next_ms_ holds
  // 7.5, then 11.25.
  return static_cast<int64_t>(delay);
}

void RetryPolicy::Reset() {
  made_ = 0;
  next_ms_ = static_cast<double>(initial_ms_);
}

std::string RetryPolicy::ToString() const {
  std::string out = string_format("{initial:%lldms max:%lldms factor:%g attempts:", static_cast<long long>(initial_ms_),
                                  static_cast<long long>(maximum_ms_), factor_);
  if (attempts_ == kUnlimited) {
    out += "unlimited";
  } else {
    string_append(out, "%u", attempts_);
  }
  string_append(out, " made:%u}", made_);
  return out;
}

}  // namespace zyn
