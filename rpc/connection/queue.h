// zyn::queue::Queue: a FIFO of items stamped with their enqueue time, with an
// idle flag and an optional QueueMetrics hook. zyn::queue::SynchronizedQueue is
// the same queue with a mutex of its own.
//
// Every operation takes the lock policy for its whole duration, so with
// Lockless the owner serialises access and with Locked any thread may call any
// operation. The lock is never held while an item's destructor runs, so an
// item may touch the queue when it is destroyed.
//
// Over a list the queue keeps a few emptied nodes and links them back in
// for later items, so a queue that stays short appends and takes without
// allocating. A kept node holds the moved-from item, destroyed when the node
// is reused or the queue cleared.
//
// The idle flag belongs to the consumer protocol of the queue's owner: a
// producer that finds the queue idle (Append with `was_idle`) must wake the
// consumer; a consumer that drains the queue marks it idle again
// (MarkIdleIfEmpty). The queue never sets it on its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <type_traits>
#include <utility>

#include "platform/runtime/threading_policy.h"
#include "rpc/connection/queue_metrics.h"

namespace zyn::queue {

using Clock = std::chrono::steady_clock;

template <class T, template <class...> class Container = std::deque, class LockPolicy = policy::threading::Lockless>
class Queue {
 public:
  using Item = std::pair<T, Clock::time_point>;

  explicit Queue(QueueMetrics* metrics = nullptr) : metrics_(metrics) {}
  ~Queue() { Clear(); }

  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Adds `item` at the back and returns the new size. With `was_idle`, stores
  // the idle flag there and clears the flag, in the same critical section.
  uint64_t Append(T item, bool* was_idle = nullptr) {
    std::lock_guard<LockPolicy> lock(lock_);
    PushBack(std::move(item));
    ++size_;
    if (metrics_ != nullptr) metrics_->enqueue();
    if (was_idle != nullptr) {
      *was_idle = idle_;
      idle_ = false;
    }
    return size_;
  }

  // Moves the front item into `*item` and removes it; false when empty.
  // `*enqueued`, when given, receives the time the item was appended.
  bool TakeFront(T* item, Clock::time_point* enqueued = nullptr) {
    std::lock_guard<LockPolicy> lock(lock_);
    if (items_.empty()) return false;
    Item& front = items_.front();
    *item = std::move(front.first);
    const Clock::time_point at = front.second;
    PopFront();
    --size_;
    if (metrics_ != nullptr) {
      metrics_->dequeue(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - at).count());
    }
    if (enqueued != nullptr) *enqueued = at;
    return true;
  }

  // Removes every item at once and returns how many there were. The removed
  // items are destroyed after the lock is released.
  uint64_t Clear() {
    Container<Item> removed;
    Spare spare;
    uint64_t count;
    {
      std::lock_guard<LockPolicy> lock(lock_);
      removed.swap(items_);
      if constexpr (kKeepsNodes) spare.swap(spare_);
      count = size_;
      size_ = 0;
      if (metrics_ != nullptr) metrics_->reset(count);
    }
    return count;
  }

  // Moves every item for which `pred` holds to the back of `*removed`, in
  // order, and returns how many there were; the others keep their order.
  template <class Pred, class Out>
  uint64_t RemoveIf(Pred pred, Out* removed) {
    std::lock_guard<LockPolicy> lock(lock_);
    uint64_t count = 0;
    Container<Item> kept;
    for (Item& item : items_) {
      if (pred(item.first)) {
        removed->push_back(std::move(item.first));
        ++count;
      } else {
        kept.push_back(std::move(item));
      }
    }
    // Every item was moved to `kept`, so it replaces the list even when
    // nothing matched.
    items_.swap(kept);
    if (count == 0) return 0;
    size_ -= count;
    if (metrics_ != nullptr) metrics_->reset(count);
    return count;
  }

  // Sets the idle flag when the queue is empty; returns the size. A consumer
  // calls it after draining, so the next producer learns it must wake it.
  uint64_t MarkIdleIfEmpty() {
    std::lock_guard<LockPolicy> lock(lock_);
    if (size_ == 0) idle_ = true;
    return size_;
  }

  uint64_t size() const {
    std::lock_guard<LockPolicy> lock(lock_);
    return size_;
  }
  bool empty() const { return size() == 0; }
  bool idle() const {
    std::lock_guard<LockPolicy> lock(lock_);
    return idle_;
  }

 private:
  static constexpr bool kKeepsNodes = std::is_same_v<Container<Item>, std::list<Item>>;
  static constexpr size_t kSpareNodes = 32;
  // Emptied nodes kept for reuse; nothing (not even an empty container,
  // which allocates for a deque) for other containers.
  struct NoSpare {};
  using Spare = std::conditional_t<kKeepsNodes, Container<Item>, NoSpare>;

  // Adds `item` at the back, in a kept node when there is one.
  void PushBack(T item) {
    if constexpr (kKeepsNodes) {
      if (!spare_.empty()) {
        Item& reused = spare_.front();
        reused.first = std::move(item);
        reused.second = Clock::now();
        items_.splice(items_.end(), spare_, spare_.begin());
        return;
      }
    }
    items_.emplace_back(std::move(item), Clock::now());
  }

  // Removes the front item, whose value was moved out, keeping its node
  // while there are fewer than kSpareNodes.
  void PopFront() {
    if constexpr (kKeepsNodes) {
      if (spare_.size() < kSpareNodes) {
        spare_.splice(spare_.begin(), items_, items_.begin());
        return;
      }
    }
    items_.pop_front();
  }

  mutable LockPolicy lock_;
  Container<Item> items_;
  [[no_unique_address]] Spare spare_;
  uint64_t size_ = 0;
  bool idle_ = true;
  QueueMetrics* metrics_;
};

// The channel operation queue's form: a list, so that appending and taking the
// front never move other items, under a mutex of its own.
template <class T, template <class...> class Container = std::list>
using SynchronizedQueue = Queue<T, Container, policy::threading::Locked>;

}  // namespace zyn::queue
