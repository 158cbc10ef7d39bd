// zyn::rpc::peer::PeerNode: one RPC end in a process, as the test peer
// program, the multi-process tests and the peer benchmark build it: one
// event loop with its network layer, metric registry, service registry,
// channel scheduler, channel factory, endpoint and service resolvers and an
// RpcTransport over them. Endpoints are served through ServerBuilder (this
// end's endpoint ids are announced by a server built at construction, so
// that outgoing connections carry them too); outgoing connections come
// from the transport, shared per endpoint. With forwarding enabled the
// transport relays streams for endpoint ids and services this end does not
// host to the connections that announced them.
//
// The loop runs on a thread of its own; the public operations may be called
// from any other thread and block until the loop has done the work, each
// bounded by a deadline. Connection events (negotiated, closed) are reported
// through an optional callback that runs on the loop thread.
//
// The destructor shuts the transport down, waits (bounded) until the closed
// connections are gone and stops the loop; services registered with
// RegisterService must outlive the node.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/metrics/metric_registry.h"
#include "platform/net/asio_net_transport.h"
#include "platform/runtime/asio_event_loop.h"
#include "rpc/connection/rpc_channel.h"
#include "rpc/connection/rpc_channel_factory.h"
#include "rpc/connection/rpc_channel_scheduler.h"
#include "rpc/connection/rpc_connection.h"
#include "rpc/connection/rpc_connection_options.h"
#include "rpc/connection/rpc_metrics.h"
#include "rpc/connection/rpc_service_registry.h"
#include "rpc/transport/resolver.h"
#include "rpc/transport/rpc_transport.h"
#include "rpc/transport/zyn_rpc_server.h"

namespace zyn::rpc::peer {

constexpr auto kPeerDeadline = std::chrono::seconds(20);

class PeerNode {
 public:
  enum class Event { CONNECTED, CLOSED };
  // `reason` is meaningful for CLOSED only.
  using EventCallback = std::function<void(Event, const std::shared_ptr<RpcConnection>&, CloseReason reason)>;

  struct Options {
    std::string name = "peer";
    // The ids announced in this end's settings.
    std::vector<std::string> endpoint_ids;
    RpcConnectionOptions connection;
    // Options of the server channels of streams opened to this end's
    // services (a receive window turns stream flow control on).
    RpcChannelOptions service_channel;
    bool per_endpoint_metrics = true;
    // Forwarded streams carry this end's "source-connection-thumbprint"
    // header for the connection they came from.
    bool insert_src_cert_thumbprint = false;
  };

  explicit PeerNode(Options options);
  ~PeerNode();

  PeerNode(const PeerNode&) = delete;
  PeerNode& operator=(const PeerNode&) = delete;

  // Registers `service` (announced in the settings of later connections).
  Status RegisterService(ServiceBase* service);

  // Presents `cert` with `key` on TLS endpoints, both ways, and trusts only
  // the certificates in `trust`. Throws on unreadable files.
  void UseTls(const std::string& cert, const std::string& key, const std::string& trust);

  // Set before Listen or Connect; runs on the loop thread.
  void SetEventCallback(EventCallback callback);

  // Serves `uri` ("tcp://127.0.0.1:0", "ssl://127.0.0.1:0",
  // "unix:///path") through a server built for it and returns the bound
  // endpoint. Throws with the server's reason when it cannot serve it.
  zyn::net::Endpoint Listen(const std::string& uri);

  // Relays streams for endpoints and services this end does not host.
  void EnableForwarding();

  // Opens (or shares) the transport's connection to `endpoint` and waits
  // until its settings exchange has ended. Null, with `error` filled, on
  // failure or at the deadline.
  std::shared_ptr<RpcConnection> Connect(const zyn::net::Endpoint& endpoint, std::string* error = nullptr);

  // A client channel on `connection` to `service`, opened and acknowledged.
  // `destination` ("zyn://<id>" or "service://<name>") names the end the
  // stream is for when that is not the connection's peer itself; empty for
  // the peer. Null, with `error` filled, on failure or at the deadline.
  std::shared_ptr<RpcChannel> OpenChannel(const std::shared_ptr<RpcConnection>& connection, const std::string& service,
                                          std::string* error = nullptr, const std::string& destination = {});

  // Closes every live connection with `reason`.
  void CloseAll(CloseReason reason);

  // Runs `fn` on the loop and waits for it. Throws at the deadline.
  void RunSync(std::function<void()> fn);

  // The registry's text form (current records).
  std::string MetricsText();

  std::vector<std::shared_ptr<RpcConnection>> connections() const;
  RpcTransport& transport() { return *transport_; }
  zyn::AsioEventLoop& provider() { return provider_; }
  metrics::MetricRegistry& registry() { return registry_; }
  const Options& options() const { return options_; }

 private:
  // Watches `connection` for its close, once; false when it was watched
  // already (or is closed).
  bool Track(const std::shared_ptr<RpcConnection>& connection);
  void Report(Event event, const std::shared_ptr<RpcConnection>& connection, CloseReason reason);
  // Reports a connection the transport announces up (accepted ones; an
  // outgoing one Connect may have reported first).
  void OnUp(RpcTransport& transport, const ConnectionInfo& info);

  const Options options_;
  // The metrics and the registries outlive the loop, whose pending handlers
  // may hold the last references to connections.
  metrics::MetricRegistry registry_;
  std::shared_ptr<RpcMetrics> metrics_;
  std::shared_ptr<RpcServiceRegistry> services_;
  UuidGenerator uuids_;
  zyn::AsioEventLoop provider_;
  std::shared_ptr<RpcChannelScheduler> scheduler_;
  std::shared_ptr<RpcChannelFactory> factory_;
  zyn::net::AsioNetTransport net_;
  RpcEndpointResolver endpoint_resolver_;
  RpcServiceResolver service_resolver_;
  std::shared_ptr<RpcTransport> transport_;
  // The servers built on the transport: the endpoint ids', then one per
  // Listen.
  std::vector<std::unique_ptr<ZynRpcServer>> servers_;

  mutable std::mutex mutex_;
  EventCallback on_event_;
  std::vector<zyn::net::Endpoint> listening_;
  // Ids of the connections watched for their close.
  std::unordered_set<uint32_t> tracked_;
  // Every connection seen, live or closing.
  std::vector<std::weak_ptr<RpcConnection>> seen_;
};

}  // namespace zyn::rpc::peer
