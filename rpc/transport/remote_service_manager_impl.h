// zyn::rpc::RpcTransport::RemoteServiceManagerImpl and RemoteServiceImpl:
// the transport's forwarding table. The table keeps one remote service per
// destination name (the endpoint id after "zyn://", the service full name
// after "service://"); a remote service resolves its name once, through the
// transport's SYNC lookup, to one live connection, and binds to it every
// stream forwarder of a stream towards that name. The table also feeds the
// endpoint and service resolvers with the names peers announce and
// withdraws them when their connection unregisters.
//
// The table is owned by its transport for the transport's whole life;
// remote services are held by shared pointer by the table and, for a
// moment, by its callers. Both run on the callers' threads, in practice the
// provider's loop; the transport's recursive mutex guards `services_` and
// every remote service's state (lock order: transport, forwarder,
// connection). Resolution completions are posted by the transport and hold
// it weakly.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/functional/hash.hpp>
#include <boost/system/error_code.hpp>
#include <boost/uuid/uuid.hpp>

#include "platform/net/endpoint.h"
#include "rpc/connection/remote_service_manager.h"
#include "rpc/transport/rpc_transport.h"

namespace zyn::rpc {

class RpcStreamForwarderImpl;

class RpcTransport::RemoteServiceImpl {
 public:
  enum State : uint32_t {
    Init = 0,
    Resolving = 1,
    Resolved = 2,
    Inactive = 3,
  };

  RemoteServiceImpl(RpcTransport& transport, std::string key);
  // Releases every forwarder still held, with no connection.
  ~RemoteServiceImpl();

  RemoteServiceImpl(const RemoteServiceImpl&) = delete;
  RemoteServiceImpl& operator=(const RemoteServiceImpl&) = delete;

  // Takes a stream towards this name: kept while resolving, bound at once
  // when resolved. False when refused (inactive, duplicate stream id, the
  // resolved connection is gone).
  bool Add(const std::shared_ptr<RpcStreamForwarderImpl>& forwarder);
  // Drops the entry of `forwarder` once neither of its connections holds it.
  void Release(const std::shared_ptr<RpcStreamForwarderImpl>& forwarder);
  // The resolution's outcome: binds every waiting stream, or answers the
  // first requester with `on_unavailable` and shuts down.
  void ResolveHandler(const RemoteServiceManager::UnavailableHandler& on_unavailable,
                      const std::shared_ptr<RpcConnection>& connection, const boost::system::error_code& error);
  // Inactive for good; every forwarder is released except towards `gone`
  // (null: towards both connections).
  void Shutdown(const std::shared_ptr<RpcConnection>& gone);

  void set_state(State state);
  State state() const { return state_; }
  // The connection the name resolved to; null while unresolved or once gone.
  std::shared_ptr<RpcConnection> connection() const { return connection_.lock(); }
  const std::string& key() const { return key_; }
  size_t forwarder_count() const { return forwarders_.size(); }

  // "Init", "Resolving", "Resolved", "Inactive";
  // "<RemoteService::State::INVALID>" otherwise.
  static const char* StateToCStr(State state);

 private:
  using ForwarderMap =
      std::unordered_map<boost::uuids::uuid, std::shared_ptr<RpcStreamForwarderImpl>, boost::hash<boost::uuids::uuid>>;

  RpcTransport& transport_;
  const std::string key_;
  const std::string name_;
  State state_ = Init;
  std::weak_ptr<RpcConnection> connection_;
  ForwarderMap forwarders_;
};

class RpcTransport::RemoteServiceManagerImpl : public RemoteServiceManager {
 public:
  RemoteServiceManagerImpl(RpcTransport& transport, ServiceResolver& service_resolver,
                           EndpointResolver& endpoint_resolver);
  ~RemoteServiceManagerImpl() override;

  // --- RemoteServiceManager ---
  std::shared_ptr<RpcStreamForwarder> RequestForwarding(const zyn::net::Endpoint& target,
                                                        const boost::uuids::uuid& stream_id, RpcStreamPriority priority,
                                                        const std::shared_ptr<RpcConnection>& source,
                                                        UnavailableHandler on_unavailable) override;
  void ReleaseStreamForwarder(const std::shared_ptr<RpcStreamForwarder>& forwarder,
                              const std::shared_ptr<RpcConnection>& releasing) override;

  // A peer's settings arrived: its endpoint ids and services become
  // resolvable to its connection, and remote services of those names are
  // torn down so that the next stream resolves afresh.
  void ConnectionSettingsHandler(const std::shared_ptr<RpcConnection>& connection);
  // A connection unregisters: its names are withdrawn and the remote
  // services bound to it shut down.
  void UnregisterConnection(const std::shared_ptr<RpcConnection>& connection);
  // Completion of a remote service's resolution.
  void RemoteServiceResolveHandler(const zyn::net::Endpoint& target, const UnavailableHandler& on_unavailable,
                                   const std::shared_ptr<RpcConnection>& connection,
                                   const boost::system::error_code& error);
  // The transport's shut-down: refuses new streams and shuts every remote
  // service down with no connection.
  void Shutdown();

  // The remote service of `name`; null when none.
  std::shared_ptr<RemoteServiceImpl> Find(const std::string& name) const;
  const std::string& name() const { return name_; }

 private:
  static void RemoteServiceResolveHandler_(const std::weak_ptr<RpcTransport>& self, const std::string& name,
                                           const zyn::net::Endpoint& target, const UnavailableHandler& on_unavailable,
                                           const boost::system::error_code& error,
                                           const std::shared_ptr<Connection>& connection);
  // Takes out of `services_` the remote service of `key` unless it is bound
  // to a live connection other than `connection`. Under the transport's
  // mutex.
  void TakeOutUnlessBoundElsewhere(const std::string& key, const std::shared_ptr<RpcConnection>& connection,
                                   const char* warning, std::vector<std::shared_ptr<RemoteServiceImpl>>& out);

  RpcTransport& transport_;
  ServiceResolver& service_resolver_;
  EndpointResolver& endpoint_resolver_;
  const std::string name_;
  std::unordered_map<std::string, std::shared_ptr<RemoteServiceImpl>> services_;
  bool shutdown_ = false;
};

}  // namespace zyn::rpc
