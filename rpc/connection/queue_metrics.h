// zyn::queue::QueueMetrics: the observer a queue reports its traffic to.
//
// A queue calls its hook while it holds its own lock, so implementations must
// be quick and must not call back into the queue. The queue does not own the
// hook; the hook must outlive the queue.
#pragma once

#include <cstdint>

namespace zyn::queue {

class QueueMetrics {
 public:
  virtual ~QueueMetrics() = default;

  // One item was added to the queue.
  virtual void enqueue() = 0;

  // One item was taken; `latency_ns` is how long it waited in the queue.
  virtual void dequeue(int64_t latency_ns) = 0;

  // The queue was emptied at once; `count` items were removed unserved.
  virtual void reset(uint64_t count) = 0;
};

}  // namespace zyn::queue
