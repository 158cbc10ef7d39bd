// zyn::CertKeyMonitor: watches the node's certificate and private-key files
// by polling their last-write times on a repeating timer of the main event
// loop, and calls its change callback once a rewrite of either file leaves
// a key that matches the certificate. Each change is acted on once: a
// callback that throws is logged and not retried for the same files, and a
// pair that does not match is warned about once until either file changes.
//
// Created idle; Run arms the timer (at most one, also when called from the
// main thread and the command-server thread at once) and may be retried
// after it failed. The polls, and so the callback, run on the timer
// factory's loop. The destructor stops the timer. Held by std::shared_ptr;
// the timer holds only a weak reference.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/runtime/timer.h"

namespace zyn {

class CertKeyMonitor : public std::enable_shared_from_this<CertKeyMonitor> {
 public:
  // `interval_ms` is the poll period; 0 falls back to 10 s.
  CertKeyMonitor(TimerFactory& timers, uint64_t interval_ms, std::function<void()> callback,
                 std::string certificate_file, std::string key_file);
  ~CertKeyMonitor();

  CertKeyMonitor(const CertKeyMonitor&) = delete;
  CertKeyMonitor& operator=(const CertKeyMonitor&) = delete;

  // Records the files' times and starts polling, unless it runs already.
  void Run();
  // One poll (the timer's callback).
  void CheckForChange();

  bool running();
  // The poll period in nanoseconds.
  int64_t period_ns() const;

 private:
  using Time = std::chrono::system_clock::time_point;

  // Both files load and the key matches the certificate.
  bool FilesUsable() const;

  TimerFactory& timers_;
  uint64_t interval_ms_;
  std::function<void()> callback_;
  const std::string certificate_file_;
  const std::string key_file_;
  TimerHandle timer_;
  // The file times last acted on, and those of the last poll that failed
  // (a pair that does not match, a callback that threw): each change is
  // acted on, or warned about, once.
  Time certificate_time_{};
  Time key_time_{};
  Time refused_certificate_time_{};
  Time refused_key_time_{};
  bool running_ = false;
  std::mutex start_mutex_;
};

}  // namespace zyn
