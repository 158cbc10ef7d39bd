// zyn::AsioZynProvider: one event loop of the process with everything that
// runs on it: the loop's dispatchers and timer factory (AsioEventLoop), its
// metrics registry, its network layer and its RPC provider, which it builds
// from the others and the loop's configuration tree and hands out by rpc().
// The RPC provider's stub factory is rpc::MakeStubFactory's unless the
// options name another maker. Components that need only the dispatcher, the
// timers and the stub factory take it as its base ZynProvider.
//
// The loop is started by Run or RunAsync and stopped by StopAndWait,
// StopWithStatus or (with the loop's stop_on_signals) SIGINT and SIGTERM.
// Shutdown asks the RPC provider to
// shut down and waits until its connections are gone; the destructor does
// the same, then stops the loop and destroys the RPC
// provider, the network layer, the metrics registry and the loop in that
// order. Accessors may be called from any thread; the references they hand
// out stay valid for the provider's life.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "platform/metrics/metric_registry.h"
#include "platform/net/asio_net_transport.h"
#include "platform/runtime/asio_event_loop.h"
#include "rpc/stubs/stub_factory.h"
#include "rpc/transport/asio_zyn_rpc_provider.h"
#include "services/provider/zyn_provider.h"

namespace zyn {

class AsioZynProvider : public ZynProvider {
 public:
  struct Options {
    AsioEventLoop::Options loop;
    rpc::AsioZynRpcProvider::Options rpc;
  };

  explicit AsioZynProvider(std::string name);
  AsioZynProvider(const Options& options, std::string name);
  AsioZynProvider(const Options& options, const boost::property_tree::ptree& config, std::string name);
  ~AsioZynProvider() override;

  AsioZynProvider(const AsioZynProvider&) = delete;
  AsioZynProvider& operator=(const AsioZynProvider&) = delete;

  // See AsioEventLoop.
  bool Run() { return loop_.Run(); }
  bool RunAsync(uint32_t threads = 1) { return loop_.RunAsync(threads); }
  void StopAndWait(bool wait = true) { loop_.StopAndWait(wait); }
  bool running() const { return loop_.running(); }

  // Asks the loop to stop so that Run returns, with `status` as the exit
  // status its owner should end with. Callable from any thread, also before
  // Run starts (the loop then stops at its first turn); returns at once,
  // without waiting for the loop. The first request's status is kept.
  void StopWithStatus(int status);
  // The status of the first StopWithStatus; nullopt when none was asked.
  std::optional<int> stop_status() const;

  // Shuts the RPC provider down (every connection closed, the transport
  // refusing new ones) and, unless called on the loop thread, waits up to
  // `timeout` for the connections to be gone: while the loop runs, for its
  // thread to finish them; when it does not run, by running it on the
  // calling thread meanwhile and then running every handler left ready
  // (within `timeout`). Repeated calls only wait again.
  void Shutdown(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  const std::string& name() const { return loop_.name(); }
  const boost::property_tree::ptree& config() const { return loop_.config(); }
  boost::asio::io_context& io_context() { return loop_.io_context(); }
  AsioEventLoop& loop() { return loop_; }

  Dispatcher& dispatcher() override { return loop_.dispatcher(); }
  AsioDispatcher& asio_dispatcher() { return loop_.asio_dispatcher(); }
  TimerFactory& timers() override { return loop_.timers(); }
  rpc::StubFactory& stub_factory() override { return rpc_->stub_factory(); }
  metrics::MetricRegistry& metrics() { return *metrics_; }
  net::AsioNetTransport& net() { return *net_; }
  rpc::AsioZynRpcProvider& rpc() { return *rpc_; }

 private:
  AsioEventLoop loop_;
  std::unique_ptr<metrics::MetricRegistry> metrics_;
  std::unique_ptr<net::AsioNetTransport> net_;
  std::unique_ptr<rpc::AsioZynRpcProvider> rpc_;
  static constexpr int kNoStopStatus = std::numeric_limits<int>::min();
  std::atomic<int> stop_status_{kNoStopStatus};
};

}  // namespace zyn
