// zyn::rpc::peer::PeerNode: one end of an RPC connection between two
// processes, as the test peer program, the two-process tests and the peer
// benchmark build it: one event loop with its network layer, metric
// registry, service registry, channel scheduler and channel factory, and a
// minimal transport double (PeerTransport) that knows this end's endpoint
// ids, announces its registered services, refuses forwarding and keeps the
// list of live connections. Accepted network connections and opened ones
// become RpcConnections in the order the real transport uses: Accept (or
// InternalAsyncConnect), then SecretStart with the local endpoint ids.
//
// The loop runs on a thread of its own; the public operations may be called
// from any other thread and block until the loop has done the work, each
// bounded by a deadline. Connection events (negotiated, closed) are reported
// through an optional callback that runs on the loop thread.
//
// The destructor closes every connection, waits (bounded) until the closed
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
#include "platform/runtime/asio_zyn_provider.h"
#include "rpc/connection/rpc_channel.h"
#include "rpc/connection/rpc_channel_factory.h"
#include "rpc/connection/rpc_channel_scheduler.h"
#include "rpc/connection/rpc_connection.h"
#include "rpc/connection/rpc_connection_options.h"
#include "rpc/connection/rpc_metrics.h"
#include "rpc/connection/rpc_service_registry.h"

namespace zyn::rpc::peer {

constexpr auto kPeerDeadline = std::chrono::seconds(20);

class PeerTransport;

class PeerNode {
 public:
  enum class Event { kConnected, kClosed };
  // `reason` is meaningful for kClosed only.
  using EventCallback = std::function<void(Event, const std::shared_ptr<RpcConnection>&, CloseReason reason)>;

  struct Options {
    std::string name = "peer";
    // The ids announced in this end's settings.
    std::vector<std::string> endpoint_ids;
    RpcConnectionOptions connection;
    bool per_endpoint_metrics = true;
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

  // Listens on `uri` ("tcp://127.0.0.1:0", "ssl://127.0.0.1:0",
  // "unix:///path") and returns the bound endpoint. Throws on failure.
  zyn::net::Endpoint Listen(const std::string& uri);

  // Opens a connection to `endpoint` and waits until its settings exchange
  // has ended. Null, with `error` filled, on failure or at the deadline.
  std::shared_ptr<RpcConnection> Connect(const zyn::net::Endpoint& endpoint, std::string* error = nullptr);

  // A client channel on `connection` to `service`, opened and acknowledged.
  // Null, with `error` filled, on failure or at the deadline.
  std::shared_ptr<RpcChannel> OpenChannel(const std::shared_ptr<RpcConnection>& connection,
                                          const std::string& service, std::string* error = nullptr);

  // Closes every live connection with `reason`.
  void CloseAll(CloseReason reason);

  // Runs `fn` on the loop and waits for it. Throws at the deadline.
  void RunSync(std::function<void()> fn);

  // The registry's text form (current records).
  std::string MetricsText();

  std::vector<std::shared_ptr<RpcConnection>> connections() const;
  zyn::AsioZynProvider& provider() { return provider_; }
  metrics::MetricRegistry& registry() { return registry_; }
  const Options& options() const { return options_; }

 private:
  std::shared_ptr<RpcConnection> Make(const zyn::net::ConnectionPtr& conn, const zyn::net::Endpoint& endpoint,
                                      RpcConnection::ConnectionType type);
  void Report(Event event, const std::shared_ptr<RpcConnection>& connection, CloseReason reason);

  const Options options_;
  // The metrics and the registries outlive the loop, whose pending handlers
  // may hold the last references to connections.
  metrics::MetricRegistry registry_;
  std::shared_ptr<RpcMetrics> metrics_;
  std::shared_ptr<RpcServiceRegistry> services_;
  UuidGenerator uuids_;
  zyn::AsioZynProvider provider_;
  std::shared_ptr<RpcChannelScheduler> scheduler_;
  std::shared_ptr<RpcChannelFactory> factory_;
  std::shared_ptr<PeerTransport> transport_;
  zyn::net::AsioNetTransport net_;
  std::unordered_set<std::string> local_ids_;

  mutable std::mutex mutex_;
  EventCallback on_event_;
  std::vector<zyn::net::Endpoint> listening_;
  std::vector<std::weak_ptr<RpcConnection>> closing_;
};

}  // namespace zyn::rpc::peer
