// zyn::rpc::ZynRpcProvider and zyn::rpc::AsioZynRpcProvider: the RPC
// machinery of one event loop. The provider builds, owns and hands out the
// loop's RPC metrics, service registry, endpoint and service resolvers,
// channel scheduler and factory, transport and stub factory; it reads its
// switches once, while it is built: per-endpoint metrics and the insertion
// of the source certificate thumbprint from the configuration tree, and
// the flow-control marker file.
//
// Each provider takes a process-wide id from a counter starting at 0; its
// parts carry the id in their names ("RpcTransport[%u]", ...).
//
// The stub factory belongs to the layer above (rpc/stubs), which links this
// one: the provider builds it, last, with the StubFactoryMaker of its
// options, which that layer supplies (rpc::MakeStubFactory); this layer
// knows the type by name only.
//
// Built on the loop's thread; afterwards the members never change and the
// accessors may be called from any thread. The loop references given to the
// constructor must outlive the provider.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "platform/metrics/metric_registry.h"
#include "platform/net/endpoint.h"
#include "platform/net/net_transport.h"
#include "platform/root/root_path.h"
#include "platform/runtime/dispatcher.h"
#include "platform/runtime/timer.h"
#include "rpc/connection/rpc_channel_factory.h"
#include "rpc/connection/rpc_channel_scheduler.h"
#include "rpc/connection/rpc_metrics.h"
#include "rpc/connection/rpc_service_registry.h"
#include "rpc/connection/zyn_rpc_connection_watcher.h"
#include "rpc/transport/connection_keeper.h"
#include "rpc/transport/resolver.h"
#include "rpc/transport/rpc_transport.h"
#include "rpc/transport/server_builder.h"

namespace zyn::rpc {

class StubFactory;

// Builds a provider's stub factory on the provider's transport and channel
// factory, posting its results to `dispatcher` and timing with `timers`.
using StubFactoryMaker = std::function<std::shared_ptr<StubFactory>(
    TransportInterface& transport, ChannelFactory& channel_factory, Dispatcher& dispatcher, TimerFactory& timers)>;

// The RPC machinery of one event loop, as the components on that loop use
// it. Every reference returned lives as long as the provider; the operations
// may be called from any thread (what is done with the parts follows their
// own rules).
class ZynRpcProvider {
 public:
  virtual ~ZynRpcProvider() = default;
  // A new builder of servers (listening endpoints, local endpoint ids,
  // services) on this provider's transport and service registry.
  virtual ServerBuilder NewServerBuilder() = 0;
  // The services served on this loop, looked up by full name when a peer
  // opens a stream.
  virtual RpcServiceRegistry& registry() = 0;
  // Makes the client and server channels of this loop's connections.
  virtual ChannelFactory& channel_factory() = 0;
  // Typed client stubs over new channels, with retries and a deadline.
  virtual StubFactory& stub_factory() = 0;
  // The loop's connections: connect, listen, share, resolve, forward.
  virtual Transport& transport() = 0;
  // A new builder of a keeper that holds a connection to `endpoint` and
  // reconnects it when it goes.
  virtual ConnectionKeeperBuilder NewConnectionKeeperBuilder(const zyn::net::Endpoint& endpoint) = 0;
  // The connection metrics of this loop, in the loop's metrics registry.
  virtual RpcMetrics& rpc_metrics() = 0;
};

class AsioZynRpcProvider : public ZynRpcProvider {
 public:
  static constexpr const char* kFlowControlMarkerFile = "/etc/quorix/zyn/disable_flow_control";

  struct Options {
    // Looked for once, while the provider is built; its content is never
    // read. Tests point it elsewhere.
    std::string flow_control_marker_file = RootPath(kFlowControlMarkerFile);
    // Builds the stub factory; empty: the provider has none, and
    // stub_factory() throws std::logic_error (only code below the stubs
    // layer builds a provider so).
    StubFactoryMaker stub_factory_maker;
  };

  AsioZynRpcProvider(Dispatcher& dispatcher, AsioDispatcher& asio_dispatcher, TimerFactory& timers,
                     metrics::MetricRegistry& metric_registry, zyn::net::NetTransport& net,
                     const boost::property_tree::ptree& config);
  AsioZynRpcProvider(Dispatcher& dispatcher, AsioDispatcher& asio_dispatcher, TimerFactory& timers,
                     metrics::MetricRegistry& metric_registry, zyn::net::NetTransport& net,
                     const boost::property_tree::ptree& config, const Options& options);
  ~AsioZynRpcProvider() override;

  AsioZynRpcProvider(const AsioZynRpcProvider&) = delete;
  AsioZynRpcProvider& operator=(const AsioZynRpcProvider&) = delete;

  ServerBuilder NewServerBuilder() override;
  RpcServiceRegistry& registry() override { return *registry_; }
  ChannelFactory& channel_factory() override { return *channel_factory_; }
  StubFactory& stub_factory() override;
  Transport& transport() override { return *transport_; }
  ConnectionKeeperBuilder NewConnectionKeeperBuilder(const zyn::net::Endpoint& endpoint) override;
  RpcMetrics& rpc_metrics() override { return *metrics_; }

  // Asks the transport to shut down; it acts on the first request only.
  void Shutdown();

  uint32_t id() const { return id_; }
  bool flow_control_disabled() const { return flow_control_disabled_; }
  const RpcMetrics::Options& metrics_options() const { return metrics_options_; }
  const RpcTransportOptions& transport_options() const { return transport_options_; }
  // The endpoint resolver (`zyn://` ids) and the service resolver
  // (`service://` names) of this provider.
  RpcEndpointResolver& endpoint_resolver() { return *endpoint_resolver_; }
  RpcServiceResolver& service_resolver() { return *service_resolver_; }

  // The process-wide connection watcher: every RPC connection of every
  // provider reports to it. Installed once by start-up; null while nobody
  // watches.
  static void SetConnectionWatcher(std::shared_ptr<ZynRpcConnectionWatcher> watcher);
  static std::shared_ptr<ZynRpcConnectionWatcher> connection_watcher();

  // The id the next provider will take.
  static uint32_t NextId() { return ID.load(); }

 private:
  static std::atomic<uint32_t> ID;

  Dispatcher& dispatcher_;
  AsioDispatcher& asio_dispatcher_;
  TimerFactory& timers_;
  metrics::MetricRegistry& metric_registry_;
  zyn::net::NetTransport& net_;
  const uint32_t id_;

  std::shared_ptr<RpcMetrics> metrics_;
  std::unique_ptr<RpcEndpointResolver> endpoint_resolver_;
  std::unique_ptr<RpcServiceResolver> service_resolver_;
  std::unique_ptr<UuidGenerator> uuid_generator_;
  std::shared_ptr<RpcServiceRegistry> registry_;
  std::shared_ptr<ChannelScheduler> scheduler_;
  std::shared_ptr<ChannelFactory> channel_factory_;
  std::shared_ptr<RpcTransport> transport_;
  std::shared_ptr<StubFactory> stub_factory_;
  bool flow_control_disabled_ = false;
  RpcMetrics::Options metrics_options_;
  RpcTransportOptions transport_options_;
};

}  // namespace zyn::rpc
