// zyn::monitoring::ReportQueue: the reports waiting for the reporting worker.
//
// Producers (event types, under their lock) Push; one worker Pops in queue
// order. The queue is bounded without losing the current state of any alarm:
// when it reaches its capacity it is compacted to the latest report of each
// (event type, entity, provider-only) key, the survivors keeping their order,
// so a clear is never dropped for an older raise of the same entity. A queue
// of reports that are all for distinct keys can therefore pass the capacity:
// it is bounded by the number of alarm instances, not by the sample rate.
// The next compaction then waits until the queue has doubled again, so
// pushing stays amortised O(1).
//
// Thread-safe. Push never blocks on the consumer.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

#include "monitoring/reported_event.h"

namespace zyn::monitoring {

class ReportQueue {
 public:
  static constexpr std::size_t kDefaultCapacity = 4096;

  explicit ReportQueue(std::size_t capacity = kDefaultCapacity);

  // Appends `entry` (a null entry is ignored) and wakes the worker.
  void Push(const WrappedEventPtr& entry);
  // The oldest entry; waits while the queue is empty. Null once Stop was
  // called and the queue is empty: entries queued before Stop are still
  // handed out.
  WrappedEventPtr Pop();
  // Ends the waits of Pop once the queue is drained.
  void Stop();

  std::size_t size() const;
  // How many reports compaction has dropped so far.
  std::size_t dropped() const;

 private:
  void CompactLocked();

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<WrappedEventPtr> queue_;
  std::size_t compact_at_;
  std::size_t dropped_ = 0;
  bool stopped_ = false;
};

}  // namespace zyn::monitoring
