// zyn::rpc::EgressBacklog: the bytes one stream (one direction of a relayed
// stream) makes this process hold on their way out, and the bounds on them.
//
// Two counts: `queued`, the frames that a connection holds for writing
// (charged by the frame itself when the connection takes it, given back once
// it is written or dropped, see RpcFrame::ChargeEgress), and `pending`, the
// payloads that calls have handed to their channel and that are not framed
// yet. The stream is full while both together pass kFullAbove; a stream
// whose queued frames pass kCloseAbove is closed by its owner. Hooks
// registered with WhenDrained run once the total has fallen to kDrainedAt.
//
// Held through boost::intrusive_ptr by the owning channel or forwarder and by
// every frame charged to it, so it outlives both. Every operation may be
// called from any thread; hooks run on the thread that drained the backlog
// (usually a connection's loop, after a write), with no lock of this object
// held, and should only queue work.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/runtime/ref_counted.h"

namespace zyn::rpc {

class EgressBacklog : public zyn::RefCounted<EgressBacklog> {
 public:
  // Full above this: streaming handlers pause, a flow-controlled stream
  // takes in no more requests.
  static constexpr uint64_t kFullAbove = 4u << 20;
  // Not full again until the total has fallen to this.
  static constexpr uint64_t kDrainedAt = kFullAbove / 2;
  // Queued frames above this close the stream: room for one frame of the
  // largest body and more.
  static constexpr uint64_t kCloseAbove = 80u << 20;

  void AddQueued(uint64_t bytes) { queued_.fetch_add(bytes, std::memory_order_relaxed); }
  void RemoveQueued(uint64_t bytes) {
    const uint64_t after = queued_.fetch_sub(bytes, std::memory_order_acq_rel) - bytes;
    if (waiting_.load(std::memory_order_acquire) && after + pending() <= kDrainedAt) Drained();
  }
  void AddPending(uint64_t bytes) { pending_.fetch_add(bytes, std::memory_order_relaxed); }
  void RemovePending(uint64_t bytes) {
    const uint64_t after = pending_.fetch_sub(bytes, std::memory_order_acq_rel) - bytes;
    if (waiting_.load(std::memory_order_acquire) && after + queued() <= kDrainedAt) Drained();
  }

  // Set once by a server stream's owner, before any frame is charged: what
  // the stream sends answers the peer's calls.
  void set_answers(bool answers) { answers_ = answers; }
  bool answers() const { return answers_; }

  uint64_t queued() const { return queued_.load(std::memory_order_acquire); }
  uint64_t pending() const { return pending_.load(std::memory_order_acquire); }
  uint64_t total() const { return queued() + pending(); }
  bool full() const { return total() > kFullAbove; }
  bool over_close_bound() const { return queued() > kCloseAbove; }

  // Runs `hook` once the total is at most kDrainedAt: at once, on this
  // thread, when it already is.
  void WhenDrained(std::function<void()> hook);

 private:
  void Drained();

  std::atomic<uint64_t> queued_{0};
  std::atomic<uint64_t> pending_{0};
  std::atomic<bool> waiting_{false};
  bool answers_ = false;
  std::mutex mutex_;
  std::vector<std::function<void()>> hooks_;
};

using EgressBacklogPtr = boost::intrusive_ptr<EgressBacklog>;

}  // namespace zyn::rpc
