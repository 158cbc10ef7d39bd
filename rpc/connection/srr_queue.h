// zyn::sched::SrrQueue: N FIFO sub-queues, each under an unsigned key, served
// in weighted round-robin cycles.
//
// One cycle serves each sub-queue up to its weight, heaviest first; a
// sub-queue that runs empty gives up the rest of its share in that cycle, and
// a cycle ends as soon as no entry with weight left has items. So pop never
// reports empty while items remain, and with every sub-queue busy the service
// ratio is exactly the ratio of the weights.
//
// Thread-safety: every public operation but pending() takes the queue's one
// mutex; any thread may call any of them. Metrics hooks run under that mutex.
// Items are never destroyed under it, except by the destructor.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "rpc/connection/queue.h"
#include "rpc/wire/rpc_log.h"

namespace zyn::sched {

// What pop did.
enum class SrrPopResult : int {
  EMPTY = 0,           // nothing taken: every sub-queue is empty
  TAKEN = 1,           // one item taken
  CYCLE_COMPLETE = 2,  // one item taken, and it completed a cycle
};

// The round-robin state over the sub-queues of an SrrQueue: entries sorted by
// weight, heaviest first (equal weights keep their insertion order), and the
// index where the next search starts. Not synchronised; the SrrQueue's mutex
// guards it.
template <class T>
class SrrQueueScheduler {
 public:
  using SubQueue = queue::Queue<T, std::deque, policy::threading::Lockless>;

  struct SharedQueue {
    SubQueue* queue;  // not owned
    uint64_t weight;
    uint64_t served;  // items taken from this entry in the current cycle
  };

  void Add(SubQueue* queue, uint64_t weight) {
    auto it = entries_.begin();
    while (it != entries_.end() && it->weight >= weight) ++it;
    entries_.insert(it, SharedQueue{queue, weight, 0});
  }

  SrrPopResult Pop(T* item) {
    const size_t n = entries_.size();
    if (n == 0) return SrrPopResult::EMPTY;
    bool taken = false;
    size_t spent = 0;
    const size_t start = cursor_;
    for (size_t i = 0; i < n; ++i) {
      const size_t index = (start + i) % n;
      SharedQueue& e = entries_[index];
      if (!taken && e.served < e.weight && e.queue->TakeFront(item)) {
        taken = true;
        if (++e.served == e.weight) cursor_ = (index + 1) % n;
      }
      if (e.served >= e.weight || e.queue->empty()) ++spent;
    }
    if (!taken) return SrrPopResult::EMPTY;
    if (spent == n) {
      cursor_ = 0;
      for (SharedQueue& e : entries_) e.served = 0;
      return SrrPopResult::CYCLE_COMPLETE;
    }
    return SrrPopResult::TAKEN;
  }

 private:
  std::vector<SharedQueue> entries_;
  size_t cursor_ = 0;
};

template <class T, size_t N>
class SrrQueue {
 public:
  static constexpr uint32_t kNoKey = 0xFFFFFFFFu;

  // One sub-queue: its key, its weight per cycle and an optional metrics hook
  // (not owned; must outlive the queue).
  struct KeyWeight {
    uint32_t key;
    uint64_t weight;
    queue::QueueMetrics* metrics = nullptr;
  };

  explicit SrrQueue(const std::array<KeyWeight, N>& config) {
    for (size_t i = 0; i < N; ++i) {
      keys_[i].key = config[i].key;
      keys_[i].queue = std::make_unique<SubQueue>(config[i].metrics);
      scheduler_.Add(keys_[i].queue.get(), config[i].weight);
    }
  }

  SrrQueue(const SrrQueue&) = delete;
  SrrQueue& operator=(const SrrQueue&) = delete;

  // Appends `item` to the sub-queue of `key` and returns the new total. With
  // `was_idle`, stores the idle flag there and clears it; without, the flag is
  // left alone. A key that is not configured is refused: nothing is queued,
  // an ERROR is logged and the result is 0 (a successful push returns at
  // least 1).
  uint64_t push(const T& item, uint32_t key, bool* was_idle) {
    std::lock_guard<std::mutex> lock(mutex_);
    SubQueue* sub = Find(key);
    if (sub == nullptr) {
      ZYN_RPC_LOG(zyn::ERROR).put("SrrQueue: refused an item for unknown key %u", key);
      return 0;
    }
    sub->Append(item);
    const uint64_t total = total_.load(std::memory_order_relaxed) + 1;
    total_.store(total, std::memory_order_relaxed);
    if (was_idle != nullptr) {
      *was_idle = idle_;
      idle_ = false;
    }
    return total;
  }

  // Takes every item for which `pred` holds out of every sub-queue and
  // returns them; they are destroyed by the caller, after the mutex.
  template <class Pred>
  std::vector<T> remove_if(Pred pred) {
    std::vector<T> removed;
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t count = 0;
    for (KeyEntry& entry : keys_) {
      if (entry.queue) count += entry.queue->RemoveIf(pred, &removed);
    }
    total_.store(total_.load(std::memory_order_relaxed) - count, std::memory_order_relaxed);
    return removed;
  }

  // Takes the next item in weighted round-robin order into `*item`.
  SrrPopResult pop(T* item) {
    std::lock_guard<std::mutex> lock(mutex_);
    const SrrPopResult r = scheduler_.Pop(item);
    if (r != SrrPopResult::EMPTY) total_.store(total_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    return r;
  }

  // Returns the total number of items; when it is 0, also sets the idle flag,
  // telling the next producer that it must wake the consumer again.
  uint64_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t total = total_.load(std::memory_order_relaxed);
    if (total == 0) idle_ = true;
    return total;
  }

  // The total number of items as last written, read without the mutex and
  // leaving the idle flag alone: for checks that only need a recent count.
  uint64_t pending() const { return total_.load(std::memory_order_relaxed); }

  bool idle() {
    std::lock_guard<std::mutex> lock(mutex_);
    return idle_;
  }

 private:
  using SubQueue = typename SrrQueueScheduler<T>::SubQueue;

  struct KeyEntry {
    uint32_t key = kNoKey;
    std::unique_ptr<SubQueue> queue;
  };

  SubQueue* Find(uint32_t key) {
    for (KeyEntry& e : keys_) {
      if (e.key == key && e.queue) return e.queue.get();
    }
    return nullptr;
  }

  std::mutex mutex_;
  // Written only under `mutex_`; atomic so that pending() may read it.
  std::atomic<uint64_t> total_{0};
  bool idle_ = true;
  // Declared before the scheduler, so the round-robin vector goes first and
  // the sub-queues are then destroyed from the last key to the first.
  std::array<KeyEntry, N> keys_;
  SrrQueueScheduler<T> scheduler_;
};

}  // namespace zyn::sched
