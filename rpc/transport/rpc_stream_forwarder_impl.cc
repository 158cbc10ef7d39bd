/*
 * Moves the frames of one stream between two connections, queuing them until a destination is
 * bound and then relaying them directly. Send picks the direction under the lock and hands the
 * frame to SendFrame, which applies the target's limits and does the accounting. BindTo drains the
 * queue through the same SendFrame. Each way of ending the stream goes through Release, which
 * empties the connection pair; an empty source_ is what the other methods read as released.
 * Methods copy what they need under mutex_ and call the connections only after letting it go.
 */
#include "rpc/transport/rpc_stream_forwarder_impl.h"

#include <cinttypes>
#include <exception>
#include <utility>

#include <boost/uuid/uuid_io.hpp>

#include "rpc/connection/rpc_connection.h"
#include "rpc/wire/rpc_log.h"
#include "rpc/wire/status.h"
#include "rpc/wire/zyn_rpc_message.h"

namespace zyn::rpc {

namespace {

// Accepts null because the log lines here may run with no connection, such as the one in
// Release(nullptr).
std::string Text(const std::shared_ptr<RpcConnection>& connection) {
  return connection ? connection->ToString() : std::string("NONE");
}

}  // namespace

RpcStreamForwarderImpl::RpcStreamForwarderImpl(const boost::uuids::uuid& stream_id, RpcStreamPriority priority,
                                               std::string service, std::shared_ptr<RpcConnection> source)
    : name_("RpcStreamForwarderImpl[" + boost::uuids::to_string(stream_id) + "]"),
      stream_id_(stream_id),
      stream_priority_(priority),
      service_(std::move(service)),
      source_(std::move(source)) {}

RpcStreamForwarderImpl::~RpcStreamForwarderImpl() {
  // Waits out a call that may still hold the lock on another thread.
  try {
    std::lock_guard<std::mutex> lock(mutex_);
  } catch (const std::exception& e) {
    // Locking can throw std::system_error, and an exception leaving a destructor would terminate
    // the process, so it is only logged.
    ZYN_RPC_LOG(zyn::WARNING).put("Exception caught %s", e.what());
  }
}

boost::uuids::uuid RpcStreamForwarderImpl::stream_id() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stream_id_;
}

RpcStreamPriority RpcStreamForwarderImpl::stream_priority() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stream_priority_;
}

std::string RpcStreamForwarderImpl::service() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return service_;
}

size_t RpcStreamForwarderImpl::active_connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return (source_ ? 1 : 0) + (destination_ ? 1 : 0);
}

// Has three outcomes: nothing if already released, a refusal through RefuseBinding, or a bound
// stream whose queue has been drained by the time this returns.
void RpcStreamForwarderImpl::BindTo(const std::shared_ptr<RpcConnection>& destination) {
  std::shared_ptr<RpcConnection> source;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!source_) {
      ZYN_RPC_LOG(zyn::DEBUG)
          .put("%s Is inactive - won't bind to destination %s", name_.c_str(), Text(destination).c_str());
      return;
    }
    ZYN_RPC_LOG(zyn::DEBUG).put("%s Binding to %s ", name_.c_str(), Text(destination).c_str());
    if (destination == source_) {
      ZYN_RPC_LOG(zyn::WARNING)
          .put("%s Won't bind to destination %s as it is same as source", name_.c_str(), Text(destination).c_str());
      queued_frames_.clear();
      // Copying the source marks the refusal for the check below, which runs once the lock is
      // free; RefuseBinding ends in Release, which takes the same non-recursive mutex.
      source = source_;
    } else {
      destination_ = destination;
      // Set together with destination_ under one lock; otherwise a source frame could see the new
      // destination and overtake those still queued.
      binding_ = true;
    }
  }
  if (source) {
    RefuseBinding(source);
    return;
  }

  if (!destination->AddForwarder(stream_id_, shared_from_this())) {
    ZYN_RPC_LOG(zyn::ERROR)
        .tag("errorCode:RPC60")
        .put("%s Failed to bind to %s", name_.c_str(), Text(destination).c_str());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      destination_.reset();
      binding_ = false;
      queued_frames_.clear();
      // Read again because the lock was free during AddForwarder: if the stream was released
      // meanwhile this is null and there is nobody left to answer.
      source = source_;
    }
    if (source) RefuseBinding(source);
    return;
  }

  // Frames that arrive while the queue drains join it, so that the source's
  // order holds across the switch to direct relaying.
  for (;;) {
    std::vector<RpcFramePtr> frames;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The empty check and the clearing of binding_ share one lock, so no frame can be queued
      // between them and be left behind. For example, with frames 1 and 2 queued, frame 3 arrives
      // while they are sent and joins the queue; the second round sends 3, the third finds nothing
      // and clears the flag, and frame 4 goes directly.
      if (queued_frames_.empty() || !destination_) {
        binding_ = false;
        return;
      }
      frames.swap(queued_frames_);
    }
    for (const RpcFramePtr& frame : frames) {
      ZYN_RPC_LOG(zyn::TRACE).put("%s Sending queued frame", name_.c_str());
      SendFrame(frame, destination, *to_destination_, false);
    }
  }
}

void RpcStreamForwarderImpl::RefuseBinding(const std::shared_ptr<RpcConnection>& source) {
  ZynRpcMessage reply;
  reply.set_stream_id(stream_id_);
  if (!FillStatusMsg(Status(StatusCode::UNAVAILABLE, "No Service " + service_),
                     reply.mutable_rpc_control()->mutable_status())) {
    ZYN_RPC_LOG(zyn::WARNING).put("%s Failed to set status, sending response without it.", name_.c_str());
  }
  // The status has to go out before Release, which makes the source drop the stream.
  source->Send(reply, stream_priority_);
  // Releasing ends the stream on the source; otherwise it would stay open
  // with every later frame queued here for a destination that never comes.
  Release(nullptr);
}

// Returns true for a frame that was only queued, so true does not mean that a connection has taken
// it. False means the stream is released or SendFrame refused the frame.
bool RpcStreamForwarderImpl::Send(const RpcFramePtr& frame, const std::shared_ptr<RpcConnection>& from,
                                  bool discardable) {
  std::shared_ptr<RpcConnection> target;
  EgressBacklog* backlog = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!source_) {
      ZYN_RPC_LOG(zyn::DEBUG).put("%s Is inactive - dropping frame", name_.c_str());
      return false;
    }
    // While binding, only the source's frames wait; a frame from the destination goes straight to
    // the source, since none of that direction are in the queue being drained.
    if (!destination_ || (binding_ && from == source_)) {
      ZYN_RPC_LOG(zyn::TRACE).put("%s Queuing frame", name_.c_str());
      queued_frames_.push_back(frame);
      return true;
    }
    const bool towards_destination = from == source_;
    target = towards_destination ? destination_ : source_;
    backlog = towards_destination ? to_destination_.get() : to_source_.get();
  }
  ZYN_RPC_LOG(zyn::TRACE).put("%s Sending frame", name_.c_str());
  return SendFrame(frame, target, *backlog, discardable);
}

uint64_t RpcStreamForwarderImpl::QueuedTowards(const RpcConnection* connection) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (connection == source_.get()) return to_source_->queued();
  if (connection == destination_.get()) return to_destination_->queued();
  return 0;
}

void RpcStreamForwarderImpl::EndForBudget(const std::shared_ptr<RpcConnection>& full) {
  std::shared_ptr<RpcConnection> source;
  std::shared_ptr<RpcConnection> destination;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    source = source_;
    destination = destination_;
  }
  if (!source) return;  // released already
  // Drops this stream's frames in the direction of `full` before the status is sent to both ends.
  // `full` is expected to be one of the two ends: whatever is not the source is taken as the
  // destination.
  full->DropQueuedFrames(full == source ? to_source_.get() : to_destination_.get());
  ZynRpcMessage ended;
  ended.set_stream_id(stream_id_);
  const Status status(StatusCode::RESOURCE_EXHAUSTED,
                      "Relayed stream ended: the connection it is relayed to does not take its frames");
  if (!FillStatusMsg(status, ended.mutable_rpc_control()->mutable_status())) {
    ZYN_RPC_LOG(zyn::WARNING).put("%s Failed to set status, sending response without it.", name_.c_str());
  }
  for (const std::shared_ptr<RpcConnection>& end : {source, destination}) {
    if (!end) continue;
    // Each end is given its own copy, so whatever sending does to one message cannot show in the
    // other.
    ZynRpcMessage copy = ended;
    end->Send(copy, stream_priority_);
  }
  Release(nullptr);
}

bool RpcStreamForwarderImpl::SendFrame(const RpcFramePtr& frame, const std::shared_ptr<RpcConnection>& target,
                                       EgressBacklog& backlog, bool discardable) {
  // A connection that does not take what is relayed to it costs the
  // streams that hold the most there, never the reading of the connection
  // the frames come from.
  if (target->EgressOverBudget(frame->size()) && !target->ShedRelayedStreams(frame->size(), stream_id_)) {
    return false;
  }
  // Tested before this frame is charged, so the frame that carries the backlog past the bound
  // still goes out and the next one is refused.
  if (backlog.over_close_bound()) {
    ZYN_RPC_LOG(zyn::WARNING)
        .put("%s Backlog of %" PRIu64 " bytes towards %s is over %" PRIu64 " - closing", name_.c_str(),
             backlog.queued(), Text(target).c_str(), EgressBacklog::kCloseAbove);
    target->DropQueuedFrames(&backlog);
    return false;
  }
  frame->Trace(RpcFrame::TracePoint::FORWARD);
  const RpcConnectionOptions& options = target->options();
  if (options.rpc_trace_logging && target->EgressQueuePending() <= RpcConnection::kTraceQueueLimit &&
      frame->IsDelayed(options.trace_latency_threshold)) {
    frame->PrintTraceInfo();
  }
  // Charged before sending so that the bytes are already counted when the connection takes the
  // frame; a refused frame gives its charge back below.
  frame->ChargeEgress(&backlog);
  const Status status = target->Send(frame, stream_priority_, discardable);
  if (!status.ok()) frame->ReleaseEgress();
  if (!status.ok() && discardable) {
    std::lock_guard<std::mutex> lock(mutex_);
    notify_destination_ = false;
  }
  return status.ok();
}

// `releasing` is the connection that is already letting go and so is not called back; null tells
// both ends.
void RpcStreamForwarderImpl::Release(const std::shared_ptr<RpcConnection>& releasing) {
  std::shared_ptr<RpcConnection> source;
  std::shared_ptr<RpcConnection> destination;
  bool notify_destination = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapping both out under the lock makes a repeated or re-entrant call harmless: it finds two
    // null pointers and calls nobody. The locals keep the connections alive for the calls below.
    source.swap(source_);
    destination.swap(destination_);
    notify_destination = notify_destination_;
  }
  ZYN_RPC_LOG(zyn::DEBUG).put("%s Releasing (%s)", name_.c_str(), Text(releasing).c_str());
  if (source) {
    ZYN_RPC_LOG(zyn::DEBUG).put("%s Releasing source %s", name_.c_str(), Text(source).c_str());
    if (source != releasing) source->ReleaseForwarder(stream_id_, stream_priority_, true);
  }
  if (destination) {
    ZYN_RPC_LOG(zyn::DEBUG).put("%s Releasing destination %s", name_.c_str(), Text(destination).c_str());
    if (destination != releasing) destination->ReleaseForwarder(stream_id_, stream_priority_, notify_destination);
  }
}

}  // namespace zyn::rpc
