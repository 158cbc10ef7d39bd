/*
 * Waits for a held lock by sleeping between atomic exchanges, which leaves the processor to the
 * holder.
 */
#include "platform/metrics/spin_lock.h"

#include <time.h>

namespace zyn::metrics {

void SpinLock::LockContended() {
  if (flag_.exchange(1, std::memory_order_acquire) == 0) return;
  const struct timespec pause = {0, 1000};
  do {
    nanosleep(&pause, nullptr);
  } while (flag_.exchange(1, std::memory_order_acquire) != 0);
}

}  // namespace zyn::metrics
