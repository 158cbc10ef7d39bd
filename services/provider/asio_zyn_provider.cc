#include "services/provider/asio_zyn_provider.h"

#include <memory>
#include <thread>
#include <utility>

#include "platform/runtime/run_and_wait.h"

namespace zyn {

namespace {

// The RPC options with the stubs layer's maker when they name none.
rpc::AsioZynRpcProvider::Options WithStubFactory(rpc::AsioZynRpcProvider::Options options) {
  if (!options.stub_factory_maker) options.stub_factory_maker = rpc::MakeStubFactory;
  return options;
}

}  // namespace

AsioZynProvider::AsioZynProvider(std::string name) : AsioZynProvider(Options{}, std::move(name)) {}

AsioZynProvider::AsioZynProvider(const Options& options, std::string name)
    : AsioZynProvider(options, boost::property_tree::ptree(), std::move(name)) {}

AsioZynProvider::AsioZynProvider(const Options& options, const boost::property_tree::ptree& config, std::string name)
    : loop_(options.loop, config, std::move(name)),
      metrics_(std::make_unique<metrics::MetricRegistry>()),
      net_(std::make_unique<net::AsioNetTransport>(loop_.io_context())),
      rpc_(std::make_unique<rpc::AsioZynRpcProvider>(loop_.dispatcher(), loop_.asio_dispatcher(), loop_.timers(),
                                                     *metrics_, *net_, loop_.config(), WithStubFactory(options.rpc))) {}

AsioZynProvider::~AsioZynProvider() {
  Shutdown();
  loop_.StopAndWait();
  rpc_.reset();
  net_.reset();
  metrics_.reset();
}

void AsioZynProvider::StopWithStatus(int status) {
  int none = kNoStopStatus;
  stop_status_.compare_exchange_strong(none, status);
  // The stop now ends a running loop; the posted one ends a loop that has
  // not started yet (Run restarts a stopped io_context) at its first turn.
  loop_.StopAndWait(false);
  loop_.asio_dispatcher().Post([this] { loop_.StopAndWait(false); });
}

std::optional<int> AsioZynProvider::stop_status() const {
  const int status = stop_status_.load();
  if (status == kNoStopStatus) return std::nullopt;
  return status;
}

void AsioZynProvider::Shutdown(std::chrono::milliseconds timeout) {
  rpc_->Shutdown();
  if (loop_.asio_dispatcher().IsLoopThread()) return;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!loop_.running()) {
    // Nobody runs the loop: run it here until the shut-down has closed every
    // connection and their aborted network operations have completed, so
    // that nothing is left holding them.
    auto& io = loop_.io_context();
    io.restart();
    while (std::chrono::steady_clock::now() < deadline) {
      io.run_for(std::chrono::milliseconds(5));
      if (rpc_->transport().EnumerateConnections({}) == 0) break;
      io.restart();
    }
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
    // Then whatever is still ready, not just what fits in that slice: work
    // left in a loop nobody runs again is never released, and some of it
    // holds what holds it (a channel's queued operation holds its call,
    // which holds the channel).
    io.restart();
    while (std::chrono::steady_clock::now() < deadline && io.poll_one() > 0) {
    }
    return;
  }
  // The shut-down runs as a posted task; closed connections unregister once
  // their aborted network operations have completed on the loop.
  while (std::chrono::steady_clock::now() < deadline) {
    // Shared: a count that runs after the deadline writes no dead frame.
    auto left = std::make_shared<size_t>(1);
    rpc::AsioZynRpcProvider* rpc = rpc_.get();
    if (!RunAndWait(
            loop_.asio_dispatcher(), [rpc, left] { *left = rpc->transport().EnumerateConnections({}); }, deadline))
      return;
    if (*left == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One more turn of the loop for the completions queued behind the last
  // unregistration.
  RunAndWait(
      loop_.asio_dispatcher(), [] {}, deadline);
}

}  // namespace zyn
