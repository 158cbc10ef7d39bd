/*
 * Reads wall time through one stateless clock object that all callers share.
 */
#include "rpc/crl/crl_clock.h"

#include <chrono>

namespace zyn::rpc {

namespace {

class SystemCrlClock : public CrlClock {
 public:
  int64_t Now() const override {
    // The tick of system_clock varies by platform, hence the cast.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

}  // namespace

std::shared_ptr<CrlClock> CrlClock::System() {
  // Built once, even when first calls race.
  static const std::shared_ptr<CrlClock> clock = std::make_shared<SystemCrlClock>();
  return clock;
}

}  // namespace zyn::rpc
