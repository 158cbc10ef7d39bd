// zyn::testing::ManualDispatcher: a Dispatcher whose posted tasks run only
// when the test says so, on the test's thread, so that a test can count
// posts and prove that nothing ran inline. IsLoopThread is always true: the
// test's thread stands for the loop thread. Not thread-safe.
#pragma once

#include <cstddef>
#include <deque>
#include <utility>

#include "platform/runtime/dispatcher.h"

namespace zyn::testing {

class ManualDispatcher : public Dispatcher {
 public:
  void Post(Task task) override { tasks_.push_back(std::move(task)); }
  void Dispatch(Task task) override {
    ++dispatch_calls_;
    tasks_.push_back(std::move(task));
  }
  bool IsLoopThread() const override { return true; }

  size_t pending() const { return tasks_.size(); }
  size_t posted() const { return posted_total_ + tasks_.size(); }
  size_t dispatch_calls() const { return dispatch_calls_; }

  // Runs the oldest posted task; false when there is none.
  bool RunOne() {
    if (tasks_.empty()) return false;
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    ++posted_total_;
    task();
    return true;
  }

  // Runs tasks, including those they post, until none is left or `limit`
  // tasks ran; returns how many ran.
  size_t RunAll(size_t limit = 1000000) {
    size_t ran = 0;
    while (ran < limit && RunOne()) ++ran;
    return ran;
  }

 private:
  std::deque<Task> tasks_;
  size_t posted_total_ = 0;
  size_t dispatch_calls_ = 0;
};

}  // namespace zyn::testing
