/*
 * Hands reports from many producers to one worker through a deque guarded by a mutex and a
 * condition variable. Push compacts the deque when it reaches compact_at_, then appends and wakes
 * the worker; Pop takes from the front and lowers that limit again once the backlog has shrunk.
 * Stop only sets a flag, which Pop heeds after the last entry is gone.
 */
#include "monitoring/report_queue.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <unordered_set>

#include "monitoring/log.h"

namespace zyn::monitoring {

namespace {

struct Key {
  uint16_t event_type_id;
  bool provider_only;
  boost::uuids::uuid entity;
  bool operator==(const Key& o) const {
    return event_type_id == o.event_type_id && provider_only == o.provider_only && entity == o.entity;
  }
};

struct KeyHash {
  // Multiplying one half keeps uuids with swapped halves from hashing alike. The type id is
  // shifted by one to leave the lowest bit to provider_only: type 3 with the flag contributes 6 ^
  // 1 = 7.
  std::size_t operator()(const Key& k) const {
    uint64_t a;
    uint64_t b;
    std::memcpy(&a, k.entity.data, 8);
    std::memcpy(&b, k.entity.data + 8, 8);
    return std::hash<uint64_t>()(a ^ (b * 0x9e3779b97f4a7c15ULL) ^ (static_cast<uint64_t>(k.event_type_id) << 1) ^
                                 k.provider_only);
  }
};

Key KeyOf(const WrappedEvent& entry) {
  const ReportedEvent& e = *entry.event;
  return Key{e.config ? e.config->event_type_id : uint16_t{0}, entry.provider_only, e.entity_id};
}

}  // namespace

// A capacity of 0 becomes 1, so compaction never runs on an empty queue and a nonzero "before" in
// Push reliably means that it ran.
ReportQueue::ReportQueue(std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)), compact_at_(capacity_) {}

void ReportQueue::Push(const WrappedEventPtr& entry) {
  // KeyOf dereferences the event during compaction, so an entry without one must not get in.
  if (!entry || !entry->event) return;
  std::size_t before = 0;
  std::size_t after = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.size() >= compact_at_) {
      before = queue_.size();
      CompactLocked();
      after = queue_.size();
    }
    queue_.push_back(entry);
    // Under the lock: the worker that takes this entry may end the manager,
    // and with it this queue, as soon as the pusher lets go of the mutex.
    ready_.notify_one();
  }
  if (before != 0) {
    ZYN_MON_LOG(WARNING).put(
        "Report queue full: %zu reports queued, %zu kept, the latest of each event type and entity", before, after);
  }
}

WrappedEventPtr ReportQueue::Pop() {
  std::unique_lock<std::mutex> lock(mutex_);
  ready_.wait(lock, [this] { return !queue_.empty() || stopped_; });
  if (queue_.empty()) return nullptr;
  WrappedEventPtr entry = std::move(queue_.front());
  queue_.pop_front();
  if (queue_.size() < capacity_) compact_at_ = capacity_;
  return entry;
}

void ReportQueue::Stop() {
  {
    // Set under the mutex so that a worker between testing the condition and going to sleep cannot
    // miss the wake-up.
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  ready_.notify_all();
}

std::size_t ReportQueue::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

std::size_t ReportQueue::dropped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

// Keeps the newest entry of each key: walking from the back, the first entry
// seen of a key is its latest.
void ReportQueue::CompactLocked() {
  const std::size_t before = queue_.size();
  std::unordered_set<Key, KeyHash> seen;
  seen.reserve(before);
  std::deque<WrappedEventPtr> kept;
  for (auto it = queue_.rbegin(); it != queue_.rend(); ++it) {
    if (seen.insert(KeyOf(**it)).second) kept.push_front(std::move(*it));
  }
  queue_.swap(kept);
  dropped_ += before - queue_.size();
  // With a capacity of 4096, 3000 survivors move the next compaction to 6000 entries, while 1000
  // survivors leave it at 4096.
  compact_at_ = std::max(capacity_, 2 * queue_.size());
}

}  // namespace zyn::monitoring
