/*
 * Checks what a provider settles when it is built: its id, its configuration switches, the stub
 * factory it is given and whether a marker file turns flow control off. It then follows that flag
 * onto a live connection and shuts a provider down twice. Each provider is built by the fixture's
 * Make on one shared loop, network layer and registry. The fixture leaves the loop stopped, so a
 * test that connects or waits on loop tasks calls RunAsync first.
 */
#include "rpc/transport/asio_zyn_rpc_provider.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/property_tree/ptree.hpp>

#include "logging/logger.h"
#include "platform/net/asio_net_transport.h"
#include "platform/runtime/asio_event_loop.h"
#include "rpc/stubs/stub_factory.h"
#include "tests/logging/capture_log.h"
#include "tests/support/temp_dir.h"

namespace zyn::rpc {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using ::zyn::testing::TempDir;

// What `fn` logs at the process level INFO.
template <class Fn>
std::string CaptureLog(Fn fn) {
  return ::zyn::logging::testing::CaptureLogAt(LibraryLogLevel::INFO, fn);
}

// One loop with its network layer and metrics registry, on which providers
// are built.
class ProviderTest : public ::testing::Test {
 protected:
  // Only the marker's path is set here. Nothing exists at that path until a test creates it, so by
  // default a provider finds no marker.
  ProviderTest() : loop_(AsioEventLoop::Options{}, "provider-test"), net_(loop_.io_context()) {
    marker_ = dir_.path() + "/disable_flow_control";
  }
  // Runs before the members are destroyed, so the loop has stopped by the time net_ and registry_
  // go.
  ~ProviderTest() override { loop_.StopAndWait(); }

  // Reads marker_ on each call, so a test can create the file or change the path between two
  // calls. Every call also uses up one provider id.
  std::unique_ptr<AsioZynRpcProvider> Make(const boost::property_tree::ptree& config = {}) {
    AsioZynRpcProvider::Options options;
    options.flow_control_marker_file = marker_;
    options.stub_factory_maker = MakeStubFactory;
    return std::make_unique<AsioZynRpcProvider>(loop_.dispatcher(), loop_.asio_dispatcher(), loop_.timers(), registry_,
                                                net_, config, options);
  }

  // Waits up to 10 seconds for a task posted now, and so for those queued ahead of it. Work that
  // those tasks post in turn lands behind it, hence the callers that drain twice. The loop must be
  // running, or the wait fails.
  void Drain() {
    std::promise<void> done;
    loop_.asio_dispatcher().Post([&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }

  TempDir dir_;
  std::string marker_;
  // Declared before net_, which is built from its io_context and so has to be destroyed first.
  AsioEventLoop loop_;
  metrics::MetricRegistry registry_;
  net::AsioNetTransport net_;
};

TEST_F(ProviderTest, ProvidersAreNumberedInOrderAndNameTheirParts) {
  // NextId shows the coming id without taking it. Comparing with it keeps the test independent of
  // providers built earlier: if it gives 4, a is 4, b is 5 and b's transport is "RpcTransport[5]".
  const uint32_t first = AsioZynRpcProvider::NextId();
  auto a = Make();
  auto b = Make();
  EXPECT_EQ(a->id(), first);
  EXPECT_EQ(b->id(), first + 1);
  auto& transport = static_cast<RpcTransport&>(b->transport());
  EXPECT_EQ(transport.name(), "RpcTransport[" + std::to_string(first + 1) + "]");
  EXPECT_EQ(&a->stub_factory().timers(), &loop_.timers());
}

TEST_F(ProviderTest, TheStubFactoryComesFromTheMakerItIsGiven) {
  auto provider = Make();
  StubFactory& stubs = provider->stub_factory();
  EXPECT_EQ(&stubs.transport(), &provider->transport());
  EXPECT_EQ(&stubs.channel_factory(), &provider->channel_factory());
  EXPECT_EQ(&stubs.dispatcher(), &loop_.dispatcher());
  EXPECT_EQ(&stubs.timers(), &loop_.timers());

  // Built without a maker (as only the layers below the stubs do), the
  // provider says so instead of handing out a dangling reference.
  AsioZynRpcProvider bare(loop_.dispatcher(), loop_.asio_dispatcher(), loop_.timers(), registry_, net_,
                          boost::property_tree::ptree());
  EXPECT_THROW(bare.stub_factory(), std::logic_error);
}

TEST_F(ProviderTest, SwitchesAreReadFromTheConfigurationTree) {
  // A similar key without the "rpc" part has no effect, and a value that is not a boolean leaves
  // the switch off instead of throwing. Both switches are checked in each row, so a key that sets
  // the wrong one is noticed.
  struct Case {
    const char* key;
    const char* value;
    bool per_endpoint;
    bool thumbprint;
  } cases[] = {
      {nullptr, nullptr, false, false},
      {"metrics.rpc.enable_per_endpoint", "true", true, false},
      {"metrics.enable_per_endpoint", "true", false, false},
      {"metrics.rpc.enable_per_endpoint", "not-a-bool", false, false},
      {"rpc.forwarding.insert_src_cert_thumbprint", "true", false, true},
      {"rpc.forwarding.insert_src_cert_thumbprint", "false", false, false},
  };
  for (const auto& c : cases) {
    boost::property_tree::ptree config;
    // The dots in the key make nested nodes; the row with a null key leaves the tree empty.
    if (c.key) config.put(c.key, c.value);
    auto provider = Make(config);
    EXPECT_EQ(provider->metrics_options().enable_per_endpoint, c.per_endpoint) << (c.key ? c.key : "(empty)");
    EXPECT_EQ(provider->transport_options().insert_src_cert_thumbprint, c.thumbprint) << (c.key ? c.key : "(empty)");
  }
}

TEST_F(ProviderTest, MarkerFileDisablesFlowControl) {
  std::string log = CaptureLog([&] { EXPECT_FALSE(Make()->flow_control_disabled()); });
  EXPECT_THAT(log, Not(HasSubstr("Flow control")));

  // The temporary stream closes at the end of the statement, leaving an empty file: existence
  // counts, not content.
  std::ofstream(marker_) << "";
  log = CaptureLog([&] { EXPECT_TRUE(Make()->flow_control_disabled()); });
  EXPECT_THAT(log, HasSubstr("Flow control is globally disabled"));
  EXPECT_THAT(log, Not(HasSubstr("RPC500")));

  // A directory counts as well.
  std::remove(marker_.c_str());
  // mkdir fails if the name is taken, so the regular file had to be removed first.
  ASSERT_EQ(::mkdir(marker_.c_str(), 0700), 0);
  EXPECT_TRUE(Make()->flow_control_disabled());
}

TEST_F(ProviderTest, MarkerFileStatusErrorIsLoggedAndDisablesFlowControl) {
  // A regular file where a directory of the path should be: ENOTDIR, not a
  // missing file.
  const std::string file = dir_.path() + "/not-a-dir";
  std::ofstream(file) << "";
  marker_ = file + "/disable_flow_control";
  // When the status cannot be determined, flow control is treated as disabled, and both the error
  // and the usual notice are logged.
  std::string log = CaptureLog([&] { EXPECT_TRUE(Make()->flow_control_disabled()); });
  EXPECT_THAT(log, HasSubstr("errorCode=\"RPC500\""));
  EXPECT_THAT(log,
              HasSubstr("Flow control global flag detection error:Not a directory (20). Flow control is disabled"));
  EXPECT_THAT(log, HasSubstr("Flow control is globally disabled"));
}

TEST_F(ProviderTest, FlowControlSwitchReachesTheConnections) {
  loop_.RunAsync();
  std::ofstream(marker_) << "";
  auto provider = Make();
  // Port 0 lets the system choose a free port; the real one is looked up after Listen. The
  // provider then connects to its own listener.
  zyn::net::Endpoint listen("tcp://127.0.0.1:0");
  ASSERT_FALSE(provider->transport().Listen(listen, {}, {}, nullptr));
  auto bound = net_.GetListeningEndpoint(listen);

  std::promise<std::shared_ptr<Connection>> got;
  provider->transport().GetConnection(
      bound, [&](const boost::system::error_code& ec, const std::shared_ptr<Connection>& connection) {
        EXPECT_FALSE(ec) << ec.message();
        got.set_value(connection);
      });
  auto future = got.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto connection = future.get();
  ASSERT_TRUE(connection);
  EXPECT_TRUE(connection->IsFlowControlGlobalFlagSet());
  // Gives up the test's reference, so that it does not keep the connection alive past the
  // provider.
  connection.reset();
  provider->Shutdown();
  // Let the shut-down close the connections before the provider goes.
  for (int i = 0; i < 1000 && provider->transport().EnumerateConnections({}) != 0; ++i) {
    // At most 1000 rounds of 2 ms, so the wait ends after roughly two seconds even if a connection
    // remains.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  Drain();
  // Takes the endpoint as it was requested, with port 0, not the bound one.
  net_.StopListening(listen);
  Drain();
}

TEST_F(ProviderTest, SecondShutdownOnlyLogs) {
  loop_.RunAsync();
  auto provider = Make();
  const std::string log = CaptureLog([&] {
    provider->Shutdown();
    provider->Shutdown();
    // Draining inside the capture lets lines logged from loop tasks arrive before it ends.
    Drain();
    Drain();
  });
  EXPECT_TRUE(provider->transport().IsShutdown());
  EXPECT_THAT(log, HasSubstr("Not shutting down transport that is already shutdown"));
  // The accessors stay usable and new connections are refused.
  std::promise<boost::system::error_code> refused;
  provider->transport().GetConnection(
      zyn::net::Endpoint("tcp://127.0.0.1:1"),
      [&](const boost::system::error_code& ec, const std::shared_ptr<Connection>&) { refused.set_value(ec); });
  auto future = refused.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // An error code converts to true when it holds a failure, so this expects the request to be
  // answered with an error.
  EXPECT_TRUE(future.get());
}

}  // namespace
}  // namespace zyn::rpc
