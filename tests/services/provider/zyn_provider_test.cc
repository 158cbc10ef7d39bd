#include "services/provider/zyn_provider.h"

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "quorix/zyn/test/echo.zyn.h"
#include "rpc/transport/zyn_rpc_server.h"
#include "services/provider/asio_zyn_provider.h"
#include "tests/proto/echo_service.h"

namespace zyn {
namespace {

using Echo = quorix::zyn::test::Echo;

constexpr auto kDeadline = std::chrono::seconds(20);

// What a component above the RPC layers does with nothing but the narrow
// interface: it waits for a timer, then asks for a stub. Records whether
// each callback ran on the loop thread.
struct TimerThenStub {
  std::promise<bool> timer_on_loop;
  std::promise<std::pair<rpc::StubCreationStatus, bool>> stub;

  void Start(ZynProvider& provider, const std::string& endpoint) {
    timer_ = provider.timers().Schedule(1000000, [this, &provider, endpoint] {
      timer_on_loop.set_value(provider.dispatcher().IsLoopThread());
      provider.stub_factory().CreateStub<Echo::Stub>(
          "narrow", endpoint, rpc::ClientContext(), RetryPolicy(10, 10, 1.0, 2), 10000,
          [this, &provider](std::optional<Echo::Stub> made, rpc::StubCreationStatus status) {
            stub.set_value({made ? status : rpc::NOT_CREATED, provider.dispatcher().IsLoopThread()});
          });
    });
  }

 private:
  TimerHandle timer_;
};

// The whole provider used through its narrow base: the timer and the stub
// result arrive on its loop, and the stub is made to a real server.
TEST(ZynProviderTest, AsioZynProviderServesTheNarrowInterface) {
  rpc::testing::EchoServiceImpl echo;  // outlives the server's registry
  AsioZynProvider server("server");
  AsioZynProvider client("client");
  ASSERT_TRUE(server.RunAsync());
  ASSERT_TRUE(client.RunAsync());

  const net::Endpoint listen("tcp://127.0.0.1:0");
  std::promise<std::string> bound;
  std::unique_ptr<rpc::ZynRpcServer> started;
  server.dispatcher().Post([&] {
    rpc::ServerBuilder builder = server.rpc().NewServerBuilder();
    builder.AddListeningEndpoint(listen, {}, rpc::RpcConnectionOptions());
    builder.RegisterService(&echo);
    started = builder.BuildStarted();
    bound.set_value(started->error() ? std::string() : server.net().GetListeningEndpoint(listen).uri());
  });
  auto bound_future = bound.get_future();
  ASSERT_EQ(bound_future.wait_for(kDeadline), std::future_status::ready);
  const std::string endpoint = bound_future.get();
  ASSERT_FALSE(endpoint.empty());

  TimerThenStub component;
  ZynProvider& narrow = client;
  EXPECT_EQ(&narrow.stub_factory(), &client.rpc().stub_factory());
  component.Start(narrow, endpoint);
  auto timer = component.timer_on_loop.get_future();
  ASSERT_EQ(timer.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(timer.get());
  auto stub = component.stub.get_future();
  ASSERT_EQ(stub.wait_for(kDeadline), std::future_status::ready);
  const auto [status, on_loop] = stub.get();
  EXPECT_EQ(status, rpc::CREATED);
  EXPECT_TRUE(on_loop);

  client.Shutdown();
  server.Shutdown();
  std::promise<void> gone;
  server.dispatcher().Post([&] {
    started.reset();
    gone.set_value();
  });
  ASSERT_EQ(gone.get_future().wait_for(kDeadline), std::future_status::ready);
}

}  // namespace
}  // namespace zyn
