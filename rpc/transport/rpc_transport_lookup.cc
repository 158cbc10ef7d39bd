// RpcTransport: handing out a connection for an endpoint URI, a "zyn://"
// endpoint id or a "service://" name (shared, waited for while one is being
// set up, or newly opened), the continuations of new connections, the
// peers' announced names and this process's own endpoint ids.
#include <algorithm>
#include <utility>

#include "rpc/connection/connection_info.h"
#include "rpc/connection/rpc_connection.h"
#include "rpc/transport/remote_service_manager_impl.h"
#include "rpc/transport/rpc_transport.h"
#include "rpc/wire/rpc_log.h"
#include "rpc/wire/status.h"

namespace zyn::rpc {

namespace {

// The codes made here are in Boost's generic category and compare equal to the errc constants,
// whereas the shut-down answer is built from the RPC error enumeration instead.
boost::system::error_code Generic(boost::system::errc::errc_t code) {
  return boost::system::errc::make_error_code(code);
}

}  // namespace

// Even an answer known at once goes through the network dispatcher instead of being called from
// here, which is why ActiveCallback can give answers while it holds `mutex_`. The task copies the
// handler and the shared pointer, so the connection stays alive until the handler has run.
void RpcTransport::PostAnswer(const ConnectHandler& handler, const boost::system::error_code& error,
                              const std::shared_ptr<Connection>& connection) {
  // A request may come without a handler; its answer is then dropped. Waiters pass through here
  // too, so the same holds for them.
  if (!handler) return;
  asio_dispatcher_.Post([handler, error, connection] { handler(error, connection); });
}

// Whichever completion arrives first decides the answer for the whole attempt; later calls do
// nothing. The flag is set and the waiters are taken under one lock, and GetConnectionImpl tests
// the flag and adds a waiter under that same lock, so a waiter is either in the list taken here or
// was never added to this attempt.
void RpcTransport::PostAnswerOnce(const PendingAnswerPtr& answer, const boost::system::error_code& error,
                                  const std::shared_ptr<Connection>& connection) {
  if (!answer) return;
  std::vector<ConnectHandler> waiters;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // exchange returns the previous value: the first call sees false and goes on, a second one
    // sees true and leaves without touching the waiters.
    if (answer->answered.exchange(true)) return;
    waiters.swap(answer->waiters);
  }
  ZYN_RPC_LOG(zyn::TRACE)
      .put("%s Posting user connect handler for %s with status %i-%s (and %zu waiting)", name_.c_str(),
           connection ? connection->GetRemoteEndpoint().uri().c_str() : "null", error.value(), error.message().c_str(),
           waiters.size());
  // The request that started the attempt is posted first, then the waiters in order of arrival.
  // With one starter and two waiters this makes three posts, all with the same error and the same
  // connection.
  PostAnswer(answer->handler, error, connection);
  for (const ConnectHandler& waiter : waiters) PostAnswer(waiter, error, connection);
}

void RpcTransport::GetConnectionImpl(const zyn::net::Endpoint& endpoint, const zyn::net::ConnectionOptions& net_options,
                                     const RpcConnectionOptions& rpc_options, ConnectHandler handler) {
  GetConnectionImpl(endpoint, net_options, rpc_options, std::move(handler), ASYNC);
}

void RpcTransport::GetConnectionWithDeadlineImpl(const zyn::net::Endpoint& endpoint,
                                                 const zyn::net::ConnectionOptions& net_options,
                                                 const RpcConnectionOptions& rpc_options,
                                                 std::chrono::milliseconds deadline, ConnectHandler handler) {
  GetConnectionImpl(endpoint, net_options, rpc_options, std::move(handler), ASYNC, deadline);
}

// Answers only from the connection registered under `id`: it neither opens a connection nor waits
// for a name. `endpoint` serves as a check that this connection really leads where the caller
// wants to go. Every path posts exactly one answer.
void RpcTransport::GetConnectionByIdImpl(uint32_t id, const zyn::net::Endpoint& endpoint, ConnectHandler handler) {
  if (shutdown_.load()) {
    PostAnswer(handler, error::make_error_code(error::shut_down), nullptr);
    return;
  }
  std::shared_ptr<RpcConnection> connection;
  {
    // The lock covers just the table lookup. The copied shared pointer keeps the connection alive
    // for the checks below, which run without `mutex_` even if it is unregistered meanwhile.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = connections_.find(id);
    if (it != connections_.end()) connection = it->second;
  }
  // Doubles as the flag for a refusal and as the end of the log sentence below; null means the
  // connection fits.
  const char* refusal = nullptr;
  // The null test must come first, since the state can be read only from an existing connection.
  // Being registered is not enough: ConnectCallback registers a connection before it calls
  // SecretStart, so an entry in the table may not have reached the connected state yet.
  if (!connection || connection->state() != RpcConnection::CONNECTION_STATE_CONNECTED) {
    refusal = "is not up";
  } else if (endpoint.scheme() == "zyn" || endpoint.scheme() == "service") {
    const std::vector<std::string> names =
        endpoint.scheme() == "zyn" ? connection->remote_endpoint_ids() : connection->remote_services();
    if (std::find(names.begin(), names.end(), endpoint.authority()) == names.end()) {
      refusal = "does not announce it";
    }
  } else if (connection->GetRemoteEndpoint() != endpoint) {
    refusal = "goes elsewhere";
  }
  if (refusal) {
    ZYN_RPC_LOG(zyn::INFO).put("%s No connection for '%s' bound to connection %u: that connection %s", name_.c_str(),
                               endpoint.uri().c_str(), id, refusal);
    // All three refusals give the caller the same code; only the log line tells them apart.
    PostAnswer(handler, Generic(boost::system::errc::no_such_device_or_address), nullptr);
    return;
  }
  PostAnswer(handler, boost::system::error_code(), connection);
}

// The stages run in a fixed order: refuse after shut-down, turn a name into an endpoint, reuse a
// registered connection, join an attempt under way, and only then start a new one. In ASYNC mode a
// name leaves this method at the second stage and continues in EndpointResolveHandler. Only the
// start of a new attempt uses the options.
void RpcTransport::GetConnectionImpl(const zyn::net::Endpoint& endpoint, const zyn::net::ConnectionOptions& net_options,
                                     const RpcConnectionOptions& rpc_options, ConnectHandler handler,
                                     EndpointResolveMode mode, std::optional<std::chrono::milliseconds> deadline) {
  ZYN_RPC_LOG(zyn::TRACE).put("%s Getting connection to '%s'", name_.c_str(), endpoint.uri().c_str());
  if (shutdown_.load()) {
    ZYN_RPC_LOG(zyn::WARNING)
        .put("%s Not returning connection to %s - transport is shutdown", name_.c_str(), endpoint.uri().c_str());
    PostAnswer(handler, error::make_error_code(error::shut_down), nullptr);
    return;
  }
  zyn::net::Endpoint ep = endpoint;
  // Service names first: with SYNC a service may resolve to a "zyn://"
  // endpoint, which the endpoint resolver then resolves in turn.
  for (const char* scheme : {"service", "zyn"}) {
    if (ep.scheme() != scheme) continue;
    const bool service = ep.scheme() == "service";
    ZYN_RPC_LOG(zyn::TRACE).put("%s Resolving '%s'...", name_.c_str(), ep.uri().c_str());
    const std::string key = ep.authority();
    if (mode == SYNC) {
      std::optional<zyn::net::Endpoint> value =
          service ? service_resolver_.TryGet(key) : endpoint_resolver_.TryGet(key);
      if (!value) {
        PostAnswer(handler, Generic(boost::system::errc::no_such_device_or_address), nullptr);
        return;
      }
      // Replacing `ep` feeds the next pass or, after the last one, the connection lookup below,
      // which must therefore use `ep` and not the original `endpoint`.
      ep = *value;
    } else if (mode == ASYNC) {
      // The request may wait a long time in the resolver, so it must not keep the transport alive.
      // The name is copied as well, because the log line written after the transport is gone can
      // no longer read `name_`.
      std::weak_ptr<RpcTransport> self = shared_from_this();
      std::string name = name_;
      // The handler may be moved out here because this branch always returns below, so neither a
      // later pass nor the code after the loop uses it again.
      ResolveCallback callback = [self, name, net_options, rpc_options, handler = std::move(handler)](
                                     const std::string& k, const std::optional<zyn::net::Endpoint>& answer,
                                     const boost::system::error_code& error) {
        EndpointResolveHandler_(self, name, k, answer, error, net_options, rpc_options, handler);
      };
      // Without the caller's deadline the request waits for the name.
      if (service) {
        service_resolver_.Resolve(key, std::move(callback), deadline);
      } else {
        endpoint_resolver_.Resolve(key, std::move(callback), deadline);
      }
      return;
    }
  }

  if (std::shared_ptr<RpcConnection> found = FindConnection(ep)) {
    ZYN_RPC_LOG(zyn::DEBUG).put("%s Scheduling ConnectHandler with available connection", name_.c_str());
    PostAnswer(handler, boost::system::error_code(), found);
    return;
  }
  // One object is shared by the mark in `connecting_endpoints_` and by both completions. It can
  // therefore outlive the mark, together with the waiters it has collected.
  auto answer = std::make_shared<PendingAnswer>();
  answer->handler = std::move(handler);
  {
    // The search for an attempt and the setting of a new mark form one critical section. If the
    // lock were released in between, two requests for the same endpoint could both find no mark
    // and both open a connection.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // A request that comes while a connection to the endpoint is being set
    // up waits for that attempt and gets its answer. One whose attempt has
    // just been answered, mark not yet cleared, starts a new attempt.
    auto in_progress = connecting_endpoints_.find(ep);
    // IsConnectingToEp locks again, which the recursive mutex allows. Its true result means that
    // `in_progress` points to an entry, so the dereference after it is valid; the order of the two
    // tests matters.
    if (IsConnectingToEp(ep) && !in_progress->second->answered.load()) {
      ZYN_RPC_LOG(zyn::DEBUG)
          .put("%s Waiting for the connection to [%s] being set up", name_.c_str(), ep.uri().c_str());
      // The handler is taken back out of this request's own answer object, which is then
      // discarded. The waiter's options are not used: it gets the connection made with the options
      // of the request that started the attempt.
      in_progress->second->waiters.push_back(std::move(answer->handler));
      return;
    }
    ZYN_RPC_LOG(zyn::DEBUG).put("%s Marking ep [%s] in progress", name_.c_str(), ep.uri().c_str());
    // Overwrites the mark of an attempt that was already answered. When that attempt later calls
    // MarkNotInProgress, it finds a different answer object and leaves this mark in place.
    connecting_endpoints_[ep] = answer;
  }

  zyn::result<std::shared_ptr<RpcConnection>> created = NewRpcConnection(ep, net_options, rpc_options);
  if (!created) {
    boost::system::error_code error = created.error_code();
    // Creation can also fail because the shut-down began after the check at the top. The error is
    // then replaced, so that the caller sees the same shut-down code as if it had asked later, and
    // nothing is logged as an error.
    if (!shutdown_.load()) {
      ZYN_RPC_LOG(zyn::ERROR)
          .tag("errorCode:RPC1")
          .put("%s Failed to create connection to %s", name_.c_str(), ep.uri().c_str());
    } else {
      ZYN_RPC_LOG(zyn::DEBUG)
          .put("%s Failed to create connection to %s - transport is shutdown", name_.c_str(), ep.uri().c_str());
      error = error::make_error_code(error::shut_down);
    }
    // The mark goes first, so a request arriving from now on starts a fresh attempt instead of
    // joining a failed one. Requests that joined in the meantime are in `answer` and are answered
    // by the next line.
    MarkNotInProgress(ep, answer);
    PostAnswerOnce(answer, error, nullptr);
    return;
  }
  std::shared_ptr<RpcConnection> connection = created.get_impl();
  std::weak_ptr<RpcTransport> self = shared_from_this();
  std::weak_ptr<RpcConnection> weak_connection = connection;
  std::string name = name_;
  // The connect completion is held by the network connect only; the
  // negotiation completion is kept by the connection itself, so it holds
  // the connection weakly.
  RpcConnection::ConnectHandler on_connect = [self, name, ep, connection, answer](const boost::system::error_code& e) {
    ConnectCallback_(self, name, ep, e, connection, answer);
  };
  RpcConnection::ConnectHandler on_active = [self, name, ep, weak_connection,
                                             answer](const boost::system::error_code& e) {
    ActiveCallback_(self, name, ep, e, weak_connection, answer);
  };
  ZYN_RPC_LOG(zyn::DEBUG).put("%s Posting AsyncConnect to new connection object", name_.c_str());
  // Until ConnectCallback registers it, the connection is in no table; the strong pointer in the
  // task, and then the one in the connect completion, keep it alive. The lambda is mutable so that
  // both completions can be moved on.
  asio_dispatcher_.Post([connection, on_connect = std::move(on_connect), on_active = std::move(on_active)]() mutable {
    connection->InternalAsyncConnect(std::move(on_connect), std::move(on_active));
  });
}

// Runs when the resolver has an outcome. If the transport is gone, the handler is dropped along
// with the callback and is not called.
void RpcTransport::EndpointResolveHandler_(const std::weak_ptr<RpcTransport>& self, const std::string& name,
                                           const std::string& key, const std::optional<zyn::net::Endpoint>& answer,
                                           const boost::system::error_code& error,
                                           const zyn::net::ConnectionOptions& net_options,
                                           const RpcConnectionOptions& rpc_options, const ConnectHandler& handler) {
  std::shared_ptr<RpcTransport> transport = self.lock();
  if (!transport) {
    ZYN_RPC_LOG(zyn::DEBUG).put("%s Ignoring EndpointResolveHandler - already destroyed", name.c_str());
    return;
  }
  transport->EndpointResolveHandler(key, answer, error, net_options, rpc_options, handler);
}

// An answer that is itself a name starts another lookup; any other endpoint must already have a
// registered connection. Unlike the SYNC path, this one never opens a connection to a resolved
// endpoint.
void RpcTransport::EndpointResolveHandler(const std::string& key, const std::optional<zyn::net::Endpoint>& answer,
                                          const boost::system::error_code& error,
                                          const zyn::net::ConnectionOptions& net_options,
                                          const RpcConnectionOptions& rpc_options, const ConnectHandler& handler) {
  if (error || !answer) {
    // A missing value without an error still has to reach the caller as a failure, so it is given
    // a code of its own; an error from the resolver is passed on unchanged.
    const boost::system::error_code reported = error ? error : Generic(boost::system::errc::no_such_device_or_address);
    ZYN_RPC_LOG(zyn::ERROR)
        .tag("errorCode:RPC10")
        .put("%s Failed to resolve endpoint id '%s' (%i - %s)", name_.c_str(), key.c_str(), reported.value(),
             reported.message().c_str());
    PostAnswer(handler, reported, nullptr);
    return;
  }
  ZYN_RPC_LOG(zyn::DEBUG)
      .put("%s Endpoint id '%s' is resolved to '%s'", name_.c_str(), key.c_str(), answer->uri().c_str());
  if (answer->scheme() == "service" || answer->scheme() == "zyn") {
    GetConnectionImpl(*answer, net_options, rpc_options, handler);
    return;
  }
  std::shared_ptr<RpcConnection> found = FindConnection(*answer);
  if (!found) {
    ZYN_RPC_LOG(zyn::ERROR)
        .tag("errorCode:RPC10")
        .put("%s Couldn't find connection for the resolved endpoint from '%s' to '%s'", name_.c_str(), key.c_str(),
             answer->uri().c_str());
    PostAnswer(handler, Generic(boost::system::errc::no_such_device_or_address), nullptr);
    return;
  }
  ZYN_RPC_LOG(zyn::DEBUG).put("%s Scheduling ConnectHandler with available connection", name_.c_str());
  PostAnswer(handler, boost::system::error_code(), found);
}

void RpcTransport::ConnectCallback_(const std::weak_ptr<RpcTransport>& self, const std::string& name,
                                    const zyn::net::Endpoint& endpoint, const boost::system::error_code& error,
                                    const std::shared_ptr<RpcConnection>& connection, const PendingAnswerPtr& answer) {
  std::shared_ptr<RpcTransport> transport = self.lock();
  if (!transport) {
    ZYN_RPC_LOG(zyn::DEBUG)
        .put("%s Ignoring connect callback to %s - transport is already destroyed", name.c_str(),
             endpoint.uri().c_str());
    return;
  }
  transport->ConnectCallback(endpoint, error, connection, answer);
}

// A successful connect does not answer the request: it registers the connection and starts it, and
// the answer comes from ActiveCallback. A failed connect or a refused registration is answered
// right here.
void RpcTransport::ConnectCallback(const zyn::net::Endpoint& endpoint, const boost::system::error_code& error,
                                   const std::shared_ptr<RpcConnection>& connection, const PendingAnswerPtr& answer) {
  if (!error) {
    ZYN_RPC_LOG(zyn::INFO).put("%s ConnectCallback for %s invoked with success", name_.c_str(), endpoint.uri().c_str());
    if (RegisterConnection(connection)) {
      // The ids are a copy taken at this moment, and `mutex_` is released again before SecretStart
      // is called. Ids added later change the table but not the set handed over here.
      connection->SecretStart(LocalEndpointIds());
    } else {
      ZYN_RPC_LOG(zyn::ERROR)
          .tag("errorCode:RPC8")
          .put("%s Failed to register connection %s id:%u - closing", name_.c_str(), endpoint.uri().c_str(),
               connection->id());
      // Answered before the close, whose end of the negotiation would
      // otherwise answer the same request a second time.
      PostAnswerOnce(answer, Generic(boost::system::errc::connection_reset), connection);
      connection->Close(CloseReason::UNKNOWN);
    }
  } else {
    ZYN_RPC_LOG(zyn::WARNING)
        .put("%s Unable to connect to %s: %i-%s", name_.c_str(), endpoint.uri().c_str(), error.value(),
             error.message().c_str());
    // The connection is passed along with the error, so a handler must judge by the error code and
    // not by whether the pointer is null.
    PostAnswerOnce(answer, error, connection);
  }
  // On success the mark is cleared only after the registration, so that new requests find the
  // connection in the table instead of opening another. The waiters are not lost with the mark:
  // they stay in `answer`, which the negotiation completion still holds.
  MarkNotInProgress(endpoint, answer);
}

void RpcTransport::ActiveCallback_(const std::weak_ptr<RpcTransport>& self, const std::string& name,
                                   const zyn::net::Endpoint& endpoint, const boost::system::error_code& error,
                                   const std::weak_ptr<RpcConnection>& connection, const PendingAnswerPtr& answer) {
  std::shared_ptr<RpcTransport> transport = self.lock();
  if (!transport) {
    ZYN_RPC_LOG(zyn::DEBUG)
        .put("%s Ignoring connect callback to %s - transport is already destroyed", name.c_str(),
             endpoint.uri().c_str());
    return;
  }
  std::shared_ptr<RpcConnection> strong = connection.lock();
  // The connection keeps this completion itself and is held weakly to avoid a cycle of ownership;
  // once it is gone there is nothing to hand out.
  if (!strong) return;
  transport->ActiveCallback(endpoint, error, strong, answer);
}

// Ends the attempt, with success or with an error. If ConnectCallback has answered already,
// PostAnswerOnce does nothing. The up handler goes to the user dispatcher and the answers to the
// network dispatcher, so neither may rely on running before the other.
void RpcTransport::ActiveCallback(const zyn::net::Endpoint& endpoint, const boost::system::error_code& error,
                                  const std::shared_ptr<RpcConnection>& connection, const PendingAnswerPtr& answer) {
  (void)endpoint;
  ConnectionInfoHandler on_up;
  {
    // Guards the copy of `on_connection_up_`. The copy lets the code below use the handler after
    // the lock is released, and PostAnswerOnce may take the recursive mutex again.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    PostAnswerOnce(answer, error, connection);
    if (!error) on_up = on_connection_up_;
  }
  if (on_up) {
    ZYN_RPC_LOG(zyn::TRACE)
        .put("%s Posting connection up handler for %s", name_.c_str(), connection->ToString().c_str());
    // GetInfo is called without `mutex_`, as the lock rules require. The handler gets this
    // snapshot by value, so it sees the connection as it was now, not as it is when the handler
    // runs.
    ConnectionInfo info = connection->GetInfo();
    dispatcher_.Post([on_up, info] { on_up(info); });
  }
}

// Only queues the work, so the forwarding table is updated in a later turn of the network
// dispatcher and not within the calling connection's own code. The task holds the connection
// strongly, which lets that turn still check whether it has closed.
void RpcTransport::OnConnectionSettings(const std::shared_ptr<RpcConnection>& connection) {
  ZYN_RPC_LOG(zyn::TRACE).put("%s Posting ConnectionSettings update", name_.c_str());
  std::weak_ptr<RpcTransport> self = shared_from_this();
  std::string name = name_;
  asio_dispatcher_.Post([self, name, connection] { ConnectionSettingsHandler_(self, name, connection); });
}

void RpcTransport::ConnectionSettingsHandler_(const std::weak_ptr<RpcTransport>& self, const std::string& name,
                                              const std::shared_ptr<RpcConnection>& connection) {
  std::shared_ptr<RpcTransport> transport = self.lock();
  if (!transport) {
    ZYN_RPC_LOG(zyn::DEBUG).put("%s Ignoring ConnectionSettingsHandler - already destroyed", name.c_str());
    return;
  }
  transport->ConnectionSettingsHandler(connection);
}

void RpcTransport::ConnectionSettingsHandler(const std::shared_ptr<RpcConnection>& connection) {
  ZYN_RPC_LOG(zyn::TRACE).put("%s Processing internal ConnectionSettings update", name_.c_str());
  // A connection that closed before this turn has withdrawn its names
  // already; announcing them now would leave them pointing at nothing.
  if (connection->state() == RpcConnection::CONNECTION_STATE_CLOSED) return;
  remote_services_->ConnectionSettingsHandler(connection);
}

// --- Lookups and local endpoint ids ---

std::shared_ptr<RpcConnection> RpcTransport::FindConnection(const zyn::net::Endpoint& endpoint) {
  // Matches the remote endpoint exactly and resolves no names, so callers resolve first. The
  // returned pointer stays usable after the lock is released, though the connection may have been
  // unregistered by then.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = connections_by_endpoint_.find(endpoint);
  return it == connections_by_endpoint_.end() ? nullptr : it->second;
}

// The result can be out of date as soon as the lock is released. A caller that acts on it must
// hold `mutex_` around both steps, as GetConnectionImpl does.
bool RpcTransport::IsConnectingToEp(const zyn::net::Endpoint& endpoint) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (connecting_endpoints_.count(endpoint) == 0) return false;
  ZYN_RPC_LOG(zyn::DEBUG)
      .put("%s Connection to this endpoint is in progress [%s]", name_.c_str(), endpoint.uri().c_str());
  return true;
}

void RpcTransport::MarkNotInProgress(const zyn::net::Endpoint& endpoint, const PendingAnswerPtr& answer) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ZYN_RPC_LOG(zyn::DEBUG).put("%s Marking ep [%s] not in progress", name_.c_str(), endpoint.uri().c_str());
  auto found = connecting_endpoints_.find(endpoint);
  // Comparing the answer objects protects a newer attempt. If attempt 1 is answered and attempt 2
  // replaces its mark, the late call for attempt 1 finds the answer of attempt 2 and erases
  // nothing; otherwise a third request would open a connection alongside attempt 2.
  if (found != connecting_endpoints_.end() && found->second == answer) connecting_endpoints_.erase(found);
}

bool RpcTransport::HasLocalEndpoint(const std::string& endpoint_id) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Presence alone is enough, because RemoveLocalEndpointIdsImpl erases an id as soon as its count
  // reaches zero.
  return local_endpoint_ids_.count(endpoint_id) != 0;
}

std::unordered_set<std::string> RpcTransport::LocalEndpointIds() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::unordered_set<std::string> ids;
  for (const auto& entry : local_endpoint_ids_) ids.insert(entry.first);
  return ids;
}

void RpcTransport::AddLocalEndpointIdsImpl(const std::vector<std::string>& ids) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (const std::string& id : ids) {
    // A new id starts at zero and so gets one holder. Adding it again, even twice within one list,
    // raises the count each time, and each addition needs its own removal.
    const uint32_t holders = ++local_endpoint_ids_[id];
    ZYN_RPC_LOG(zyn::DEBUG).put("%s Adding local endpoint id %s (holders %u)", name_.c_str(), id.c_str(), holders);
  }
}

void RpcTransport::RemoveLocalEndpointIdsImpl(const std::vector<std::string>& ids) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (const std::string& id : ids) {
    const auto found = local_endpoint_ids_.find(id);
    // Looking the id up without creating it matters: a fresh entry would start at zero, and the
    // unsigned decrement below would wrap to 4294967295 holders.
    if (found == local_endpoint_ids_.end()) {
      ZYN_RPC_LOG(zyn::DEBUG).put("%s Removing local endpoint id %s: not held", name_.c_str(), id.c_str());
      continue;
    }
    const uint32_t holders = --found->second;
    ZYN_RPC_LOG(zyn::DEBUG)
        .put("%s Removing local endpoint id %s (holders left %u)", name_.c_str(), id.c_str(), holders);
    // With two holders the first removal leaves 1 and the id stays; the second leaves 0 and erases
    // it. A zero entry left behind would still count as local in HasLocalEndpoint and
    // LocalEndpointIds.
    if (holders == 0) local_endpoint_ids_.erase(found);
  }
}

}  // namespace zyn::rpc
