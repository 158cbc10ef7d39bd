/*
 * Keeps one shared watcher pointer in function-local statics, built on first use; a mutex
 * serialises installing and copying it.
 */
#include "rpc/connection/zyn_rpc_connection_watcher.h"

#include <mutex>
#include <utility>

namespace zyn::rpc {

namespace {

std::mutex& WatcherMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<ZynRpcConnectionWatcher>& WatcherSlot() {
  static std::shared_ptr<ZynRpcConnectionWatcher> watcher;
  return watcher;
}

}  // namespace

void SetRpcConnectionWatcher(std::shared_ptr<ZynRpcConnectionWatcher> watcher) {
  // Declared before the lock, so the old watcher is released after the mutex is unlocked and its
  // destructor may call back in here.
  std::shared_ptr<ZynRpcConnectionWatcher> previous;
  std::lock_guard<std::mutex> lock(WatcherMutex());
  previous = std::exchange(WatcherSlot(), std::move(watcher));
}

std::shared_ptr<ZynRpcConnectionWatcher> GetRpcConnectionWatcher() {
  std::lock_guard<std::mutex> lock(WatcherMutex());
  return WatcherSlot();
}

}  // namespace zyn::rpc
