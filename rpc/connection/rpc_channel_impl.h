// zyn::rpc::RpcChannelImpl: one end of a stream multiplexed on an RPC
// connection, the implementation of RpcChannel. The client end opens the
// stream; the server end is made by the connection's dispatch when the peer's
// open request arrives. Both are built only by RpcChannelFactory and always
// live in a shared pointer.
//
// Lifecycle: Open registers the channel on its connection; the client sends
// the open request with its stream settings and arms the activation timer,
// the server answers with the acknowledgement. Close unregisters at once and
// queues the close work (DoClose), which ends the calls, releases the
// connection and runs the activation and close callbacks.
//
// Calls: NewCall makes client calls, the first message of an unknown call id
// makes a server call through the service registry, and every later message
// goes to the call of its id. Stream flow control: every message of a stream
// with a local receive window carries the byte offset up to which the peer
// may send; payloads beyond the peer's window close the stream.
//
// Threading: public operations may be called from any thread and only queue
// work (`Append`); the queued bodies (`Do...`) run one at a time in
// `Process`, which the channel scheduler calls on the provider's user
// dispatcher. A channel the scheduler refuses (a priority outside low,
// normal and high) closes itself and runs its queue from a task on the
// timer factory's loop instead. A recursive mutex guards the stream state, the callbacks, the
// connection pointer, the call map and the activation timer; it ranks before
// the connection's lock. Flow-control counters and negotiated features are
// atomics. The operation queue has its own mutex, never held while an
// operation runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/intrusive_ptr.hpp>
#include <boost/uuid/uuid.hpp>

#include "platform/net/endpoint.h"
#include "platform/net/io_handler.h"
#include "platform/runtime/stopwatch.h"
#include "platform/runtime/timer.h"
#include "rpc/connection/queue.h"
#include "rpc/connection/rpc_channel.h"
#include "rpc/connection/rpc_channel_options.h"
#include "rpc/connection/rpc_stream_info.h"
#include "rpc/wire/egress_backlog.h"
#include "rpc/wire/rpc_call.h"
#include "rpc/wire/status.h"

namespace quorix::zyn::rpc {
class StreamSettingsMsg;
}  // namespace quorix::zyn::rpc

namespace zyn::rpc {

class ChannelScheduler;
class RpcFrame;
class RpcServiceRegistry;

// The stream version negotiated from a peer's stream settings (null: the
// message carried none, which means version 1): the highest common version of
// the `versions` list, else of the single `version` (3 counts as 2); 0 when
// no version is common. Used for the open request and the acknowledgement.
uint32_t NegotiateStreamVersion(const quorix::zyn::rpc::StreamSettingsMsg* settings);

// Applies a negotiated, non-zero `version` and the peer's requested features
// to `channel`: the version's features, plus short method names and flow
// control when requested, and trace exactly as requested.
void ApplyStreamSettings(RpcChannel& channel, const quorix::zyn::rpc::StreamSettingsMsg* settings, uint32_t version);

// "<null>" or the settings' protobuf short debug text, for log lines.
std::string StreamSettingsToString(const quorix::zyn::rpc::StreamSettingsMsg* settings);

class RpcChannelImpl : public RpcChannel, public std::enable_shared_from_this<RpcChannelImpl> {
 public:
  // Move-only, holding the bound arguments of every operation, a start's
  // copy of the client context included, in itself: queueing one allocates
  // nothing.
  using Operation = zyn::net::InlineFunction<void(), 128>;

  static constexpr std::chrono::nanoseconds kDefaultActivationTimeout = std::chrono::seconds(60);
  // An acknowledgement sent later than this after the open is logged.
  static constexpr int64_t kAckDelayWarningMs = 3000;

  // Called by the channel factory only. A client channel retains
  // `connection` until it releases it. `activation_timeout` bounds the wait
  // for the peer's acknowledgement; zero arms no timer.
  RpcChannelImpl(const std::string& endpoint, const std::string& service, const boost::uuids::uuid& stream_id,
                 RpcChannelSide side, std::shared_ptr<Connection> connection,
                 std::shared_ptr<RpcServiceRegistry> registry, std::shared_ptr<ChannelScheduler> scheduler,
                 TimerFactory& timers, const RpcChannelOptions& options,
                 std::chrono::nanoseconds activation_timeout = kDefaultActivationTimeout);
  // Tells the peer when the stream is still active, releases the connection
  // and drops calls, callbacks and queued operations without running them.
  ~RpcChannelImpl() override;

  RpcChannelImpl(const RpcChannelImpl&) = delete;
  RpcChannelImpl& operator=(const RpcChannelImpl&) = delete;

  // --- RpcChannel: stream lifecycle ---
  bool Open() override;
  void Open(ActivationCallback callback) override;
  Status Send(ZynRpcMessage& message) override;
  void Receive(ZynRpcMessage message) override;
  void Close(CloseReason reason) override;
  void Close(bool notify_peer, CloseReason reason) override;
  void SetOnClose(CloseCallback callback) override;
  void ReceiveAckStream() override;
  void SetRemoteByteOffset(uint64_t offset) override;

  // --- RpcChannel: calls ---
  CallHandle NewCall(const RpcMethod& method) override;
  void Start(const RpcCallPtr& call, const ClientContext& context,
             const std::shared_ptr<MessageConsumer>& consumer) override;
  void Send(const RpcCallPtr& call, const SharedBufferPtr& payload) override;
  void Complete(const RpcCallPtr& call, const SharedBufferPtr& payload, const Status& status) override;
  void Done(const RpcCallPtr& call, const Status& status) override;
  void Cancel(const RpcCallPtr& call) override;
  void UnlinkCall(uint64_t call_id) override;

  // --- RpcChannel: scheduling and descriptions ---
  bool Process(size_t max_operations) override;
  RpcChannelPriority Priority() const override { return priority_; }
  RpcStreamInfo GetInfo() const override;
  const boost::uuids::uuid& stream_id() const override { return stream_id_; }
  std::shared_ptr<Connection> connection() const override;
  const std::string& Name() const override { return name_; }
  std::string ToString() const override;

  // --- RpcChannel: negotiated settings ---
  void SetRpcVersion(quorix::zyn::rpc::RpcVersion version) override;
  void SetShortMethodNamesEnabled(bool enabled) override { short_method_names_.store(enabled); }
  void SetFlowControlEnabled(bool enabled) override { flow_control_.store(enabled); }
  void SetTraceEnabled(bool enabled) override { trace_.store(enabled); }
  bool ShortMethodNamesEnabled() const override { return short_method_names_.load(); }
  bool EgressFull() const override { return egress_->full(); }
  void WhenEgressDrained(std::function<void()> resume) override;
  bool FlowControlEnabled() const override { return flow_control_.load(); }
  bool TraceEnabled() const override { return trace_.load(); }

  // Handles one received frame of this stream as the dispatch does for a
  // known stream: close, window update, acknowledgement or data. True when
  // the frame was a close or was handed to Receive. Any thread.
  bool RxFrame(const boost::intrusive_ptr<RpcFrame>& frame, const std::shared_ptr<Connection>& connection);

  // Whether the peer's remaining window holds `payload_size` more bytes;
  // logs a WARNING when it does not.
  bool IsMessageFitRemoteWindow(uint64_t payload_size) const;

  // Whether this end limits what the peer may send: flow control negotiated
  // and a non-zero local receive window.
  bool IsLocalFlowControlEnabled() const;

  // The byte offset up to which the peer may send: processed + window.
  uint64_t CalculateByteOffset() const;

  // Raises the advertised offset to `offset` when higher.
  void SetByteOffset(uint64_t offset);

  // The description without taking the lock (the caller holds it or
  // accepts a snapshot).
  RpcStreamInfo get_info() const;

  // Number of operations waiting in the queue.
  uint64_t queued_operations() const { return queue_.size(); }
  // What the stream holds on its way to the peer.
  const EgressBacklog& egress_backlog() const { return *egress_; }
  // Received messages held back while the stream is full (flow-controlled
  // server streams only). Read on the channel's turn, or as a snapshot.
  size_t held_messages() const { return held_count_.load(); }
  uint32_t rpc_version() const { return rpc_version_.load(); }
  RpcChannelSide side() const { return side_; }
  bool is_closed() const;
  bool is_active() const;

 private:
  class PendingReceive;
  using CallMap = std::unordered_map<uint64_t, RpcCallPtr>;

  // The operation queue (rpc_channel_calls.cc). An append with `wake` false
  // leaves an idle queue unscheduled and owes its wake to the next append
  // that wakes: a client call that sends one message appends its link and
  // start that way, since its maker sends that message at once, so the loop
  // is woken once per call instead of racing the caller op by op.
  void Append(Operation operation, bool wake = true);
  void Schedule();
  // The loop task of a channel the scheduler refused: closes it (once) and
  // runs its queued operations.
  void RunRefused();
  uint64_t NextCallId() { return next_call_id_.fetch_add(1); }
  void LinkCall(const RpcCallPtr& call);
  void DoLinkCall(const RpcCallPtr& call);
  void DoReceive(const std::shared_ptr<PendingReceive>& pending);
  Status ReceiveForNewCall(const ZynRpcMessage& message);
  Status ReceiveForEstablishedCall(const ZynRpcMessage& message);
  void ReplyWithStatus(const ZynRpcMessage& message, const Status& status);
  void ScheduleWindowUpdateIfDue();
  bool HoldWhileFull(const std::shared_ptr<PendingReceive>& pending);
  void Deliver(const std::shared_ptr<PendingReceive>& pending);
  void DoReleaseHeld();

  static void DoStart(const RpcCallPtr& call, ClientContext context, const std::shared_ptr<MessageConsumer>& consumer);
  static void DoSend(const RpcCallPtr& call, const SharedBufferPtr& payload);
  static void DoComplete(const RpcCallPtr& call, const SharedBufferPtr& payload, const Status& status);
  static void DoDone(const RpcCallPtr& call, const Status& status);
  static void DoCancel(const RpcCallPtr& call);

  // The stream's own work (rpc_channel_impl.cc).
  void DoOpenStream();
  void DoAckStream(const Stopwatch& since_open);
  void DoReceiveAckStream();
  void DoClose(bool notify_peer, CloseReason reason);
  void DoCloseStream();
  void DoSetOnClose(const CloseCallback& callback);
  void DoWindowUpdate();
  void OnActivatingTimeout();
  void ReleaseConnection(const std::shared_ptr<Connection>& connection);
  void ReleaseCalls(const CallMap& calls);
  // Stream settings as this end offers (client) or grants (server) them.
  void FillStreamSettings(quorix::zyn::rpc::StreamSettingsMsg* settings, bool offer_all) const;
  ZynRpcMessage NewStreamMessage() const;

  // Identity, fixed at construction.
  const std::string name_;
  zyn::net::Endpoint endpoint_;
  const std::string service_;
  const boost::uuids::uuid stream_id_;
  const RpcChannelOptions options_;
  const RpcChannelSide side_;
  const uint32_t connection_id_;
  const RpcChannelPriority priority_;
  const std::chrono::nanoseconds activation_timeout_;
  const bool flow_control_global_flag_;
  const uint64_t window_;

  // Collaborators.
  const std::shared_ptr<RpcServiceRegistry> registry_;
  const std::shared_ptr<ChannelScheduler> scheduler_;
  TimerFactory& timers_;

  // Guarded by mutex_: the stream state, the connection, the calls, the
  // callbacks and the activation timer.
  mutable std::recursive_mutex mutex_;
  std::shared_ptr<Connection> connection_;
  CallMap calls_;
  bool closed_ = false;
  bool active_ = false;
  bool priority_sent_ = false;
  CloseReason close_reason_ = CloseReason::UNKNOWN;
  // Closed because the scheduler refused the channel: the activation
  // callback gets invalid_argument rather than not_connected.
  bool refused_ = false;
  ActivationCallback activation_callback_;
  CloseCallback close_callback_;
  TimerHandle activation_timer_;

  // Negotiated features, written by the dispatch, read by the calls.
  std::atomic<uint32_t> rpc_version_{0};
  std::atomic<bool> short_method_names_{false};
  std::atomic<bool> flow_control_{false};
  std::atomic<bool> trace_{false};

  // Stream flow control, in payload bytes: received and processed on this
  // end, the highest offset advertised to the peer, the peer's offset and
  // what was sent against it.
  std::atomic<uint64_t> received_{0};
  std::atomic<uint64_t> processed_{0};
  std::atomic<uint64_t> advertised_offset_{0};
  std::atomic<bool> remote_flow_control_{false};
  std::atomic<uint64_t> remote_offset_{0};
  std::atomic<uint64_t> sent_{0};
  std::atomic<bool> window_update_scheduled_{false};

  std::atomic<uint64_t> next_call_id_{0};

  // The pending RunRefused task; a leaf lock.
  std::mutex refused_mutex_;
  TimerHandle refused_task_;

  // What the stream holds on its way out, and the received messages held
  // back meanwhile (on the channel's turn only), with their count for
  // readers on other threads and whether a drain hook is armed.
  const EgressBacklogPtr egress_;
  std::deque<std::shared_ptr<PendingReceive>> held_;
  std::atomic<size_t> held_count_{0};
  bool release_armed_ = false;

  // Declared last, so that operations dropped at destruction still find
  // every member above alive.
  zyn::queue::SynchronizedQueue<Operation> queue_;
  std::atomic<bool> wake_owed_{false};
};

}  // namespace zyn::rpc
