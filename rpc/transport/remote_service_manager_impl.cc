// The transport's forwarding table: remote services by destination name,
// their resolution to one connection, the binding and release of stream
// forwarders, and the peers' announced names in the resolvers.
#include "rpc/transport/remote_service_manager_impl.h"

#include <utility>

#include "platform/runtime/string_format.h"
#include "rpc/connection/rpc_connection.h"
#include "rpc/transport/rpc_stream_forwarder_impl.h"
#include "rpc/wire/rpc_log.h"
#include "rpc/wire/status.h"

namespace zyn::rpc {

namespace {

// Lets log lines name a connection without a null check of their own.
std::string Text(const std::shared_ptr<RpcConnection>& connection) {
  return connection ? connection->ToString() : std::string("null");
}

// The separator carries the inner quotes, and the callers' format strings supply the outer ones:
// {"a", "b"} joins to a','b and is logged as 'a','b'. An empty list gives an empty string.
std::string Join(const std::vector<std::string>& items) {
  std::string joined;
  for (const std::string& item : items) {
    if (!joined.empty()) joined += "','";
    joined += item;
  }
  return joined;
}

std::string StreamText(const boost::uuids::uuid& id) { return UuidTail(id); }

// The network layer verifies every certificate a TLS peer presents, so
// presenting one means verified. A connection this process opened goes to
// an endpoint it chose (a configured hub or controller, a local daemon it
// watches): its names are not taken over by a process that connected here.
PeerStanding StandingOf(const RpcConnection& connection) {
  // The certificate is tested first, so a peer that presented one ranks as VERIFIED whichever side
  // opened the connection. The direction decides only between DIALLED and NONE.
  if (connection.GetRemoteAuthentication().certificate()) return PeerStanding::VERIFIED;
  return connection.connection_type() == RpcConnection::CONNECTION_TYPE_CONNECT ? PeerStanding::DIALLED
                                                                                : PeerStanding::NONE;
}

}  // namespace

// --- RemoteServiceImpl ---

RpcTransport::RemoteServiceImpl::RemoteServiceImpl(RpcTransport& transport, std::string key)
    : transport_(transport),
      key_(std::move(key)),
      name_(string_format("%s::RemoteService[%s]", transport.name_.c_str(), key_.c_str())) {}

// Covers services dropped without an explicit shutdown, such as those the manager's destructor
// swaps out, so that their forwarders are still released. After an earlier Shutdown the table is
// empty and nothing is released twice. It locks and logs through `transport_`, which must
// therefore still be usable.
RpcTransport::RemoteServiceImpl::~RemoteServiceImpl() {
  ZYN_RPC_LOG(zyn::DEBUG).put("%s Destroying RemoteService[%s]", transport_.name_.c_str(), key_.c_str());
  Shutdown(nullptr);
}

const char* RpcTransport::RemoteServiceImpl::StateToCStr(State state) {
  switch (state) {
    case Init:
      return "Init";
    case Resolving:
      return "Resolving";
    case Resolved:
      return "Resolved";
    case Inactive:
      return "Inactive";
  }
  return "<RemoteService::State::INVALID>";
}

// Takes no lock itself; RequestForwarding calls it with the transport's mutex held.
void RpcTransport::RemoteServiceImpl::set_state(State state) { state_ = state; }

// Enters the forwarder in the table and, when the service is resolved, binds it at once; while
// resolution is pending it waits there for ResolveHandler. After a false return this call has left
// nothing in the table, and releasing the forwarder is up to the caller. Runs under the
// transport's mutex, taken by RequestForwarding.
bool RpcTransport::RemoteServiceImpl::Add(const std::shared_ptr<RpcStreamForwarderImpl>& forwarder) {
  const boost::uuids::uuid id = forwarder->stream_id();
  ZYN_RPC_LOG(zyn::DEBUG).put("%s Adding RpcStreamForwarder[%s]", name_.c_str(), StreamText(id).c_str());
  // An Inactive service has already handed its table over for release, and ResolveHandler ignores
  // it, so a forwarder added now would wait for a binding that never comes.
  switch (state_) {
    case Inactive:
      ZYN_RPC_LOG(zyn::DEBUG)
          .put("%s Is already inactive - not adding RpcStreamForwarder[%s]", name_.c_str(), StreamText(id).c_str());
      return false;
    case Init:
      ZYN_RPC_LOG(zyn::ERROR)
          .tag("errorCode:RPC60")
          .put("%s Can't add RpcStreamForwarder[%s] in %s state", name_.c_str(), StreamText(id).c_str(),
               StateToCStr(state_));
      return false;
    case Resolving:
    case Resolved:
      break;
  }
  // The stream id is the table's key. Without this check emplace would keep the earlier forwarder,
  // and the code below would bind one that the table does not know.
  if (forwarders_.count(id) != 0) {
    ZYN_RPC_LOG(zyn::ERROR)
        .tag("errorCode:RPC60")
        .put("%s Already has RpcStreamForwarder[%s]", name_.c_str(), StreamText(id).c_str());
    return false;
  }
  // Entered before the binding, because a refused binding comes back through Release, which looks
  // the forwarder up by its id.
  forwarders_.emplace(id, forwarder);
  if (state_ == Resolving) return true;
  // The service holds its connection weakly and does not keep it open, so a resolved service can
  // find it gone. The entry just made is then taken out again.
  std::shared_ptr<RpcConnection> connection = connection_.lock();
  if (!connection) {
    ZYN_RPC_LOG(zyn::DEBUG).put("Can't bind StreamForwarder[%s] to already deleted connection", StreamText(id).c_str());
    forwarders_.erase(id);
    return false;
  }
  ZYN_RPC_LOG(zyn::DEBUG)
      .put("%s Already resolved, binding RpcStreamForwarder[%s] to %s", name_.c_str(), StreamText(id).c_str(),
           connection->ToString().c_str());
  forwarder->BindTo(connection);
  return true;
}

// Takes the forwarder out of the table, but only once it has no active connections. With two still
// active the call just logs and returns; the entry stays until a later call finds the count at
// zero. Expects the transport's mutex to be held, as ReleaseStreamForwarder does.
void RpcTransport::RemoteServiceImpl::Release(const std::shared_ptr<RpcStreamForwarderImpl>& forwarder) {
  const boost::uuids::uuid id = forwarder->stream_id();
  auto it = forwarders_.find(id);
  if (it == forwarders_.end()) {
    ZYN_RPC_LOG(zyn::ERROR)
        .tag("errorCode:RPC500")
        .put("%s Can't release RpcStreamForwarder[%s] - not found", name_.c_str(), StreamText(id).c_str());
    return;
  }
  if (const size_t active = forwarder->active_connections()) {
    ZYN_RPC_LOG(zyn::DEBUG)
        .put("%s Delaying release of RpcStreamForwarder[%s] with %zu connections", name_.c_str(),
             StreamText(id).c_str(), active);
    return;
  }
  ZYN_RPC_LOG(zyn::DEBUG).put("%s Releasing RpcStreamForwarder[%s]", name_.c_str(), StreamText(id).c_str());
  // Drops the table's reference only. ReleaseStreamForwarder holds its own pointer and still calls
  // the forwarder's Release afterwards.
  forwarders_.erase(it);
}

// Ends the resolution: on success it records the connection and binds the forwarders that have
// been waiting, on failure it reports the service unavailable and releases them. The checks at the
// top filter out answers that come after a cancellation or a shutdown.
void RpcTransport::RemoteServiceImpl::ResolveHandler(const RemoteServiceManager::UnavailableHandler& on_unavailable,
                                                     const std::shared_ptr<RpcConnection>& connection,
                                                     const boost::system::error_code& error) {
  // Held to the end of the method, also across Shutdown and the bindings, which can lock it again
  // on this thread; this relies on the mutex being recursive.
  std::lock_guard<std::recursive_mutex> lock(transport_.mutex_);
  // A cancelled resolution does not call `on_unavailable`. RemoteServiceResolveHandler has already
  // taken the service out of the table, so its forwarders are released by the destructor when the
  // last pointer to it goes.
  if (error && error.value() == ECANCELED) {
    ZYN_RPC_LOG(zyn::DEBUG).put("%s Resolution of the service was cancelled", name_.c_str());
    return;
  }
  if (state_ == Inactive) {
    ZYN_RPC_LOG(zyn::DEBUG).put("%s Is already inactive - ignoring ResolveHandler", name_.c_str());
    return;
  }
  if (state_ != Resolving) {
    ZYN_RPC_LOG(zyn::ERROR)
        .tag("errorCode:RPC500")
        .put("%s ResolveHandler callback is not expected in %s state", name_.c_str(), StateToCStr(state_));
    return;
  }
  // A null connection without an error counts as a failure as well; the cast in
  // RemoteServiceResolveHandler_ yields one when the connection is not an RpcConnection.
  if (error || !connection) {
    ZYN_RPC_LOG(zyn::DEBUG)
        .put("%s Failed to resolve service: %i-%s", name_.c_str(), error.value(), error.message().c_str());
    // Called before Shutdown, so the handler hears of the failure while the forwarders are still
    // in the table, and with the transport's mutex held.
    if (on_unavailable) on_unavailable();
    Shutdown(nullptr);
    return;
  }
  // The connection and the state are set before the loop, so a forwarder added from within a
  // binding finds the service resolved and is bound by Add; the copy below would not include it.
  connection_ = connection;
  state_ = Resolved;
  // A refused binding releases its forwarder, which comes back here through
  // Release and changes the table: bind from a copy.
  const ForwarderMap forwarders = forwarders_;
  for (const auto& entry : forwarders) entry.second->BindTo(connection);
}

// Makes the service Inactive for good and releases its forwarders. `gone` is handed to each of
// them and is null when no particular connection is the cause.
void RpcTransport::RemoteServiceImpl::Shutdown(const std::shared_ptr<RpcConnection>& gone) {
  ForwarderMap forwarders;
  {
    std::lock_guard<std::recursive_mutex> lock(transport_.mutex_);
    ZYN_RPC_LOG(zyn::DEBUG).put("%s Shutting down and releasing all StreamForwarders", name_.c_str());
    state_ = Inactive;
    // Swapping empties the table in the same critical section that sets Inactive, so Add cannot
    // slip in a forwarder that this call would miss, and a second Shutdown finds nothing to
    // release. The loop below walks the local map, which a forwarder coming back through Release
    // cannot change.
    forwarders.swap(forwarders_);
  }
  for (const auto& entry : forwarders) entry.second->Release(gone);
}

// --- RemoteServiceManagerImpl ---

RpcTransport::RemoteServiceManagerImpl::RemoteServiceManagerImpl(RpcTransport& transport,
                                                                 ServiceResolver& service_resolver,
                                                                 EndpointResolver& endpoint_resolver)
    : transport_(transport),
      service_resolver_(service_resolver),
      endpoint_resolver_(endpoint_resolver),
      name_(string_format("%s::RemoteServiceManager", transport.name_.c_str())) {}

RpcTransport::RemoteServiceManagerImpl::~RemoteServiceManagerImpl() {
  // Declared outside the locked block so that the services are destroyed after the lock is
  // dropped. Each destructor runs Shutdown, which takes the mutex again for itself.
  std::unordered_map<std::string, std::shared_ptr<RemoteServiceImpl>> services;
  {
    std::lock_guard<std::recursive_mutex> lock(transport_.mutex_);
    services.swap(services_);
  }
}

std::shared_ptr<RpcTransport::RemoteServiceImpl> RpcTransport::RemoteServiceManagerImpl::Find(
    const std::string& name) const {
  // Returns a shared pointer, so the service stays valid for the caller even if another thread
  // takes it out of the table once the lock is released.
  std::lock_guard<std::recursive_mutex> lock(transport_.mutex_);
  auto it = services_.find(name);
  return it == services_.end() ? nullptr : it->second;
}

// Finds or creates the service for the target and adds a new forwarder to it; null means the
// stream was refused. The first request for a name starts the resolution and its `on_unavailable`
// goes with it. Later requests join the existing service, and their own handler is not used.
std::shared_ptr<RpcStreamForwarder> RpcTransport::RemoteServiceManagerImpl::RequestForwarding(
    const zyn::net::Endpoint& target, const boost::uuids::uuid& stream_id, RpcStreamPriority priority,
    const std::shared_ptr<RpcConnection>& source, UnavailableHandler on_unavailable) {
  ZYN_RPC_LOG(zyn::DEBUG)
      .put("%s Setting up forwarding for '%s' for %s", name_.c_str(), target.uri().c_str(), Text(source).c_str());
  // Endpoint ids and service names share this one table, keyed without their scheme. The key has
  // to match the names that peers announce, since ConnectionSettingsHandler and
  // UnregisterConnection look services up by those.
  const std::string key = target.authority();
  // Held from the lookup to the Add, so that two requests for one name end up on the same service
  // and start one resolution.
  std::lock_guard<std::recursive_mutex> lock(transport_.mutex_);
  std::shared_ptr<RemoteServiceImpl> service;
  auto it = services_.find(key);
  if (it != services_.end()) {
    service = it->second;
  } else {
    ZYN_RPC_LOG(zyn::DEBUG).put("%s Creating RemoteService[%s]", transport_.name_.c_str(), key.c_str());
    service = std::make_shared<RemoteServiceImpl>(transport_, key);
    if (shutdown_) {
      // After the transport's shut-down nothing resolves: the stream is
      // refused below and the table stays empty.
      service->set_state(RemoteServiceImpl::Inactive);
    } else {
      // The service is in the table and Resolving before the connection is requested, because the
      // answer finds it by key and is not accepted in another state. Should the answer arrive
      // inside the call, the Add below meets a service that is already Resolved or Inactive.
      services_.emplace(key, service);
      service->set_state(RemoteServiceImpl::Resolving);
      // Held weakly, so that a pending resolution does not keep the transport alive. The name is
      // copied for the log line written when the transport is already gone.
      std::weak_ptr<RpcTransport> self = transport_.shared_from_this();
      std::string name = transport_.name_;
      transport_.GetConnectionImpl(
          target, zyn::net::ConnectionOptions(), RpcConnectionOptions(),
          [self, name, target, on_unavailable = std::move(on_unavailable)](
              const boost::system::error_code& error, const std::shared_ptr<Connection>& connection) {
            RemoteServiceResolveHandler_(self, name, target, on_unavailable, error, connection);
          },
          SYNC);
    }
  }
  auto forwarder = std::make_shared<RpcStreamForwarderImpl>(stream_id, priority, key, source);
  if (!service->Add(forwarder)) {
    ZYN_RPC_LOG(zyn::ERROR)
        .tag("errorCode:RPC60")
        .put("%s Failed to setup forwarding for service '%s' for %s", name_.c_str(), key.c_str(), Text(source).c_str());
    // A refused forwarder is not in the table, so no later shutdown of the service would reach it;
    // it has to be released here.
    forwarder->Release(source);
    return nullptr;
  }
  return forwarder;
}

void RpcTransport::RemoteServiceManagerImpl::RemoteServiceResolveHandler_(
    const std::weak_ptr<RpcTransport>& self, const std::string& name, const zyn::net::Endpoint& target,
    const UnavailableHandler& on_unavailable, const boost::system::error_code& error,
    const std::shared_ptr<Connection>& connection) {
  ZYN_RPC_LOG(zyn::TRACE)
      .put("%s RemoteServiceResolveHandler(%s, %s, %i-%s)", name.c_str(), target.uri().c_str(),
           connection ? "conn" : "null", error.value(), error.message().c_str());
  std::shared_ptr<RpcTransport> transport = self.lock();
  if (!transport) {
    ZYN_RPC_LOG(zyn::DEBUG).put("%s Ignoring RemoteServiceResolveHandler - already destroyed", name.c_str());
    return;
  }
  // The locked `transport` pointer keeps the manager alive for the length of this call.
  transport->remote_services_->RemoteServiceResolveHandler(target, on_unavailable,
                                                           std::dynamic_pointer_cast<RpcConnection>(connection), error);
}

void RpcTransport::RemoteServiceManagerImpl::RemoteServiceResolveHandler(
    const zyn::net::Endpoint& target, const UnavailableHandler& on_unavailable,
    const std::shared_ptr<RpcConnection>& connection, const boost::system::error_code& error) {
  const std::string key = target.authority();
  std::shared_ptr<RemoteServiceImpl> service;
  {
    std::lock_guard<std::recursive_mutex> lock(transport_.mutex_);
    auto it = services_.find(key);
    // The name may have been taken out while the resolution ran, by a new announcement, a closing
    // connection or the shutdown. That path has then shut the service down itself, and the answer
    // has nothing left to do.
    if (it == services_.end()) {
      ZYN_RPC_LOG(zyn::WARNING)
          .put("%s Ignoring service resolve callback - couldn't find RemoteService[%s]", name_.c_str(), key.c_str());
      return;
    }
    service = it->second;
    // A failed service leaves the table before it is told, so the next request for the name
    // creates a new one and resolves again. The local pointer keeps it alive until then.
    if (error) services_.erase(it);
  }
  if (!error) {
    ZYN_RPC_LOG(zyn::DEBUG)
        .put("%s Remote %s resolved to %s", name_.c_str(), target.uri().c_str(), Text(connection).c_str());
  }
  // Called after this method's lock is released, so a shutdown can come in between; ResolveHandler
  // finds the service Inactive in that case and ignores the answer.
  service->ResolveHandler(on_unavailable, connection, error);
}

// Works in two steps: the service's table lets go of the forwarder first, then the forwarder
// itself is released for `releasing`. The second step also runs when the service is no longer in
// the table or has kept the forwarder because of active connections.
void RpcTransport::RemoteServiceManagerImpl::ReleaseStreamForwarder(
    const std::shared_ptr<RpcStreamForwarder>& forwarder, const std::shared_ptr<RpcConnection>& releasing) {
  auto impl = std::dynamic_pointer_cast<RpcStreamForwarderImpl>(forwarder);
  if (!impl) return;
  const std::string key = impl->service();
  {
    std::lock_guard<std::recursive_mutex> lock(transport_.mutex_);
    auto it = services_.find(key);
    if (it != services_.end()) {
      it->second->Release(impl);
    } else {
      ZYN_RPC_LOG(zyn::DEBUG)
          .put("%s Could not find RemoteService[%s] to release RpcStreamForwarder[%s]", name_.c_str(), key.c_str(),
               StreamText(impl->stream_id()).c_str());
    }
  }
  impl->Release(releasing);
}

// Offers the names a peer announces to the resolvers, then drops the remote services already
// standing under the names it won. If a peer wins "a" and "b" and the table holds only "a", that
// one service is taken out and shut down, and the next request for "a" creates a new service that
// resolves afresh.
void RpcTransport::RemoteServiceManagerImpl::ConnectionSettingsHandler(
    const std::shared_ptr<RpcConnection>& connection) {
  const std::vector<std::string> ids = connection->remote_endpoint_ids();
  const std::vector<std::string> services = connection->remote_services();
  const zyn::net::Endpoint& remote = connection->GetRemoteEndpoint();
  const PeerStanding standing = StandingOf(*connection);
  // Only names this connection now holds tear down their remote services: a
  // name kept by a peer of higher standing stays bound where it is.
  std::vector<std::string> taken;
  std::vector<std::string> refused;
  if (!ids.empty()) {
    ZYN_RPC_LOG(zyn::INFO).put("%s Registering remote endpoint ids '%s' @ %s", name_.c_str(), Join(ids).c_str(),
                               connection->ToString().c_str());
    for (const std::string& id : ids) {
      if (endpoint_resolver_.Add(id, remote, standing)) {
        taken.push_back(id);
      } else {
        // The scheme is added for the warning only, to tell the two kinds of name apart in one
        // list.
        refused.push_back("zyn://" + id);
      }
    }
  }
  for (const std::string& service : services) {
    ZYN_RPC_LOG(zyn::INFO).put("%s Registering remote service '%s' @ %s", name_.c_str(), service.c_str(),
                               connection->ToString().c_str());
    if (service_resolver_.Add(service, remote, standing)) {
      taken.push_back(service);
    } else {
      refused.push_back("service://" + service);
    }
  }
  // The resolvers also refuse names once they are shut down, and the warning would then blame a
  // competing peer for it.
  if (!refused.empty() && !transport_.IsShutdown()) {
    // Once per connection: its settings are announced once.
    ZYN_RPC_LOG(zyn::WARNING)
        .put(
            "%s Refusing names '%s' announced by %s peer %s - held by a connection this process opened or a "
            "verified peer; the connection keeps its other names",
            name_.c_str(), Join(refused).c_str(), PeerStandingToCStr(standing), connection->ToString().c_str());
  }
  // Collected under the lock and shut down after it, as releasing forwarders runs code outside
  // this table.
  std::vector<std::shared_ptr<RemoteServiceImpl>> stale;
  {
    std::lock_guard<std::recursive_mutex> lock(transport_.mutex_);
    for (const std::string& key : taken) {
      auto it = services_.find(key);
      if (it == services_.end()) continue;
      stale.push_back(it->second);
      services_.erase(it);
    }
  }
  for (const auto& service : stale) service->Shutdown(connection);
}

// Moves the service of `key` from the table to `out`, where the caller shuts it down after
// unlocking. The caller holds the transport's mutex. `warning` is a format string that has to take
// two strings: the manager's name and the other connection's text.
void RpcTransport::RemoteServiceManagerImpl::TakeOutUnlessBoundElsewhere(
    const std::string& key, const std::shared_ptr<RpcConnection>& connection, const char* warning,
    std::vector<std::shared_ptr<RemoteServiceImpl>>& out) {
  auto it = services_.find(key);
  if (it == services_.end()) return;
  std::shared_ptr<RpcConnection> bound = it->second->connection();
  // Only a live binding to a different connection protects the service. A null `bound`, as while
  // the service is still resolving, does not, so such a service is taken out as well.
  if (bound && bound != connection) {
    ZYN_RPC_LOG(zyn::WARNING).put(warning, name_.c_str(), bound->ToString().c_str());
    return;
  }
  out.push_back(it->second);
  services_.erase(it);
}

void RpcTransport::RemoteServiceManagerImpl::UnregisterConnection(const std::shared_ptr<RpcConnection>& connection) {
  const std::vector<std::string> ids = connection->remote_endpoint_ids();
  const std::vector<std::string> services = connection->remote_services();
  const zyn::net::Endpoint& remote = connection->GetRemoteEndpoint();
  std::vector<std::shared_ptr<RemoteServiceImpl>> gone;
  {
    // The resolvers are called with the mutex held here. Their answers are posted and never
    // delivered inside the call, so no resolve callback runs under this lock.
    std::lock_guard<std::recursive_mutex> lock(transport_.mutex_);
    if (!ids.empty()) {
      ZYN_RPC_LOG(zyn::INFO).put("%s Unregistering remote endpoint ids '%s' @ %s", name_.c_str(), Join(ids).c_str(),
                                 connection->ToString().c_str());
      for (const std::string& id : ids) {
        // Called for each announced id, also for one that was refused: the resolver keeps a
        // refused mapping until it is removed.
        endpoint_resolver_.Remove(id, remote);
        // The name may meanwhile be bound to another connection that announced it too; streams
        // running over that one must not be cut by this close.
        TakeOutUnlessBoundElsewhere(id, connection, "%s Do not release remote endpoint over connection [%s]", gone);
      }
    }
    for (const std::string& service : services) {
      ZYN_RPC_LOG(zyn::INFO).put("%s Unregistering remote service '%s' @ %s", name_.c_str(), service.c_str(),
                                 connection->ToString().c_str());
      service_resolver_.Remove(service, remote);
      TakeOutUnlessBoundElsewhere(service, connection, "%s Do not release remote service over connection [%s]", gone);
    }
  }
  for (const auto& service : gone) service->Shutdown(connection);
}

void RpcTransport::RemoteServiceManagerImpl::Shutdown() {
  std::unordered_map<std::string, std::shared_ptr<RemoteServiceImpl>> services;
  {
    std::lock_guard<std::recursive_mutex> lock(transport_.mutex_);
    // Set in the same critical section as the swap. A concurrent RequestForwarding either put its
    // service in the table before and is shut down below, or sees the flag and gets an Inactive
    // service that refuses the stream.
    shutdown_ = true;
    services.swap(services_);
  }
  // Null because no single connection is the reason for the release. Runs unlocked; each service
  // takes the mutex for itself.
  for (const auto& entry : services) entry.second->Shutdown(nullptr);
}

}  // namespace zyn::rpc
