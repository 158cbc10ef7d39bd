// zyn::rpc::RpcConnection: one RPC connection over one network connection,
// the implementation of zyn::rpc::Connection. The transport makes one for
// every network connection it opens or accepts, registers it and starts it;
// the connection then exchanges settings with its peer, reads frames and
// dispatches them to its channels, to new server channels or to stream
// forwarders, and writes what its channels and forwarders send through a
// four-priority egress queue.
//
// The work is split by concern:
//   rpc_connection.cc           construction, states, registration,
//                               forwarder bindings, scheduled close, Close
//   rpc_connection_setup.cc     accept, connect, start, settings, version
//   rpc_connection_receive.cc   the read loop and receive back-pressure
//   rpc_connection_dispatch.cc  control messages and stream messages
//   rpc_connection_send.cc      both Send paths, the egress queue, writes
//
// Always owned by a shared pointer. Timers and posted tasks hold it weakly
// and do nothing once it is gone; completions of network operations hold it
// strongly.
//
// Threads and locks: network completions, sending, the read loop, the
// keep-alive and the ping run on the asio dispatcher; watcher notifications
// and the registry's stream-open callback are posted to the user dispatcher.
// One recursive mutex (`mutex_`), shared with the ChannelContainer base,
// guards the state, the handlers, the timers, the maps, the endpoints and
// the peer's ids and services. It ranks after a channel's lock and before
// the egress queue's. Close releases it before calling forwarders, the
// transport, channels, the network connection's Close and the handlers; the
// stream dispatch runs without it, except that binding a forwarder holds it
// across the forwarder's first Send. Read and flow-control counters are
// atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/functional/hash.hpp>
#include <boost/system/error_code.hpp>
#include <boost/uuid/uuid.hpp>

#include "platform/net/connection.h"
#include "platform/net/endpoint.h"
#include "platform/runtime/dispatcher.h"
#include "platform/runtime/timer.h"
#include "rpc/connection/channel_container.h"
#include "rpc/connection/connection.h"
#include "rpc/connection/rpc_connection_options.h"
#include "rpc/connection/rpc_keepalive.h"
#include "rpc/connection/srr_queue.h"
#include "rpc/wire/rpc_frame.h"
#include "rpc/wire/status.h"
#include "rpc/wire/stream_priority.h"
#include "rpc/wire/zyn_rpc_message.h"

namespace zyn::rpc {

class ChannelFactory;
class ConnectionMetrics;
class ConnectionTransport;
class RpcMetrics;
class RpcPing;
class RpcStreamForwarder;
struct RpcChannelOptions;

// The frame being read: `state` 0 while its header is read, 1 while its body
// is read.
struct RpcFrameAssembler {
  uint32_t state = 0;
  RpcFramePtr frame;
};

class RpcConnection : public Connection, public ChannelContainer, public std::enable_shared_from_this<RpcConnection> {
 public:
  enum ConnectionType : int {
    CONNECTION_TYPE_CONNECT = 0,  // opened by this side
    CONNECTION_TYPE_ACCEPT = 1,   // accepted on a listening endpoint
  };

  enum ConnectionState : int {
    CONNECTION_STATE_INIT = 0,
    CONNECTION_STATE_CONNECTING = 1,
    CONNECTION_STATE_NEGOTIATING = 2,
    CONNECTION_STATE_CONNECTED = 3,
    CONNECTION_STATE_CLOSED = 4,
  };

  // `read_state_` values.
  enum ReadState : uint32_t {
    READ_STATE_IDLE = 0,
    READ_STATE_READING = 1,
    READ_STATE_SUSPENDED = 2,
  };

  using ConnectHandler = std::function<void(const boost::system::error_code&)>;
  using ForwarderMap =
      std::unordered_map<boost::uuids::uuid, std::shared_ptr<RpcStreamForwarder>, boost::hash<boost::uuids::uuid>>;
  using EgressQueue = zyn::sched::SrrQueue<RpcFramePtr, 4>;

  // Reading stops while this many received messages wait in channels...
  static constexpr uint64_t kRxSuspendThreshold = 2000;
  // ...and resumes when a dequeue leaves at most this many.
  static constexpr uint64_t kRxResumeThreshold = 1000;
  // Delayed-frame traces are printed only while the egress queue is shorter.
  static constexpr uint64_t kTraceQueueLimit = 10000;
  // Grace period of the deferred close of a connection nobody holds.
  static constexpr int64_t kDeferredCloseDelayNs = 300LL * 1000 * 1000 * 1000;

  // Called by the transport only. `asio_dispatcher` runs the connection's
  // network work; `user_dispatcher` its application-facing notifications.
  // Both dispatchers and the timer factory must outlive the connection.
  RpcConnection(uint32_t id, std::shared_ptr<ChannelFactory> channel_factory,
                std::weak_ptr<ConnectionTransport> transport, zyn::net::ConnectionPtr net_connection,
                const zyn::net::Endpoint& endpoint, ConnectionType type, const RpcConnectionOptions& options,
                std::shared_ptr<RpcMetrics> rpc_metrics, Dispatcher& user_dispatcher, Dispatcher& asio_dispatcher,
                TimerFactory& timer_factory, bool flow_control_disabled, bool insert_src_cert_thumbprint);
  // Drops the keep-alive, the ping, the timers, the channels and the
  // forwarders without telling anyone.
  ~RpcConnection() override;

  // --- Connection ---
  Status Send(ZynRpcMessage& message, RpcStreamPriority priority) override;
  bool RegisterChannel(const std::shared_ptr<RpcChannel>& channel) override;
  void DropQueuedFrames(const EgressBacklog* backlog) override;
  void UnregisterChannel(const std::shared_ptr<RpcChannel>& channel) override;
  void OnRxMsgQueued() override;
  void OnRxMsgDequeued() override;
  void OnRxMsgConsumed(const ZynRpcMessage& message) override;
  bool IsLocalFlowControlEnabled() const override;
  bool IsFlowControlGlobalFlagSet() const override { return flow_control_disabled_; }
  const zyn::net::Endpoint& GetRemoteEndpoint() const override { return remote_endpoint_; }
  zyn::net::PeerAuthentication GetRemoteAuthentication() const override;
  ConnectionInfo GetInfo() const override;
  void Close(CloseReason reason) override;
  bool RegisterOnClose(CloseCallback callback) override;
  void SetRpcVersion(quorix::zyn::rpc::RpcVersion version) override;
  TimerHandle ScheduleClose() override;

  // --- ChannelContainer ---
  // "RpcConnection[<id> <state> to|on <endpoint> <rx_window>]". Lock-free.
  std::string ToString() const override;

  // --- Set-up (rpc_connection_setup.cc) ---

  // First step of an accepted connection: takes the peer's endpoint, keeps
  // `on_connected` for the end of the negotiation, arms the negotiation
  // timer and enters Negotiating. On the asio dispatcher.
  void Accept(ConnectHandler on_connected);
  // First step of an opened connection: starts the network connect unless
  // one is under way or done. `on_connect` gets the connect's outcome (it
  // then calls SecretStart on success); `on_connected` is kept for the end
  // of the negotiation. A successful connect enters Negotiating and arms the
  // negotiation timer. Neither handler runs inside this call.
  void InternalAsyncConnect(ConnectHandler on_connect, ConnectHandler on_connected);
  // Starts an accepted or connected connection: sends this side's settings
  // with `local_endpoint_ids`, starts reading, the ping and the keep-alive.
  void SecretStart(const std::unordered_set<std::string>& local_endpoint_ids);

  // --- Forwarder bindings ---

  // Binds `forwarder` to `stream_id`. False when the connection is neither
  // Negotiating nor Connected, or the id is bound already.
  bool AddForwarder(const boost::uuids::uuid& stream_id, const std::shared_ptr<RpcStreamForwarder>& forwarder);
  // Unbinds the forwarder of `stream_id`, sends the peer a stream close at
  // `priority` when `send_close`, and returns the forwarder to the
  // transport's table.
  void ReleaseForwarder(const boost::uuids::uuid& stream_id, RpcStreamPriority priority, bool send_close);

  // --- Scheduled close ---

  // Closes the connection with `reason` after `delay_ms`, replacing an
  // earlier such timer. Nothing when already closed.
  void ScheduleClose(CloseReason reason, int delay_ms);

  // --- Sending frames (rpc_connection_send.cc) ---

  // Queues a relayed frame at `priority`. With `discardable` and a non-zero
  // `max_receive_window`, refuses it while that many frames wait. A frame of
  // the other header layout is copied into this connection's layout. Returns
  // SUCCESS or COMMUNICATION_ERROR, with an empty message. Any thread.
  Status Send(const RpcFramePtr& frame, RpcStreamPriority priority, bool discardable);
  // Frames waiting in the egress queue, not counting the one being written.
  uint64_t EgressQueueSize();
  // The same count read without taking a lock, for the per-frame trace
  // logging check. Lock-free.
  uint64_t EgressQueuePending() const { return egress_queue_.pending(); }
  // Records a connection byte offset the peer advertised. Lock-free.
  void SetRemoteByteOffset(uint64_t offset);

  // --- Egress budget (rpc_connection_send.cc) ---

  // Bytes of the frames waiting to be written or being written: those of
  // this connection's own streams and control, and relayed ones; of the
  // own, those that answer the peer's calls. Lock-free.
  uint64_t egress_own_bytes() const { return egress_own_bytes_.load(std::memory_order_relaxed); }
  uint64_t egress_answer_bytes() const { return egress_answer_bytes_.load(std::memory_order_relaxed); }
  uint64_t egress_relayed_bytes() const { return egress_relayed_bytes_.load(std::memory_order_relaxed); }
  uint64_t egress_bytes() const { return egress_own_bytes() + egress_relayed_bytes(); }
  // Whether queueing `size` more bytes takes the waiting bytes past the
  // connection's egress budget. Lock-free.
  bool EgressOverBudget(uint64_t size) const { return egress_bytes() + size > options_.egress_budget; }
  // Ends the relayed streams that hold the most of the bytes waiting here,
  // the largest first, until a frame of `size` bytes of the stream
  // `stream_id` fits the budget (that frame counted with its stream): each
  // loses its frames waiting here, both ends are told RESOURCE_EXHAUSTED and
  // the stream is closed on both. False when the stream `stream_id` is one
  // of them. Not under this connection's lock.
  bool ShedRelayedStreams(uint64_t size, const boost::uuids::uuid& stream_id);

  // Bytes held in the whole process in frames not received in full yet.
  static uint64_t PartialFrameBytes();

  // --- Queries ---
  STACK_OF(X509) * GetRemoteCertChain() const;
  std::string GetRemotePemChain() const;
  ConnectionState state() const;
  // The reason the connection was closed with; nullopt while it is open.
  std::optional<CloseReason> close_reason() const;
  ConnectionType connection_type() const { return connection_type_; }
  const zyn::net::Endpoint& endpoint() const { return endpoint_; }
  const zyn::net::Endpoint& local_endpoint() const { return local_endpoint_; }
  const RpcConnectionOptions& options() const { return options_; }
  uint32_t rpc_version() const;
  RpcFrame::FrameFormat frame_format() const;
  bool trace_flow() const;
  uint32_t read_state() const { return read_state_.load(); }
  uint64_t rx_queued() const { return rx_queued_.load(); }
  uint64_t rx_consumed_bytes() const { return rx_consumed_bytes_.load(); }
  uint64_t remote_byte_offset() const { return remote_byte_offset_.load(); }
  uint64_t tx_bytes() const { return tx_bytes_.load(); }
  uint64_t tx_dropped() const;
  std::vector<std::string> remote_endpoint_ids() const;
  std::vector<std::string> remote_services() const;
  // Whether a forwarder is bound to `stream_id`.
  bool HasForwarder(const boost::uuids::uuid& stream_id) const;
  // `rx_window` plus the payload bytes channels have consumed.
  uint64_t CalculateByteOffset() const;

  // "Init", "Connecting", "Negotiating", "Connected", "Closed".
  static const char* ConnectionStateToCStr(ConnectionState state);

  // Held while frames are taken out or made on this thread: a read callback
  // holds back the write of a relayed frame, and `messages` (the channel
  // scheduler's run) that of any frame, that would start on this thread
  // meanwhile; it starts when the outermost scope ends instead, together
  // with the frames queued behind it.
  class WriteBatchScope {
   public:
    explicit WriteBatchScope(bool messages = false);
    ~WriteBatchScope();
    WriteBatchScope(const WriteBatchScope&) = delete;
    WriteBatchScope& operator=(const WriteBatchScope&) = delete;

   private:
    const bool messages_;
  };

 private:
  // rpc_connection.cc
  static void DeferredClose(const std::weak_ptr<RpcConnection>& self, CloseReason reason);
  static void RttCallback(const std::weak_ptr<RpcConnection>& self, int64_t rtt_us);
  static void KeepAliveStateChangeCb(const std::weak_ptr<RpcConnection>& self, RpcKeepAlive::RpcKAState state);
  void OnLogCooldownTimer();
  void ReleaseForwarders(const ForwarderMap& forwarders, const std::shared_ptr<ConnectionTransport>& transport);
  void PostConnectionEstablished();
  std::string ToStringLocked() const;
  std::string WatcherName() const;
  // Negotiating or connected: the states in which frames are read and sent.
  bool IsOpen() const {
    const ConnectionState state = state_.load();
    return state == CONNECTION_STATE_NEGOTIATING || state == CONNECTION_STATE_CONNECTED;
  }

  // rpc_connection_setup.cc
  void ConnectCallback(const boost::system::error_code& ec, const ConnectHandler& on_connect,
                       const ConnectHandler& on_connected);
  void SendConnectionSettings(const std::unordered_set<std::string>& local_endpoint_ids);
  void OnNegotiationTimeout();
  void ArmNegotiationTimer();
  bool ProcessConnectionSettings(const SettingsMsg& settings, ConnectionTransport& transport, CloseReason& reason);

  // rpc_connection_receive.cc
  bool ReadStart();
  void ReadNext();
  void ReadDone();
  void ReadResume();
  void ReadCallback(const boost::system::error_code& ec, size_t bytes_read);
  void OnReadCompleted(const boost::system::error_code& ec, size_t bytes_read);
  // True for a network error by which a peer ends the connection in the
  // ordinary way: the end of its stream, or a reset right after its last
  // frame closed a stream (a peer that closes with bytes of ours unread).
  bool IsOrdinaryPeerEnd(const boost::system::error_code& ec) const;
  // Records whether the stream message just received closes its stream
  // (before the next read starts).
  void NoteStreamMessage(bool closes_stream) {
    if (closes_stream != last_received_closed_stream_.load(std::memory_order_relaxed)) {
      last_received_closed_stream_.store(closes_stream, std::memory_order_relaxed);
    }
  }
  // Reads what the socket has into rx_buffer_; inside this connection's read
  // callback the read is only noted, and started by StartDeferredRead.
  void ReadMore();
  void StartRead();
  void StartDeferredRead();
  // Makes rx_buffer_ (of the bulk size once rx_bulk_ is set) with the bytes
  // read ahead at its start.
  void PrepareRxBuffer();
  bool AssembleFrame(std::unique_lock<std::recursive_mutex>& lock);
  void ReadBodyRest();
  void ProcessBufferedFrames(std::unique_lock<std::recursive_mutex>& lock);
  void OnBodyRead(std::unique_lock<std::recursive_mutex>& lock);
  void ProcessDataMessageForKeepAlive();
  // The process-wide budget of partly received frames: ChargePartialFrame
  // takes `bytes` of it for the frame being read (false: no room, the frame
  // must wait), ReleasePartialFrame gives them back. Under the lock.
  bool ChargePartialFrame(uint64_t bytes);
  void ReleasePartialFrame();
  // The frame being read waits for room in that budget; RetryPartialBudget
  // (posted on the loop when a charge is given back) tries again.
  void WaitForPartialBudget(uint64_t bytes);
  void RetryPartialBudget();
  static void WakePartialFrameWaiter();
  // On close, under the lock: the frame being read and its charge go.
  void DropReceiveState();
  // The answers to the peer's calls waiting to be written are at the pause
  // mark: the peer is not read until they are down to the resume mark. (Only
  // answers: a peer that reads its answers is never paused for what this
  // side asks of it, so two such ends never wait on each other.)
  bool EgressPaused() const { return egress_answer_bytes() >= options_.egress_budget / 4; }
  bool EgressDrained() const { return egress_answer_bytes() <= options_.egress_budget / 8; }

  // rpc_connection_dispatch.cc
  bool ProcessControlMessage(const ZynRpcMessage& message, ConnectionTransport& transport, CloseReason& reason);
  bool ProcessKeepAliveRequest(const quorix::zyn::rpc::KeepAliveRequestMsg& request);
  bool ProcessKeepAliveResponse(const quorix::zyn::rpc::KeepAliveResponseMsg& response);
  // Takes the message over: a stream's message is handed to its channel.
  void ProcessZynRpcMessage(const RpcFramePtr& frame, ZynRpcMessage&& message,
                            const std::shared_ptr<ConnectionTransport>& transport);
  void ProcessUnknownStream(const RpcFramePtr& frame, const ZynRpcMessage& message,
                            const std::shared_ptr<ConnectionTransport>& transport);
  void OpenLocalServerStream(const ZynRpcMessage& message, RpcStreamPriority priority,
                             const RpcChannelOptions& channel_options, ConnectionTransport& transport);
  void ForwardNewStream(const RpcFramePtr& frame, const ZynRpcMessage& message, RpcStreamPriority priority,
                        const std::string& target, bool final, bool local,
                        const std::shared_ptr<ConnectionTransport>& transport);
  static ZynRpcMessage MakeStatusReply(const ZynRpcMessage& message, const Status& status);
  static void ReplyServiceNotRegistered(const ZynRpcMessage& message, const std::string& service,
                                        RpcStreamPriority priority, const std::shared_ptr<RpcConnection>& connection);
  // The opening frame of a stream reaching its named destination here,
  // relayed by service name: the destination removed and the thumbprint
  // header made from the peer's certificate (see below).
  RpcFramePtr NewFrameWithSrcCertThumbprint(const ZynRpcMessage& message);
  // The opening `frame` (decoded as `message`) as it is forwarded with the
  // thumbprint switch on: every "source-connection-thumbprint" header the
  // peer sent removed, then one made from the peer's certificate added (none
  // without a certificate); the destination removed when
  // `clear_destination`, everything else kept. `frame` itself when there is
  // nothing to change; null when the copy cannot be serialised.
  RpcFramePtr WithSrcCertThumbprint(const RpcFramePtr& frame, const ZynRpcMessage& message, bool clear_destination);

  // rpc_connection_send.cc

  // Starts the write held back for a WriteBatchScope, if there is one.
  void FlushHeldWrite();
  // `relayed`: a frame from the relayed-frame Send (see WriteBatchScope).
  void StartWrite(const RpcFramePtr& frame, bool relayed);
  void SendNext(const RpcFramePtr& frame);
  void WriteCallback(const boost::system::error_code& ec, uint64_t bytes_written);
  // The end of a write: the next frame to write, now tx_frame_, or null
  // (nothing queued, the connection closed, or closed here on an error).
  RpcFramePtr WriteDone(const boost::system::error_code& ec, uint64_t bytes_written);
  bool IsMessageFitRemoteWindow(uint64_t payload_size) const;
  // Counts a frame queued or handed to the writer against the egress budget.
  void CountEgress(const RpcFrame& frame);
  // Resumes a read paused for the egress once the own frames have drained.
  void ResumeReadIfDrained();

  const RpcConnectionOptions options_;
  const ConnectionType connection_type_;
  const zyn::net::Endpoint endpoint_;
  zyn::net::Endpoint local_endpoint_;
  zyn::net::Endpoint remote_endpoint_;
  std::shared_ptr<RpcMetrics> rpc_metrics_;
  std::shared_ptr<ConnectionMetrics> connection_metrics_;
  const zyn::net::ConnectionPtr net_connection_;
  uint32_t rpc_version_;
  RpcFrameAssembler frame_assembler_;
  // Bytes read ahead of the frames taken out so far: [rx_begin_, rx_end_) of
  // rx_buffer_. rx_ready_: the next frame is to come from them (ReadNext set
  // it); rx_processing_: a read loop is taking frames out. Under the lock.
  zyn::SharedBufferPtr rx_buffer_;
  size_t rx_begin_ = 0;
  size_t rx_end_ = 0;
  bool rx_ready_ = false;
  bool rx_processing_ = false;
  // A read asked for inside the read callback, started once the callback's
  // writes are out. Used by the loop thread only.
  bool rx_read_deferred_ = false;
  // The bytes read behind a long frame have filled rx_buffer_: the next
  // buffer gets the bulk size.
  bool rx_bulk_ = false;
  // Body bytes of the frame being read that are in (while the assembler's
  // state is 1). Under the lock.
  size_t rx_body_have_ = 0;
  EgressQueue egress_queue_;
  RpcFramePtr tx_frame_;
  // tx_frame_'s write waits for the end of a WriteBatchScope. Under the lock.
  bool tx_held_ = false;
  // The frames of the write in flight (tx_frame_ first) and their bytes, set
  // on the loop before the write starts and left alone until it completes.
  std::vector<RpcFramePtr> tx_batch_;
  // Bytes of tx_batch_'s own, answering and relayed frames.
  uint64_t tx_batch_own_ = 0;
  uint64_t tx_batch_answer_ = 0;
  uint64_t tx_batch_relayed_ = 0;
  // Written under the lock, read without it (see egress_bytes()).
  std::atomic<uint64_t> egress_own_bytes_{0};
  std::atomic<uint64_t> egress_answer_bytes_{0};
  std::atomic<uint64_t> egress_relayed_bytes_{0};
  // Reading is paused for the egress and that was logged, and how often it
  // was. Under the lock.
  bool egress_pause_logged_ = false;
  uint64_t egress_pauses_ = 0;
  // The connection held many bytes at some point: its end hands the freed
  // memory back to the system. Under the lock.
  bool held_large_ = false;
  // Bytes of the partial-frame budget the frame being read holds, and
  // whether it waits for room there. Under the lock.
  uint64_t rx_partial_charge_ = 0;
  bool rx_budget_wait_ = false;
  std::vector<boost::asio::const_buffer> tx_buffers_;
  mutable std::recursive_mutex mutex_;
  const std::shared_ptr<ChannelFactory> channel_factory_;
  ForwarderMap forwarders_;
  const std::weak_ptr<ConnectionTransport> transport_;
  Dispatcher& user_dispatcher_;
  Dispatcher& asio_dispatcher_;
  // The same dispatcher when it is a loop's own (null for others): a read's
  // callback runs as a turn of that loop.
  AsioDispatcher* const asio_loop_;
  TimerFactory& timer_factory_;
  std::vector<std::string> remote_endpoint_ids_;
  bool remote_endpoint_ids_set_ = false;
  std::vector<std::string> remote_services_;
  // Written under the lock; atomic so that ScheduleClose() may read it without.
  std::atomic<ConnectionState> state_{CONNECTION_STATE_INIT};
  std::optional<CloseReason> close_reason_;  // under mutex_
  TimerHandle negotiation_timer_;
  TimerHandle close_timer_;
  TimerHandle log_cooldown_timer_;
  std::atomic<uint32_t> read_state_{READ_STATE_IDLE};
  std::atomic<uint64_t> rx_queued_{0};
  std::shared_ptr<RpcKeepAlive> keepalive_;
  std::shared_ptr<RpcPing> ping_;
  CloseCallback on_close_;
  ConnectHandler connect_handler_;
  RpcFrame::FrameFormat frame_format_;
  const uint64_t rx_window_;
  std::atomic<uint64_t> rx_consumed_bytes_{0};
  std::atomic<bool> remote_flow_control_{false};
  std::atomic<uint64_t> remote_byte_offset_{0};
  std::atomic<uint64_t> tx_bytes_{0};
  uint64_t tx_dropped_ = 0;
  const bool flow_control_disabled_;
  std::atomic<bool> local_flow_control_{false};
  std::atomic<bool> trace_flow_{false};
  // The last stream message received closed its stream.
  std::atomic<bool> last_received_closed_stream_{false};
  const bool insert_src_cert_thumbprint_;
};

}  // namespace zyn::rpc
