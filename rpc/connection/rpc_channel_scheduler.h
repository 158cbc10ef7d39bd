// zyn::rpc::RpcChannelScheduler: the provider's ChannelScheduler. Channels
// with queued work enqueue themselves; the scheduler posts one task to the
// provider's user dispatcher and serves the channels there in weighted
// round-robin cycles of their priority (high 5, normal 2, low 1 visits per
// cycle), each visit a bounded batch (10, 5 or 1 operations). A channel that
// still has work after its batch is queued again; a task serves at most 10
// cycles, then posts its successor, so other work on the dispatcher runs in
// between.
//
// At most one task is posted or running at a time: the queue's idle flag
// tells the Enqueue that finds it idle to post, and a task that drains the
// queue marks it idle again. Between visits the scheduler holds channels only
// weakly; a channel destroyed while queued is skipped. The posted task holds
// the scheduler weakly too.
//
// Owned by the provider through a shared pointer, which must exist before the
// first Enqueue. Enqueue may be called from any thread; everything else runs
// on the dispatcher. The queue's mutex is never held while a channel runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/runtime/dispatcher.h"
#include "platform/runtime/stopwatch.h"
#include "rpc/connection/channel_scheduler.h"
#include "rpc/connection/rpc_channel.h"
#include "rpc/connection/srr_queue.h"

namespace zyn::rpc {

class RpcChannelScheduler : public ChannelScheduler, public std::enable_shared_from_this<RpcChannelScheduler> {
 public:
  // Cycles one posted task serves before it yields the dispatcher.
  static constexpr int kMaxCyclesPerRun = 10;
  // A task that waited longer than this for the dispatcher is logged.
  static constexpr int64_t kLatencyWarningMs = 2000;

  // `dispatcher` is the provider's user dispatcher; it must outlive the
  // scheduler. `id` is the provider's sequence number.
  RpcChannelScheduler(uint32_t id, Dispatcher& dispatcher);

  RpcChannelScheduler(const RpcChannelScheduler&) = delete;
  RpcChannelScheduler& operator=(const RpcChannelScheduler&) = delete;

  // Queues `channel` under its priority and posts the run task when the
  // scheduler was idle; true. A channel whose priority is not low, normal or
  // high is refused with an ERROR line and never served: false. Any thread.
  bool Enqueue(const std::shared_ptr<RpcChannel>& channel) override;

  // Operations a visit of a channel of `priority` may run: 10, 5 or 1; 0 for
  // a priority outside the three.
  static size_t BatchSize(RpcChannelPriority priority);

  const std::string& name() const { return name_; }

 private:
  using Queue = sched::SrrQueue<std::weak_ptr<RpcChannel>, 3>;

  void Schedule();
  // The posted task; `posted` was started when it was posted. It carries
  // the id, not the name, so that posting allocates no text.
  static void Run_(const std::weak_ptr<RpcChannelScheduler>& self, uint32_t id, const Stopwatch& posted);
  void Run();
  bool Process(RpcChannel& channel);

  Dispatcher& dispatcher_;
  const uint32_t id_;
  const std::string name_;
  Queue queue_;
};

}  // namespace zyn::rpc
