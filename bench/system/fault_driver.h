// zyn::system::soak::FaultDriver: injects one fault after the other at
// random until its time is up. A fault window: pick a kind (kill, stop and
// cut weigh 3, drop 2, reload and rotate 1) and a target
// (seeded, so a run can be repeated), apply it, hold it 1-8 s (a stop or
// cut one time in five 20-35 s, past the keep-alive), undo it, let
// the node settle 2-6 s, then check the daemon: its process alive and its
// command socket answering. The kinds:
//
//   kill    SIGKILL a peer, restart it on its port after the hold
//   stop    SIGSTOP a peer, SIGCONT after the hold
//   drop    the peer closes every connection (the daemon reconnects)
//   cut     drop every packet between the node and a peer (nftables)
//   reload  reload the controller list through the command socket
//   rotate  a client-certificate PREPARE and COMMIT from the master MP
//
// What it acts on comes through SoakTargets, so the driver knows nothing
// of how the peers are run. Run on one thread; counts() from any.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace zyn::system::soak {

class SoakTargets {
 public:
  virtual ~SoakTargets() = default;
  // Roles a kind applies to; an empty list leaves the kind out.
  virtual std::vector<std::string> Roles(const std::string& kind) = 0;
  virtual bool Kill(const std::string& role) = 0;
  virtual bool Restart(const std::string& role) = 0;
  virtual bool Pause(const std::string& role) = 0;
  virtual bool Resume(const std::string& role) = 0;
  virtual bool Drop(const std::string& role) = 0;
  virtual bool Cut(const std::string& role) = 0;
  virtual bool Mend(const std::string& role) = 0;
  virtual bool ReloadControllers() = 0;
  // PREPARE and COMMIT of the next client certificate; false with `why`.
  virtual bool RotateCertificate(std::string* why) = 0;
  // The daemon's process is alive (not a zombie) and its command socket
  // answered; false with `why`.
  virtual bool DaemonHealthy(std::string* why) = 0;
};

class FaultDriver {
 public:
  FaultDriver(SoakTargets& targets, uint64_t seed);

  // Injects faults until `until`, or until `stop` is true at a window's
  // start; the daemon's health is checked after every window. A log line
  // per window goes to `log`.
  void Run(std::chrono::steady_clock::time_point until, const std::atomic<bool>& stop,
           const std::function<void(const std::string&)>& log);

  // Faults by "kind role", those that could not be applied or undone by the
  // same key, and the health checks that failed (with their time and why).
  std::map<std::string, long> counts() const;
  std::map<std::string, long> errors() const;
  std::vector<std::string> unhealthy() const;
  long windows() const;

 private:
  using Clock = std::chrono::steady_clock;
  void Window(const std::function<void(const std::string&)>& log, Clock::time_point until);
  void Hold(Clock::time_point until, int min_ms, int max_ms);
  void Error(const std::string& key, const std::string& why, const std::function<void(const std::string&)>& log);

  SoakTargets& targets_;
  std::mt19937_64 random_;
  Clock::time_point start_;
  mutable std::mutex mutex_;
  std::map<std::string, long> counts_, errors_;
  std::vector<std::string> unhealthy_;
  long windows_ = 0;
};

}  // namespace zyn::system::soak
