#include "services/provider/asio_zyn_provider.h"

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

namespace zyn {
namespace {

constexpr auto kDeadline = std::chrono::seconds(10);

// Two loops, one listening and one connecting: the connection comes up,
// and both providers shut down and are destroyed with it open, leaving no
// connection behind (the sanitizer build checks what is freed).
TEST(AsioZynProviderTest, ConnectsAndShutsDownWithOpenConnections) {
  boost::property_tree::ptree config;
  config.put("metrics.rpc.enable_per_endpoint", true);
  auto server = std::make_unique<AsioZynProvider>(AsioZynProvider::Options{}, config, "server");
  auto client = std::make_unique<AsioZynProvider>("client");
  EXPECT_TRUE(server->rpc().metrics_options().enable_per_endpoint);
  EXPECT_FALSE(client->rpc().metrics_options().enable_per_endpoint);
  EXPECT_EQ(client->rpc().id(), server->rpc().id() + 1);
  ASSERT_TRUE(server->RunAsync());
  ASSERT_TRUE(client->RunAsync());

  net::Endpoint listen("tcp://127.0.0.1:0");
  ASSERT_FALSE(server->rpc().transport().Listen(listen, {}, {}, nullptr));
  const net::Endpoint bound = server->net().GetListeningEndpoint(listen);

  std::promise<boost::system::error_code> connected;
  client->rpc().transport().GetConnection(
      bound,
      [&](const boost::system::error_code& ec, const std::shared_ptr<rpc::Connection>&) { connected.set_value(ec); });
  auto future = connected.get_future();
  ASSERT_EQ(future.wait_for(kDeadline), std::future_status::ready);
  EXPECT_FALSE(future.get());
  EXPECT_EQ(client->rpc().transport().EnumerateConnections({}), 1u);

  client->Shutdown();
  EXPECT_EQ(client->rpc().transport().EnumerateConnections({}), 0u);
  EXPECT_TRUE(client->rpc().transport().IsShutdown());
  client.reset();
  server.reset();
}

// The usual order at the end of a daemon: the loop stops first, then the
// provider goes with its connections still open. The shut-down then runs
// the loop itself; nothing may be left behind (the sanitizer build checks).
TEST(AsioZynProviderTest, DestroyedAfterItsLoopStoppedWithOpenConnections) {
  auto server = std::make_unique<AsioZynProvider>("server");
  auto client = std::make_unique<AsioZynProvider>("client");
  ASSERT_TRUE(server->RunAsync());
  ASSERT_TRUE(client->RunAsync());
  net::Endpoint listen("tcp://127.0.0.1:0");
  ASSERT_FALSE(server->rpc().transport().Listen(listen, {}, {}, nullptr));
  std::promise<boost::system::error_code> connected;
  client->rpc().transport().GetConnection(
      server->net().GetListeningEndpoint(listen),
      [&](const boost::system::error_code& ec, const std::shared_ptr<rpc::Connection>&) { connected.set_value(ec); });
  auto future = connected.get_future();
  ASSERT_EQ(future.wait_for(kDeadline), std::future_status::ready);
  ASSERT_FALSE(future.get());

  client->StopAndWait();
  server->StopAndWait();
  client->Shutdown();
  EXPECT_EQ(client->rpc().transport().EnumerateConnections({}), 0u);
  client.reset();
  server.reset();
}

// Work still queued on a loop that stopped is all run by the shut-down and
// by the destructor, however long it takes (well within the time-out), and
// also what that work posts in turn: work left behind is never released.
// Each handler takes a millisecond, so the chain outlasts a short slice of
// the loop.
TEST(AsioZynProviderTest, ShutDownAfterItsLoopStoppedRunsAllReadyWork) {
  constexpr int kChain = 40;
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destructor" : "Shutdown");
    int ran = 0;
    auto provider = std::make_unique<AsioZynProvider>("drain");
    Dispatcher& dispatcher = provider->dispatcher();
    std::function<void()> step = [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // slow work
      if (++ran < kChain) dispatcher.Post(step);
    };
    dispatcher.Post(step);
    if (destroy) {
      provider.reset();
    } else {
      provider->Shutdown();
    }
    EXPECT_EQ(ran, kChain);
  }
}

TEST(AsioZynProviderTest, DestroyedWithoutRunning) {
  AsioZynProvider provider("idle");
  EXPECT_FALSE(provider.running());
  EXPECT_FALSE(provider.rpc().transport().IsShutdown());
}

}  // namespace
}  // namespace zyn

namespace zyn {
namespace {

// Another thread asks for the stop, before Run and while it runs: Run
// returns either way and the first status is the one kept.
TEST(AsioZynProviderTest, StopWithStatusEndsRunFromAnotherThread) {
  for (const bool before_run : {true, false}) {
    SCOPED_TRACE(before_run ? "before Run" : "while running");
    AsioZynProvider provider("stop-test");
    EXPECT_FALSE(provider.stop_status());
    std::thread asker;
    if (before_run) {
      asker = std::thread([&] {
        provider.StopWithStatus(7);
        provider.StopWithStatus(3);
      });
      asker.join();
    } else {
      provider.dispatcher().Post([&] {
        asker = std::thread([&] {
          provider.StopWithStatus(7);
          provider.StopWithStatus(3);
        });
      });
    }
    EXPECT_TRUE(provider.Run());
    if (asker.joinable()) asker.join();
    EXPECT_EQ(provider.stop_status(), std::optional<int>(7));
  }
}

}  // namespace
}  // namespace zyn
