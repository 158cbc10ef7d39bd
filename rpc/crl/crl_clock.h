// zyn::rpc::CrlClock: the time source of the revocation manager. Every
// check time, record time and the instant at which a self-signed chain is
// judged are read from it, so tests can move time through days without
// waiting. System() is the system clock, the one production uses.
//
// Now() may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>

namespace zyn::rpc {

class CrlClock {
 public:
  virtual ~CrlClock() = default;

  // Nanoseconds since the epoch of the system clock.
  virtual int64_t Now() const = 0;

  // The process's system clock (shared, never destroyed).
  static std::shared_ptr<CrlClock> System();
};

}  // namespace zyn::rpc
