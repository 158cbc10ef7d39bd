// RpcConnection: construction, states and text forms, registration, the
// stream-forwarder bindings, scheduled close, Close and the watcher
// notifications.
#include "rpc/connection/rpc_connection.h"

#include <cinttypes>
#include <utility>

#include <boost/uuid/uuid_io.hpp>

#include "platform/net/x509_certificate.h"
#include "platform/runtime/shared_buffer.h"
#include "platform/runtime/swap_destroy.h"
#include "rpc/connection/channel_factory.h"
#include "rpc/connection/connection_info.h"
#include "rpc/connection/connection_transport.h"
#include "rpc/connection/flow_control.h"
#include "rpc/connection/remote_service_manager.h"
#include "rpc/connection/rpc_channel.h"
#include "rpc/connection/rpc_metrics.h"
#include "rpc/connection/rpc_ping.h"
#include "rpc/connection/rpc_stream_forwarder.h"
#include "rpc/connection/rpc_version.h"
#include "rpc/connection/weak_callback.h"
#include "rpc/connection/zyn_rpc_connection_watcher.h"
#include "rpc/wire/rpc_log.h"

namespace zyn::rpc {

namespace {

// The egress sub-queues, heaviest first, each counting into the queue
// metrics of its priority.
std::array<RpcConnection::EgressQueue::KeyWeight, 4> EgressQueueConfig(ConnectionMetrics& metrics) {
  auto entry = [&metrics](RpcStreamPriority priority, uint64_t weight) {
    return RpcConnection::EgressQueue::KeyWeight{static_cast<uint32_t>(priority), weight,
                                                 metrics.GetStreamQueueMetrics(priority)};
  };
  return {entry(RPC_STREAM_PRIORITY_PELORIN, 10), entry(RPC_STREAM_PRIORITY_HIGH, 5),
          entry(RPC_STREAM_PRIORITY_NORMAL, 2), entry(RPC_STREAM_PRIORITY_LOW, 1)};
}

// A version pinned in the internal options wins over the highest supported one. The constructor
// still passes the result through SelectRpcVersion before applying it.
uint32_t ConfiguredRpcVersion(const RpcConnectionOptions& options) {
  if (options.internal && options.internal->rpc_version) return *options.internal->rpc_version;
  return kMaxSupportedRpcVersion;
}

RpcFrame::FrameFormat InitialFrameFormat(const RpcConnectionOptions& options) {
  // The && binds tighter than the conditional, so options without an internal part give TENTATIVE,
  // just like an internal part that does not force the legacy format.
  return options.internal && options.internal->force_legacy_format ? RpcFrame::FrameFormat::LEGACY
                                                                   : RpcFrame::FrameFormat::TENTATIVE;
}

}  // namespace

// Some members are built from others, and C++ initialises them in the order of their declaration,
// whatever this list says. The metrics must come before net_connection_, which moves the parameter
// they read the remote endpoint from, and after rpc_metrics_; the egress queue in turn needs the
// metrics. The given endpoint fills the local one on an accepted connection and the remote one on
// an outgoing connection, and the other stays default. asio_loop_ is null when the dispatcher is
// not an AsioDispatcher.
RpcConnection::RpcConnection(uint32_t id, std::shared_ptr<ChannelFactory> channel_factory,
                             std::weak_ptr<ConnectionTransport> transport, zyn::net::ConnectionPtr net_connection,
                             const zyn::net::Endpoint& endpoint, ConnectionType type,
                             const RpcConnectionOptions& options, std::shared_ptr<RpcMetrics> rpc_metrics,
                             Dispatcher& user_dispatcher, Dispatcher& asio_dispatcher, TimerFactory& timer_factory,
                             bool flow_control_disabled, bool insert_src_cert_thumbprint)
    : Connection(id, CONNECTION_PRIORITY_NORMAL),
      ChannelContainer(mutex_),
      options_(options),
      connection_type_(type),
      endpoint_(endpoint),
      local_endpoint_(type == CONNECTION_TYPE_ACCEPT ? endpoint : zyn::net::Endpoint()),
      remote_endpoint_(type == CONNECTION_TYPE_CONNECT ? endpoint : zyn::net::Endpoint()),
      rpc_metrics_(std::move(rpc_metrics)),
      connection_metrics_(rpc_metrics_->connection_metrics().Get(net_connection->GetRemoteEndpoint())),
      net_connection_(std::move(net_connection)),
      rpc_version_(ConfiguredRpcVersion(options)),
      egress_queue_(EgressQueueConfig(*connection_metrics_)),
      channel_factory_(std::move(channel_factory)),
      transport_(std::move(transport)),
      user_dispatcher_(user_dispatcher),
      asio_dispatcher_(asio_dispatcher),
      asio_loop_(dynamic_cast<AsioDispatcher*>(&asio_dispatcher)),
      timer_factory_(timer_factory),
      frame_format_(InitialFrameFormat(options)),
      rx_window_(options.flow_control.rx_window),
      flow_control_disabled_(flow_control_disabled),
      insert_src_cert_thumbprint_(insert_src_cert_thumbprint) {
  ZYN_RPC_LOG(zyn::TRACE).put("Created %s", ToString().c_str());
  SetRpcVersion(static_cast<quorix::zyn::rpc::RpcVersion>(SelectRpcVersion(rpc_version_)));
  ZYN_RPC_LOG(zyn::DEBUG)
      .put("%s ConnectionFlowControl local %s", ToString().c_str(),
           IsLocalFlowControlEnabled() ? "enabled" : "disabled");
  ZYN_RPC_LOG(zyn::DEBUG).put("%s RPC Connection options %s", ToString().c_str(), options_.to_string().c_str());
}

RpcConnection::~RpcConnection() {
  ZYN_RPC_LOG(zyn::TRACE).put("Destroying %s", ToString().c_str());
  // These locals are declared outside the locked block, so what they take over is destroyed after
  // the mutex is released. A destructor that takes another lock or waits for a running callback
  // then cannot block against this one.
  std::shared_ptr<RpcKeepAlive> keepalive;
  std::shared_ptr<RpcPing> ping;
  TimerHandle negotiation_timer;
  TimerHandle close_timer;
  ForwarderMap forwarders;
  {
    // No handler is called from here: the connect handler is discarded, whereas Close takes it out
    // and calls it.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    keepalive.swap(keepalive_);
    ping.swap(ping_);
    negotiation_timer.swap(negotiation_timer_);
    close_timer.swap(close_timer_);
    forwarders.swap(forwarders_);
    zyn::swap_destroy(connect_handler_);
    DropReceiveState();
  }
  // Every frame it held goes here at the latest (completions hold the
  // connection): one that held many bytes gives the freed pages back.
  if (held_large_) {
    egress_queue_.remove_if([](const RpcFramePtr&) { return true; });
    tx_batch_.clear();
    rx_buffer_.reset();
    zyn::TrimFreedMemory();
  }
  ZYN_RPC_LOG(zyn::TRACE).put("%s Destroyed", ToString().c_str());
  // The channels go with the ChannelContainer base, after this body and
  // outside the lock; the forwarders, keep-alive and ping with the locals.
}

// --- Text forms and queries ---

const char* RpcConnection::ConnectionStateToCStr(ConnectionState state) {
  // Without a default label, a compiler that checks switches over enums can report a state that
  // was added without a text. The return after the switch serves values outside the enum.
  switch (state) {
    case CONNECTION_STATE_INIT:
      return "Init";
    case CONNECTION_STATE_CONNECTING:
      return "Connecting";
    case CONNECTION_STATE_NEGOTIATING:
      return "Negotiating";
    case CONNECTION_STATE_CONNECTED:
      return "Connected";
    case CONNECTION_STATE_CLOSED:
      return "Closed";
  }
  return "<RpcConnection::ConnectionState::INVALID>";
}

// Reads only constant and atomic members, so it takes no lock: log lines
// may be written under any lock, and ScheduleClose() runs under the hold
// count's mutex.
std::string RpcConnection::ToString() const { return ToStringLocked(); }

std::string RpcConnection::ToStringLocked() const {
  // The largest 64-bit window has 20 digits, so with the bracket and the terminator at most 22 of
  // the 64 bytes are used. The whole text reads like "RpcConnection[7 Connected to <uri> 65536]".
  // It runs without the lock as well, through ToString, so a member added here must be constant or
  // atomic.
  char text[64];
  std::snprintf(text, sizeof(text), "%" PRIu64 "]", rx_window_);
  return "RpcConnection[" + std::to_string(id()) + " " + ConnectionStateToCStr(state_.load()) + " " +
         (connection_type_ == CONNECTION_TYPE_CONNECT ? "to " : "on ") + endpoint_.uri() + " " + text;
}

// Leaves out the state that ToString prints, so the name given to the watcher stays the same while
// the connection moves from one state to the next.
std::string RpcConnection::WatcherName() const {
  return "RpcConnection[" + std::to_string(id()) + " " + (connection_type_ == CONNECTION_TYPE_CONNECT ? "to " : "on ") +
         endpoint_.uri() + " " + std::to_string(rx_window_) + "]";
}

RpcConnection::ConnectionState RpcConnection::state() const { return state_.load(); }

std::optional<CloseReason> RpcConnection::close_reason() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return close_reason_;
}

uint32_t RpcConnection::rpc_version() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return rpc_version_;
}

RpcFrame::FrameFormat RpcConnection::frame_format() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return frame_format_;
}

bool RpcConnection::trace_flow() const { return trace_flow_.load(); }

uint64_t RpcConnection::tx_dropped() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return tx_dropped_;
}

// Returned by value: the copy is made under the lock, so the caller can read it freely while the
// connection replaces its own list.
std::vector<std::string> RpcConnection::remote_endpoint_ids() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return remote_endpoint_ids_;
}

std::vector<std::string> RpcConnection::remote_services() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return remote_services_;
}

bool RpcConnection::HasForwarder(const boost::uuids::uuid& stream_id) const {
  // The answer may be out of date as soon as the lock is released. Code that wants to add a
  // binding should go by the result of AddForwarder, which tests and inserts in one step.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return forwarders_.count(stream_id) != 0;
}

bool RpcConnection::IsLocalFlowControlEnabled() const {
  // Both conditions count: the flag alone does not enable flow control when the configured window
  // is one that flowcontrol treats as disabled.
  return local_flow_control_.load() && flowcontrol::IsFlowControlEnabledForWindow(rx_window_);
}

// The offset is absolute, counted from the start of the connection: with 3000 bytes consumed and a
// window of 65536 it is 68536. It moves forward as data is consumed, not as data arrives.
uint64_t RpcConnection::CalculateByteOffset() const { return rx_consumed_bytes_.load() + rx_window_; }

zyn::net::PeerAuthentication RpcConnection::GetRemoteAuthentication() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return net_connection_->GetPeerAuthentication();
}

STACK_OF(X509) * RpcConnection::GetRemoteCertChain() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return net_connection_->GetPeerCertStack();
}

std::string RpcConnection::GetRemotePemChain() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return net_connection_->GetPeerPemChain();
}

ConnectionInfo RpcConnection::GetInfo() const {
  // One lock hold covers the whole snapshot, so the endpoint ids and the services in it belong to
  // the same moment.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ConnectionInfo info;
  info.id = id();
  info.priority = priority();
  info.remote_endpoint_ids = remote_endpoint_ids_;
  info.remote_services = remote_services_;
  info.net_info = net_connection_->GetInfo();
  return info;
}

// --- Registration ---

bool RpcConnection::RegisterChannel(const std::shared_ptr<RpcChannel>& channel) {
  {
    // The state test and the registration share one lock hold, and Close sets CLOSED under the
    // same mutex. A channel therefore either enters the map before Close notifies the channels, or
    // is refused here and closed by this method; it cannot be left open on a dead connection.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (state_.load() != CONNECTION_STATE_CLOSED) {
      ChannelContainer::RegisterChannel(channel);
      return true;
    }
    ZYN_RPC_LOG(zyn::WARNING).put("%s RegisterChannel - is already closed", ToStringLocked().c_str());
  }
  // Outside the connection lock: a channel's close takes the channel's own
  // lock, which ranks before ours.
  channel->Close(false, CloseReason::UNKNOWN);
  return false;
}

void RpcConnection::UnregisterChannel(const std::shared_ptr<RpcChannel>& channel) {
  ChannelContainer::UnregisterChannel(channel);
}

bool RpcConnection::RegisterOnClose(CloseCallback callback) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // An empty callback clears the handler and is accepted in every state, also after the close. To
  // replace a handler the owner must clear it first, as a second one is refused below.
  if (!callback) {
    on_close_ = nullptr;
    ZYN_RPC_LOG(zyn::DEBUG).put("%s Reset OnClose handler", ToStringLocked().c_str());
    return true;
  }
  if (on_close_) {
    ZYN_RPC_LOG(zyn::WARNING).put("%s Cannot set a new OnClose handler", ToStringLocked().c_str());
    return false;
  }
  // Close has already taken its handler by now, so a callback stored here would not be run. The
  // false result tells the caller to deal with the closed connection itself.
  if (state_.load() == CONNECTION_STATE_CLOSED) {
    ZYN_RPC_LOG(zyn::WARNING).put("%s is already closed, cannot set OnClose handler", ToStringLocked().c_str());
    return false;
  }
  on_close_ = std::move(callback);
  return true;
}

// --- Forwarder bindings ---

bool RpcConnection::AddForwarder(const boost::uuids::uuid& stream_id,
                                 const std::shared_ptr<RpcStreamForwarder>& forwarder) {
  // Held from the open test to the insertion, so Close cannot swap the map out in between and
  // leave a binding behind that it would not release.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const std::string id_text = boost::uuids::to_string(stream_id);
  if (!IsOpen()) {
    ZYN_RPC_LOG(zyn::DEBUG)
        .put("%s Can't add RpcStreamForwarder[%s] - not connected", ToStringLocked().c_str(), id_text.c_str());
    return false;
  }
  // A duplicate stream id keeps the binding that is already there; the new forwarder is not
  // stored, and the false result leaves it with the caller.
  if (forwarders_.count(stream_id) != 0) {
    ZYN_RPC_LOG(zyn::ERROR)
        .tag("errorCode:RPC60")
        .put("%s Can't add RpcStreamForwarder[%s] - already present", ToStringLocked().c_str(), id_text.c_str());
    return false;
  }
  ZYN_RPC_LOG(zyn::DEBUG).put("%s Adding RpcStreamForwarder[%s]", ToStringLocked().c_str(), id_text.c_str());
  forwarders_.emplace(stream_id, forwarder);
  return true;
}

void RpcConnection::ReleaseForwarder(const boost::uuids::uuid& stream_id, RpcStreamPriority priority, bool send_close) {
  // Both references outlive the locked block, because the transport is called after the lock is
  // released and the forwarder may lose its last reference there.
  std::shared_ptr<RpcStreamForwarder> forwarder;
  std::shared_ptr<ConnectionTransport> transport;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const std::string id_text = boost::uuids::to_string(stream_id);
    auto it = forwarders_.find(stream_id);
    if (it == forwarders_.end()) {
      ZYN_RPC_LOG(zyn::DEBUG)
          .put("%s Can't release RpcStreamForwarder[%s] - not found", ToStringLocked().c_str(), id_text.c_str());
      return;
    }
    ZYN_RPC_LOG(zyn::DEBUG).put("%s Releasing RpcStreamForwarder[%s]", ToStringLocked().c_str(), id_text.c_str());
    // Moved out before the erase, which destroys the map entry. With the entry gone, a second
    // release of the same stream id ends at the "not found" branch, so the close message is sent
    // at most once per binding.
    forwarder = std::move(it->second);
    forwarders_.erase(it);
    transport = transport_.lock();
    if (forwarder && send_close) {
      ZYN_RPC_LOG(zyn::DEBUG)
          .put("%s Sending close stream for stream id[%s]", ToStringLocked().c_str(), id_text.c_str());
      ZynRpcMessage close;
      close.set_stream_id(stream_id);
      close.mutable_stream_control()->set_close_stream(true);
      Send(close, priority);
    }
  }
  // Called without the connection lock, so the remote service manager can take its own locks or
  // call back into this connection without a lock-order conflict.
  if (transport && forwarder) {
    transport->RemoteServices().ReleaseStreamForwarder(forwarder, shared_from_this());
  }
}

// Works on a map that Close has already swapped out of the connection, so it needs no lock and
// nobody else can change the map during the loops.
void RpcConnection::ReleaseForwarders(const ForwarderMap& forwarders,
                                      const std::shared_ptr<ConnectionTransport>& transport) {
  const std::string text = ToString();
  if (forwarders.empty()) {
    ZYN_RPC_LOG(zyn::DEBUG).put("%s No stream forwarders to release", text.c_str());
    return;
  }
  ZYN_RPC_LOG(zyn::DEBUG).put("%s Releasing stream forwarders", text.c_str());
  // shared_from_this throws once the last owner is gone, so this helper cannot be used from the
  // destructor, which just lets its map go.
  const std::shared_ptr<RpcConnection> self = shared_from_this();
  if (transport) {
    for (const auto& entry : forwarders) transport->RemoteServices().ReleaseStreamForwarder(entry.second, self);
    return;
  }
  ZYN_RPC_LOG(zyn::DEBUG)
      .put("%s Can't release stream forwarders to transport because it is already destroyed", text.c_str());
  // Without a transport there is no service manager to go through, so the forwarders are told
  // directly that this connection has left them.
  for (const auto& entry : forwarders) {
    if (entry.second) entry.second->Release(self);
  }
}

// --- Scheduled and deferred close ---

TimerHandle RpcConnection::ScheduleClose() {
  // The atomic state is read without the mutex, since this overload may run under another lock. A
  // null handle tells the caller that nothing was scheduled.
  if (state_.load() == CONNECTION_STATE_CLOSED) {
    ZYN_RPC_LOG(zyn::DEBUG).put("%s Not scheduling deferred close", ToString().c_str());
    return nullptr;
  }
  // The timer holds the connection weakly, so a pending close does not keep it alive. Unlike the
  // overload with a reason, this one stores nothing: the handle belongs to the caller.
  std::weak_ptr<RpcConnection> self = weak_from_this();
  return timer_factory_.Schedule(kDeferredCloseDelayNs, [self] { DeferredClose(self, CloseReason::UNKNOWN); });
}

void RpcConnection::ScheduleClose(CloseReason reason, int delay_ms) {
  // Declared before the lock guard and so destroyed after it: the handle of the replaced timer is
  // let go once the mutex is free.
  TimerHandle replaced;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (state_.load() == CONNECTION_STATE_CLOSED) {
    ZYN_RPC_LOG(zyn::DEBUG).put("%s Not scheduling deferred close", ToStringLocked().c_str());
    return;
  }
  std::weak_ptr<RpcConnection> self = weak_from_this();
  // The latest call wins, with its own delay and reason. The delay is widened before it is
  // multiplied: 5000 ms become 5,000,000,000 ns, which would overflow a 32-bit int.
  replaced = std::exchange(close_timer_, timer_factory_.Schedule(static_cast<int64_t>(delay_ms) * 1000 * 1000,
                                                                 [self, reason] { DeferredClose(self, reason); }));
}

void RpcConnection::DeferredClose(const std::weak_ptr<RpcConnection>& self, CloseReason reason) {
  // The local strong reference must last through Close, which calls shared_from_this and
  // unregisters the connection from the transport, perhaps giving up the last other owner.
  if (std::shared_ptr<RpcConnection> connection = self.lock()) connection->Close(reason);
}

void RpcConnection::OnLogCooldownTimer() {
  // Takes the handle out under the lock and, being declared before the guard, destroys it after
  // the unlock. The member is empty afterwards, so it no longer stands for a running cooldown.
  TimerHandle fired;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  fired.swap(log_cooldown_timer_);
}

void RpcConnection::RttCallback(const std::weak_ptr<RpcConnection>& self, int64_t rtt_us) {
  // A measurement that arrives after the connection was destroyed is dropped; otherwise the
  // reference keeps the metrics alive for the report.
  std::shared_ptr<RpcConnection> connection = self.lock();
  if (!connection) return;
  ZYN_RPC_LOG(zyn::DEBUG)
      .put("%s Current turn around time %li", connection->ToString().c_str(), static_cast<long>(rtt_us));
  connection->connection_metrics_->report_rtt(std::chrono::microseconds(rtt_us));
}

void RpcConnection::KeepAliveStateChangeCb(const std::weak_ptr<RpcConnection>& self, RpcKeepAlive::RpcKAState state) {
  std::shared_ptr<RpcConnection> connection = self.lock();
  if (!connection) return;
  ZYN_RPC_LOG(zyn::DEBUG)
      .put("%s Keepalive - state changed to %s", connection->ToString().c_str(), RpcKeepAlive::StateToCStr(state));
  // Other states are only logged. The posted task holds the connection weakly again, so it does
  // nothing if the connection is gone by the time it runs.
  if (state == RpcKeepAlive::CLOSE_CONNECTION) {
    // Posted: the keep-alive is still inside its own state change.
    connection->asio_dispatcher_.Post([self] { DeferredClose(self, CloseReason::KEEPALIVE_EXPIRED); });
  }
}

// --- Close ---

void RpcConnection::Close(CloseReason reason) {
  ZYN_RPC_LOG(zyn::INFO).put("%s Closing (%s)", ToString().c_str(), CloseReasonToCStr(reason));
  // A write held back for the end of a batch still goes out first, as far
  // as the socket takes it at once.
  FlushHeldWrite();

  if (GetRemoteAuthentication().certificate() && GetRpcConnectionWatcher()) {
    // The watcher runs on the user dispatcher, not on the thread that closes. The task holds the
    // connection weakly and looks the watcher up again, since either may be gone when it runs.
    std::weak_ptr<RpcConnection> self = weak_from_this();
    user_dispatcher_.Post([self] {
      std::shared_ptr<RpcConnection> connection = self.lock();
      std::shared_ptr<ZynRpcConnectionWatcher> watcher = GetRpcConnectionWatcher();
      if (connection && watcher) watcher->OnConnectionClosed(connection);
    });
  }

  // Everything the locked block takes from the connection lands in these locals. The calls further
  // down then work on them without the mutex, so forwarders, channels and handlers may take their
  // own locks or call back into the connection.
  std::shared_ptr<RpcKeepAlive> keepalive;
  std::shared_ptr<RpcPing> ping;
  TimerHandle negotiation_timer;
  TimerHandle close_timer;
  TimerHandle log_cooldown_timer;
  ForwarderMap forwarders;
  std::shared_ptr<ConnectionTransport> transport;
  ConnectHandler connect_handler;
  CloseCallback on_close;
  std::vector<RpcFramePtr> unwritten;
  bool held_large = false;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // A second close ends here, before anything is taken, so the connect handler and the close
    // handler run at most once and the first reason is kept.
    if (state_.load() == CONNECTION_STATE_CLOSED) {
      ZYN_RPC_LOG(zyn::WARNING).put("%s is already closed", ToStringLocked().c_str());
      return;
    }
    ZYN_RPC_LOG(zyn::TRACE)
        .put("RpcConnection::ReadStart %s state switch to CONNECTION_STATE_CLOSED", ToStringLocked().c_str());
    // From this point RegisterChannel, RegisterOnClose and both ScheduleClose overloads refuse.
    // The change has to share the lock hold with the swaps below, or something could be registered
    // after its container was emptied.
    state_ = CONNECTION_STATE_CLOSED;
    close_reason_ = reason;
    negotiation_timer.swap(negotiation_timer_);
    close_timer.swap(close_timer_);
    log_cooldown_timer.swap(log_cooldown_timer_);
    keepalive.swap(keepalive_);
    ping.swap(ping_);
    forwarders.swap(forwarders_);
    // Locked once and kept to the end, so the forwarders and the unregistration below see the same
    // transport, or both see none.
    transport = transport_.lock();
    connect_handler.swap(connect_handler_);
    on_close.swap(on_close_);
    // Nothing more is written or read: what waited goes now, not with the
    // connection, which others may hold for a while yet.
    unwritten = egress_queue_.remove_if([](const RpcFramePtr&) { return true; });
    // The byte counters are zeroed in the same lock hold that empties the queue, so they do not go
    // on counting frames that are no longer there.
    egress_own_bytes_.store(0, std::memory_order_relaxed);
    egress_answer_bytes_.store(0, std::memory_order_relaxed);
    egress_relayed_bytes_.store(0, std::memory_order_relaxed);
    DropReceiveState();
    // Copied while the lock is held, because the decision to trim is taken after it is released.
    held_large = held_large_;
  }
  // The frames are freed outside the lock and before the trim, which can only give back pages that
  // are already free.
  unwritten.clear();
  if (held_large) zyn::TrimFreedMemory();

  ReleaseForwarders(forwarders, transport);
  if (!transport) {
    ZYN_RPC_LOG(zyn::DEBUG)
        .put("%s Not unregistering self from transport because it is already destroyed", ToString().c_str());
  } else {
    ZYN_RPC_LOG(zyn::DEBUG).put("%s Unregistering self from transport", ToString().c_str());
    // Unregistering may drop the transport's reference to this connection, so the caller must hold
    // one of its own until Close returns, as DeferredClose does.
    transport->UnregisterConnection(shared_from_this());
  }
  // Registration is refused from now on, so the container's map holds every
  // channel this connection will ever have; they are closed outside the lock.
  ChannelContainer::NotifyChannelsOnDown(reason);
  // The socket layer is closed after the channels have been told, so they learn the reason given
  // to Close before the net connection goes down.
  net_connection_->Close(zyn::net::CloseReason::LOCAL);
  // A connect handler that is still waiting gets not_connected, so whoever started the connect is
  // not left without an answer.
  if (connect_handler) connect_handler(boost::system::errc::make_error_code(boost::system::errc::not_connected));
  // Runs last: the owner's callback finds the connection unregistered, its forwarders released and
  // its channels notified.
  if (on_close) on_close(reason);
}

// --- Watcher ---

void RpcConnection::PostConnectionEstablished() {
  // Without a peer certificate or a watcher there is nobody to tell, so the names and the chain
  // are not built.
  if (!GetRemoteAuthentication().certificate() || !GetRpcConnectionWatcher()) return;
  std::weak_ptr<RpcConnection> self = weak_from_this();
  // The endpoint, id, name and chain are gathered now and travel with the task by value, so the
  // user dispatcher's thread need not read them from the connection.
  std::string endpoint = endpoint_.uri();
  const uint32_t connection_id = id();
  std::string name = WatcherName();
  std::vector<zyn::net::X509CertificatePtr> chain =
      zyn::net::X509Certificate::FromX509StackToVector(net_connection_->GetPeerCertStack());
  user_dispatcher_.Post([self, endpoint, connection_id, name, chain] {
    std::shared_ptr<RpcConnection> connection = self.lock();
    std::shared_ptr<ZynRpcConnectionWatcher> watcher = GetRpcConnectionWatcher();
    if (!connection || !watcher) return;
    // Passed to the watcher to fill in; it stays UNKNOWN when the watcher refuses without giving a
    // reason.
    CloseReason reason = CloseReason::UNKNOWN;
    const std::vector<zyn::net::X509CertificatePtr> copy = chain;
    if (!watcher->OnConnectionEstablished(connection, endpoint, connection_id, name, copy, reason)) {
      ZYN_RPC_LOG(zyn::INFO).put("RpcConnection::ZynRpcConnectionWatcher %s will be closed with close reason: %s",
                                 connection->ToString().c_str(), CloseReasonToCStr(reason));
    }
  });
}

}  // namespace zyn::rpc
