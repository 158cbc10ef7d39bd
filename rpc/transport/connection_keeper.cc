#include "rpc/transport/connection_keeper.h"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include "platform/runtime/string_format.h"
#include "rpc/connection/connection.h"
#include "rpc/wire/rpc_log.h"

namespace zyn::rpc {

// The keeper's state and steps. Every step that changes the state runs under
// `mutex_`; the static entry points lock the weak pointer first and drop the
// strong one only after the mutex is released, so that a destruction they
// cause never runs under the keeper's own lock.
class ConnectionKeeper::impl : public std::enable_shared_from_this<ConnectionKeeper::impl> {
 public:
  enum State : uint32_t {
    IDLE = 0,
    CONNECTING = 1,
    BACKOFF = 2,
    CONNECTED = 3,
    FAILED = 4,
  };

  static std::atomic<uint32_t> ID;

  impl(const zyn::net::Endpoint& endpoint, const zyn::RetryPolicy& retry_policy,
       const ReconnectPolicy& reconnect_policy, const zyn::net::ConnectionOptions& net_options,
       const RpcConnectionOptions& rpc_options, const ConnectCallback& connect_cb, const CloseCallback& close_cb,
       const FailureCallback& failure_cb, const RpcInternals& internals);
  ~impl();

  impl(const impl&) = delete;
  impl& operator=(const impl&) = delete;

  void Connect();
  const std::string& name() const { return name_; }

 private:
  using Weak = std::weak_ptr<impl>;

  static void ConnectImpl_(const Weak& weak, const std::string& name);
  static void ConnectHandler_(const Weak& weak, const std::string& name, const boost::system::error_code& ec,
                              const std::shared_ptr<Connection>& connection);
  static void TimerCallback_(const Weak& weak, const std::string& name);
  static void ReconnectMaybe_(const Weak& weak, const std::string& name);
  static void OnClose_(const Weak& weak, const std::string& name, CloseReason reason);
  static void ReleaseConnection(const std::shared_ptr<Connection>& connection, const std::string& name);

  void ConnectImpl();
  void ConnectHandler(const boost::system::error_code& ec, const std::shared_ptr<Connection>& connection);
  void TimerCallback();
  void ReconnectMaybe();
  void Reset();
  void PostUserConnectHandler();
  void PostUserFailureHandler(FailureReason reason);

  // Asks the transport for a connection; the answer comes to ConnectHandler_.
  void RequestConnection();
  // A failed attempt: back off while the retry policy gives delays, give up
  // with the reason of `ec` when it is spent.
  void AttemptFailed(const boost::system::error_code& ec);
  void ScheduleTimer(int64_t delay_ms);
  // Lets go of `connection_`: takes the keeper's close handler off it, closes
  // it when no other holder retains it, and drops the keeper's retain.
  void LetGoOfConnection();
  // Recovery: takes the keeper's close handler off `connection_`, closes it
  // with "closed by user" whoever else holds it (it may be broken, and the
  // transport would hand the same one out again) and drops the retain.
  void CloseConnection();
  // Closes `connection` with "closed by user" unless it has more holders
  // than the `own_holds` of the caller: a shared connection is left to the
  // others.
  static void CloseUnlessShared(const std::shared_ptr<Connection>& connection, uint32_t own_holds,
                                const std::string& name);

  RpcInternals internals_;
  const uint32_t id_;
  const zyn::net::Endpoint endpoint_;
  const std::string name_;
  const zyn::net::ConnectionOptions net_options_;
  const RpcConnectionOptions rpc_options_;
  zyn::RetryPolicy retry_policy_;
  ReconnectPolicy reconnect_policy_;
  const ConnectCallback connect_cb_;
  const CloseCallback close_cb_;
  const FailureCallback failure_cb_;
  State state_ = IDLE;
  std::shared_ptr<Connection> connection_;
  TimerHandle timer_;
  std::mutex mutex_;
  // Whether the close handler on `connection_` is the keeper's own. When the
  // registration was refused the slot holds another holder's handler, which
  // the keeper must leave in place.
  bool close_handler_registered_ = false;
};

std::atomic<uint32_t> ConnectionKeeper::impl::ID{0};

ConnectionKeeper::impl::impl(const zyn::net::Endpoint& endpoint, const zyn::RetryPolicy& retry_policy,
                             const ReconnectPolicy& reconnect_policy, const zyn::net::ConnectionOptions& net_options,
                             const RpcConnectionOptions& rpc_options, const ConnectCallback& connect_cb,
                             const CloseCallback& close_cb, const FailureCallback& failure_cb,
                             const RpcInternals& internals)
    : internals_(internals),
      id_(ID.fetch_add(1, std::memory_order_relaxed)),
      endpoint_(endpoint),
      name_(zyn::string_format("ConnectionKeeper[%u %s]", id_, endpoint.uri().c_str())),
      net_options_(net_options),
      rpc_options_(rpc_options),
      retry_policy_(retry_policy),
      reconnect_policy_(reconnect_policy),
      connect_cb_(connect_cb),
      close_cb_(close_cb),
      failure_cb_(failure_cb) {
  ZYN_RPC_LOG(zyn::DEBUG).put("%s created with %s", name_.c_str(), retry_policy_.ToString().c_str());
}

ConnectionKeeper::impl::~impl() {
  try {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (connection_) {
        if (close_handler_registered_) connection_->RegisterOnClose(nullptr);
        close_handler_registered_ = false;
        // Closed on the dispatcher, after the keeper is gone: the last handle
        // may go on any thread, under the owner's locks.
        std::shared_ptr<Connection> connection = std::move(connection_);
        std::string name = name_;
        internals_.asio_dispatcher.Post([connection, name] { ReleaseConnection(connection, name); });
      }
      Reset();
    }
    ZYN_RPC_LOG(zyn::DEBUG).put("%s destroyed", name_.c_str());
  } catch (const std::exception& e) {
    ZYN_RPC_LOG(zyn::FATAL).tag("errorCode:RPC9999").put("Exception in %s: %s", "~impl", e.what());
    std::abort();
  } catch (...) {
    ZYN_RPC_LOG(zyn::FATAL).tag("errorCode:RPC9999").put("Exception in %s", "~impl");
    std::abort();
  }
}

void ConnectionKeeper::impl::Connect() {
  ZYN_RPC_LOG(zyn::DEBUG).put("%s posting ConnectImpl", name_.c_str());
  Weak weak = weak_from_this();
  std::string name = name_;
  internals_.asio_dispatcher.Post([weak, name] { ConnectImpl_(weak, name); });
}

// --- Entry points ---

void ConnectionKeeper::impl::ConnectImpl_(const Weak& weak, const std::string& name) {
  std::shared_ptr<impl> self = weak.lock();
  if (!self) {
    ZYN_RPC_LOG(zyn::DEBUG).put("%s was destroyed before connect impl had a chance to run", name.c_str());
    return;
  }
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->ConnectImpl();
}

void ConnectionKeeper::impl::ConnectHandler_(const Weak& weak, const std::string& name,
                                             const boost::system::error_code& ec,
                                             const std::shared_ptr<Connection>& connection) {
  std::shared_ptr<impl> self = weak.lock();
  if (!self) {
    if (ec.failed() || !connection) {
      ZYN_RPC_LOG(zyn::DEBUG)
          .put("%s was destroyed before connect handler, error:%i-%s", name.c_str(), ec.value(), ec.message().c_str());
      return;
    }
    // A connection that others hold (a shared one) is theirs to keep; only
    // one that nobody uses is closed.
    if (connection->hold_count() > 0) {
      ZYN_RPC_LOG(zyn::DEBUG)
          .put("%s was destroyed before connect handler, leaving connection id:%u to its other holders", name.c_str(),
               connection->id());
      return;
    }
    ZYN_RPC_LOG(zyn::WARNING)
        .put("%s was destroyed before connect handler, closing connection id:%u", name.c_str(), connection->id());
    connection->Close(CloseReason::CLOSED_BY_USER);
    return;
  }
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->ConnectHandler(ec, connection);
}

void ConnectionKeeper::impl::TimerCallback_(const Weak& weak, const std::string& name) {
  std::shared_ptr<impl> self = weak.lock();
  if (!self) {
    ZYN_RPC_LOG(zyn::DEBUG).put("%s was destroyed before TimerCallback had a chance to run", name.c_str());
    return;
  }
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->TimerCallback();
}

void ConnectionKeeper::impl::ReconnectMaybe_(const Weak& weak, const std::string& name) {
  std::shared_ptr<impl> self = weak.lock();
  if (!self) {
    ZYN_RPC_LOG(zyn::DEBUG).put("%s was destroyed before ReconnectMaybe_ had a chance to run", name.c_str());
    return;
  }
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->ReconnectMaybe();
}

// Called by the closing connection, on its thread and without the keeper's
// lock; it only posts.
void ConnectionKeeper::impl::OnClose_(const Weak& weak, const std::string& name, CloseReason reason) {
  std::shared_ptr<impl> self = weak.lock();
  if (!self) {
    ZYN_RPC_LOG(zyn::DEBUG).put("%s was destroyed before OnClose_ was called", name.c_str());
    return;
  }
  ZYN_RPC_LOG(zyn::DEBUG).put("%s posting ReconnectMaybe_", name.c_str());
  self->internals_.asio_dispatcher.Post([weak, name] { ReconnectMaybe_(weak, name); });
  if (self->close_cb_) {
    ZYN_RPC_LOG(zyn::DEBUG).put("%s posting close into user dispatcher", name.c_str());
    CloseCallback callback = self->close_cb_;
    zyn::net::Endpoint endpoint = self->endpoint_;
    self->internals_.user_dispatcher.Post([callback, endpoint, reason] { callback(endpoint, reason); });
  }
}

void ConnectionKeeper::impl::ReleaseConnection(const std::shared_ptr<Connection>& connection, const std::string& name) {
  // The keeper's own retain is still on the connection.
  CloseUnlessShared(connection, 1, name);
  connection->Unretain();
}

// --- Steps (under mutex_) ---

void ConnectionKeeper::impl::ConnectImpl() {
  switch (state_) {
    case BACKOFF:
      ZYN_RPC_LOG(zyn::WARNING)
          .put("%s is waiting for the backoff timer to expire. Ignoring this connection request", name_.c_str());
      return;
    case CONNECTING:
      ZYN_RPC_LOG(zyn::WARNING)
          .put("%s is already trying to connect. Ignoring this extra connection request", name_.c_str());
      return;
    case CONNECTED:
      ZYN_RPC_LOG(zyn::WARNING)
          .put("%s already has (potentially broken) connection. Closing the current one and will be opening a new one",
               name_.c_str());
      Reset();
      break;
    case IDLE:
    case FAILED:
      break;
  }
  state_ = CONNECTING;
  ZYN_RPC_LOG(zyn::INFO).put("%s attempting connection", name_.c_str());
  RequestConnection();
}

void ConnectionKeeper::impl::RequestConnection() {
  Weak weak = weak_from_this();
  std::string name = name_;
  internals_.transport.GetConnection(
      endpoint_, net_options_, rpc_options_,
      [weak, name](const boost::system::error_code& ec, const std::shared_ptr<Connection>& connection) {
        ConnectHandler_(weak, name, ec, connection);
      });
}

void ConnectionKeeper::impl::ConnectHandler(const boost::system::error_code& ec,
                                            const std::shared_ptr<Connection>& connection) {
  if (state_ != CONNECTING) {
    ZYN_RPC_LOG(zyn::DEBUG)
        .put("%s is in the wrong state (%d), ignoring connect callback", name_.c_str(), static_cast<int>(state_));
    return;
  }
  if (ec.failed() || !connection) {
    AttemptFailed(ec);
    return;
  }
  ZYN_RPC_LOG(zyn::INFO).put("%s established connection cid:%u", name_.c_str(), connection->id());
  state_ = CONNECTED;
  connection_ = connection;
  connection_->Retain();
  if (reconnect_policy_.GetBehavior() == ReconnectPolicy::RECONNECT || close_cb_) {
    Weak weak = weak_from_this();
    std::string name = name_;
    if (!connection_->RegisterOnClose([weak, name](CloseReason reason) { OnClose_(weak, name, reason); })) {
      ZYN_RPC_LOG(zyn::WARNING)
          .put("%s failed to register an OnClose callback: discarding connection in bad state", name_.c_str());
      // Counted against the retry policy without restarting it: a shared
      // connection is not closed, so the transport hands the same one out
      // again, and a restarted policy would retry it for ever.
      LetGoOfConnection();
      AttemptFailed(boost::system::errc::make_error_code(boost::system::errc::connection_aborted));
      return;
    }
    close_handler_registered_ = true;
  }
  PostUserConnectHandler();
}

void ConnectionKeeper::impl::AttemptFailed(const boost::system::error_code& ec) {
  const int64_t delay_ms = retry_policy_.NextDelay();
  if (delay_ms >= 0) {
    state_ = BACKOFF;
    ZYN_RPC_LOG(zyn::INFO).put("%s scheduling connection attempt in %li ms", name_.c_str(),
                               static_cast<long>(delay_ms));
    ScheduleTimer(delay_ms);
    return;
  }
  state_ = FAILED;
  ZYN_RPC_LOG(zyn::INFO).put("%s keeper state failed with error code %i-%s category %s", name_.c_str(), ec.value(),
                             ec.message().c_str(), ec.category().name());
  ZYN_RPC_LOG(zyn::INFO).put("%s maximum number of connection attempt reached, not retrying", name_.c_str());
  PostUserFailureHandler(MapFailureReason(ec));
}

void ConnectionKeeper::impl::ScheduleTimer(int64_t delay_ms) {
  Weak weak = weak_from_this();
  std::string name = name_;
  TimerHandle previous = std::move(timer_);
  timer_ = internals_.timer_factory.Schedule(delay_ms * 1000 * 1000, [weak, name] { TimerCallback_(weak, name); });
}

void ConnectionKeeper::impl::TimerCallback() {
  if (state_ != BACKOFF || !timer_) {
    ZYN_RPC_LOG(zyn::DEBUG).put("%s is in the wrong state, ignoring timer callback", name_.c_str());
    return;
  }
  state_ = CONNECTING;
  ZYN_RPC_LOG(zyn::INFO).put("%s attempting connection from timer callback", name_.c_str());
  RequestConnection();
}

void ConnectionKeeper::impl::ReconnectMaybe() {
  const bool reconnect = reconnect_policy_.GetBehavior() == ReconnectPolicy::RECONNECT;
  ZYN_RPC_LOG(zyn::INFO).put("%s resetting connection, will %sreconnect", name_.c_str(), reconnect ? "" : "NOT ");
  Reset();
  if (!reconnect) return;
  state_ = BACKOFF;
  // Never reset: every close of the keeper's life takes one of its delays.
  const int64_t delay_ms = reconnect_policy_.NextRetryPolicyDelay();
  if (delay_ms < 0) {
    state_ = FAILED;
    ZYN_RPC_LOG(zyn::INFO).put("%s maximum number of reconnection attempts reached, not retrying", name_.c_str());
    PostUserFailureHandler(OTHER_ERROR);
    return;
  }
  ZYN_RPC_LOG(zyn::INFO).put("%s scheduling reconnection attempt in %li ms", name_.c_str(),
                             static_cast<long>(delay_ms));
  ScheduleTimer(delay_ms);
}

void ConnectionKeeper::impl::Reset() {
  state_ = IDLE;
  retry_policy_.Reset();
  TimerHandle timer = std::move(timer_);
  timer.reset();
  if (connection_) CloseConnection();
}

void ConnectionKeeper::impl::CloseConnection() {
  std::shared_ptr<Connection> connection = std::move(connection_);
  // The handler goes first, so a close the keeper makes itself never reaches
  // OnClose_ or the owner's close callback.
  if (close_handler_registered_) connection->RegisterOnClose(nullptr);
  close_handler_registered_ = false;
  ZYN_RPC_LOG(zyn::INFO).put("%s closing and releasing connection cid:%u", name_.c_str(), connection->id());
  connection->Close(CloseReason::CLOSED_BY_USER);
  connection->Unretain();
}

void ConnectionKeeper::impl::LetGoOfConnection() {
  std::shared_ptr<Connection> connection = std::move(connection_);
  // The handler goes first, so a close the keeper makes itself never reaches
  // OnClose_ or the owner's close callback.
  if (close_handler_registered_) connection->RegisterOnClose(nullptr);
  close_handler_registered_ = false;
  CloseUnlessShared(connection, 1, name_);
  connection->Unretain();
}

void ConnectionKeeper::impl::CloseUnlessShared(const std::shared_ptr<Connection>& connection, uint32_t own_holds,
                                               const std::string& name) {
  if (connection->hold_count() > own_holds) {
    ZYN_RPC_LOG(zyn::INFO).put("%s releasing connection cid:%u without closing it: another holder still uses it",
                               name.c_str(), connection->id());
    return;
  }
  ZYN_RPC_LOG(zyn::INFO).put("%s closing and releasing connection cid:%u", name.c_str(), connection->id());
  connection->Close(CloseReason::CLOSED_BY_USER);
}

void ConnectionKeeper::impl::PostUserConnectHandler() {
  if (!connect_cb_) return;
  ZYN_RPC_LOG(zyn::DEBUG).put("%s posting connect handler onto user dispatcher", name_.c_str());
  ConnectCallback callback = connect_cb_;
  ConnectionInfo info = connection_->GetInfo();
  internals_.user_dispatcher.Post([callback, info] { callback(info); });
}

void ConnectionKeeper::impl::PostUserFailureHandler(FailureReason reason) {
  if (!failure_cb_) return;
  ZYN_RPC_LOG(zyn::DEBUG).put("%s posting failure handler onto user dispatcher", name_.c_str());
  FailureCallback callback = failure_cb_;
  internals_.user_dispatcher.Post([callback, reason] { callback(reason); });
}

// --- ConnectionKeeper ---

ConnectionKeeper::ConnectionKeeper(const zyn::net::Endpoint& endpoint, const zyn::RetryPolicy& retry_policy,
                                   const ReconnectPolicy& reconnect_policy,
                                   const zyn::net::ConnectionOptions& net_options,
                                   const RpcConnectionOptions& rpc_options, const ConnectCallback& connect_cb,
                                   const CloseCallback& close_cb, const FailureCallback& failure_cb,
                                   const RpcInternals& internals)
    : impl_(std::make_shared<impl>(endpoint, retry_policy, reconnect_policy, net_options, rpc_options, connect_cb,
                                   close_cb, failure_cb, internals)) {}

void ConnectionKeeper::Connect() { impl_->Connect(); }

std::string ConnectionKeeper::ToString() const { return impl_->name(); }

ConnectionKeeper::FailureReason ConnectionKeeper::MapFailureReason(const boost::system::error_code& ec) {
  const boost::system::error_category& category = ec.category();
  if (category == boost::system::generic_category() || category == boost::system::system_category()) {
    // ETIMEDOUT, ECONNREFUSED, EHOSTDOWN, EHOSTUNREACH.
    static const FailureReason kByValue[4] = {TIMED_OUT, CONNECTION_REFUSED, OTHER_ERROR, HOST_UNREACHABLE};
    const int value = ec.value();
    if (value >= 110 && value <= 113) return kByValue[value - 110];
    return OTHER_ERROR;
  }
  if (category == boost::asio::error::get_ssl_category()) {
    // OpenSSL 3's ERR_GET_REASON: system errors carry the top bit and keep
    // the low 31 bits, library errors the low 23.
    const int32_t value = static_cast<int32_t>(ec.value());
    const uint32_t bits = static_cast<uint32_t>(value);
    const uint32_t reason = value < 0 ? (bits & 0x7fffffffu) : (bits & 0x7fffffu);
    if (reason == 134) return PEER_CERTIFICATE_INVALID;     // SSL_R_CERTIFICATE_VERIFY_FAILED
    if (reason == 1046) return LOCAL_CERTIFICATE_REJECTED;  // SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN
    return TLS_ERROR;
  }
  return OTHER_ERROR;
}

// --- ConnectionKeeperBuilder ---

ConnectionKeeperBuilder::ConnectionKeeperBuilder(const ConnectionKeeper::RpcInternals& internals,
                                                 const zyn::net::Endpoint& endpoint)
    : internals_(internals),
      endpoint_(endpoint),
      reconnect_policy_(ReconnectPolicy::NO_RECONNECT, zyn::RetryPolicy()) {}

ConnectionKeeperBuilder& ConnectionKeeperBuilder::setRetryPolicy(const zyn::RetryPolicy& policy) {
  retry_policy_ = policy;
  return *this;
}

ConnectionKeeperBuilder& ConnectionKeeperBuilder::setReconnectPolicy(const ReconnectPolicy& policy) {
  reconnect_policy_ = policy;
  return *this;
}

ConnectionKeeperBuilder& ConnectionKeeperBuilder::setNetConnectionOptions(const zyn::net::ConnectionOptions& options) {
  net_options_ = options;
  return *this;
}

ConnectionKeeperBuilder& ConnectionKeeperBuilder::setRpcConnectionOptions(const RpcConnectionOptions& options) {
  rpc_options_ = options;
  return *this;
}

ConnectionKeeperBuilder& ConnectionKeeperBuilder::setConnectCallback(
    const ConnectionKeeper::ConnectCallback& callback) {
  connect_cb_ = callback;
  return *this;
}

ConnectionKeeperBuilder& ConnectionKeeperBuilder::setFailureCallback(
    const ConnectionKeeper::FailureCallback& callback) {
  failure_cb_ = callback;
  return *this;
}

ConnectionKeeperBuilder& ConnectionKeeperBuilder::setCloseCallback(const ConnectionKeeper::CloseCallback& callback) {
  close_cb_ = callback;
  return *this;
}

ConnectionKeeper ConnectionKeeperBuilder::build() const {
  return ConnectionKeeper(endpoint_, retry_policy_, reconnect_policy_, net_options_, rpc_options_, connect_cb_,
                          close_cb_, failure_cb_, internals_);
}

}  // namespace zyn::rpc
