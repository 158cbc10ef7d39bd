/*
 * Wires up the RPC parts of one event loop in dependency order and takes them down again. The
 * constructor reads its switches from the configuration tree and the marker file, then builds the
 * parts so that each one finds its collaborators ready: metrics and resolvers, scheduler and
 * registry, channel factory, transport and, if a maker was given, the stub factory. Builders and
 * accessors afterwards hand out references into these parts, so what they return relies on the
 * provider staying alive.
 */
#include "rpc/transport/asio_zyn_rpc_provider.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "rpc/wire/rpc_log.h"

namespace zyn::rpc {

std::atomic<uint32_t> AsioZynRpcProvider::ID{0};

namespace {

// A key that is absent or does not read as a boolean leaves `fallback`.
bool ReadBool(const boost::property_tree::ptree& config, const char* path, bool fallback) {
  // Boost's property tree reads 0, 1, true and false as booleans; a value such as "yes" does not
  // convert, so the result is empty and the fallback applies, just as for a missing key.
  auto value = config.get_optional<bool>(path);
  return value ? *value : fallback;
}

// True when flow control is globally disabled by the marker file. Any
// error other than "no such file" disables it too: the cautious side.
bool DetectFlowControlDisabled(const std::string& path) {
  struct stat st;
  bool disabled = false;
  // Only the success of the lookup counts, so a directory at this path disables flow control as
  // well as a regular file does.
  if (::stat(path.c_str(), &st) == 0) {
    disabled = true;
  } else if (errno != ENOENT) {
    // Saved first because the logging calls may overwrite errno before the message is formatted.
    int error = errno;
    ZYN_RPC_LOG(zyn::ERROR)
        .tag("errorCode:RPC500")
        .put("Flow control global flag detection error:%s (%d). Flow control is disabled", std::strerror(error), error);
    disabled = true;
  }
  if (disabled) {
    ZYN_RPC_LOG(zyn::INFO).put("Flow control is globally disabled");
  }
  return disabled;
}

}  // namespace

// Default options carry no stub factory maker, so a provider built this way throws from
// stub_factory().
AsioZynRpcProvider::AsioZynRpcProvider(Dispatcher& dispatcher, AsioDispatcher& asio_dispatcher, TimerFactory& timers,
                                       metrics::MetricRegistry& metric_registry, zyn::net::NetTransport& net,
                                       const boost::property_tree::ptree& config)
    : AsioZynRpcProvider(dispatcher, asio_dispatcher, timers, metric_registry, net, config, Options{}) {}

AsioZynRpcProvider::AsioZynRpcProvider(Dispatcher& dispatcher, AsioDispatcher& asio_dispatcher, TimerFactory& timers,
                                       metrics::MetricRegistry& metric_registry, zyn::net::NetTransport& net,
                                       const boost::property_tree::ptree& config, const Options& options)
    : dispatcher_(dispatcher),
      asio_dispatcher_(asio_dispatcher),
      timers_(timers),
      metric_registry_(metric_registry),
      net_(net),
      id_(ID.fetch_add(1)) {
  // Must exist before the channel factory is built below, which is given the dereferenced
  // generator.
  uuid_generator_ = std::make_unique<UuidGenerator>();

  metrics_options_.enable_per_endpoint = ReadBool(config, "metrics.rpc.enable_per_endpoint", false);
  metrics_ = std::make_shared<RpcMetrics>(metric_registry_, metrics_options_);

  endpoint_resolver_ = std::make_unique<RpcEndpointResolver>(id_, asio_dispatcher_, timers_);
  service_resolver_ = std::make_unique<RpcServiceResolver>(id_, asio_dispatcher_, timers_);

  scheduler_ = std::make_shared<RpcChannelScheduler>(id_, dispatcher_);
  registry_ = std::make_shared<RpcServiceRegistry>(id_);
  channel_factory_ = std::make_shared<RpcChannelFactory>(registry_, scheduler_, *uuid_generator_, timers_);

  flow_control_disabled_ = DetectFlowControlDisabled(options.flow_control_marker_file);

  transport_options_.insert_src_cert_thumbprint = ReadBool(config, "rpc.forwarding.insert_src_cert_thumbprint", false);
  // Comes after the marker check and the forwarding switch because both results are passed in
  // here.
  transport_ = std::make_shared<RpcTransport>(id_, channel_factory_, *registry_, *service_resolver_,
                                              *endpoint_resolver_, dispatcher_, asio_dispatcher_, timers_, net_,
                                              metrics_, flow_control_disabled_, transport_options_);

  // An empty maker leaves the pointer null, which stub_factory() tests for.
  if (options.stub_factory_maker) {
    stub_factory_ = options.stub_factory_maker(*transport_, *channel_factory_, dispatcher_, timers_);
  }
}

AsioZynRpcProvider::~AsioZynRpcProvider() {
  // Users first: the stub factory, then the transport and what it uses.
  stub_factory_.reset();
  // For the shared parts a reset drops only the provider's own reference; the object goes when its
  // last holder does.
  transport_.reset();
  channel_factory_.reset();
  registry_.reset();
  scheduler_.reset();
  metrics_.reset();
  uuid_generator_.reset();
  service_resolver_.reset();
  endpoint_resolver_.reset();
}

StubFactory& AsioZynRpcProvider::stub_factory() {
  if (!stub_factory_) throw std::logic_error("AsioZynRpcProvider: built without a stub factory");
  return *stub_factory_;
}

ServerBuilder AsioZynRpcProvider::NewServerBuilder() { return ServerBuilder(*transport_, *registry_); }

ConnectionKeeperBuilder AsioZynRpcProvider::NewConnectionKeeperBuilder(const zyn::net::Endpoint& endpoint) {
  ConnectionKeeper::RpcInternals internals{dispatcher_, asio_dispatcher_, timers_, *transport_};
  return ConnectionKeeperBuilder(internals, endpoint);
}

// The parts stay in place, so the accessors still return valid references after this call.
void AsioZynRpcProvider::Shutdown() { transport_->Shutdown(); }

void AsioZynRpcProvider::SetConnectionWatcher(std::shared_ptr<ZynRpcConnectionWatcher> watcher) {
  SetRpcConnectionWatcher(std::move(watcher));
}

std::shared_ptr<ZynRpcConnectionWatcher> AsioZynRpcProvider::connection_watcher() { return GetRpcConnectionWatcher(); }

}  // namespace zyn::rpc
