// zyn::ZynProxy::ConnectionExpiryScheduler: acts when the node's own
// certificate expires. It arms a one-shot timer for the earliest expiry of
// the certificates in the node's certificate file; when that comes it raises
// the certificate-expired alarm, announces that the node's connections will
// be closed in 5 minutes, and 300 s later runs the callback start-up gave it
// (which makes the connectors rebuild their client TLS contexts). It does
// not re-arm itself: the certificate-file callback calls ScheduleExpiryTimer
// when the certificate is replaced.
//
// Times are computed in whole seconds and the delay is bounded, so a
// certificate valid until 9999 arms a far timer rather than overflowing;
// a timer that fires while the wall clock is still before the expiry (the
// bound, or a clock set back) arms again instead of raising.
//
// Created, re-armed and fired on the loop of `timers` (the main loop); takes
// no lock. The destructor cancels both timers, whose callbacks hold `this`.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/runtime/timer.h"

namespace zyn::ZynProxy {

class ConnectionExpiryScheduler {
 public:
  // Wall-clock time in seconds since the epoch.
  using Clock = std::function<int64_t()>;

  // Seconds between the expiry and the callback.
  static constexpr int64_t kCloseDelayS = 300;
  // The longest delay armed at once (100 years).
  static constexpr int64_t kMaxDelayS = int64_t{100} * 365 * 86400;

  // `raise_expired` raises the certificate-expired alarm; `on_expiry` runs
  // 300 s after the expiry; `now` defaults to the system clock. Arms the
  // timer at once.
  ConnectionExpiryScheduler(TimerFactory& timers, std::string certificate_file, std::function<void()> raise_expired,
                            std::function<void()> on_expiry, Clock now = Clock());
  virtual ~ConnectionExpiryScheduler();

  ConnectionExpiryScheduler(const ConnectionExpiryScheduler&) = delete;
  ConnectionExpiryScheduler& operator=(const ConnectionExpiryScheduler&) = delete;

  // Drops both timers and arms the expiry timer from the certificate file;
  // nothing is armed when the file yields no certificate.
  void ScheduleExpiryTimer();
  // The earliest expiry (seconds since the epoch) of the file's
  // certificates; false when it yields none.
  bool GetCertificateExpiry(int64_t& expiry_s) const;

 private:
  void OnCertificateExpired();
  void OnCloseTimer();

  TimerFactory& timers_;
  const std::string certificate_file_;
  std::function<void()> raise_expired_;
  std::function<void()> expiry_callback_;
  Clock now_;
  int64_t expiry_s_ = 0;
  TimerHandle expiry_timer_;
  TimerHandle close_timer_;
};

}  // namespace zyn::ZynProxy
