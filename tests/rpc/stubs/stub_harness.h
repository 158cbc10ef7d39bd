// Test support for the stub factory tests: a capture of the log echo that
// can be waited on, an RPC node (one event loop with its network layer and
// an AsioZynRpcProvider, optionally serving Echo and announcing endpoint
// ids) over real sockets, and a recorder of asynchronous stub results.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "logging/logger.h"
#include "platform/metrics/metric_registry.h"
#include "platform/net/asio_net_transport.h"
#include "platform/runtime/asio_event_loop.h"
#include "platform/runtime/run_and_wait.h"
#include "quorix/zyn/test/echo.zyn.h"
#include "rpc/connection/connection.h"
#include "rpc/connection/connection_info.h"
#include "rpc/connection/rpc_stream_info.h"
#include "rpc/stubs/stub_factory.h"
#include "rpc/transport/asio_zyn_rpc_provider.h"
#include "rpc/transport/zyn_rpc_server.h"
#include "rpc/wire/rpc_log.h"
#include "tests/proto/echo_service.h"
#include "tests/rpc/log_watch.h"
#include "tests/rpc/peer/echo_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace zyn::rpc::testing {

using Echo = quorix::zyn::test::Echo;

constexpr auto kWait = std::chrono::seconds(20);

using ::zyn::testing::Waiter;

using LogWatch = ::zyn::rpc::testing::LogWatch;

// A fresh directory for unix socket paths.
class TempDir : public ::zyn::testing::TempDir {
 public:
  TempDir() : ::zyn::testing::TempDir("zyn-stubs") {}
  std::string Uri(const std::string& name) const { return "unix://" + File(name); }
};

// One RPC end: an event loop on a thread of its own, its network layer and
// metrics registry, and an AsioZynRpcProvider over them. With `serve_echo`
// it serves Echo; `endpoint_ids` are announced on every connection.
class Node {
 public:
  struct Options {
    std::string name = "node";
    bool serve_echo = false;
    std::vector<std::string> endpoint_ids;
  };

  explicit Node(Options options)
      : options_(std::move(options)),
        loop_(AsioEventLoop::Options{}, options_.name),
        net_(loop_.io_context()),
        provider_(std::make_unique<AsioZynRpcProvider>(loop_.dispatcher(), loop_.asio_dispatcher(), loop_.timers(),
                                                       metric_registry_, net_, boost::property_tree::ptree(),
                                                       WithStubs())) {
    loop_.RunAsync();
    ServerBuilder builder = provider_->NewServerBuilder();
    for (const std::string& id : options_.endpoint_ids) builder.AddLocalEndpointId(id);
    if (options_.serve_echo) builder.RegisterService(&echo_);
    RunSync([&] { servers_.push_back(builder.BuildStarted()); });
    if (servers_.back()->error()) throw std::runtime_error("node server failed to start");
  }

  static AsioZynRpcProvider::Options WithStubs() {
    AsioZynRpcProvider::Options options;
    options.stub_factory_maker = MakeStubFactory;
    return options;
  }

  ~Node() {
    provider_->Shutdown();
    RunSync([this] {
      for (const auto& endpoint : listening_) net_.StopListening(endpoint);
    });
    // Closed connections live until their aborted network operations have
    // completed on the loop; let them go before the provider does.
    WaitUntil([this] { return provider_->transport().EnumerateConnections({}) == 0; });
    servers_.clear();
    RunSync([this] { provider_.reset(); });
    loop_.StopAndWait();
  }

  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Serves `uri` and returns the bound endpoint.
  zyn::net::Endpoint Listen(const std::string& uri) {
    const zyn::net::Endpoint endpoint(uri);
    ServerBuilder builder = provider_->NewServerBuilder();
    builder.AddListeningEndpoint(endpoint, {}, RpcConnectionOptions());
    std::unique_ptr<ZynRpcServer> server;
    zyn::net::Endpoint bound;
    RunSync([&] {
      server = builder.BuildStarted();
      if (!server->error()) bound = net_.GetListeningEndpoint(endpoint);
    });
    if (server->error()) throw std::runtime_error("listen on " + uri + " failed");
    listening_.push_back(endpoint);
    servers_.push_back(std::move(server));
    return bound;
  }

  // The transport's connection to `endpoint` once its settings exchange has
  // ended; throws on failure.
  std::shared_ptr<Connection> Connect(const zyn::net::Endpoint& endpoint,
                                      const RpcConnectionOptions& options = RpcConnectionOptions()) {
    auto answer = std::make_shared<std::promise<std::shared_ptr<Connection>>>();
    auto future = answer->get_future();
    provider_->transport().GetConnection(
        endpoint, {}, options,
        [answer](const boost::system::error_code& ec, const std::shared_ptr<Connection>& connection) {
          answer->set_value(ec ? nullptr : connection);
        });
    if (future.wait_for(kWait) != std::future_status::ready) throw std::runtime_error("connect timed out");
    std::shared_ptr<Connection> connection = future.get();
    if (!connection) throw std::runtime_error("connect to " + endpoint.uri() + " failed");
    return connection;
  }

  // Streams on this node's connections.
  size_t StreamCount() {
    size_t count = 0;
    RunSync([&] { provider_->transport().EnumerateStreams([&](const RpcStreamInfo&) { ++count; }); });
    return count;
  }

  // Runs `fn` on the loop and waits for it (inline on the loop thread).
  void RunSync(const std::function<void()>& fn) {
    if (!RunAndWait(loop_.asio_dispatcher(), fn, std::chrono::steady_clock::now() + kWait)) {
      throw std::runtime_error("loop task timed out");
    }
  }

  // Polls `pred` on the loop until it holds, up to kWait.
  bool WaitUntil(const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      bool held = false;
      RunSync([&] { held = pred(); });
      if (held) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  AsioZynRpcProvider& rpc() { return *provider_; }
  StubFactory& stubs() { return provider_->stub_factory(); }
  AsioEventLoop& loop() { return loop_; }

 private:
  const Options options_;
  // Outlive the loop, whose pending handlers may hold the last references
  // to connections, which use the metrics.
  metrics::MetricRegistry metric_registry_;
  testing::EchoServiceImpl echo_;
  AsioEventLoop loop_;
  zyn::net::AsioNetTransport net_;
  std::unique_ptr<AsioZynRpcProvider> provider_;
  std::vector<std::unique_ptr<ZynRpcServer>> servers_;
  std::vector<zyn::net::Endpoint> listening_;
};

// Holds `loop`'s thread in a task from construction until Release (or
// destruction), so that nothing posted meanwhile runs before it.
class LoopBlocker {
 public:
  explicit LoopBlocker(AsioEventLoop& loop) {
    auto running = std::make_shared<std::promise<void>>();
    std::future<void> started = running->get_future();
    loop.asio_dispatcher().Post([running, released = released_] {
      running->set_value();
      released.wait();
    });
    if (started.wait_for(kWait) != std::future_status::ready) throw std::runtime_error("loop did not run");
  }
  ~LoopBlocker() { Release(); }
  void Release() {
    if (!done_) release_.set_value();
    done_ = true;
  }

 private:
  std::promise<void> release_;
  std::shared_future<void> released_{release_.get_future().share()};
  bool done_ = false;
};

// The results of asynchronous creations, with where and when each ran.
class ResultRecorder {
 public:
  struct Result {
    std::optional<Echo::Stub> stub;
    StubCreationStatus status;
    bool on_loop;       // ran on the factory's dispatcher thread
    bool after_return;  // CreateStub had returned
  };

  explicit ResultRecorder(Dispatcher& dispatcher) : dispatcher_(dispatcher) {}

  StubFactory::ResultCallback<Echo::Stub> Callback() {
    return [this](std::optional<Echo::Stub> stub, StubCreationStatus status) {
      {
        std::lock_guard<std::mutex> lock(waiter_.mutex());
        results_.push_back(Result{std::move(stub), status, dispatcher_.IsLoopThread(), returned_.load()});
      }
      waiter_.Notify();
    };
  }
  // Call right after CreateStub has returned.
  void MarkReturned() { returned_ = true; }

  bool WaitFor(size_t count) {
    return waiter_.WaitFor([&] { return results_.size() >= count; });
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(waiter_.mutex());
    return results_.size();
  }
  Result at(size_t i) {
    std::lock_guard<std::mutex> lock(waiter_.mutex());
    return results_.at(i);
  }
  // Drops the stubs before the nodes go.
  void Clear() {
    std::lock_guard<std::mutex> lock(waiter_.mutex());
    results_.clear();
  }

 private:
  Dispatcher& dispatcher_;
  std::atomic<bool> returned_{false};
  Waiter waiter_;
  std::vector<Result> results_;
};

// Say over `stub`; the response's text, or nullopt when the call failed.
inline std::optional<std::string> Say(const Echo::Stub& stub, const std::string& text) {
  auto observer = std::make_unique<rpc::peer::EchoRecorder>();
  quorix::zyn::test::EchoRequest request;
  request.set_text(text);
  if (!stub.Say(request, observer.get())) return std::nullopt;
  const rpc::peer::EchoOutcome outcome = observer->Wait(std::chrono::steady_clock::now() + kWait);
  if (!outcome.finished) {
    observer.release();  // the call may still complete into it
    return std::nullopt;
  }
  if (!outcome.status.ok() || outcome.responses.size() != 1) return std::nullopt;
  return outcome.responses[0].text();
}

}  // namespace zyn::rpc::testing
