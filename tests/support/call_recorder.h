// zyn::testing::CallRecorder<Response>: the observer a test gives a typed
// client call to wait on its answer. It records the responses (or only
// counts them), the final status and that the call ended, and wakes the
// waiters on each; every wait is bounded by a deadline. CallStatus is the
// last operation on an observer, so a waiter that sees the call ended may
// destroy the recorder.
//
// A recorder whose call has not ended when its wait gives up must stay alive
// (a late answer would reach freed memory): CallAndWait leaks it then.
//
// Header-only; its users link the RPC library.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "rpc/wire/call_observer.h"
#include "tests/support/wait.h"  // kWaitDeadline

namespace zyn::testing {

// What a call delivered, as seen when a wait ended.
template <class Response>
struct CallRecord {
  bool finished = false;  // false: the deadline passed first
  rpc::Status status;
  // Every response, unless the recorder only counts them.
  std::vector<Response> responses;
  size_t received = 0;
  // The sum of the recorder's size function over the responses (0 without
  // one): what a test counts of a stream it does not keep.
  size_t received_bytes = 0;
};

template <class Response>
class CallRecorder : public rpc::CallObserver<Response> {
 public:
  using Size = std::function<size_t(const Response&)>;

  // `keep` false: the responses are only counted (for long streams).
  explicit CallRecorder(bool keep = true, Size size = nullptr) : keep_(keep), size_(std::move(size)) {}

  void Next(const Response& response) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++record_.received;
    if (size_) record_.received_bytes += size_(response);
    if (keep_) record_.responses.push_back(response);
    cv_.notify_all();
  }
  void CallStatus(const rpc::Status& status) override {
    // Notified under the lock: a waiter may destroy the recorder as soon as
    // it sees the call ended.
    std::lock_guard<std::mutex> lock(mutex_);
    record_.status = status;
    record_.finished = true;
    cv_.notify_all();
  }

  // The record once the call ended, or at `deadline` with finished false.
  CallRecord<Response> Wait(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_until(lock, deadline, [this] { return record_.finished; });
    return record_;
  }
  CallRecord<Response> Wait(std::chrono::milliseconds timeout = kWaitDeadline) {
    return Wait(std::chrono::steady_clock::now() + timeout);
  }

  // Whether `count` responses arrived by `deadline` (false when the call
  // ended with fewer).
  bool WaitReceived(size_t count, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_until(lock, deadline, [&] { return record_.received >= count || record_.finished; });
    return record_.received >= count;
  }

  // The last response of a call that ended successfully; nullopt when it
  // failed, gave none, or had not ended within `timeout`.
  std::optional<Response> Answer(std::chrono::milliseconds timeout = kWaitDeadline) {
    CallRecord<Response> record = Wait(timeout);
    if (!record.finished || !record.status.ok() || record.responses.empty()) return std::nullopt;
    return std::move(record.responses.back());
  }

  // The call's end status; nullopt when it has not ended within `timeout`.
  std::optional<rpc::Status> WaitStatus(std::chrono::milliseconds timeout = kWaitDeadline) {
    CallRecord<Response> record = Wait(timeout);
    if (!record.finished) return std::nullopt;
    return record.status;
  }

  bool finished() {
    std::lock_guard<std::mutex> lock(mutex_);
    return record_.finished;
  }

 private:
  const bool keep_;
  const Size size_;
  std::mutex mutex_;
  std::condition_variable cv_;
  CallRecord<Response> record_;
};

// Starts a call with `start(recorder)` (false: it could not be started) and
// waits for its answer (CallRecorder::Answer). A recorder whose call has not
// ended by then is leaked, so that a late answer never reaches freed memory.
template <class Response, class Start>
std::optional<Response> CallAndWait(Start start, std::chrono::milliseconds timeout = kWaitDeadline) {
  auto recorder = std::make_unique<CallRecorder<Response>>();
  if (!start(recorder.get())) return std::nullopt;
  std::optional<Response> answer = recorder->Answer(timeout);
  if (!recorder->finished()) recorder.release();
  return answer;
}

}  // namespace zyn::testing
