#include "platform/runtime/run_and_wait.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

namespace zyn {

namespace {

// Shared by the caller and the posted task, so that a task that runs after
// the caller has given up still finds it.
struct Outcome {
  std::mutex mutex;
  std::condition_variable ran_cv;
  bool ran = false;
  std::exception_ptr error;
};

}  // namespace

bool RunAndWait(Dispatcher& dispatcher, std::function<void()> fn, std::chrono::steady_clock::time_point deadline) {
  if (dispatcher.IsLoopThread()) {
    fn();
    return true;
  }
  auto outcome = std::make_shared<Outcome>();
  dispatcher.Post([fn = std::move(fn), outcome] {
    std::exception_ptr error;
    try {
      fn();
    } catch (...) {
      error = std::current_exception();
    }
    // Set and notified under the lock: the waiter cannot miss it between
    // its check and its wait.
    std::lock_guard<std::mutex> lock(outcome->mutex);
    outcome->ran = true;
    outcome->error = error;
    outcome->ran_cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(outcome->mutex);
  if (!outcome->ran_cv.wait_until(lock, deadline, [&] { return outcome->ran; })) return false;
  if (outcome->error) std::rethrow_exception(outcome->error);
  return true;
}

}  // namespace zyn
