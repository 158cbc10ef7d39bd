// zyn::rpc::peer::PeerProcess: a child process (normally zyn_test_peer)
// with pipes to its stdin and from its stdout, for tests and benchmarks that
// put the other end of a connection in another process. Lines are read with
// a deadline (poll on the pipe), commands written a line at a time; the
// process can be stopped (Stop returns once it is) and continued. The
// destructor kills the child and reaps it (zyn::testing::PipedChild), so
// no peer outlives its owner; closing its stdin also ends a zyn_test_peer
// on its own.
//
// One thread uses a PeerProcess at a time.
#pragma once

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/piped_child.h"

namespace zyn::rpc::peer {

class PeerProcess {
 public:
  // `own_process_group`: for a peer the test stops, which ends with its
  // stdin (see zyn::testing::PipedChild::Options).
  explicit PeerProcess(const std::vector<std::string>& argv, bool own_process_group = false)
      : child_(zyn::testing::PipedChild::Options{argv, std::nullopt, true, std::string(), own_process_group}) {}

  // The next line of the child's stdout, without its newline; nullopt at
  // the end of its output or when `timeout` passes first.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return child_.ReadLine(std::chrono::steady_clock::now() + timeout);
  }

  // Reads lines until one starts with `prefix` and returns it (skipping the
  // others); nullopt at the deadline or the end of the output.
  std::optional<std::string> WaitFor(const std::string& prefix,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto line = child_.ReadLine(deadline);
      if (!line) return std::nullopt;
      if (line->rfind(prefix, 0) == 0) return line;
      skipped_.push_back(*line);
    }
  }

  bool Send(const std::string& line) { return child_.Send(line); }
  bool Signal(int signal) { return child_.Signal(signal); }

  // SIGSTOP, then waits until the child has stopped. kill() only queues the
  // signal: the kernel wakes one of the child's threads to start the stop,
  // and until that thread gets a CPU the others run on and may still answer
  // on their sockets. The parent hears of the stop once every thread is
  // held.
  bool Stop() { return Signal(SIGSTOP) && child_.WaitStopped(); }
  // Lets a stopped child run again; the kernel resumes every thread before
  // kill() returns.
  bool Continue() { return Signal(SIGCONT); }

  // Closes the child's stdin and waits (bounded) for it to exit; its exit
  // status, or nullopt when it had to be killed.
  std::optional<int> Finish(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    child_.CloseStdin();
    // Drains the output meanwhile so that a chatty child cannot block.
    return child_.WaitExit(std::chrono::steady_clock::now() + timeout,
                           [this] { ReadLine(std::chrono::milliseconds(10)); });
  }

  pid_t pid() const { return child_.pid(); }
  // Lines WaitFor passed over.
  const std::vector<std::string>& skipped() const { return skipped_; }

 private:
  zyn::testing::PipedChild child_;
  std::vector<std::string> skipped_;
};

}  // namespace zyn::rpc::peer
