// RpcTransport: construction, creating and accepting connections, the
// connection tables, the default routes, closing by id, the enumerations
// and the ordered shut-down.
#include "rpc/transport/rpc_transport.h"

#include <utility>

#include "platform/runtime/string_format.h"
#include "rpc/connection/connection_info.h"
#include "rpc/connection/rpc_channel.h"
#include "rpc/connection/rpc_connection.h"
#include "rpc/connection/rpc_service_registry.h"
#include "rpc/connection/rpc_stream_info.h"
#include "rpc/transport/remote_service_manager_impl.h"
#include "rpc/wire/rpc_log.h"
#include "rpc/wire/status.h"

namespace zyn::rpc {

// The transport has to be owned by a shared_ptr, since its other methods call shared_from_this.
// That does not work yet during construction, so nothing here hands out a weak reference to it.
RpcTransport::RpcTransport(uint32_t provider_id, std::shared_ptr<ChannelFactory> channel_factory,
                           RpcServiceRegistry& registry, ServiceResolver& service_resolver,
                           EndpointResolver& endpoint_resolver, Dispatcher& dispatcher, AsioDispatcher& asio_dispatcher,
                           TimerFactory& timers, zyn::net::NetTransport& net, std::shared_ptr<RpcMetrics> metrics,
                           bool flow_control_disabled, RpcTransportOptions options)
    : name_(string_format("RpcTransport[%u]", provider_id)),
      channel_factory_(std::move(channel_factory)),
      registry_(registry),
      service_resolver_(service_resolver),
      endpoint_resolver_(endpoint_resolver),
      dispatcher_(dispatcher),
      asio_dispatcher_(asio_dispatcher),
      timers_(timers),
      net_(net),
      metrics_(std::move(metrics)),
      flow_control_disabled_(flow_control_disabled),
      options_(options) {
  ZYN_RPC_LOG(zyn::TRACE).put("%s is being created", name_.c_str());
  // Built in the body, after the member initialisers have run, because the manager is given the
  // transport itself as well as both resolvers.
  remote_services_ = std::make_unique<RemoteServiceManagerImpl>(*this, service_resolver_, endpoint_resolver_);
  ZYN_RPC_LOG(zyn::TRACE).put("%s is created", name_.c_str());
}

RpcTransport::~RpcTransport() {
  ZYN_RPC_LOG(zyn::TRACE).put("%s is being destroyed", name_.c_str());
  // Destroyed explicitly while the transport's other members still exist, as the manager was
  // constructed with references to the transport and its resolvers.
  remote_services_.reset();
  ZYN_RPC_LOG(zyn::TRACE).put("%s is destroyed", name_.c_str());
}

// The reference is good only while the transport lives, as the manager is destroyed in its
// destructor.
RemoteServiceManager& RpcTransport::RemoteServices() { return *remote_services_; }

// --- Creating connections ---

std::shared_ptr<RpcConnection> RpcTransport::MakeConnection(const zyn::net::ConnectionPtr& net_connection,
                                                            const zyn::net::Endpoint& endpoint, int type,
                                                            const RpcConnectionOptions& rpc_options) {
  // The connection tables hold connections strongly, so a connection gets only a weak reference
  // back; a strong one would form a cycle that keeps both alive.
  std::weak_ptr<ConnectionTransport> self = shared_from_this();
  // The connection takes over the id of its net connection, which is also its key in connections_
  // and the id that CloseConnection expects. `type` is cast unchecked and must be a ConnectionType
  // value.
  return std::make_shared<RpcConnection>(net_connection->id(), channel_factory_, self, net_connection, endpoint,
                                         static_cast<RpcConnection::ConnectionType>(type), rpc_options, metrics_,
                                         dispatcher_, asio_dispatcher_, timers_, flow_control_disabled_,
                                         options_.insert_src_cert_thumbprint);
}

// Creates an outgoing connection but does not enter it in the tables; that is a separate
// RegisterConnection call, which can still fail. Failures come back in the result, whether the net
// layer reported a code, threw, or returned null.
zyn::result<std::shared_ptr<RpcConnection>> RpcTransport::NewRpcConnection(
    const zyn::net::Endpoint& endpoint, const zyn::net::ConnectionOptions& net_options,
    const RpcConnectionOptions& rpc_options) {
  ZYN_RPC_LOG(zyn::DEBUG)
      .put("%s Creating connection to '%s' with %s", name_.c_str(), endpoint.uri().c_str(),
           net_options.to_string().c_str());
  // Only an early way out: shut-down can begin right after this test, which is why the failure
  // path below looks at the flag again and RegisterConnection tests it under the lock.
  if (shutdown_.load()) {
    ZYN_RPC_LOG(zyn::WARNING)
        .put("%s Can't create connection to '%s' - transport is shutdown", name_.c_str(), endpoint.uri().c_str());
    return boost::system::error_code(error::make_error_code(error::shut_down));
  }
  boost::system::error_code ec;
  zyn::net::ConnectionPtr net_connection;
  try {
    net_connection = net_.NewConnection(endpoint, net_options, ec);
  } catch (...) {
    // Turns whatever was thrown into a failed result, so that callers have one form of failure to
    // handle.
    zyn::result<std::shared_ptr<RpcConnection>> failed(std::current_exception());
    ZYN_RPC_LOG(zyn::ERROR)
        .tag("errorCode:RPC1")
        .put("%s Failed to get net connection to %s: %s", name_.c_str(), endpoint.uri().c_str(),
             failed.error_message().c_str());
    return failed;
  }
  if (!net_connection) {
    // A null connection without an error code would otherwise yield a failure carrying the code 0,
    // which reads as success; invalid_argument takes its place.
    if (!ec) ec = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    zyn::result<std::shared_ptr<RpcConnection>> failed(ec);
    // Shut-down makes this failure an expected one, so it is logged at DEBUG instead of ERROR. The
    // caller gets the same error either way.
    if (shutdown_.load()) {
      ZYN_RPC_LOG(zyn::DEBUG)
          .put("%s Failed to get net connection to %s - transport is shutdown", name_.c_str(), endpoint.uri().c_str());
    } else {
      ZYN_RPC_LOG(zyn::ERROR)
          .tag("errorCode:RPC1")
          .put("%s Failed to get net connection to %s: %s", name_.c_str(), endpoint.uri().c_str(),
               failed.error_message().c_str());
    }
    return failed;
  }
  return MakeConnection(net_connection, endpoint, RpcConnection::CONNECTION_TYPE_CONNECT, rpc_options);
}

zyn::result<std::shared_ptr<Connection>> RpcTransport::NewConnectionImpl(const zyn::net::Endpoint& endpoint,
                                                                         const zyn::net::ConnectionOptions& net_options,
                                                                         const RpcConnectionOptions& rpc_options) {
  // Only the pointer type changes, from RpcConnection to its base Connection; all checks and
  // failures are those of NewRpcConnection.
  return zyn::result_cast<std::shared_ptr<Connection>>(NewRpcConnection(endpoint, net_options, rpc_options));
}

// --- Listening and accepting ---

boost::system::error_code RpcTransport::ListenImpl(const zyn::net::Endpoint& endpoint,
                                                   const zyn::net::ConnectionOptions& net_options,
                                                   const RpcConnectionOptions& rpc_options, AcceptCallback handler) {
  {
    // Every listener of this transport serves the same registry, so a second
    // listen without an accept handler of its own (a server's) on an endpoint
    // already served is satisfied by the listener there, whose options and
    // handler stay. A listen with a handler needs a listener of its own.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // For example, after a listen with a handler on some URI, a second one without a handler
    // returns success here, while a second one with a handler goes on to the net layer and gets
    // whatever that answers.
    if (!handler && listening_uris_.count(endpoint.uri())) {
      ZYN_RPC_LOG(zyn::DEBUG)
          .put("%s Already listening on '%s'; served by the existing listener", name_.c_str(), endpoint.uri().c_str());
      return boost::system::error_code();
    }
  }
  // The net layer keeps the accept callback, so it captures the transport weakly; a strong capture
  // would keep the transport alive for as long as the listener exists.
  std::weak_ptr<RpcTransport> self = shared_from_this();
  // Copied so that the callback can still log the name after the transport is gone.
  std::string name = name_;
  const boost::system::error_code ec =
      net_.Listen(endpoint, net_options,
                  [self, name, rpc_options, handler = std::move(handler)](
                      const boost::system::error_code& error, const zyn::net::Endpoint& ep,
                      const zyn::net::ConnectionPtr& net_connection) {
                    return AcceptHandler_(self, name, error, ep, net_connection, rpc_options, handler);
                  });
  if (ec) {
    ZYN_RPC_LOG(zyn::ERROR)
        .tag("errorCode:RPC4")
        .put("%s Failed to listen on '%s': %i-%s", name_.c_str(), endpoint.uri().c_str(), ec.value(),
             ec.message().c_str());
  } else {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Recorded only after the net layer has accepted the listen. Were it entered earlier, a failed
    // attempt would make later listens without a handler report success with nobody listening.
    // Listens with a handler are recorded too, so they can serve later ones without.
    listening_uris_.insert(endpoint.uri());
  }
  return ec;
}

zyn::net::AcceptAction RpcTransport::AcceptHandler_(const std::weak_ptr<RpcTransport>& self, const std::string& name,
                                                    const boost::system::error_code& ec,
                                                    const zyn::net::Endpoint& endpoint,
                                                    const zyn::net::ConnectionPtr& net_connection,
                                                    const RpcConnectionOptions& rpc_options,
                                                    const AcceptCallback& handler) {
  // The locked pointer keeps the transport alive until AcceptHandler returns, even if its last
  // other owner lets go meanwhile.
  std::shared_ptr<RpcTransport> transport = self.lock();
  if (!transport) {
    ZYN_RPC_LOG(zyn::DEBUG).put("%s Ignoring AcceptHandler - already destroyed", name.c_str());
    return zyn::net::AcceptAction::REJECTED;
  }
  return transport->AcceptHandler(ec, endpoint, net_connection, rpc_options, handler);
}

// Takes an incoming connection through a fixed order: create, retain, accept, show to the user's
// handler, register, start. A connection that fails to register is closed and rejected before
// SecretStart.
zyn::net::AcceptAction RpcTransport::AcceptHandler(const boost::system::error_code& ec,
                                                   const zyn::net::Endpoint& endpoint,
                                                   const zyn::net::ConnectionPtr& net_connection,
                                                   const RpcConnectionOptions& rpc_options,
                                                   const AcceptCallback& handler) {
  // A missing connection is rejected even when no error is reported; the log line then shows the
  // code 0.
  if (ec || !net_connection) {
    ZYN_RPC_LOG(zyn::WARNING)
        .put("%s Accept on '%s' failed with error %i-%s", name_.c_str(), endpoint.uri().c_str(), ec.value(),
             ec.message().c_str());
    return zyn::net::AcceptAction::REJECTED;
  }
  ZYN_RPC_LOG(zyn::INFO).put("%s Connection request received on %s from %s", name_.c_str(),
                             net_connection->GetLocalEndpoint().uri().c_str(),
                             net_connection->GetRemoteEndpoint().uri().c_str());
  std::shared_ptr<RpcConnection> connection =
      MakeConnection(net_connection, endpoint, RpcConnection::CONNECTION_TYPE_ACCEPT, rpc_options);
  // The transport's hold on an accepted connection is never released: it
  // lives until it closes.
  connection->Retain();
  // The completion callback holds both the transport and the connection weakly, so a pending
  // accept does not by itself keep either of them alive.
  std::weak_ptr<RpcTransport> self = shared_from_this();
  std::weak_ptr<RpcConnection> weak_connection = connection;
  std::string name = name_;
  connection->Accept([self, name, endpoint, weak_connection](const boost::system::error_code& error) {
    ActiveCallback_(self, name, endpoint, error, weak_connection, nullptr);
  });
  // Runs before registration, so the handler can set up the connection before it appears in the
  // tables. It may therefore be given a connection that is closed a moment later because
  // registering failed.
  if (handler) {
    ZYN_RPC_LOG(zyn::DEBUG).put("Invoking user accept handler");
    handler(boost::system::error_code(), connection);
  }
  // Fails when the transport has been shut down or when another connection already has this id.
  if (!RegisterConnection(connection)) {
    ZYN_RPC_LOG(zyn::ERROR)
        .tag("errorCode:RPC4")
        .put("%s Closing connection from AcceptHandler - failed to register", name_.c_str());
    connection->Close(CloseReason::UNKNOWN);
    return zyn::net::AcceptAction::REJECTED;
  }
  connection->SecretStart(LocalEndpointIds());
  return zyn::net::AcceptAction::ACCEPTED;
}

// --- Registration ---

bool RpcTransport::RegisterConnection(const std::shared_ptr<Connection>& connection) {
  // The cast selects the RpcConnection overload, so this is not a recursion. A connection of
  // another type becomes null there and is refused with false.
  return RegisterConnection(std::dynamic_pointer_cast<RpcConnection>(connection));
}

void RpcTransport::UnregisterConnection(const std::shared_ptr<Connection>& connection) {
  // As with registering, a connection of another type becomes null and is then ignored.
  UnregisterConnection(std::dynamic_pointer_cast<RpcConnection>(connection));
}

// Enters the connection in both tables and, for a gateway, makes it the default route. The id
// table refuses a duplicate, whereas the endpoint table lets the newest connection win.
bool RpcTransport::RegisterConnection(const std::shared_ptr<RpcConnection>& connection) {
  if (!connection) return false;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Tested under the lock that DoShutdown takes to copy the table. The flag is set before that
  // copy, so a connection is either in the table in time to be closed or is refused here; none
  // slips in after the copy.
  if (shutdown_.load()) {
    ZYN_RPC_LOG(zyn::WARNING)
        .put("%s Not registering %s - transport is shutdown", name_.c_str(), connection->ToString().c_str());
    return false;
  }
  ZYN_RPC_LOG(zyn::DEBUG).put("%s Registering %s", name_.c_str(), connection->ToString().c_str());
  auto by_id = connections_.find(connection->id());
  if (by_id != connections_.end()) {
    ZYN_RPC_LOG(zyn::ERROR)
        .tag("errorCode:RPC8")
        .put("%s Failed to register %s - connection with the same id already exists (%s)", name_.c_str(),
             connection->ToString().c_str(), by_id->second->ToString().c_str());
    return false;
  }
  connections_.emplace(connection->id(), connection);
  const zyn::net::Endpoint& remote = connection->GetRemoteEndpoint();
  auto by_endpoint = connections_by_endpoint_.find(remote);
  if (by_endpoint != connections_by_endpoint_.end()) {
    ZYN_RPC_LOG(zyn::WARNING)
        .put("%s Connection to %s is already registered (id:%u), overwriting", name_.c_str(), remote.uri().c_str(),
             by_endpoint->second->id());
    // With connections 5 and 9 to the same remote endpoint, both stay in connections_ while this
    // table leads to 9. Unregistering 5 later leaves the entry for 9 in place.
    by_endpoint->second = connection;
  } else {
    connections_by_endpoint_.emplace(remote, connection);
  }
  // The endpoint and service defaults are handled separately, so one connection may hold either or
  // both. The resolver's default and the route that records who set it change under the same lock
  // and must stay in step, since UnregisterConnection relies on that record to decide whether to
  // clear the default.
  if (const auto& gateway = connection->options().gateway) {
    if (gateway->endpoint) {
      ZYN_RPC_LOG(zyn::DEBUG).put("%s Updating default endpoint resolution to %s", name_.c_str(), remote.uri().c_str());
      endpoint_resolver_.SetDefault(remote);
      default_endpoint_route_ = connection;
    }
    if (gateway->service) {
      ZYN_RPC_LOG(zyn::DEBUG).put("%s Updating default service resolution to %s", name_.c_str(), remote.uri().c_str());
      service_resolver_.SetDefault(remote);
      default_service_route_ = connection;
    }
  }
  return true;
}

// Undoes a registration in steps: default routes first, so that new names no longer resolve to
// this connection by default, then the remote services, then the two tables, and last the notice
// to the user's handler.
void RpcTransport::UnregisterConnection(const std::shared_ptr<RpcConnection>& connection) {
  if (!connection) return;
  ZYN_RPC_LOG(zyn::DEBUG).put("%s Unregistering %s", name_.c_str(), connection->ToString().c_str());
  if (const auto& gateway = connection->options().gateway) {
    // A later gateway may hold the default by now; only the connection that
    // set the current one clears it.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The route is held weakly; if its connection is already gone, lock() gives null, which never
    // equals the connection checked here.
    if (gateway->endpoint && default_endpoint_route_.lock() == connection) {
      ZYN_RPC_LOG(zyn::DEBUG).put("%s Resetting default endpoint resolution", name_.c_str());
      endpoint_resolver_.SetDefault(std::nullopt);
      default_endpoint_route_.reset();
    }
    if (gateway->service && default_service_route_.lock() == connection) {
      ZYN_RPC_LOG(zyn::DEBUG).put("%s Resetting default service resolution", name_.c_str());
      service_resolver_.SetDefault(std::nullopt);
      default_service_route_.reset();
    }
  }
  // Called between the two locked sections, so this method does not hold mutex_ while the manager
  // does its work.
  remote_services_->UnregisterConnection(connection);

  ConnectionInfoHandler on_down;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const zyn::net::Endpoint& remote = connection->GetRemoteEndpoint();
    auto by_endpoint = connections_by_endpoint_.find(remote);
    if (by_endpoint == connections_by_endpoint_.end()) {
      ZYN_RPC_LOG(zyn::WARNING)
          .put("%s Cannot unregister %s (by endpoint) - not registered", name_.c_str(), connection->ToString().c_str());
    } else if (by_endpoint->second != connection) {
      // The ordinary result of an overwritten endpoint entry: the table now leads to a newer
      // connection, and erasing by key alone would remove that one.
      ZYN_RPC_LOG(zyn::WARNING)
          .put("%s Cannot unregister %s (by endpoint) - does not match the registered one", name_.c_str(),
               connection->ToString().c_str());
    } else {
      connections_by_endpoint_.erase(by_endpoint);
    }
    auto by_id = connections_.find(connection->id());
    if (by_id == connections_.end()) {
      ZYN_RPC_LOG(zyn::WARNING)
          .put("%s Cannot unregister %s (by id) - not registered", name_.c_str(), connection->ToString().c_str());
    } else if (by_id->second != connection) {
      // Reached by a connection that was refused for a duplicate id; the entry belongs to the one
      // registered first and must stay.
      ZYN_RPC_LOG(zyn::WARNING)
          .put("%s Cannot unregister %s (by id) - does not match the registered one", name_.c_str(),
               connection->ToString().c_str());
    } else {
      connections_.erase(by_id);
    }
    // Copied under the lock, so a concurrent SetOnConnectionDown cannot change the handler while
    // it is being read, and the handler itself is run without the lock.
    on_down = on_connection_down_;
  }
  if (on_down) {
    ZYN_RPC_LOG(zyn::TRACE)
        .put("%s Posting connection down handler for %s", name_.c_str(), connection->ToString().c_str());
    // Taken now instead of inside the posted task, so the handler sees the connection as it was
    // when unregistered and the task need not keep it alive.
    ConnectionInfo info = connection->GetInfo();
    dispatcher_.Post([on_down, info] { on_down(info); });
  }
}

// --- Closing, handlers, enumerations ---

void RpcTransport::CloseConnection(uint32_t id) {
  std::weak_ptr<RpcTransport> self = shared_from_this();
  // The closing happens later on the asio dispatcher, so returning from here does not mean that
  // the connection is closed. The weak capture lets the transport go away first, in which case the
  // request is dropped.
  asio_dispatcher_.Post([self, id] { DoCloseConnection_(self, id); });
}

void RpcTransport::DoCloseConnection_(const std::weak_ptr<RpcTransport>& self, uint32_t id) {
  std::shared_ptr<RpcTransport> transport = self.lock();
  if (!transport) {
    ZYN_RPC_LOG(zyn::DEBUG).put("Ignoring Closing connection id:%u - already destroyed", id);
    return;
  }
  transport->DoCloseConnection(id);
}

void RpcTransport::DoCloseConnection(uint32_t id) {
  ZYN_RPC_LOG(zyn::DEBUG).put("%s Closing connection id:%u", name_.c_str(), id);
  std::shared_ptr<RpcConnection> connection;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = connections_.find(id);
    // The copied pointer keeps the connection alive after the lock is released, even if its table
    // entry is erased before Close is called.
    if (it != connections_.end()) connection = it->second;
  }
  // An unknown id is no error: the connection may have been unregistered between the request and
  // this task.
  if (!connection) {
    ZYN_RPC_LOG(zyn::DEBUG).put("%s Couldn't close connection id:%u - not registered", name_.c_str(), id);
    return;
  }
  ZYN_RPC_LOG(zyn::DEBUG).put("%s Closing connection %s", name_.c_str(), connection->ToString().c_str());
  connection->Close(CloseReason::CLOSED_BY_USER);
}

void RpcTransport::SetOnConnectionUp(ConnectionInfoHandler handler) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (shutdown_.load()) {
    ZYN_RPC_LOG(zyn::DEBUG).put("%s Ignoring SetOnConnectionUp after shutdown", name_.c_str());
    return;
  }
  // Replaces any earlier handler; an empty one removes it.
  on_connection_up_ = std::move(handler);
}

void RpcTransport::SetOnConnectionDown(ConnectionInfoHandler handler) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // A handler set before shut-down stays in place, and UnregisterConnection does not test the
  // flag, so connections that go down during shut-down are still reported.
  if (shutdown_.load()) {
    ZYN_RPC_LOG(zyn::DEBUG).put("%s Ignoring SetOnConnectionDown after shutdown", name_.c_str());
    return;
  }
  on_connection_down_ = std::move(handler);
}

// Without a callback this is a plain count. With one, it visits a snapshot outside the lock, so
// the callback may call back into the transport; connections added meanwhile are not visited, and
// ones removed meanwhile still are.
size_t RpcTransport::EnumerateConnections(const ConnectionInfoHandler& callback) {
  decltype(connections_) copy;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!callback) return connections_.size();
    copy = connections_;
  }
  for (const auto& entry : copy) callback(entry.second->GetInfo());
  return copy.size();
}

// Returns the number of streams visited, not of connections: three connections with 2, 0 and 3
// streams give 5. Without a callback the result is 0, unlike EnumerateConnections, which then
// still counts.
size_t RpcTransport::EnumerateStreams(const StreamInfoCallback& callback) {
  if (!callback) return 0;
  decltype(connections_) copy;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    copy = connections_;
  }
  size_t visited = 0;
  for (const auto& entry : copy) {
    // Works on a copy of the connection's channels as well, so the loop does not depend on that
    // table staying unchanged while callbacks run.
    for (const auto& stream : entry.second->CopyChannels()) {
      callback(stream.second->GetInfo());
      ++visited;
    }
  }
  return visited;
}

// Reports the names held by the registry, which the transport was given from outside; its own
// tables are not consulted, so mutex_ is not needed. Without a callback the result is 0.
size_t RpcTransport::EnumerateServices(const ServiceNameCallback& callback) {
  if (!callback) return 0;
  const std::vector<std::string> names = registry_.GetServiceNames();
  for (const std::string& name : names) callback(name);
  return names.size();
}

// --- Shut-down ---

void RpcTransport::Shutdown() {
  bool expected = false;
  // The atomic exchange lets exactly one caller through, even when several call at once, so
  // DoShutdown is posted a single time. From here on new connections and registrations are
  // refused, although the existing ones are closed only when the posted task runs.
  if (!shutdown_.compare_exchange_strong(expected, true)) {
    ZYN_RPC_LOG(zyn::INFO).put("%s Not shutting down transport that is already shutdown", name_.c_str());
    return;
  }
  ZYN_RPC_LOG(zyn::DEBUG).put("%s Posting shutdown request", name_.c_str());
  // Captured strongly, unlike in CloseConnection: shut-down has to run even if the caller drops
  // the last other reference right after this call.
  std::shared_ptr<RpcTransport> self = shared_from_this();
  asio_dispatcher_.Post([self] { self->DoShutdown(); });
}

// Stops name resolution and the remote services before closing connections, so that these are told
// to stop before the connections they work with start to go away.
void RpcTransport::DoShutdown() {
  endpoint_resolver_.Shutdown();
  service_resolver_.Shutdown();
  remote_services_->Shutdown();
  decltype(connections_) copy;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Closing can lead to UnregisterConnection, which erases from connections_; going through a
    // copy keeps the loop's iterators valid, and Close is called without the lock. The table
    // itself is not cleared here: entries leave it through UnregisterConnection.
    copy = connections_;
  }
  for (const auto& entry : copy) entry.second->Close(CloseReason::SHUTDOWN);
}

}  // namespace zyn::rpc
