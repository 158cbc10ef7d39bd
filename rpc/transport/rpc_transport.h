// zyn::rpc::RpcTransport: every RPC connection of one RPC provider, that is
// of one event loop. It creates outgoing connections and accepts incoming
// ones, keeps the registered ones by id and by remote endpoint, shares one
// connection among all requests for an endpoint, resolves "zyn://" ids and
// "service://" names through the endpoint and service resolvers from what
// peers announce, owns the forwarding table that relays streams between
// connections, and shuts all of it down in order.
//
// The work is split by concern:
//   rpc_transport.cc                 tables, connect, listen, close, shut-down
//   rpc_transport_lookup.cc          GetConnectionImpl, peer names, local ids
//   remote_service_manager_impl.cc   the forwarding table
//
// Owned by the provider through a shared pointer; tasks and callbacks that
// call back into it hold it weakly and only log once it is gone, except the
// shut-down task, which holds it strongly. The resolvers, dispatchers, timer
// factory, network layer and registry must outlive it.
//
// Threads and locks: callers may be on any thread. Continuations, closes
// and the shut-down run on the network dispatcher; the up and down handlers
// are posted to the user dispatcher. One recursive mutex (`mutex_`) guards
// the tables, the local ids, the listened endpoints, the handlers, the default routes and the
// forwarding table; it ranks before a forwarder's and a connection's locks
// and is never held while calling a connection's Close, GetInfo or
// SecretStart or a user handler.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/system/error_code.hpp>

#include "platform/net/connection.h"
#include "platform/net/endpoint.h"
#include "platform/net/net_transport.h"
#include "platform/runtime/dispatcher.h"
#include "platform/runtime/timer.h"
#include "rpc/connection/connection_transport.h"
#include "rpc/connection/remote_service_manager.h"
#include "rpc/transport/name_resolver.h"
#include "rpc/transport/result.h"
#include "rpc/transport/rpc_transport_options.h"
#include "rpc/transport/transport.h"

namespace zyn::rpc {

class ChannelFactory;
class RpcConnection;
class RpcMetrics;
class RpcServiceRegistry;

class RpcTransport : public Transport, public ConnectionTransport, public std::enable_shared_from_this<RpcTransport> {
 public:
  enum EndpointResolveMode : int {
    SYNC = 0,   // look a name up now; an unknown name fails at once
    ASYNC = 1,  // wait for the name to be announced
  };

  class RemoteServiceManagerImpl;
  class RemoteServiceImpl;

  RpcTransport(uint32_t provider_id, std::shared_ptr<ChannelFactory> channel_factory, RpcServiceRegistry& registry,
               ServiceResolver& service_resolver, EndpointResolver& endpoint_resolver, Dispatcher& dispatcher,
               AsioDispatcher& asio_dispatcher, TimerFactory& timers, zyn::net::NetTransport& net,
               std::shared_ptr<RpcMetrics> metrics, bool flow_control_disabled, RpcTransportOptions options);
  // Does not close connections.
  ~RpcTransport() override;

  RpcTransport(const RpcTransport&) = delete;
  RpcTransport& operator=(const RpcTransport&) = delete;

  // --- TransportInterface ---
  void CloseConnection(uint32_t id) override;
  void SetOnConnectionUp(ConnectionInfoHandler handler) override;
  void SetOnConnectionDown(ConnectionInfoHandler handler) override;
  size_t EnumerateConnections(const ConnectionInfoHandler& callback) override;
  size_t EnumerateStreams(const StreamInfoCallback& callback) override;
  size_t EnumerateServices(const ServiceNameCallback& callback) override;
  bool IsShutdown() const override { return shutdown_.load(); }
  void GetConnectionImpl(const zyn::net::Endpoint& endpoint, const zyn::net::ConnectionOptions& net_options,
                         const RpcConnectionOptions& rpc_options, ConnectHandler handler) override;
  void GetConnectionWithDeadlineImpl(const zyn::net::Endpoint& endpoint, const zyn::net::ConnectionOptions& net_options,
                                     const RpcConnectionOptions& rpc_options, std::chrono::milliseconds deadline,
                                     ConnectHandler handler) override;
  void GetConnectionByIdImpl(uint32_t id, const zyn::net::Endpoint& endpoint, ConnectHandler handler) override;
  void EnableForwardingImpl() override { forwarding_enabled_ = true; }
  bool RegisterConnection(const std::shared_ptr<Connection>& connection) override;
  // Also the ConnectionTransport operation each connection calls on close.
  void UnregisterConnection(const std::shared_ptr<Connection>& connection) override;
  void Shutdown() override;

  // --- Transport ---
  void AddLocalEndpointIdsImpl(const std::vector<std::string>& ids) override;
  void RemoveLocalEndpointIdsImpl(const std::vector<std::string>& ids) override;
  zyn::result<std::shared_ptr<Connection>> NewConnectionImpl(const zyn::net::Endpoint& endpoint,
                                                             const zyn::net::ConnectionOptions& net_options,
                                                             const RpcConnectionOptions& rpc_options) override;
  boost::system::error_code ListenImpl(const zyn::net::Endpoint& endpoint,
                                       const zyn::net::ConnectionOptions& net_options,
                                       const RpcConnectionOptions& rpc_options, AcceptCallback handler) override;

  // --- ConnectionTransport ---
  bool HasLocalEndpoint(const std::string& endpoint_id) const override;
  void OnConnectionSettings(const std::shared_ptr<RpcConnection>& connection) override;
  bool IsForwardingEnabled() const override { return forwarding_enabled_.load(); }
  RemoteServiceManager& RemoteServices() override;
  RpcServiceRegistry& service_registry() override { return registry_; }

  // The lookup with an explicit resolution mode; the virtual forms are
  // ASYNC, the forwarding table uses SYNC. An ASYNC request waits for a name
  // up to `deadline` when one is given, else until it is announced.
  void GetConnectionImpl(const zyn::net::Endpoint& endpoint, const zyn::net::ConnectionOptions& net_options,
                         const RpcConnectionOptions& rpc_options, ConnectHandler handler, EndpointResolveMode mode,
                         std::optional<std::chrono::milliseconds> deadline = std::nullopt);

  // An unregistered, unstarted outgoing connection to `endpoint`.
  zyn::result<std::shared_ptr<RpcConnection>> NewRpcConnection(const zyn::net::Endpoint& endpoint,
                                                               const zyn::net::ConnectionOptions& net_options,
                                                               const RpcConnectionOptions& rpc_options);
  bool RegisterConnection(const std::shared_ptr<RpcConnection>& connection);
  void UnregisterConnection(const std::shared_ptr<RpcConnection>& connection);

  // The registered connection whose remote endpoint is `endpoint`; null
  // when none.
  std::shared_ptr<RpcConnection> FindConnection(const zyn::net::Endpoint& endpoint);
  // Whether an outgoing connection to `endpoint` is being set up.
  bool IsConnectingToEp(const zyn::net::Endpoint& endpoint);

  const std::string& name() const { return name_; }

 private:
  // One answer per attempt: a new connection's connect and negotiation
  // completions share it, so that a refused registration (which closes the
  // connection and so also ends its negotiation) answers only once. The
  // requests for the endpoint that came while the attempt was under way
  // wait in `waiters` (under `mutex_`) and get the same answer.
  struct PendingAnswer {
    ConnectHandler handler;
    std::atomic<bool> answered{false};
    std::vector<ConnectHandler> waiters;
  };
  using PendingAnswerPtr = std::shared_ptr<PendingAnswer>;

  static zyn::net::AcceptAction AcceptHandler_(const std::weak_ptr<RpcTransport>& self, const std::string& name,
                                               const boost::system::error_code& ec, const zyn::net::Endpoint& endpoint,
                                               const zyn::net::ConnectionPtr& net_connection,
                                               const RpcConnectionOptions& rpc_options, const AcceptCallback& handler);
  zyn::net::AcceptAction AcceptHandler(const boost::system::error_code& ec, const zyn::net::Endpoint& endpoint,
                                       const zyn::net::ConnectionPtr& net_connection,
                                       const RpcConnectionOptions& rpc_options, const AcceptCallback& handler);
  static void DoCloseConnection_(const std::weak_ptr<RpcTransport>& self, uint32_t id);
  void DoCloseConnection(uint32_t id);
  void DoShutdown();

  static void EndpointResolveHandler_(const std::weak_ptr<RpcTransport>& self, const std::string& name,
                                      const std::string& key, const std::optional<zyn::net::Endpoint>& answer,
                                      const boost::system::error_code& error,
                                      const zyn::net::ConnectionOptions& net_options,
                                      const RpcConnectionOptions& rpc_options, const ConnectHandler& handler);
  void EndpointResolveHandler(const std::string& key, const std::optional<zyn::net::Endpoint>& answer,
                              const boost::system::error_code& error, const zyn::net::ConnectionOptions& net_options,
                              const RpcConnectionOptions& rpc_options, const ConnectHandler& handler);
  static void ConnectCallback_(const std::weak_ptr<RpcTransport>& self, const std::string& name,
                               const zyn::net::Endpoint& endpoint, const boost::system::error_code& error,
                               const std::shared_ptr<RpcConnection>& connection, const PendingAnswerPtr& answer);
  void ConnectCallback(const zyn::net::Endpoint& endpoint, const boost::system::error_code& error,
                       const std::shared_ptr<RpcConnection>& connection, const PendingAnswerPtr& answer);
  static void ActiveCallback_(const std::weak_ptr<RpcTransport>& self, const std::string& name,
                              const zyn::net::Endpoint& endpoint, const boost::system::error_code& error,
                              const std::weak_ptr<RpcConnection>& connection, const PendingAnswerPtr& answer);
  void ActiveCallback(const zyn::net::Endpoint& endpoint, const boost::system::error_code& error,
                      const std::shared_ptr<RpcConnection>& connection, const PendingAnswerPtr& answer);
  static void ConnectionSettingsHandler_(const std::weak_ptr<RpcTransport>& self, const std::string& name,
                                         const std::shared_ptr<RpcConnection>& connection);
  void ConnectionSettingsHandler(const std::shared_ptr<RpcConnection>& connection);

  // Posts `handler` with the answer on the network dispatcher.
  void PostAnswer(const ConnectHandler& handler, const boost::system::error_code& error,
                  const std::shared_ptr<Connection>& connection);
  // Posts the request's answer unless one was given already.
  void PostAnswerOnce(const PendingAnswerPtr& answer, const boost::system::error_code& error,
                      const std::shared_ptr<Connection>& connection);
  std::shared_ptr<RpcConnection> MakeConnection(const zyn::net::ConnectionPtr& net_connection,
                                                const zyn::net::Endpoint& endpoint, int type,
                                                const RpcConnectionOptions& rpc_options);
  std::unordered_set<std::string> LocalEndpointIds() const;
  // Ends the mark of the attempt `answer` (a later attempt's is kept).
  void MarkNotInProgress(const zyn::net::Endpoint& endpoint, const PendingAnswerPtr& answer);

  const std::string name_;
  std::unordered_map<uint32_t, std::shared_ptr<RpcConnection>> connections_;
  std::unordered_map<zyn::net::Endpoint, std::shared_ptr<RpcConnection>, zyn::net::EndpointHash>
      connections_by_endpoint_;
  // The endpoints with an outgoing connection being set up, each with its
  // attempt's answer.
  std::unordered_map<zyn::net::Endpoint, PendingAnswerPtr, zyn::net::EndpointHash> connecting_endpoints_;
  ConnectionInfoHandler on_connection_up_;
  ConnectionInfoHandler on_connection_down_;
  const std::shared_ptr<ChannelFactory> channel_factory_;
  RpcServiceRegistry& registry_;
  ServiceResolver& service_resolver_;
  std::unique_ptr<RemoteServiceManagerImpl> remote_services_;
  EndpointResolver& endpoint_resolver_;
  std::atomic<bool> forwarding_enabled_{false};
  Dispatcher& dispatcher_;
  AsioDispatcher& asio_dispatcher_;
  TimerFactory& timers_;
  zyn::net::NetTransport& net_;
  const std::shared_ptr<RpcMetrics> metrics_;
  // Each local endpoint id with the number of its holders: an id stays
  // announced until the last holder removes it.
  std::unordered_map<std::string, uint32_t> local_endpoint_ids_;
  // The endpoints listened on, by URI as asked.
  std::unordered_set<std::string> listening_uris_;
  mutable std::recursive_mutex mutex_;
  std::atomic<bool> shutdown_{false};
  const bool flow_control_disabled_;
  const RpcTransportOptions options_;
  // The gateway connections whose remote endpoints are the resolvers'
  // current defaults: only the one named here clears a default when it
  // unregisters.
  std::weak_ptr<RpcConnection> default_endpoint_route_;
  std::weak_ptr<RpcConnection> default_service_route_;
};

}  // namespace zyn::rpc
