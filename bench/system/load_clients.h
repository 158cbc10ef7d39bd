// zyn::system::soak::LoadClients: local daemons that call through the
// node's forwarding port (tcp://127.0.0.1:4096) without pause. Each client
// is a thread with an RPC end of its own (PeerNode) that keeps one
// connection and one stream to its destination and makes one Echo call
// after the other; a call that fails drops the stream (and the connection
// when it closed), and the next call opens them again, after 100 ms so a
// node without a route is not flooded.
//
// Every call has a deadline: answered (SUCCESS and the text echoed), failed
// with a status (a call status, or the stream or connection refused) or,
// when neither happened by deadline + margin, timed out: the call hung. A
// call whose stream set-up alone outlasts that is timed out too. Observers of
// calls that never ended stay allocated (a late completion must find them).
//
// Start and Stop from one thread; counts() from any.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zyn::system::soak {

struct LoadCounts {
  long made = 0, answered = 0, failed = 0, timed_out = 0;
  long slowest_answer_ms = 0;
  // Failures by their status text's first words ("UNAVAILABLE", "open
  // stream: ..."), for the report.
  std::map<std::string, long> failures;
};

class LoadClients {
 public:
  struct Options {
    std::string endpoint = "tcp://127.0.0.1:4096";
    // One client per entry, calling that destination ("service://…",
    // "zyn://…").
    std::vector<std::string> destinations;
    std::chrono::milliseconds deadline{40000};
    std::chrono::milliseconds margin{5000};
  };

  explicit LoadClients(Options options);
  ~LoadClients();
  LoadClients(const LoadClients&) = delete;
  LoadClients& operator=(const LoadClients&) = delete;

  void Start();
  // Ends every client after its current call (bounded by its deadline).
  void Stop();
  LoadCounts counts() const;

 private:
  void Run(size_t index);
  void Count(const std::string& failure, bool timed_out, long answer_ms);

  const Options options_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  LoadCounts counts_;
  std::vector<std::thread> threads_;
};

}  // namespace zyn::system::soak
