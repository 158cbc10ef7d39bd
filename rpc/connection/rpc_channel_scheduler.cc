/*
 * Shares a dispatcher among channels with queued work. Enqueue pushes a channel and posts a run
 * when the queue was idle; the run pops weak references, gives a live channel one bounded batch
 * and pushes it back when it reports more work. A run that uses up its cycles with channels left
 * posts a successor. The priority queue is the state that enqueuing threads and the run share.
 */
#include "rpc/connection/rpc_channel_scheduler.h"

#include <cinttypes>

#include "rpc/connection/rpc_connection.h"
#include "rpc/wire/rpc_log.h"

namespace zyn::rpc {

namespace {

std::string SchedulerName(uint32_t id) { return "RpcChannelScheduler[" + std::to_string(id) + "]"; }

}  // namespace

RpcChannelScheduler::RpcChannelScheduler(uint32_t id, Dispatcher& dispatcher)
    : dispatcher_(dispatcher),
      id_(id),
      name_(SchedulerName(id)),
      queue_({{{RPC_CHANNEL_PRIORITY_HIGH, 5, nullptr},
               {RPC_CHANNEL_PRIORITY_NORMAL, 2, nullptr},
               {RPC_CHANNEL_PRIORITY_LOW, 1, nullptr}}}) {}

// Multiplied by the visit weights of the queue this gives the share per cycle: up to 5 x 10 = 50
// operations for high, 2 x 5 = 10 for normal and 1 x 1 = 1 for low, so low work is slowed but
// still gets its turn.
size_t RpcChannelScheduler::BatchSize(RpcChannelPriority priority) {
  switch (priority) {
    case RPC_CHANNEL_PRIORITY_LOW:
      return 1;
    case RPC_CHANNEL_PRIORITY_NORMAL:
      return 5;
    case RPC_CHANNEL_PRIORITY_HIGH:
      return 10;
  }
  return 0;
}

bool RpcChannelScheduler::Enqueue(const std::shared_ptr<RpcChannel>& channel) {
  const RpcChannelPriority priority = channel->Priority();
  ZYN_RPC_LOG(zyn::DEBUG)
      .put("%s Enqueue %s %s", name_.c_str(), channel->Name().c_str(), RpcChannelPriorityToCStr(priority));
  // Tested before the push, because the queue has entries for the three known priorities and no
  // place for another.
  if (BatchSize(priority) == 0) {
    ZYN_RPC_LOG(zyn::ERROR)
        .put("%s Enqueue %s refused - invalid channel priority %d", name_.c_str(), channel->Name().c_str(),
             static_cast<int>(priority));
    return false;
  }
  bool was_idle = false;
  queue_.push(channel, static_cast<uint32_t>(priority), &was_idle);
  if (was_idle) Schedule();
  return true;
}

void RpcChannelScheduler::Schedule() {
  ZYN_RPC_LOG(zyn::DEBUG).put("%s Schedule - posting run task", name_.c_str());
  // A run only serves the channels' queues: it need not wait for the socket
  // completions queued on the loop, so a turn on the loop may run it at its
  // end.
  dispatcher_.PostInTurn(
      [self = weak_from_this(), id = id_, posted = Stopwatch::StartNew()] { Run_(self, id, posted); });
}

void RpcChannelScheduler::Run_(const std::weak_ptr<RpcChannelScheduler>& self, uint32_t id, const Stopwatch& posted) {
  // Measured before the scheduler is locked, so a late task is logged even when its scheduler is
  // gone; that is why the name is rebuilt from the id here.
  const int64_t waited = posted.ElapsedMilliseconds();
  if (waited > kLatencyWarningMs) {
    ZYN_RPC_LOG(zyn::WARNING)
        .put("%s Latency observed in user thread. Processing time %" PRId64 " milliseconds", SchedulerName(id).c_str(),
             waited);
  }
  // The strong reference lasts for the whole run, so the queue and name stay alive even if the
  // owner lets go meanwhile.
  std::shared_ptr<RpcChannelScheduler> scheduler = self.lock();
  if (!scheduler) {
    ZYN_RPC_LOG(zyn::TRACE).put("%s Skip running - already released", SchedulerName(id).c_str());
    return;
  }
  scheduler->Run();
}

void RpcChannelScheduler::Run() {
  ZYN_RPC_LOG(zyn::DEBUG).put("%s Running", name_.c_str());
  const Stopwatch running = Stopwatch::StartNew();
  size_t processed = 0;
  size_t skipped = 0;
  // With 5 + 2 + 1 = 8 visits in a full cycle, ten cycles come to about 80 visits per run.
  int cycles_left = kMaxCyclesPerRun;
  // The frames the visited channels make on this thread go out when the
  // run ends, one write per connection.
  const RpcConnection::WriteBatchScope batch(true);
  for (;;) {
    std::weak_ptr<RpcChannel> ref;
    const sched::SrrPopResult r = queue_.pop(&ref);
    if (r == sched::SrrPopResult::EMPTY) break;
    // Locking keeps the channel alive through its visit, even when one of its own operations drops
    // the last other reference.
    if (std::shared_ptr<RpcChannel> channel = ref.lock()) {
      if (Process(*channel)) {
        const RpcChannelPriority priority = channel->Priority();
        ZYN_RPC_LOG(zyn::DEBUG)
            .put("%s Re-enqueueing %s %s", name_.c_str(), channel->Name().c_str(), RpcChannelPriorityToCStr(priority));
        // Leaves the idle flag alone: this task, or the successor it posts
        // below, is still the one serving the queue.
        queue_.push(ref, static_cast<uint32_t>(priority), nullptr);
      }
      ++processed;
    } else {
      ZYN_RPC_LOG(zyn::DEBUG).put("%s Run - skipping already destroyed channel", name_.c_str());
      ++skipped;
    }
    if (r == sched::SrrPopResult::CYCLE_COMPLETE && --cycles_left == 0) break;
  }
  const uint64_t pending = queue_.size();
  ZYN_RPC_LOG(zyn::DEBUG)
      .put("%s Done (processed %zu in %" PRId64 " ms, %zu skipped, %zu pending)", name_.c_str(), processed,
           running.ElapsedMilliseconds(), skipped, static_cast<size_t>(pending));
  if (pending > 0) Schedule();
}

bool RpcChannelScheduler::Process(RpcChannel& channel) {
  // Returning false for a bad priority also keeps the channel from being queued again.
  const size_t batch = BatchSize(channel.Priority());
  if (batch == 0) {
    ZYN_RPC_LOG(zyn::ERROR)
        .put("%s Processing %s refused - invalid channel priority %d", name_.c_str(), channel.Name().c_str(),
             static_cast<int>(channel.Priority()));
    return false;
  }
  ZYN_RPC_LOG(zyn::DEBUG).put("%s Processing %s (batch size %zu)", name_.c_str(), channel.Name().c_str(), batch);
  return channel.Process(batch);
}

}  // namespace zyn::rpc
