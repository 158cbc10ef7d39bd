// RpcConnection set-up: the accept and connect paths, the start that sends
// this side's settings and starts reading, the keep-alive and the ping, the
// negotiation timer, the peer's settings and the RPC version they select.
#include <utility>

#include "rpc/connection/connection_transport.h"
#include "rpc/connection/keepalive_messages.h"
#include "rpc/connection/rpc_connection.h"
#include "rpc/connection/rpc_ping.h"
#include "rpc/connection/rpc_service_registry.h"
#include "rpc/connection/rpc_version.h"
#include "rpc/connection/weak_callback.h"
#include "rpc/wire/endpoint_ids.h"
#include "rpc/wire/rpc_log.h"

namespace zyn::rpc {

namespace {

constexpr int64_t kNsPerSecond = 1000LL * 1000 * 1000;

}  // namespace

// The timeout is in whole seconds and is scaled to nanoseconds for the timer factory; zero or a
// negative value means negotiation has no time limit. The callback is given a weak pointer, so a
// pending timer does not keep the connection alive.
void RpcConnection::ArmNegotiationTimer() {
  if (options_.negotiation_timeout <= 0) return;
  // The new handle is stored before the old one, held in replaced, is destroyed at the end of the
  // function.
  TimerHandle replaced = std::exchange(
      negotiation_timer_,
      timer_factory_.Schedule(options_.negotiation_timeout * kNsPerSecond,
                              WeakCallback0<RpcConnection>(&RpcConnection::OnNegotiationTimeout, weak_from_this())));
}

// The accepting side has no connect step, so it goes straight to negotiation and keeps the handler
// for later. Arming the timer before changing the state works because the lock is held:
// OnNegotiationTimeout on another thread has to wait for it and then sees NEGOTIATING.
void RpcConnection::Accept(ConnectHandler on_connected) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  remote_endpoint_ = net_connection_->GetRemoteEndpoint();
  connect_handler_ = std::move(on_connected);
  ZYN_RPC_LOG(zyn::TRACE)
      .put("RpcConnection::Accept %s state switch to CONNECTION_STATE_NEGOTIATING", ToStringLocked().c_str());
  ArmNegotiationTimer();
  state_ = CONNECTION_STATE_NEGOTIATING;
}

// A call made while an attempt is running or the connection is up returns without calling either
// handler. From the other states it starts a new attempt, which is why a failed connect puts the
// state back to INIT.
void RpcConnection::InternalAsyncConnect(ConnectHandler on_connect, ConnectHandler on_connected) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const ConnectionState state = state_.load();
  if (state == CONNECTION_STATE_CONNECTING || state == CONNECTION_STATE_NEGOTIATING ||
      state == CONNECTION_STATE_CONNECTED) {
    return;
  }
  ZYN_RPC_LOG(zyn::TRACE).put("%s Connecting to '%s'", ToStringLocked().c_str(), endpoint_.uri().c_str());
  // The strong reference in the callback keeps the connection alive until the network layer has
  // reported the result.
  std::shared_ptr<RpcConnection> self = shared_from_this();
  net_connection_->Connect([self, on_connect = std::move(on_connect),
                            on_connected = std::move(on_connected)](const boost::system::error_code& ec) {
    self->ConnectCallback(ec, on_connect, on_connected);
  });
  ZYN_RPC_LOG(zyn::TRACE)
      .put("RpcConnection::InternalAsyncConnect %s state switch to CONNECTION_STATE_CONNECTING",
           ToStringLocked().c_str());
  // ConnectCallback takes the same lock, so a completion on another thread cannot write its own
  // state before this one is set.
  state_ = CONNECTION_STATE_CONNECTING;
}

// on_connect gets the result on success and on failure alike, while on_connected is kept only on
// success, to be used once negotiation is over.
void RpcConnection::ConnectCallback(const boost::system::error_code& ec, const ConnectHandler& on_connect,
                                    const ConnectHandler& on_connected) {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!ec) {
      ZYN_RPC_LOG(zyn::TRACE)
          .put("RpcConnection::ConnectCallback %s state switch to CONNECTION_STATE_NEGOTIATING",
               ToStringLocked().c_str());
      local_endpoint_ = net_connection_->GetLocalEndpoint();
      state_ = CONNECTION_STATE_NEGOTIATING;
      connect_handler_ = on_connected;
      // The settings exchange is bounded on this side too: a peer that
      // accepts and never answers would otherwise hold the connection in
      // negotiation for good.
      ArmNegotiationTimer();
    } else {
      ZYN_RPC_LOG(zyn::WARNING)
          .put("%s Couldn't connect to %s (error: %i-%s)", ToStringLocked().c_str(), endpoint_.uri().c_str(),
               ec.value(), ec.message().c_str());
      ZYN_RPC_LOG(zyn::TRACE)
          .put("RpcConnection::ConnectCallback %s state switch to CONNECTION_STATE_INIT", ToStringLocked().c_str());
      state_ = CONNECTION_STATE_INIT;
    }
  }
  // The transport's handler calls SecretStart, which takes the lock again.
  if (on_connect) on_connect(ec);
}

// The settings are handed to Send before reading starts and before the ping and keep-alive run, so
// neither of those can put a message ahead of them. The label built here reads like "[7 to <uri>]"
// for an outgoing connection with id 7, and has "on" for other types.
void RpcConnection::SecretStart(const std::unordered_set<std::string>& local_endpoint_ids) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  SendConnectionSettings(local_endpoint_ids);
  ReadStart();
  const std::string name = "[" + std::to_string(id()) + " " +
                           (connection_type_ == CONNECTION_TYPE_CONNECT ? "to " : "on ") + endpoint_.uri() + "]";
  // The connection owns ping_ and keepalive_, so their callbacks hold it weakly; a shared pointer
  // here would form a cycle and neither side would be freed.
  std::weak_ptr<RpcConnection> self = weak_from_this();
  if (options_.ping.enabled) {
    ping_ = std::make_shared<RpcPing>(
        SendThrough(self), id(), timer_factory_, asio_dispatcher_,
        [self](const std::chrono::microseconds& rtt) { RttCallback(self, rtt.count()); }, options_.ping, name);
    ping_->Run();
  }
  if (options_.keepalive.enabled) {
    keepalive_ = std::make_shared<RpcKeepAlive>(
        SendThrough(self), id(), timer_factory_, asio_dispatcher_,
        [self](RpcKeepAlive::RpcKAState state) { KeepAliveStateChangeCb(self, state); }, options_.keepalive, name);
    // Run comes after the assignment because it reports the MONITOR state through the callback
    // before it returns, and because its timers need an object already owned by a shared_ptr.
    keepalive_->Run();
  }
}

// The transport is held weakly and supplies the service names; once it is gone nothing is sent and
// the caller is not told.
void RpcConnection::SendConnectionSettings(const std::unordered_set<std::string>& local_endpoint_ids) {
  std::shared_ptr<ConnectionTransport> transport = transport_.lock();
  if (!transport) {
    ZYN_RPC_LOG(zyn::DEBUG).put("%s Not sending connection settings after transport was shut down", ToString().c_str());
    return;
  }
  ZynRpcMessage message;
  SettingsMsg* settings = message.mutable_settings();
  for (const std::string& id : local_endpoint_ids) settings->add_endpoint_ids(id);
  for (const std::string& service : transport->service_registry().GetServiceNames()) {
    settings->add_services(service);
  }
  settings->set_flow_control(1);
  settings->set_trace_flow(1);
  // Lists each version up to the current one, so 3 gives 1, 2, 3. A receiver that follows
  // ProcessConnectionSettings reads this list first and uses the single version below only when
  // the list is empty.
  for (uint32_t v = 1; v <= rpc_version_; ++v) settings->add_versions(v);
  settings->set_version(2);
  ZYN_RPC_LOG(zyn::INFO).put("%s Sending connection settings %s", ToString().c_str(),
                             settings->ShortDebugString().c_str());
  Send(message, RPC_STREAM_PRIORITY_PELORIN);
}

void RpcConnection::OnNegotiationTimeout() {
  {
    // Declared before the lock guard so that it is destroyed after the unlock, which releases the
    // timer handle outside the mutex. Close is likewise called with the lock released.
    TimerHandle fired;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    fired.swap(negotiation_timer_);
    // The timer can fire after negotiation has ended, and a connection that has moved on must not
    // be closed for it.
    if (state_.load() != CONNECTION_STATE_NEGOTIATING) {
      ZYN_RPC_LOG(zyn::DEBUG).put("%s Ignoring Negotiation Timeout in current state", ToStringLocked().c_str());
      return;
    }
  }
  Close(CloseReason::SETTINGS_TIMEOUT);
}

// Returns false only when the connection has to be closed, and only then writes reason. Repeated
// settings are logged and ignored with true, so the first ones stay in force.
bool RpcConnection::ProcessConnectionSettings(const SettingsMsg& settings, ConnectionTransport& transport,
                                              CloseReason& reason) {
  if (remote_endpoint_ids_set_) {
    ZYN_RPC_LOG(zyn::ERROR).tag("errorCode:RPC20").put("%s Remote endpoint ids already set", ToStringLocked().c_str());
    return true;
  }
  // Set before the version check, so settings that are then rejected also count as received.
  remote_endpoint_ids_set_ = true;
  if (options_.register_remote_net_endpoint_id) {
    // Goes in ahead of the ids the peer sends, so it comes before them in the list.
    remote_endpoint_ids_.push_back(make_remote_net_endpoint_id(remote_endpoint_));
  }
  ZYN_RPC_LOG(zyn::INFO).put("%s Processing connection settings %s", ToStringLocked().c_str(),
                             settings.ShortDebugString().c_str());
  for (const std::string& id : settings.endpoint_ids()) remote_endpoint_ids_.push_back(id);
  for (const std::string& service : settings.services()) remote_services_.push_back(service);

  // A peer that sends neither a list nor a single version is treated as version 1. Zero is kept
  // for "nothing in common" and leads to the close below.
  uint32_t version = 1;
  bool version_info = true;
  if (settings.versions_size() > 0) {
    version = SelectRpcVersion(settings.versions());
  } else if (settings.has_version()) {
    // A single version of 3 counts as 2: connection flow control comes only
    // with a versions list. The list 1..n is empty for n <= 0: nothing in
    // common.
    const int32_t single = settings.version();
    version = single <= 0 ? 0 : SelectRpcVersion(single == 3 ? 2u : static_cast<uint32_t>(single));
  } else {
    version_info = false;
  }
  if (version == 0) {
    ZYN_RPC_LOG(zyn::ERROR)
        .tag("errorCode:RPC2")
        .put("%s Unsupported version in connection settings %s, closing connection", ToStringLocked().c_str(),
             settings.ShortDebugString().c_str());
    reason = CloseReason::VERSION_NOT_SUPPORTED;
    return false;
  }
  // Must run before the flow control flag is read, since it sets local_flow_control_ from the
  // version alone. With version 2 and flow_control 1, it first sets false and the branch below
  // then turns it to true; with version 3 and no flag, true stays.
  SetRpcVersion(static_cast<quorix::zyn::rpc::RpcVersion>(version));
  if (!version_info) {
    local_flow_control_ = settings.flow_control() == 1;
  } else if (settings.flow_control() == 1) {
    local_flow_control_ = true;
  }
  trace_flow_ = settings.trace_flow() != 0;
  // Called last, so the transport finds the ids, services, version and flow control already filled
  // in.
  transport.OnConnectionSettings(shared_from_this());
  return true;
}

// The mutex is recursive, so this may be called with it held. The stored version also limits what
// SendConnectionSettings lists from then on.
void RpcConnection::SetRpcVersion(quorix::zyn::rpc::RpcVersion version) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const uint32_t value = static_cast<uint32_t>(version);
  if (value != rpc_version_) {
    ZYN_RPC_LOG(zyn::DEBUG)
        .put("%s Adjusting connection version local:(%i) remote:(%i)", ToStringLocked().c_str(),
             static_cast<int>(rpc_version_), static_cast<int>(value));
    rpc_version_ = value;
  }
  // Other versions leave the flow control setting as it was.
  if (value == 3) {
    local_flow_control_ = true;
  } else if (value == 1 || value == 2) {
    local_flow_control_ = false;
  }
}

}  // namespace zyn::rpc
