/*
 * Turns requests for connections into running connection keepers, one per endpoint, and records
 * the endpoints listened on. The public class passes each call to a shared `impl`, whose one mutex
 * covers the keeper map, the listening set and the default parameters. A request checks the map,
 * builds a keeper around the caller's callbacks, starts it and stores it under the same lock.
 * Events then travel back from the keeper, or from the transport for accepted connections, through
 * static wrappers that first lock a weak pointer to `impl` and then call the caller's function
 * without the mutex. An event that arrives after the manager is gone stops in the wrapper.
 */
#include "rpc/transport/connection_manager.h"

#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "rpc/connection/connection_info.h"
#include "rpc/transport/asio_zyn_rpc_provider.h"
#include "rpc/wire/rpc_log.h"

namespace zyn::rpc {

// The manager's state. The callback wrappers handed to keepers and to the
// transport hold it weakly and do nothing once it is gone.
class ConnectionManager::impl : public std::enable_shared_from_this<ConnectionManager::impl> {
 public:
  // The object has to be owned by a shared_ptr before its first request: without one,
  // weak_from_this() yields an empty pointer and the wrappers would drop each event as if the
  // manager were gone.
  explicit impl(AsioZynRpcProvider& provider) : provider_(provider) {
    ZYN_RPC_LOG(zyn::TRACE).put("ConnectionManager:impl: is created");
  }
  ~impl() { ZYN_RPC_LOG(zyn::TRACE).put("ConnectionManager:impl: is destroyed"); }

  impl(const impl&) = delete;
  impl& operator=(const impl&) = delete;

  bool RequestConnection(const zyn::net::Endpoint& endpoint, const ConnectionParams& params);
  bool RequestConnection(const zyn::net::Endpoint& endpoint, const ConnectionKeeper::ConnectCallback& connect_cb);
  bool TeardownConnection(const zyn::net::Endpoint& endpoint);
  bool AddListeningEndpoint(const zyn::net::Endpoint& endpoint, const ConnectionAcceptParams& params,
                            const zyn::net::ConnectionOptions& net_options);
  bool DeleteListeningEndpoint(const zyn::net::Endpoint& endpoint);
  // Needs no lock, as it touches none of the guarded members. The keeper stays in the map, so the
  // endpoint still counts as requested afterwards.
  void Close(uint32_t id) { provider_.transport().CloseConnection(id); }
  size_t GetNumConnections() const;
  size_t GetNumListeningEndpoints() const;
  void SetDefaultConnectionParams(const ConnectionParams& params);

  // Locks here and calls the Locked variant directly, so that default_params_ is read and the
  // keeper stored in one critical section. Going through RequestConnection would lock the
  // non-recursive mutex twice.
  bool RequestConnectionWithDefaults(const zyn::net::Endpoint& endpoint) {
    std::lock_guard<std::mutex> lock(mutex_);
    return RequestConnectionLocked(endpoint, default_params_);
  }
  // Returned by reference without the lock, which holds because the member is const and never
  // changes after construction.
  const ConnectionAcceptParams& default_accept_params() const { return default_accept_params_; }

 private:
  using Weak = std::weak_ptr<impl>;

  // Expects the caller to hold mutex_.
  bool RequestConnectionLocked(const zyn::net::Endpoint& endpoint, const ConnectionParams& params);

  // The four wrappers are static and take the weak pointer as an argument, so a stored lambda
  // never carries a raw `this` that could dangle.
  static void OnConnect(const Weak& weak, const ConnectionKeeper::ConnectCallback& callback,
                        const ConnectionInfo& info);
  static void OnClose(const Weak& weak, const ConnectionKeeper::CloseCallback& callback,
                      const zyn::net::Endpoint& endpoint, CloseReason reason);
  static void OnFailure(const Weak& weak, const ConnectionKeeper::FailureCallback& callback,
                        ConnectionKeeper::FailureReason reason);
  static void OnAccept(const Weak& weak, const ConnectionAcceptParams& params, const boost::system::error_code& ec,
                       const std::shared_ptr<Connection>& connection);

  // Borrowed: the provider has to outlive this object, which can itself outlive the
  // ConnectionManager for as long as a running wrapper holds it.
  AsioZynRpcProvider& provider_;
  // An entry leaves through TeardownConnection or with the map itself. A keeper that has given up
  // still occupies its endpoint, so asking for that endpoint again takes a teardown first.
  std::unordered_map<zyn::net::Endpoint, ConnectionKeeper, zyn::net::EndpointHash> keepers_;
  // Holds endpoints whose Listen call succeeded. It is the manager's own record for refusing
  // duplicates, not a handle on the listeners.
  std::unordered_set<zyn::net::Endpoint, zyn::net::EndpointHash> listening_endpoints_;
  // Mutable so that the const counters can lock it. It is not recursive, so nothing called with it
  // held may enter a locking method of the manager.
  mutable std::mutex mutex_;
  ConnectionParams default_params_;
  const ConnectionAcceptParams default_accept_params_;
};

bool ConnectionManager::impl::RequestConnection(const zyn::net::Endpoint& endpoint, const ConnectionParams& params) {
  std::lock_guard<std::mutex> lock(mutex_);
  return RequestConnectionLocked(endpoint, params);
}

bool ConnectionManager::impl::RequestConnection(const zyn::net::Endpoint& endpoint,
                                                const ConnectionKeeper::ConnectCallback& connect_cb) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Works on a copy, so the shared defaults keep their own connect callback. The close and failure
  // callbacks still come from the defaults, while an empty `connect_cb` replaces the default one
  // too.
  ConnectionParams params = default_params_;
  params.connect_cb = connect_cb;
  return RequestConnectionLocked(endpoint, params);
}

bool ConnectionManager::impl::RequestConnectionLocked(const zyn::net::Endpoint& endpoint,
                                                      const ConnectionParams& params) {
  if (keepers_.count(endpoint) != 0) {
    ZYN_RPC_LOG(zyn::WARNING)
        .put("ConnectionManager: Connection to endpoint %s already exists.", endpoint.uri().c_str());
    return false;
  }
  // The wrappers are installed even for empty callbacks, so every keeper of
  // the manager watches the close of its connection.
  Weak weak = weak_from_this();
  // Copied into locals and then captured by value, since the lambdas outlive `params`, which
  // refers to the caller's record or to default_params_, and the latter can be replaced at any
  // later time.
  ConnectionKeeper::ConnectCallback connect_cb = params.connect_cb;
  ConnectionKeeper::CloseCallback close_cb = params.close_cb;
  ConnectionKeeper::FailureCallback failure_cb = params.failure_cb;
  ConnectionKeeper keeper =
      provider_.NewConnectionKeeperBuilder(endpoint)
          .setRetryPolicy(params.retry_policy)
          .setReconnectPolicy(params.reconnect_policy)
          .setNetConnectionOptions(params.net_options)
          .setRpcConnectionOptions(params.rpc_options)
          .setConnectCallback([weak, connect_cb](const ConnectionInfo& info) { OnConnect(weak, connect_cb, info); })
          .setCloseCallback(
              [weak, close_cb](zyn::net::Endpoint ep, CloseReason reason) { OnClose(weak, close_cb, ep, reason); })
          .setFailureCallback(
              [weak, failure_cb](ConnectionKeeper::FailureReason reason) { OnFailure(weak, failure_cb, reason); })
          .build();
  // The lock is held from the duplicate check to the emplace, so no other thread sees the endpoint
  // as free in between. A callback that fires meanwhile on another thread and calls into the
  // manager waits until the entry is in place.
  keeper.Connect();
  keepers_.emplace(endpoint, std::move(keeper));
  return true;
}

bool ConnectionManager::impl::TeardownConnection(const zyn::net::Endpoint& endpoint) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = keepers_.find(endpoint);
  if (it == keepers_.end()) {
    ZYN_RPC_LOG(zyn::WARNING).put("ConnectionManager: Endpoint to delete %s does not exist", endpoint.uri().c_str());
    return false;
  }
  // The map holds the keeper's last handle: it is destroyed here, under the
  // manager's lock, and only posts the release of its connection.
  keepers_.erase(it);
  return true;
}

bool ConnectionManager::impl::AddListeningEndpoint(const zyn::net::Endpoint& endpoint,
                                                   const ConnectionAcceptParams& params,
                                                   const zyn::net::ConnectionOptions& net_options) {
  // Declared outside the locked block because the failure path uses it after the mutex is
  // released.
  boost::system::error_code error;
  {
    // Covers the check, the Listen call and the insert, so two threads cannot both pass the check
    // for one endpoint. The block ends before the failure path, which runs the caller's accept
    // callback: that callback may call the manager again and would deadlock on a held mutex.
    std::lock_guard<std::mutex> lock(mutex_);
    if (listening_endpoints_.count(endpoint) != 0) {
      ZYN_RPC_LOG(zyn::WARNING)
          .put("ConnectionManager: Already listening on endpoint %s. Nothing to do.", endpoint.uri().c_str());
      return false;
    }
    Weak weak = weak_from_this();
    // The handler carries its own copy of `params`, as it serves connections long after this call
    // returns. The listener may outlive the manager; OnAccept then returns without calling the
    // callback.
    error = provider_.transport().Listen(
        endpoint, net_options, RpcConnectionOptions(),
        [weak, params](const boost::system::error_code& ec, const std::shared_ptr<Connection>& connection) {
          OnAccept(weak, params, ec, connection);
        });
    if (!error) {
      listening_endpoints_.insert(endpoint);
      return true;
    }
  }
  // The transport reports a listening error here, at once, not through the
  // accept handler: the endpoint is not recorded, so the caller may try
  // again, and the accept callback hears of the error as of any other.
  ZYN_RPC_LOG(zyn::WARNING)
      .put("ConnectionManager: Failed to listen on endpoint %s: %s", endpoint.uri().c_str(), error.message().c_str());
  // Runs the accept callback on the calling thread, before this method returns false, with the
  // error and a null connection.
  OnAccept(weak_from_this(), params, error, nullptr);
  return false;
}

bool ConnectionManager::impl::DeleteListeningEndpoint(const zyn::net::Endpoint& endpoint) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Looks up and removes in one step: erase returns 1 for a recorded endpoint and 0 for an unknown
  // one. After a removal the duplicate check in AddListeningEndpoint passes again for this
  // endpoint.
  if (listening_endpoints_.erase(endpoint) == 0) {
    ZYN_RPC_LOG(zyn::DEBUG).put("ConnectionManager: Not listening on %s. Nothing to delete", endpoint.uri().c_str());
    return false;
  }
  return true;
}

size_t ConnectionManager::impl::GetNumConnections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counts map entries, not open connections: three requests for different endpoints give 3, still
  // 3 after Close(id) on one of them, and 2 after a teardown.
  return keepers_.size();
}

size_t ConnectionManager::impl::GetNumListeningEndpoints() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return listening_endpoints_.size();
}

void ConnectionManager::impl::SetDefaultConnectionParams(const ConnectionParams& params) {
  // Keeps a concurrent request from copying a half-assigned record.
  std::lock_guard<std::mutex> lock(mutex_);
  default_params_ = params;
}

// --- Wrappers (user dispatcher, or inline from the transport; no lock) ---

void ConnectionManager::impl::OnConnect(const Weak& weak, const ConnectionKeeper::ConnectCallback& callback,
                                        const ConnectionInfo& info) {
  // Besides testing that the manager is alive, `self` keeps the state alive until the wrapper
  // returns. A callback may therefore destroy the ConnectionManager; the state is then released
  // when `self` goes out of scope.
  std::shared_ptr<impl> self = weak.lock();
  if (!self) {
    ZYN_RPC_LOG(zyn::DEBUG)
        .put("ConnectionManager was destroyed before connect callback: %s", info.to_string().c_str());
    return;
  }
  ZYN_RPC_LOG(zyn::INFO).put("ConnectionManager: Got connection: %s", info.to_string().c_str());
  // Empty callbacks are allowed in the parameters, and calling an empty function object would
  // throw.
  if (callback) callback(info);
}

void ConnectionManager::impl::OnClose(const Weak& weak, const ConnectionKeeper::CloseCallback& callback,
                                      const zyn::net::Endpoint& endpoint, CloseReason reason) {
  std::shared_ptr<impl> self = weak.lock();
  if (!self) {
    ZYN_RPC_LOG(zyn::DEBUG)
        .put("ConnectionManager was destroyed before close callback for endpoint: %s", endpoint.uri().c_str());
    return;
  }
  ZYN_RPC_LOG(zyn::DEBUG).put("ConnectionManager: Connection closed cb for endpoint %s", endpoint.uri().c_str());
  if (callback) callback(endpoint, reason);
}

void ConnectionManager::impl::OnFailure(const Weak& weak, const ConnectionKeeper::FailureCallback& callback,
                                        ConnectionKeeper::FailureReason reason) {
  std::shared_ptr<impl> self = weak.lock();
  if (!self) {
    ZYN_RPC_LOG(zyn::DEBUG).put("ConnectionManager was destroyed before failure callback");
    return;
  }
  ZYN_RPC_LOG(zyn::DEBUG).put("ConnectionManager: Connection failure cb");
  if (callback) callback(reason);
}

void ConnectionManager::impl::OnAccept(const Weak& weak, const ConnectionAcceptParams& params,
                                       const boost::system::error_code& ec,
                                       const std::shared_ptr<Connection>& connection) {
  std::shared_ptr<impl> self = weak.lock();
  if (!self) return;
  ZYN_RPC_LOG(zyn::DEBUG).put("ConnectionManager: Accept Handler");
  // An error is logged but still handed on, so an accept callback has to look at `ec` before it
  // uses `connection`, which may be null.
  if (ec.value() != 0) {
    ZYN_RPC_LOG(zyn::WARNING).put("ConnectionManager: Error on accept %s", ec.message().c_str());
  }
  if (params.accept_cb) params.accept_cb(ec, connection);
}

// --- ConnectionManager ---

ConnectionManager::ConnectionManager(AsioZynRpcProvider& provider) : impl_(std::make_shared<impl>(provider)) {}

// Drops the manager's reference to the state. Wrappers that start after the last reference is gone
// find the weak pointer expired.
ConnectionManager::~ConnectionManager() = default;

bool ConnectionManager::RequestConnection(const zyn::net::Endpoint& endpoint) {
  return impl_->RequestConnectionWithDefaults(endpoint);
}

bool ConnectionManager::RequestConnection(const zyn::net::Endpoint& endpoint, const ConnectionParams& params) {
  return impl_->RequestConnection(endpoint, params);
}

bool ConnectionManager::RequestConnection(const zyn::net::Endpoint& endpoint,
                                          const ConnectionKeeper::ConnectCallback& connect_cb) {
  return impl_->RequestConnection(endpoint, connect_cb);
}

bool ConnectionManager::TeardownConnection(const zyn::net::Endpoint& endpoint) {
  return impl_->TeardownConnection(endpoint);
}

bool ConnectionManager::AddListeningEndpoint(const zyn::net::Endpoint& endpoint, const ConnectionAcceptParams& params,
                                             const zyn::net::ConnectionOptions& net_options) {
  return impl_->AddListeningEndpoint(endpoint, params, net_options);
}

// The default accept parameters hold an empty callback, so connections accepted through this
// overload are logged by OnAccept and reported to nobody.
bool ConnectionManager::AddListeningEndpoint(const zyn::net::Endpoint& endpoint) {
  return impl_->AddListeningEndpoint(endpoint, impl_->default_accept_params(), zyn::net::ConnectionOptions());
}

bool ConnectionManager::AddListeningEndpoint(const zyn::net::Endpoint& endpoint, const ConnectionAcceptParams& params) {
  return impl_->AddListeningEndpoint(endpoint, params, zyn::net::ConnectionOptions());
}

bool ConnectionManager::AddListeningEndpoint(const zyn::net::Endpoint& endpoint,
                                             const zyn::net::ConnectionOptions& net_options) {
  return impl_->AddListeningEndpoint(endpoint, impl_->default_accept_params(), net_options);
}

bool ConnectionManager::DeleteListeningEndpoint(const zyn::net::Endpoint& endpoint) {
  return impl_->DeleteListeningEndpoint(endpoint);
}

void ConnectionManager::Close(uint32_t id) { impl_->Close(id); }

size_t ConnectionManager::GetNumConnections() const { return impl_->GetNumConnections(); }

size_t ConnectionManager::GetNumListeningEndpoints() const { return impl_->GetNumListeningEndpoints(); }

void ConnectionManager::SetDefaultConnectionParams(const ConnectionParams& params) {
  impl_->SetDefaultConnectionParams(params);
}

}  // namespace zyn::rpc
