// RpcConnection receive path: the read loop (what the socket has, up to a
// buffer's worth, read at once and taken apart into frames; the rest of a
// longer frame read straight into it), the hand-over of each frame to a
// stream forwarder, the control handling or the stream dispatch, and the
// receive back-pressure and consumption counters that channels drive.
#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "logging/logger.h"
#include "platform/runtime/dispatcher.h"
#include "rpc/connection/connection_transport.h"
#include "rpc/connection/rpc_connection.h"
#include "rpc/connection/rpc_stream_forwarder.h"
#include "rpc/connection/weak_callback.h"
#include "rpc/wire/rpc_log.h"

namespace zyn::rpc {

namespace {
// What one read may take in: a TLS record's worth at first; once the bytes
// behind a long frame have filled that, several large frames' worth, so that
// a stream of them is read (and relayed) a few frames per system call. A
// connection that carries only small frames keeps the small buffer, which
// takes many of them at once already.
constexpr size_t kRxBufferSize = 16 * 1024;
constexpr size_t kRxBulkBufferSize = 256 * 1024;

// The connection whose read callback this thread is in: its next read waits
// until the callback is over.
thread_local RpcConnection* reading_connection = nullptr;

// Frames with bodies up to this size are read without a charge against the
// partial-frame budget: what they hold is bounded by the connections'
// buffers, and ordinary calls never wait behind a flood of large frames.
constexpr uint64_t kPartialFrameExempt = 64 * 1024;

// The process-wide account of partly received frames: the bytes charged, and
// the connections waiting for room in arrival order. Never destroyed:
// connections that end while the process exits still find it.
struct PartialFrames {
  std::atomic<uint64_t> held{0};
  std::atomic<size_t> waiting{0};
  std::mutex mutex;
  std::deque<std::weak_ptr<RpcConnection>> waiters;
  // Waits in the current episode (from the first wait until no connection
  // waits any more), for its log lines. Under the mutex.
  uint64_t episode_waits = 0;
};

PartialFrames& partial_frames() {
  static PartialFrames* const frames = new PartialFrames;
  return *frames;
}
}  // namespace

uint64_t RpcConnection::PartialFrameBytes() { return partial_frames().held.load(); }

bool RpcConnection::ReadStart() {
  ZYN_RPC_LOG(zyn::INFO).put("%s ReadStart", ToStringLocked().c_str());
  if (state_.load() == CONNECTION_STATE_CLOSED) {
    ZYN_RPC_LOG(zyn::ERROR)
        .tag("errorCode:RPC5")
        .put("%s Can't SecretStartReading on a closed connection", ToStringLocked().c_str());
    return false;
  }
  ReadNext();
  if (connection_type_ == CONNECTION_TYPE_ACCEPT) {
    ZYN_RPC_LOG(zyn::TRACE)
        .put("RpcConnection::ReadStart %s state switch to CONNECTION_STATE_NEGOTIATING", ToStringLocked().c_str());
    ArmNegotiationTimer();
    state_ = CONNECTION_STATE_NEGOTIATING;
  }
  return true;
}

void RpcConnection::ReadNext() {
  for (;;) {
    uint32_t expected = READ_STATE_IDLE;
    if (!read_state_.compare_exchange_strong(expected, READ_STATE_READING)) return;
    const bool egress_paused = EgressPaused();
    if (rx_queued_.load() < kRxSuspendThreshold && !egress_paused) break;
    ZYN_RPC_LOG(zyn::DEBUG).put("%s read suspended", ToStringLocked().c_str());
    if (egress_paused && !egress_pause_logged_) {
      // The peer does not take the answers to its calls: it is not read
      // until it does. A peer that reads slowly crosses the marks again and
      // again: only the first pause is an INFO line.
      egress_pause_logged_ = true;
      const LibraryLogLevel level = egress_pauses_++ == 0 ? zyn::INFO : zyn::DEBUG;
      ZYN_RPC_LOG(level).put("%s Answers of %" PRIu64 " bytes wait to be written (pause mark %" PRIu64
                             ") - reading paused",
                             ToStringLocked().c_str(), egress_answer_bytes(), options_.egress_budget / 4);
    }
    read_state_.store(READ_STATE_SUSPENDED);
    // The channels or the writer may have drained between the test and the
    // store, past the point that would have resumed us: take the resume back
    // here.
    if (rx_queued_.load() > kRxResumeThreshold || !EgressDrained()) return;
    expected = READ_STATE_SUSPENDED;
    if (!read_state_.compare_exchange_strong(expected, READ_STATE_IDLE)) return;
  }
  ZYN_RPC_LOG(zyn::TRACE).put("%s start reading %zu", ToStringLocked().c_str(), static_cast<size_t>(rx_queued_.load()));
  frame_assembler_.state = 0;
  frame_assembler_.frame.reset();
  // Bytes of the next frame are in already: the read loop takes it out once
  // the frame at hand is passed on.
  if (rx_end_ > rx_begin_) {
    rx_ready_ = true;
    return;
  }
  ReadMore();
}

void RpcConnection::PrepareRxBuffer() {
  const size_t size = rx_bulk_ ? kRxBulkBufferSize : kRxBufferSize;
  if (!rx_buffer_ || rx_buffer_->size() < size) {
    zyn::SharedBufferPtr larger(new zyn::SharedBuffer(size));
    if (rx_end_ > rx_begin_) std::memcpy(larger->data(), rx_buffer_->data() + rx_begin_, rx_end_ - rx_begin_);
    rx_buffer_ = std::move(larger);
  } else if (rx_begin_ != 0) {
    uint8_t* const base = rx_buffer_->data();
    std::memmove(base, base + rx_begin_, rx_end_ - rx_begin_);
  }
  rx_end_ -= rx_begin_;
  rx_begin_ = 0;
}

void RpcConnection::ReadMore() {
  if (reading_connection == this) {
    rx_read_deferred_ = true;
    return;
  }
  StartRead();
}

void RpcConnection::StartRead() {
  PrepareRxBuffer();
  uint8_t* const base = rx_buffer_->data();
  std::shared_ptr<RpcConnection> self = shared_from_this();
  net_connection_->ReadSome(
      rx_buffer_, zyn::array_view<uint8_t>(base + rx_end_, rx_buffer_->size() - rx_end_),
      [self](const boost::system::error_code& ec, size_t bytes) { self->ReadCallback(ec, bytes); });
}

void RpcConnection::ReadDone() {
  uint32_t expected = READ_STATE_READING;
  read_state_.compare_exchange_strong(expected, READ_STATE_IDLE);
}

void RpcConnection::ReadResume() {
  const WriteBatchScope batch;
  std::unique_lock<std::recursive_mutex> lock(mutex_);
  if (state_.load() == CONNECTION_STATE_CLOSED) return;
  ReadNext();
  if (rx_ready_ && !rx_processing_) {
    rx_processing_ = true;
    ProcessBufferedFrames(lock);
  }
}

// The next read starts after the frames this read brought in are handled
// and what they made is written: a read of the socket just emptied finds
// nothing, and would only delay those writes. The callback runs as a turn
// of the loop, so the work it posts there (a channel's run that answers a
// frame) runs at its end; the read then starts, or, when work of the loop
// thread is still queued on the loop, it is posted behind that work.
void RpcConnection::ReadCallback(const boost::system::error_code& ec, size_t bytes_read) {
  std::optional<AsioDispatcher::Turn> turn;
  if (asio_loop_) turn.emplace(*asio_loop_);
  {
    // Ends after the lock is released: the held writes start without it.
    const WriteBatchScope batch;
    RpcConnection* const outer = reading_connection;
    reading_connection = this;
    OnReadCompleted(ec, bytes_read);
    reading_connection = outer;
  }
  if (turn) turn->Finish();
  if (!rx_read_deferred_) return;
  rx_read_deferred_ = false;
  // Without a turn (a loop that is not an AsioDispatcher) what the frames
  // made may still be queued: the read goes behind it.
  const bool queued_behind = !asio_loop_ || asio_loop_->HasQueuedOwnPosts();
  if (!queued_behind) {
    StartDeferredRead();
    return;
  }
  std::shared_ptr<RpcConnection> self = shared_from_this();
  if (asio_loop_) {
    // Straight on the io_context, as a socket's completion would be: a
    // channel run posted in the next turn need not wait for it.
    boost::asio::post(asio_loop_->io_context(), [self] { self->StartDeferredRead(); });
    return;
  }
  asio_dispatcher_.Post([self] { self->StartDeferredRead(); });
}

void RpcConnection::StartDeferredRead() {
  std::unique_lock<std::recursive_mutex> lock(mutex_);
  if (!IsOpen()) return;
  StartRead();
}

bool RpcConnection::IsOrdinaryPeerEnd(const boost::system::error_code& ec) const {
  if (zyn::net::IsEndOfStream(ec)) return true;
  const bool reset = ec == boost::asio::error::connection_reset || ec == boost::asio::error::broken_pipe;
  return reset && last_received_closed_stream_.load(std::memory_order_relaxed);
}

void RpcConnection::OnReadCompleted(const boost::system::error_code& ec, size_t bytes_read) {
  ZYN_RPC_LOG(zyn::DEBUG)
      .put("%s ReadCallback(status: %i-%s, bytes_read: %zu)", ToString().c_str(), ec.value(), ec.message().c_str(),
           bytes_read);
  std::unique_lock<std::recursive_mutex> lock(mutex_);
  if (!IsOpen()) {
    ZYN_RPC_LOG(zyn::DEBUG).put("%s Ignoring ReadCallback in non-connected state", ToStringLocked().c_str());
    return;
  }
  if (ec) {
    const bool eof = zyn::net::IsEndOfStream(ec);
    const bool ordinary = IsOrdinaryPeerEnd(ec);
    ZYN_RPC_LOG(eof        ? zyn::DEBUG
                : ordinary ? zyn::INFO
                           : zyn::WARNING)
        .put("%s ReadCallback - closing connection (error: %i-%s)", ToStringLocked().c_str(), ec.value(),
             ec.message().c_str());
    lock.unlock();
    Close(ordinary ? CloseReason::CLOSED_BY_REMOTE : CloseReason::NETWORK_ERROR);
    return;
  }
  rx_processing_ = true;
  if (frame_assembler_.state != 0) {
    // The rest of a long frame, read in place (a large one in steps), and
    // what followed it into the buffer.
    const size_t body_size = frame_assembler_.frame->body_view().size();
    const size_t into_body = std::min(bytes_read, body_size - rx_body_have_);
    rx_body_have_ += into_body;
    rx_end_ += bytes_read - into_body;
    if (body_size >= kRxBufferSize && rx_end_ == rx_buffer_->size()) rx_bulk_ = true;
    if (rx_body_have_ < body_size) {
      ReadBodyRest();
      rx_processing_ = false;
      return;
    }
    ReleasePartialFrame();
    OnBodyRead(lock);
  } else {
    rx_end_ += bytes_read;
    if (!AssembleFrame(lock)) {
      if (!lock.owns_lock()) lock.lock();
      rx_processing_ = false;
      return;
    }
    OnBodyRead(lock);
  }
  ProcessBufferedFrames(lock);
}

// Takes the frames ReadNext found bytes for out of the buffer, one after the
// other, each handed on before the next is taken. Entered with rx_processing_
// set; clears it.
void RpcConnection::ProcessBufferedFrames(std::unique_lock<std::recursive_mutex>& lock) {
  if (!lock.owns_lock()) lock.lock();
  while (rx_ready_) {
    rx_ready_ = false;
    if (!IsOpen()) break;
    if (!AssembleFrame(lock)) {
      if (!lock.owns_lock()) lock.lock();
      break;
    }
    OnBodyRead(lock);
    if (!lock.owns_lock()) lock.lock();
  }
  rx_processing_ = false;
}

// Makes the next frame from the buffered bytes: true once the whole frame is
// in frame_assembler_.frame; false when more bytes are being read (the rest
// of the header into the buffer, the rest of the body straight into the
// frame) or the connection was closed (the lock released).
bool RpcConnection::AssembleFrame(std::unique_lock<std::recursive_mutex>& lock) {
  if (rx_end_ - rx_begin_ < kRpcFrameHeaderSize) {
    ReadMore();
    return false;
  }
  if (rx_partial_charge_ == 0 && state_.load() == CONNECTION_STATE_CONNECTED) {
    // A large frame not in the buffer yet needs room in the process-wide
    // budget before its storage is made; without, its header stays in the
    // buffer and the rest waits in the socket.
    const uint64_t announced = RpcFrame::AnnouncedBodySize(rx_buffer_->data() + rx_begin_);
    const size_t buffered = rx_end_ - rx_begin_ - kRpcFrameHeaderSize;
    if (announced > kPartialFrameExempt && announced <= kRpcMaxBodySize && buffered < announced &&
        !ChargePartialFrame(announced)) {
      WaitForPartialBudget(announced);
      return false;
    }
  }
  frame_assembler_.frame = RpcFrame::Allocate(RpcFrame::FrameFormat::UNDEFINED);
  RpcFramePtr frame = frame_assembler_.frame;
  frame->set_trace_enabled(trace_flow_.load());
  frame->PrepareToReadHeader();
  const uint8_t* const base = rx_buffer_->data();
  std::memcpy(frame->header_view().data(), base + rx_begin_, kRpcFrameHeaderSize);
  rx_begin_ += kRpcFrameHeaderSize;

  ZYN_RPC_LOG(zyn::TRACE).put("%s Read %s", ToStringLocked().c_str(), frame->ToString().c_str());
  frame->Trace(RpcFrame::TracePoint::ALLOCATE_ON_RECEIVE);
  // Until the peer's settings are in, no frame may be larger than the largest
  // settings frame: an unauthenticated peer makes this side hold no more.
  const size_t max_body =
      state_.load() == CONNECTION_STATE_CONNECTED ? std::numeric_limits<size_t>::max() : kRpcMaxSettingsBodySize;
  if (!frame->PrepareToReadBody(max_body, true)) {
    ZYN_RPC_LOG(zyn::ERROR).tag("errorCode:RPC400").put("%s Frame format is not recognized", ToStringLocked().c_str());
    lock.unlock();
    Close(CloseReason::PROTOCOL_ERROR);
    return false;
  }
  if (frame->too_big()) {
    ZYN_RPC_LOG(zyn::ERROR)
        .tag("errorCode:RPC8")
        .put("%s Closing connection - payload is too big\n%s", ToStringLocked().c_str(), frame->ToString().c_str());
    lock.unlock();
    Close(CloseReason::PROTOCOL_ERROR);
    return false;
  }
  const zyn::array_view<uint8_t> body = frame->body_view();
  // A large body has storage for its first step only.
  const size_t stored = frame->size() - kRpcFrameHeaderSize;
  const size_t have = std::min(stored, rx_end_ - rx_begin_);
  if (have != 0) std::memcpy(body.data(), base + rx_begin_, have);
  rx_begin_ += have;
  if (rx_begin_ == rx_end_) rx_begin_ = rx_end_ = 0;
  if (have == body.size()) {
    ReleasePartialFrame();
    return true;
  }
  frame_assembler_.state = 1;
  rx_body_have_ = have;
  ReadBodyRest();
  return false;
}

bool RpcConnection::ChargePartialFrame(uint64_t bytes) {
  PartialFrames& frames = partial_frames();
  uint64_t held = frames.held.load();
  do {
    // A frame alone is always taken, whatever the budget.
    if (held != 0 && held + bytes > options_.partial_frame_budget) return false;
  } while (!frames.held.compare_exchange_weak(held, held + bytes));
  rx_partial_charge_ = bytes;
  if (bytes > kRpcStepwiseReadAbove) held_large_ = true;
  return true;
}

void RpcConnection::ReleasePartialFrame() {
  if (rx_partial_charge_ == 0) return;
  PartialFrames& frames = partial_frames();
  frames.held.fetch_sub(std::exchange(rx_partial_charge_, 0));
  if (frames.waiting.load() != 0) WakePartialFrameWaiter();
}

void RpcConnection::WaitForPartialBudget(uint64_t bytes) {
  rx_budget_wait_ = true;
  PartialFrames& frames = partial_frames();
  {
    std::lock_guard<std::mutex> lock(frames.mutex);
    if (frames.episode_waits++ == 0) {
      ZYN_RPC_LOG(zyn::WARNING)
          .put("%s Partly received frames hold %" PRIu64 " bytes, at the budget of %" PRIu64
               " - connections with large frames wait to be read",
               ToStringLocked().c_str(), frames.held.load(), options_.partial_frame_budget);
    }
    frames.waiters.push_back(weak_from_this());
    frames.waiting.store(frames.waiters.size());
  }
  // The frames held may have ended between the charge and the wait.
  const uint64_t held = frames.held.load();
  if (held == 0 || held + bytes <= options_.partial_frame_budget) WakePartialFrameWaiter();
}

void RpcConnection::WakePartialFrameWaiter() {
  PartialFrames& frames = partial_frames();
  std::shared_ptr<RpcConnection> next;
  {
    std::lock_guard<std::mutex> lock(frames.mutex);
    while (!next && !frames.waiters.empty()) {
      next = frames.waiters.front().lock();
      frames.waiters.pop_front();
    }
    frames.waiting.store(frames.waiters.size());
    if (!next && frames.episode_waits != 0) {
      ZYN_RPC_LOG(zyn::INFO).put("Partly received frames: no connection waits any more (%" PRIu64
                                 " bytes held) after %" PRIu64 " waits",
                                 frames.held.load(), frames.episode_waits);
      frames.episode_waits = 0;
    }
  }
  if (next) next->asio_dispatcher_.Post(WeakCallback0<RpcConnection>(&RpcConnection::RetryPartialBudget, next));
}

void RpcConnection::RetryPartialBudget() {
  const WriteBatchScope batch;
  std::unique_lock<std::recursive_mutex> lock(mutex_);
  if (!IsOpen() || !rx_budget_wait_) {
    // Gone meanwhile: the turn passes to the next.
    lock.unlock();
    WakePartialFrameWaiter();
    return;
  }
  const uint64_t bytes = RpcFrame::AnnouncedBodySize(rx_buffer_->data() + rx_begin_);
  PartialFrames& frames = partial_frames();
  if (!ChargePartialFrame(bytes)) {
    // Still no room: first in line again for the next frame that ends.
    {
      std::lock_guard<std::mutex> waiters(frames.mutex);
      frames.waiters.push_front(weak_from_this());
      frames.waiting.store(frames.waiters.size());
    }
    const uint64_t held = frames.held.load();
    if (held == 0 || held + bytes <= options_.partial_frame_budget) WakePartialFrameWaiter();
    return;
  }
  rx_budget_wait_ = false;
  bool more = false;
  {
    std::lock_guard<std::mutex> waiters(frames.mutex);
    more = !frames.waiters.empty();
    if (!more && frames.episode_waits != 0) {
      ZYN_RPC_LOG(zyn::INFO).put(
          "%s Partly received frames have room again (%" PRIu64 " of %" PRIu64 " bytes held) after %" PRIu64 " waits",
          ToStringLocked().c_str(), frames.held.load(), options_.partial_frame_budget, frames.episode_waits);
      frames.episode_waits = 0;
    }
  }
  // The frame is taken out of the buffer as a read would have.
  rx_ready_ = true;
  if (!rx_processing_) {
    rx_processing_ = true;
    ProcessBufferedFrames(lock);
  }
  if (lock.owns_lock()) lock.unlock();
  // There may be room for the next one too.
  if (more) WakePartialFrameWaiter();
}

void RpcConnection::DropReceiveState() {
  ReleasePartialFrame();
  rx_budget_wait_ = false;
  // A read still outstanding holds its buffer itself until it completes.
  frame_assembler_.frame.reset();
  frame_assembler_.state = 0;
  rx_buffer_.reset();
  rx_begin_ = rx_end_ = 0;
  rx_ready_ = false;
}

// Reads the next part of the body of the frame being read straight into it:
// the rest of its storage, or the next step of storage once that is full.
// With the last part, the bytes already there after it come into the (empty)
// buffer in the same read, so that a stream of large frames takes one read
// per frame at most, and the frames that came whole are taken out at once.
void RpcConnection::ReadBodyRest() {
  RpcFramePtr frame = frame_assembler_.frame;
  const size_t stored = frame->size() - kRpcFrameHeaderSize;
  zyn::array_view<uint8_t> region =
      rx_body_have_ < stored
          ? zyn::array_view<uint8_t>(frame->data() + kRpcFrameHeaderSize + rx_body_have_, stored - rx_body_have_)
          : frame->ExtendReadStorage();
  std::shared_ptr<RpcConnection> self = shared_from_this();
  auto done = [self](const boost::system::error_code& e, size_t bytes) { self->ReadCallback(e, bytes); };
  if (frame->read_storage_pending() == 0 && rx_begin_ == rx_end_) {
    PrepareRxBuffer();
    net_connection_->ReadAhead(frame, region, rx_buffer_, rx_buffer_->view(), std::move(done));
    return;
  }
  net_connection_->Read(frame, region, std::move(done));
}

void RpcConnection::OnBodyRead(std::unique_lock<std::recursive_mutex>& lock) {
  RpcFramePtr frame = frame_assembler_.frame;
  if (!frame->ParseBody()) {
    ZYN_RPC_LOG(zyn::ERROR)
        .tag("errorCode:RPC5")
        .put("%s Failed to decode ZynRpcMessage with %s", ToStringLocked().c_str(), frame->ToString().c_str());
    lock.unlock();
    Close(CloseReason::PROTOCOL_ERROR);
    return;
  }
  if (options_.rpc_trace_logging && EgressQueuePending() <= kTraceQueueLimit &&
      frame->IsDelayed(options_.trace_latency_threshold)) {
    frame->PrintTraceInfo();
  }
  ReadDone();
  const boost::uuids::uuid stream_id = frame->GetStreamId();
  ZYN_RPC_LOG(zyn::TRACE).put("%s Read ZynRpcMessage with %s", ToStringLocked().c_str(), frame->ToString().c_str());

  std::shared_ptr<ConnectionTransport> transport = transport_.lock();
  if (!transport) {
    // Nothing can be dispatched any more; close rather than leave the peer
    // talking to a connection that no longer reads.
    ZYN_RPC_LOG(zyn::DEBUG)
        .put("%s Dropping ZynRpcMessage with %s received after transport was shut down", ToStringLocked().c_str(),
             frame->ToString().c_str());
    lock.unlock();
    Close(CloseReason::SHUTDOWN);
    return;
  }
  ProcessDataMessageForKeepAlive();

  if (!stream_id.is_nil() && transport->IsForwardingEnabled()) {
    auto it = forwarders_.find(stream_id);
    if (it != forwarders_.end()) {
      const std::shared_ptr<RpcStreamForwarder> forwarder = it->second;
      StreamControlMsg stream_control;
      const auto view = frame->stream_control_view();
      if (!stream_control.ParseFromArray(view.data(), static_cast<int>(view.size()))) {
        ZYN_RPC_LOG(zyn::ERROR)
            .tag("errorCode:RPC400")
            .put("%s Failed to parse StreamControlMsg from message with %s", ToStringLocked().c_str(),
                 frame->ToString().c_str());
        lock.unlock();
        Close(CloseReason::PROTOCOL_ERROR);
        return;
      }
      const bool close_stream = stream_control.has_close_stream() && stream_control.close_stream();
      NoteStreamMessage(close_stream);
      if (close_stream) {
        const bool trace = zyn::Logger::logLevel.load() >= zyn::TRACE;
        ZYN_RPC_LOG(zyn::DEBUG)
            .put("%s Received stream close for %s", ToStringLocked().c_str(),
                 trace ? boost::uuids::to_string(stream_id).c_str() : UuidTail(stream_id).c_str());
        ZYN_RPC_LOG(zyn::DEBUG)
            .put("%s Closing RpcStreamForwarder[%s]", ToStringLocked().c_str(),
                 boost::uuids::to_string(stream_id).c_str());
      }
      ReadNext();
      lock.unlock();
      bool relayed = false;
      if (!close_stream) {
        ZYN_RPC_LOG(zyn::TRACE)
            .put("%s Forwarding ZynRpcMessage with %s", ToString().c_str(), frame->ToString().c_str());
        relayed = forwarder->Send(frame, shared_from_this(), false);
      }
      if (!relayed) ReleaseForwarder(forwarder->stream_id(), forwarder->stream_priority(), true);
      return;
    }
  }

  ZynRpcMessage message;
  if (!message.Deserialize(frame)) {
    ZYN_RPC_LOG(zyn::ERROR)
        .tag("errorCode:RPC5")
        .put("%s Failed to decode ZynRpcMessage with %s", ToStringLocked().c_str(), frame->ToString().c_str());
    lock.unlock();
    Close(CloseReason::PROTOCOL_ERROR);
    return;
  }

  if (!stream_id.is_nil()) {
    NoteStreamMessage(message.close_stream());
    // The next read is outstanding while the message is dispatched, and the
    // dispatch runs without the connection lock.
    ReadNext();
    lock.unlock();
    ProcessZynRpcMessage(frame, std::move(message), transport);
    return;
  }

  const ConnectionState before = state_.load();
  CloseReason reason = CloseReason::PROTOCOL_ERROR;
  if (!ProcessControlMessage(message, *transport, reason)) {
    ZYN_RPC_LOG(zyn::ERROR)
        .tag("errorCode:RPC20")
        .put("%s Failed to process control message: %s", ToStringLocked().c_str(),
             (frame->ToString() + " " + message.DebugString(false)).c_str());
    lock.unlock();
    Close(reason);
    return;
  }
  ConnectHandler completion;
  if (message.has_settings() && before == CONNECTION_STATE_NEGOTIATING && state_.load() == CONNECTION_STATE_CONNECTED) {
    completion.swap(connect_handler_);
  }
  ReadNext();
  lock.unlock();
  if (completion) completion(boost::system::errc::make_error_code(boost::system::errc::success));
}

void RpcConnection::ProcessDataMessageForKeepAlive() {
  if (options_.keepalive.enabled && keepalive_) keepalive_->OnDataMsgReceived();
}

// --- Back-pressure ---

void RpcConnection::OnRxMsgQueued() {
  const uint64_t queued = rx_queued_.fetch_add(1) + 1;
  ZYN_RPC_LOG(zyn::TRACE).put("%s rx_queued %zu", ToString().c_str(), static_cast<size_t>(queued));
}

void RpcConnection::OnRxMsgDequeued() {
  const uint64_t before = rx_queued_.fetch_sub(1);
  ZYN_RPC_LOG(zyn::TRACE).put("%s rx_queued %zu", ToString().c_str(), static_cast<size_t>(before - 1));
  if (before > kRxResumeThreshold + 1 || read_state_.load() != READ_STATE_SUSPENDED || EgressPaused()) return;
  uint32_t expected = READ_STATE_SUSPENDED;
  if (read_state_.compare_exchange_strong(expected, READ_STATE_IDLE)) {
    ZYN_RPC_LOG(zyn::DEBUG).put("%s read resumed", ToString().c_str());
    asio_dispatcher_.Post(WeakCallback0<RpcConnection>(&RpcConnection::ReadResume, weak_from_this()));
  } else {
    ZYN_RPC_LOG(zyn::TRACE).put("%s resumed already", ToString().c_str());
  }
}

void RpcConnection::OnRxMsgConsumed(const ZynRpcMessage& message) {
  if (!message.has_payload()) return;
  const uint64_t size = message.payload_size();
  if (size == 0 || !IsLocalFlowControlEnabled()) return;
  const uint64_t total = rx_consumed_bytes_.fetch_add(size) + size;
  ZYN_RPC_LOG(zyn::DEBUG)
      .put("%s ConnectionFlowControl consumed:%lu total:%lu", ToString().c_str(), static_cast<unsigned long>(size),
           static_cast<unsigned long>(total));
}

}  // namespace zyn::rpc
