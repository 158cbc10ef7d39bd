#include "rpc/wire/egress_backlog.h"

#include <utility>

namespace zyn::rpc {

void EgressBacklog::WhenDrained(std::function<void()> hook) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    hooks_.push_back(std::move(hook));
    waiting_.store(true, std::memory_order_release);
  }
  // Drained between the caller's look and the store: nobody else will tell.
  if (total() <= kDrainedAt) Drained();
}

void EgressBacklog::Drained() {
  if (!waiting_.exchange(false, std::memory_order_acq_rel)) return;
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    hooks.swap(hooks_);
  }
  for (const auto& hook : hooks) hook();
}

}  // namespace zyn::rpc
