// RpcConnection send path: the message and relayed-frame Send operations,
// the connection window on the sending side, the four-priority egress queue
// and the one-write-at-a-time writer, which writes every frame ready by its
// turn in one write.
#include <algorithm>
#include <cinttypes>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "logging/logger.h"
#include "rpc/connection/rpc_connection.h"
#include "rpc/connection/rpc_stream_forwarder.h"
#include "rpc/connection/weak_callback.h"
#include "rpc/wire/rpc_log.h"

namespace zyn::rpc {

namespace {

constexpr int64_t kNsPerSecond = 1000LL * 1000 * 1000;
// Queue lengths at which the message and frame paths log the queue size.
constexpr uint64_t kMessageQueueLogStep = 50;
constexpr uint64_t kFrameQueueLogStep = 10000;
// One write takes at most this many frames (the most buffers one gathered
// send takes) and stops adding frames once it holds this many bytes.
constexpr size_t kMaxWriteFrames = 64;
constexpr size_t kMaxWriteBytes = 256 * 1024;
// One call writes at most this many batches that the socket takes at once.
constexpr size_t kMaxWritesAtOnce = 16;
// A connection that held this many bytes waiting to be written hands the
// freed memory back to the system when it ends.
constexpr uint64_t kHeldLargeAbove = 16u << 20;

// The connections whose first write was held back while this thread takes
// frames out or makes them (see WriteBatchScope), how deep such scopes are
// nested, and how many of them hold messages too.
struct HeldWrites {
  int depth = 0;
  int message_depth = 0;
  std::vector<std::shared_ptr<RpcConnection>> connections;
};
thread_local HeldWrites held_writes;

}  // namespace

RpcConnection::WriteBatchScope::WriteBatchScope(bool messages) : messages_(messages) {
  ++held_writes.depth;
  if (messages_) ++held_writes.message_depth;
}

RpcConnection::WriteBatchScope::~WriteBatchScope() {
  if (messages_) --held_writes.message_depth;
  if (--held_writes.depth != 0) return;
  // With the depth at 0 no write is held back meanwhile; the list keeps its
  // storage for the next callback.
  std::vector<std::shared_ptr<RpcConnection>>& connections = held_writes.connections;
  for (size_t i = 0; i < connections.size(); ++i) {
    const std::shared_ptr<RpcConnection> connection = connections[i];
    connection->FlushHeldWrite();
  }
  connections.clear();
}

void RpcConnection::FlushHeldWrite() {
  RpcFramePtr frame;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!tx_held_) return;
    tx_held_ = false;
    frame = tx_frame_;
  }
  if (frame) SendNext(frame);
}

Status RpcConnection::Send(ZynRpcMessage& message, RpcStreamPriority priority) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ZYN_RPC_LOG(zyn::DEBUG).put("%s Send(rpc_msg)", ToStringLocked().c_str());
  if (!IsOpen()) {
    ZYN_RPC_LOG(zyn::ERROR)
        .tag("errorCode:RPC6")
        .put("%s Can't send a message in non-connected state", ToStringLocked().c_str());
    return Status(StatusCode::COMMUNICATION_ERROR);
  }
  const uint64_t payload_size = message.has_payload() ? message.payload_size() : 0;
  if (local_flow_control_.load() && !IsFlowControlGlobalFlagSet() && payload_size != 0 && remote_flow_control_.load() &&
      !IsMessageFitRemoteWindow(payload_size)) {
    return Status(StatusCode::CONNECTION_CONGESTED);
  }
  if (IsLocalFlowControlEnabled()) {
    const uint64_t offset = CalculateByteOffset();
    ZYN_RPC_LOG(zyn::DEBUG)
        .put("%s ConnectionFlowControl attach window update: %lu", ToStringLocked().c_str(),
             static_cast<unsigned long>(offset));
    message.set_connection_byte_offset(offset);
  }
  RpcFramePtr frame = message.Serialize(frame_format_);
  if (!frame) {
    ZYN_RPC_LOG(zyn::ERROR)
        .tag("errorCode:RPC20")
        .put("%s Failed to serialize rpc message\nstream_id: %s\nstream_control: %s\nframe: %s",
             ToStringLocked().c_str(), boost::uuids::to_string(message.stream_id()).c_str(),
             message.stream_control().DebugString().c_str(), message.frame().DebugString().c_str());
    return Status(StatusCode::INTERNAL);
  }
  // Held until written: it counts against its stream's backlog meanwhile.
  frame->ChargeEgress(message.egress_backlog());
  if (message.egress_backlog() != nullptr && message.egress_backlog()->answers()) frame->set_answer(true);
  if (payload_size != 0 && remote_flow_control_.load()) {
    const uint64_t total = tx_bytes_.fetch_add(payload_size) + payload_size;
    ZYN_RPC_LOG(zyn::DEBUG)
        .put("%s ConnectionFlowControl sent:%lu total:%lu", ToStringLocked().c_str(),
             static_cast<unsigned long>(payload_size), static_cast<unsigned long>(total));
  }
  if (!tx_frame_) {
    CountEgress(*frame);
    StartWrite(frame, false);
    return Status(StatusCode::SUCCESS);
  }
  ZYN_RPC_LOG(zyn::TRACE)
      .put("%s Queue ZynRpcMessage %s to queue %i", ToStringLocked().c_str(), frame->ToString().c_str(),
           static_cast<int>(priority));
  const uint64_t n = egress_queue_.push(frame, static_cast<uint32_t>(priority), nullptr);
  if (n == 0) return Status(StatusCode::INTERNAL);  // not one of the four priorities
  CountEgress(*frame);
  if (n % kMessageQueueLogStep == 0) {
    ZYN_RPC_LOG(zyn::DEBUG)
        .put("%s ZynRpc txQueue size reached %zu. Last enqueued message %s with priority %i", ToStringLocked().c_str(),
             static_cast<size_t>(n), frame->ToString().c_str(), static_cast<int>(priority));
  }
  return Status(StatusCode::SUCCESS);
}

Status RpcConnection::Send(const RpcFramePtr& frame, RpcStreamPriority priority, bool discardable) {
  ZYN_RPC_LOG(zyn::DEBUG).put("%s Send(frame)", ToString().c_str());
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!IsOpen()) {
    ZYN_RPC_LOG(zyn::ERROR)
        .tag("errorCode:RPC6")
        .put("%s Can't send a message in non-connected state", ToStringLocked().c_str());
    return Status(StatusCode::COMMUNICATION_ERROR);
  }
  if (options_.max_receive_window != 0) {
    const uint64_t waiting = EgressQueueSize();
    if (discardable && waiting >= options_.max_receive_window) {
      ZYN_RPC_LOG(zyn::DEBUG)
          .put("%s Discarding rpc frame stream id [%s]", ToStringLocked().c_str(),
               boost::uuids::to_string(frame->GetStreamId()).c_str());
      ++tx_dropped_;
      return Status(StatusCode::COMMUNICATION_ERROR);
    }
  }

  RpcFramePtr out = frame;
  const RpcFrame::FrameFormat given = frame->format();
  RpcFrame::FrameFormat wanted = given;
  if (given == RpcFrame::FrameFormat::LEGACY && frame_format_ == RpcFrame::FrameFormat::VERSION_2) {
    ZYN_RPC_LOG(zyn::DEBUG).put("%s Send(frame) convert legacy to version 2", ToStringLocked().c_str());
    wanted = RpcFrame::FrameFormat::VERSION_2;
  } else if (given == RpcFrame::FrameFormat::VERSION_2 && frame_format_ == RpcFrame::FrameFormat::LEGACY) {
    ZYN_RPC_LOG(zyn::DEBUG).put("%s Send(frame) convert version 2 to legacy", ToStringLocked().c_str());
    wanted = RpcFrame::FrameFormat::LEGACY;
  }
  if (wanted != given) {
    out = RpcFrame::Allocate(wanted);
    if (!out->ParseFrom(*frame)) {
      // The parts do not fit the other layout (a version-2 frame message
      // larger than a legacy header can announce).
      ZYN_RPC_LOG(zyn::WARNING)
          .put("%s Send(frame) can't convert frame %s, dropping it", ToStringLocked().c_str(),
               frame->ToString().c_str());
      ++tx_dropped_;
      return Status(StatusCode::COMMUNICATION_ERROR);
    }
    out->MoveEgressCharge(*frame);
  }
  out->set_relayed(true);

  if (!tx_frame_) {
    CountEgress(*out);
    StartWrite(out, true);
    return Status(StatusCode::SUCCESS);
  }
  ZYN_RPC_LOG(zyn::TRACE)
      .put("%s Queue ZynRpcMessage %s to queue %i", ToStringLocked().c_str(), frame->ToString().c_str(),
           static_cast<int>(priority));
  const uint64_t n = egress_queue_.push(out, static_cast<uint32_t>(priority), nullptr);
  if (n == 0) return Status(StatusCode::COMMUNICATION_ERROR);  // not one of the four priorities
  CountEgress(*out);
  if (!log_cooldown_timer_ && n % kFrameQueueLogStep == 0) {
    ZYN_RPC_LOG(zyn::INFO).put(
        "%s ZynRpc txQueue size reached %zu. Last enqueued message %s with priority %i. Messages dropped %lu",
        ToStringLocked().c_str(), static_cast<size_t>(n), frame->ToString().c_str(), static_cast<int>(priority),
        static_cast<unsigned long>(tx_dropped_));
    log_cooldown_timer_ =
        timer_factory_.Schedule(static_cast<int64_t>(options_.log_cooldown_timeout) * kNsPerSecond,
                                WeakCallback0<RpcConnection>(&RpcConnection::OnLogCooldownTimer, weak_from_this()));
  }
  return Status(StatusCode::SUCCESS);
}

void RpcConnection::StartWrite(const RpcFramePtr& frame, bool relayed) {
  tx_frame_ = frame;
  // On the loop thread the write starts here, as Dispatch would run it,
  // without building a task (a heap allocation) for every frame; a relayed
  // frame, while a read callback takes frames out, and any frame, while the
  // channel scheduler runs, waits for that scope's end, so that every frame
  // made meanwhile goes out in one write. (A read callback holds no
  // messages: their sender may wait for the answer.)
  if (asio_dispatcher_.IsLoopThread()) {
    if (held_writes.depth > 0 && (relayed || held_writes.message_depth > 0)) {
      tx_held_ = true;
      held_writes.connections.push_back(shared_from_this());
      return;
    }
    SendNext(frame);
    return;
  }
  std::shared_ptr<RpcConnection> self = shared_from_this();
  asio_dispatcher_.Dispatch([self, frame] { self->SendNext(frame); });
}

void RpcConnection::SendNext(const RpcFramePtr& frame) {
  ZYN_RPC_LOG(zyn::TRACE).put("%s Sending ZynRpcMessage %s", ToString().c_str(), frame->ToString().c_str());
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!tx_frame_) return;
  if (state_.load() == CONNECTION_STATE_CLOSED) {
    // Closed between the hand-over and this turn: nothing more is written.
    tx_frame_.reset();
    return;
  }
  RpcFramePtr next = tx_frame_;
  size_t batches = 0;
  while (next) {
    // The frame at hand and whatever else the egress queue holds by now, in
    // the queue's order, go out in one write.
    tx_batch_.clear();
    tx_buffers_.clear();
    tx_batch_own_ = 0;
    tx_batch_answer_ = 0;
    tx_batch_relayed_ = 0;
    size_t bytes = 0;
    for (;;) {
      if (!tx_batch_.empty()) {
        ZYN_RPC_LOG(zyn::TRACE).put("%s Sending ZynRpcMessage %s", ToStringLocked().c_str(), next->ToString().c_str());
      }
      // As counted when it was queued: before a trace chunk is appended.
      (next->relayed() ? tx_batch_relayed_ : tx_batch_own_) += next->size();
      if (next->answer()) tx_batch_answer_ += next->size();
      next->Trace(RpcFrame::TracePoint::WRITE);
      if (options_.rpc_trace_logging && EgressQueuePending() <= kTraceQueueLimit &&
          next->IsDelayed(options_.trace_latency_threshold)) {
        next->PrintTraceInfo();
      }
      next->Finalize(trace_flow_.load());
      tx_buffers_.emplace_back(next->data(), next->size());
      bytes += next->size();
      tx_batch_.push_back(std::move(next));
      if (tx_batch_.size() >= kMaxWriteFrames || bytes >= kMaxWriteBytes) break;
      if (egress_queue_.pop(&next) == zyn::sched::SrrPopResult::EMPTY) break;
    }
    std::shared_ptr<RpcConnection> self = shared_from_this();
    zyn::net::IoHandler done = [self](const boost::system::error_code& ec, size_t n) { self->WriteCallback(ec, n); };
    // A write the socket takes at once is finished here, without waiting
    // for a turn of the loop, and the next batch follows in this call; the
    // last one a call may make ends through the loop, so that senders on
    // other threads that keep the queue full cannot hold the loop here.
    if (++batches == kMaxWritesAtOnce) {
      net_connection_->WriteGather(tx_buffers_.data(), tx_buffers_.size(), std::move(done));
      return;
    }
    const bool written = net_connection_->WriteGatherNow(tx_buffers_.data(), tx_buffers_.size(), std::move(done));
    if (!written) return;
    next = WriteDone(boost::system::error_code(), bytes);
  }
}

void RpcConnection::WriteCallback(const boost::system::error_code& ec, uint64_t bytes_written) {
  if (RpcFramePtr next = WriteDone(ec, bytes_written)) SendNext(next);
}

RpcFramePtr RpcConnection::WriteDone(const boost::system::error_code& ec, uint64_t bytes_written) {
  // Written (or never to be): their streams hold them no longer.
  for (const RpcFramePtr& f : tx_batch_) f->ReleaseEgress();
  ZYN_RPC_LOG(zyn::DEBUG)
      .put("%s WriteCallback(status: %i-%s, bytes_written: %zu)", ToString().c_str(), ec.value(), ec.message().c_str(),
           static_cast<size_t>(bytes_written));
  std::unique_lock<std::recursive_mutex> lock(mutex_);
  tx_frame_.reset();
  tx_batch_.clear();
  const uint64_t own = std::exchange(tx_batch_own_, 0);
  const uint64_t answer = std::exchange(tx_batch_answer_, 0);
  const uint64_t relayed = std::exchange(tx_batch_relayed_, 0);
  if (state_.load() == CONNECTION_STATE_CLOSED) {
    // The close has set the counts to zero.
    ZYN_RPC_LOG(zyn::DEBUG).put("%s Ignoring WriteCallback in closed state", ToStringLocked().c_str());
    return nullptr;
  }
  if (relayed != 0) egress_relayed_bytes_.fetch_sub(relayed, std::memory_order_relaxed);
  if (own != 0) egress_own_bytes_.fetch_sub(own, std::memory_order_relaxed);
  if (answer != 0) {
    egress_answer_bytes_.fetch_sub(answer, std::memory_order_relaxed);
    ResumeReadIfDrained();
  }
  if (ec) {
    const bool eof = zyn::net::IsEndOfStream(ec);
    const bool ordinary = IsOrdinaryPeerEnd(ec);
    ZYN_RPC_LOG(eof        ? zyn::DEBUG
                : ordinary ? zyn::INFO
                           : zyn::WARNING)
        .put("%s WriteCallback - closing connection (error: %i-%s)", ToStringLocked().c_str(), ec.value(),
             ec.message().c_str());
    lock.unlock();
    Close(ordinary ? CloseReason::CLOSED_BY_REMOTE : CloseReason::NETWORK_ERROR);
    return nullptr;
  }
  RpcFramePtr next;
  if (egress_queue_.pop(&next) == zyn::sched::SrrPopResult::EMPTY) return nullptr;
  tx_frame_ = next;
  return next;
}

uint64_t RpcConnection::EgressQueueSize() { return egress_queue_.size(); }

void RpcConnection::DropQueuedFrames(const EgressBacklog* backlog) {
  if (backlog == nullptr) return;
  std::vector<RpcFramePtr> dropped;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (state_.load() == CONNECTION_STATE_CLOSED) return;
    dropped =
        egress_queue_.remove_if([backlog](const RpcFramePtr& frame) { return frame->egress_backlog() == backlog; });
    uint64_t own = 0;
    uint64_t answer = 0;
    uint64_t relayed = 0;
    for (const RpcFramePtr& frame : dropped) {
      (frame->relayed() ? relayed : own) += frame->size();
      if (frame->answer()) answer += frame->size();
    }
    egress_relayed_bytes_.fetch_sub(relayed, std::memory_order_relaxed);
    egress_own_bytes_.fetch_sub(own, std::memory_order_relaxed);
    egress_answer_bytes_.fetch_sub(answer, std::memory_order_relaxed);
    if (answer != 0) ResumeReadIfDrained();
  }
  if (dropped.empty()) return;
  ZYN_RPC_LOG(zyn::DEBUG)
      .put("%s Dropped %zu queued frames of a stream closed for its backlog", ToString().c_str(), dropped.size());
}

void RpcConnection::CountEgress(const RpcFrame& frame) {
  std::atomic<uint64_t>& count = frame.relayed() ? egress_relayed_bytes_ : egress_own_bytes_;
  const uint64_t now = count.fetch_add(frame.size(), std::memory_order_relaxed) + frame.size();
  if (frame.answer()) egress_answer_bytes_.fetch_add(frame.size(), std::memory_order_relaxed);
  if (now > kHeldLargeAbove) held_large_ = true;
}

void RpcConnection::ResumeReadIfDrained() {
  if (read_state_.load() != READ_STATE_SUSPENDED || !EgressDrained() || rx_queued_.load() > kRxResumeThreshold) return;
  uint32_t expected = READ_STATE_SUSPENDED;
  if (!read_state_.compare_exchange_strong(expected, READ_STATE_IDLE)) return;
  if (egress_pause_logged_) {
    egress_pause_logged_ = false;
    ZYN_RPC_LOG(egress_pauses_ == 1 ? zyn::INFO : zyn::DEBUG)
        .put("%s Answers waiting to be written are down to %" PRIu64 " bytes - reading resumed",
             ToStringLocked().c_str(), egress_answer_bytes());
  }
  asio_dispatcher_.Post(WeakCallback0<RpcConnection>(&RpcConnection::ReadResume, weak_from_this()));
}

bool RpcConnection::ShedRelayedStreams(uint64_t size, const boost::uuids::uuid& stream_id) {
  struct Holder {
    uint64_t bytes;
    boost::uuids::uuid id;
    std::shared_ptr<RpcStreamForwarder> forwarder;
  };
  std::vector<Holder> holders;
  uint64_t waiting = 0;
  uint64_t over = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!IsOpen()) return true;  // the frame is refused anyway
    waiting = egress_bytes();
    if (waiting + size <= options_.egress_budget) return true;
    over = waiting + size - options_.egress_budget;
    for (const auto& entry : forwarders_) {
      if (!entry.second) continue;
      uint64_t bytes = entry.second->QueuedTowards(this);
      if (entry.first == stream_id) bytes += size;
      if (bytes != 0) holders.push_back(Holder{bytes, entry.first, entry.second});
    }
  }
  std::sort(holders.begin(), holders.end(), [](const Holder& a, const Holder& b) { return a.bytes > b.bytes; });
  bool keeps_own = true;
  uint64_t freed = 0;
  const std::shared_ptr<RpcConnection> self = shared_from_this();
  for (const Holder& holder : holders) {
    if (freed >= over) break;
    freed += holder.bytes;
    if (holder.id == stream_id) keeps_own = false;
    ZYN_RPC_LOG(zyn::WARNING)
        .put("%s Egress budget of %" PRIu64 " bytes exhausted (%" PRIu64
             " waiting) - ending relayed stream [%s] holding %" PRIu64 " bytes with RESOURCE_EXHAUSTED",
             ToString().c_str(), options_.egress_budget, waiting, boost::uuids::to_string(holder.id).c_str(),
             holder.bytes);
    holder.forwarder->EndForBudget(self);
  }
  return keeps_own;
}

bool RpcConnection::IsMessageFitRemoteWindow(uint64_t payload_size) const {
  const uint64_t remote = remote_byte_offset_.load();
  const uint64_t sent = tx_bytes_.load();
  if (sent + payload_size > remote) {
    ZYN_RPC_LOG(zyn::WARNING)
        .put("%s ConnectionFlowControl can't send message (%lu+%lu=%lu) > %lu", ToString().c_str(),
             static_cast<unsigned long>(sent), static_cast<unsigned long>(payload_size),
             static_cast<unsigned long>(sent + payload_size), static_cast<unsigned long>(remote));
    return false;
  }
  return true;
}

void RpcConnection::SetRemoteByteOffset(uint64_t offset) {
  uint64_t current = remote_byte_offset_.load();
  while (offset > current && !remote_byte_offset_.compare_exchange_weak(current, offset)) {
  }
  bool expected = false;
  if (remote_flow_control_.compare_exchange_strong(expected, true)) {
    ZYN_RPC_LOG(zyn::INFO).put("%s ConnectionFlowControl remote enabled", ToString().c_str());
  }
}

}  // namespace zyn::rpc
