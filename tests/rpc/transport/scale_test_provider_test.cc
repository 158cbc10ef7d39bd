#include "rpc/transport/scale_test_asio_zyn_provider.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/post.hpp>

#include "logging/logger.h"
#include "platform/net/asio_net_transport.h"
#include "rpc/connection/rpc_connection.h"
#include "rpc/stubs/stub_factory.h"
#include "rpc/transport/zyn_rpc_server.h"
#include "tests/logging/capture_log.h"
#include "tests/rpc/connection/connection_harness.h"

namespace zyn {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Package = ScaleTestAsioZynProvider::RpcPackage;

constexpr auto kWait = std::chrono::seconds(20);

// What `fn` logs at the process level INFO.
template <class Fn>
std::string CaptureLog(Fn fn) {
  return ::zyn::logging::testing::CaptureLogAt(LibraryLogLevel::INFO, fn);
}

// True when `dispatcher` ran a task posted to it within the wait.
bool Runs(Dispatcher& dispatcher) {
  auto ran = std::make_shared<std::promise<void>>();
  auto future = ran->get_future();
  dispatcher.Post([ran] { ran->set_value(); });
  return future.wait_for(kWait) == std::future_status::ready;
}

TEST(ScaleTestProviderTest, PackagesSpreadRoundRobinOverDispatchers) {
  ScaleTestAsioZynProvider::Options options;
  options.stub_factory_maker = rpc::MakeStubFactory;
  ScaleTestAsioZynProvider provider{options};
  provider.CreateDispatchers(3);
  const uint32_t first_id = rpc::AsioZynRpcProvider::NextId();
  std::vector<Package> packages;
  for (int i = 0; i < 7; ++i) packages.push_back(provider.CreateRpcPackage());

  for (size_t i = 0; i < packages.size(); ++i) {
    const Package& a = packages[i];
    ASSERT_TRUE(a.dispatcher && a.timers && a.rpc);
    EXPECT_EQ(a.rpc->id(), first_id + i);
    // The provider delivers to the package's dispatcher; its own timers are
    // its network stack's, not the user dispatcher's.
    EXPECT_EQ(&a.rpc->stub_factory().dispatcher(), a.dispatcher);
    EXPECT_NE(&a.rpc->stub_factory().timers(), a.timers);
    for (size_t j = 0; j < packages.size(); ++j) {
      const Package& b = packages[j];
      const bool same_turn = i % 3 == j % 3;
      SCOPED_TRACE("packages " + std::to_string(i) + " and " + std::to_string(j));
      EXPECT_EQ(a.dispatcher == b.dispatcher, same_turn);
      EXPECT_EQ(a.timers == b.timers, same_turn);
      // Packages on one dispatcher share its network stack.
      EXPECT_EQ(&a.rpc->stub_factory().timers() == &b.rpc->stub_factory().timers(), same_turn);
      EXPECT_EQ(a.rpc == b.rpc, i == j);
    }
  }

  // Dispatchers added later join the turn where it stands: after seven
  // packages on three dispatchers the next is on the second one.
  provider.CreateDispatchers(1);
  const Package on_second = provider.CreateRpcPackage();
  const Package on_third = provider.CreateRpcPackage();
  const Package on_new = provider.CreateRpcPackage();
  const Package on_first = provider.CreateRpcPackage();
  EXPECT_EQ(on_second.dispatcher, packages[1].dispatcher);
  EXPECT_EQ(on_third.dispatcher, packages[2].dispatcher);
  for (int i = 0; i < 3; ++i) EXPECT_NE(on_new.dispatcher, packages[i].dispatcher);
  EXPECT_EQ(on_first.dispatcher, packages[0].dispatcher);
}

TEST(ScaleTestProviderTest, PackageWithoutDispatchersIsRefused) {
  ScaleTestAsioZynProvider provider{ScaleTestAsioZynProvider::Options{}};
  try {
    provider.CreateRpcPackage();
    FAIL() << "a package was made without a dispatcher";
  } catch (const std::logic_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("call CreateDispatchers first"));
  }
  // The refusal leaves the provider usable.
  provider.CreateDispatchers(1);
  EXPECT_TRUE(provider.CreateRpcPackage().rpc);
}

TEST(ScaleTestProviderTest, RunForRunsEveryDispatcherAndStopsAfterItsTime) {
  ScaleTestAsioZynProvider provider{ScaleTestAsioZynProvider::Options{}};
  provider.CreateDispatchers(2);
  const Package a = provider.CreateRpcPackage();
  const Package b = provider.CreateRpcPackage();

  // The main dispatcher's first task waits for both user dispatchers, so
  // the run shows that they were started with it.
  std::atomic<int> users_ran{0};
  std::atomic<bool> saw_users{false};
  a.dispatcher->Post([&] { ++users_ran; });
  b.dispatcher->Post([&] { ++users_ran; });
  provider.dispatcher().Post([&] {
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (users_ran < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    saw_users = users_ran == 2;
  });

  std::chrono::steady_clock::duration took{};
  const std::string log = CaptureLog([&] {
    const auto start = std::chrono::steady_clock::now();
    provider.RunFor(50);
    took = std::chrono::steady_clock::now() - start;
  });
  EXPECT_TRUE(saw_users);
  EXPECT_GE(took, std::chrono::milliseconds(50));
  EXPECT_THAT(log, HasSubstr("ScaleTestAsioZynProvider: run timeout"));

  // The time-out left the provider stopped: every dispatcher runs again at
  // once, and after a second time-out a stop finds nothing to stop.
  provider.RunAsync();
  EXPECT_TRUE(Runs(provider.dispatcher()));
  EXPECT_TRUE(Runs(*a.dispatcher));
  EXPECT_TRUE(Runs(*b.dispatcher));
  provider.StopAndWait();
  const std::string again = CaptureLog([&] {
    provider.RunFor(1);
    provider.Stop();
  });
  EXPECT_THAT(again, Not(HasSubstr("already running")));
  EXPECT_THAT(again, HasSubstr("ScaleTestAsioZynProvider: run timeout"));
  EXPECT_THAT(again, HasSubstr("ScaleTestAsioZynProvider: can't stop - not running"));
}

TEST(ScaleTestProviderTest, SecondRunIsRefusedWhileRunning) {
  ScaleTestAsioZynProvider provider{ScaleTestAsioZynProvider::Options{}};
  provider.CreateDispatchers(2);
  const Package package = provider.CreateRpcPackage();

  std::string log = CaptureLog([&] { provider.RunAsync(4); });
  EXPECT_THAT(log, HasSubstr("ScaleTestAsioZynProvider: every dispatcher runs one thread, 4 requested"));
  EXPECT_TRUE(Runs(provider.dispatcher()));
  EXPECT_TRUE(Runs(*package.dispatcher));

  struct Case {
    const char* name;
    void (*run)(ScaleTestAsioZynProvider&);
  } cases[] = {
      {"RunAsync", [](ScaleTestAsioZynProvider& p) { p.RunAsync(); }},
      {"Run", [](ScaleTestAsioZynProvider& p) { p.Run(); }},
      {"RunFor", [](ScaleTestAsioZynProvider& p) { p.RunFor(3600 * 1000); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log = CaptureLog([&] {
      // A run that is not refused would block: it runs on a thread of its
      // own, and a stop releases it should it block.
      std::packaged_task<void()> task([&] { c.run(provider); });
      auto returned = task.get_future();
      std::thread runner(std::move(task));
      const bool refused = returned.wait_for(kWait) == std::future_status::ready;
      if (!refused) provider.Stop();
      runner.join();
      EXPECT_TRUE(refused);
    });
    EXPECT_THAT(log, HasSubstr("CMN100"));
    EXPECT_THAT(log, HasSubstr("ScaleTestAsioZynProvider: can't run - already running"));
  }
  // The refused runs left the first one alone.
  EXPECT_TRUE(Runs(provider.dispatcher()));
  EXPECT_TRUE(Runs(*package.dispatcher));

  // Stopped and waited for, the provider runs again from the start.
  log = CaptureLog([&] {
    provider.StopAndWait();
    provider.RunAsync();
  });
  EXPECT_THAT(log, Not(HasSubstr("already running")));
  EXPECT_TRUE(Runs(provider.dispatcher()));
  EXPECT_TRUE(Runs(*package.dispatcher));
  provider.StopAndWait();
}

TEST(ScaleTestProviderTest, MainDispatcherRunsAnExternalIoContext) {
  boost::asio::io_context io;
  ScaleTestAsioZynProvider::Options options;
  options.io_context = &io;
  EXPECT_EQ(options.to_string(), "ScaleTestAsioZynProvider::Options[io_context=external]");
  ScaleTestAsioZynProvider provider{options};
  std::atomic<bool> ran{false};
  boost::asio::post(io, [&] { ran = true; });
  provider.RunAsync();
  EXPECT_TRUE(Runs(provider.dispatcher()));
  EXPECT_TRUE(ran);
  provider.StopAndWait();
}

// A TLS server on a loop of its own, presenting the test certificate and
// announcing one endpoint id.
class TlsServer {
 public:
  static constexpr const char* kId = "scale-test-server";

  TlsServer() : loop_(AsioEventLoop::Options{}, "scale-server"), net_(loop_.io_context()) {
    net_.security_manager().default_server_context(rpc::testing::TestCertificate::Get().Context());
    rpc_ = std::make_unique<rpc::AsioZynRpcProvider>(loop_.dispatcher(), loop_.asio_dispatcher(), loop_.timers(),
                                                     registry_, net_, boost::property_tree::ptree());
    loop_.RunAsync();
    const net::Endpoint listen("ssl://127.0.0.1:0");
    OnLoop([&] {
      server_ = rpc_->NewServerBuilder().AddListeningEndpoint(listen, {}, {}).AddLocalEndpointId(kId).BuildStarted();
      endpoint_ = net_.GetListeningEndpoint(listen);
    });
    if (!server_ || server_->error()) throw std::runtime_error("the TLS server does not serve");
  }

  ~TlsServer() {
    server_.reset();
    rpc_->Shutdown();
    // Closed connections unregister once their aborted reads and writes
    // have completed on the loop.
    const auto until = std::chrono::steady_clock::now() + kWait;
    size_t left = 1;
    while (left != 0 && std::chrono::steady_clock::now() < until) {
      OnLoop([&] { left = rpc_->transport().EnumerateConnections({}); });
      if (left != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    OnLoop([&] { net_.StopListening(endpoint_); });
    OnLoop([] {});
    loop_.StopAndWait();
    rpc_.reset();
  }

  const net::Endpoint& endpoint() const { return endpoint_; }

 private:
  template <class Fn>
  void OnLoop(Fn fn) {
    std::promise<void> done;
    loop_.dispatcher().Post([&] {
      fn();
      done.set_value();
    });
    if (done.get_future().wait_for(kWait) != std::future_status::ready) std::abort();
  }

  AsioEventLoop loop_;
  metrics::MetricRegistry registry_;
  net::AsioNetTransport net_;
  std::unique_ptr<rpc::AsioZynRpcProvider> rpc_;
  std::unique_ptr<rpc::ZynRpcServer> server_;
  net::Endpoint endpoint_;
};

struct ConnectAnswer {
  boost::system::error_code error;
  std::shared_ptr<rpc::RpcConnection> connection;
};

ConnectAnswer Connect(const Package& package, const net::Endpoint& endpoint, const std::string& context) {
  net::ConnectionOptions options;
  options.client_security_context = context;
  auto answer = std::make_shared<std::promise<ConnectAnswer>>();
  auto future = answer->get_future();
  package.rpc->transport().GetConnectionImpl(
      endpoint, options, rpc::RpcConnectionOptions(),
      [answer](const boost::system::error_code& ec, const std::shared_ptr<rpc::Connection>& connection) {
        answer->set_value(ConnectAnswer{ec, std::dynamic_pointer_cast<rpc::RpcConnection>(connection)});
      });
  if (future.wait_for(kWait) != std::future_status::ready) {
    return ConnectAnswer{boost::system::errc::make_error_code(boost::system::errc::timed_out), nullptr};
  }
  return future.get();
}

TEST(ScaleTestProviderTest, PackagesConnectOverTlsWithTheBoundContext) {
  TlsServer server;
  auto provider = std::make_unique<ScaleTestAsioZynProvider>(ScaleTestAsioZynProvider::Options{});
  provider->CreateDispatchers(2);
  // One package on each network stack.
  const Package packages[] = {provider->CreateRpcPackage(), provider->CreateRpcPackage()};
  provider->RunAsync();

  // Without the named client context no stack can make the connection.
  for (const Package& package : packages) {
    const ConnectAnswer refused = Connect(package, server.endpoint(), "scale-client");
    EXPECT_TRUE(refused.error);
    EXPECT_FALSE(refused.connection);
  }

  provider->BindSecurityContext("scale-client", rpc::testing::TestCertificate::Get().Context());
  std::vector<std::weak_ptr<rpc::RpcConnection>> connections;
  for (const Package& package : packages) {
    const ConnectAnswer answer = Connect(package, server.endpoint(), "scale-client");
    ASSERT_FALSE(answer.error) << answer.error.message();
    ASSERT_TRUE(answer.connection);
    EXPECT_THAT(answer.connection->remote_endpoint_ids(), ::testing::Contains(TlsServer::kId));
    connections.push_back(answer.connection);
  }
  EXPECT_NE(connections[0].lock(), connections[1].lock());

  // Destroyed with its connections up: they are closed and gone before the
  // loops and network stacks they ran on.
  provider.reset();
  for (const auto& connection : connections) EXPECT_TRUE(connection.expired());
}

}  // namespace
}  // namespace zyn
