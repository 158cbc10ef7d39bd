// ServerBuilder and ZynRpcServer on a real RpcTransport: a built server
// announces its services and endpoint ids to a peer that connects and opens
// streams to its services through the registry; a service registered twice
// on one builder is registered once with the last options; every failure
// (an endpoint in use or unbindable, a URI that does not parse, a service
// name already served) is reported by the server while the rest is served;
// a second start is refused and a stop changes nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "rpc/transport/server_builder.h"
#include "tests/rpc/transport/transport_harness.h"

namespace zyn::rpc::testing {
namespace {

RpcServiceOptions WithWindow(uint32_t window) {
  RpcServiceOptions options;
  options.channel.flow_control.max_rx_window = window;
  return options;
}

TEST(ServerBuilderTest, BuiltServerServesItsServicesAndIds) {
  TransportHarness h;
  NamedService a("svc.A"), b("svc.B");
  const zyn::net::Endpoint first(UnixSocketUri()), second(UnixSocketUri());
  h.TrackListener(first);
  h.TrackListener(second);

  ServerBuilder builder(h.transport(), h.registry());
  builder.RegisterService(&a, WithWindow(1000))
      .RegisterService(&b)
      .RegisterService(&a, WithWindow(2000))  // replaces the first options
      .AddLocalEndpointId("node-1")
      .AddLocalEndpointId("node-2")
      .AddListeningEndpoint(first, {}, RpcConnectionOptions())
      .AddListeningEndpoint(second.uri());
  std::unique_ptr<ZynRpcServer> server = builder.BuildStarted();
  ASSERT_TRUE(server);
  EXPECT_FALSE(server->error()) << server->error().message();
  EXPECT_TRUE(server->failures().empty());
  EXPECT_TRUE(server->started());
  EXPECT_EQ(server->listening(), (std::vector<zyn::net::Endpoint>{first, second}));

  const auto entry = h.registry().GetServiceInfo("svc.A");
  EXPECT_EQ(entry.service, &a);
  EXPECT_EQ(entry.options.channel.flow_control.max_rx_window, 2000u);
  EXPECT_EQ(h.registry().GetServiceInfo("svc.B").service, &b);

  // Both endpoints answer with the ids and the services, and a stream
  // opened to a service reaches it.
  for (const auto& endpoint : {first, second}) {
    SCOPED_TRACE(endpoint.uri());
    zyn::net::ConnectionPtr peer = h.RawConnect(endpoint);
    auto settings = ReadMessage(peer);
    ASSERT_TRUE(settings && settings->has_settings());
    std::vector<std::string> ids(settings->settings().endpoint_ids().begin(),
                                 settings->settings().endpoint_ids().end());
    std::multiset<std::string> services(settings->settings().services().begin(), settings->settings().services().end());
    EXPECT_EQ(std::multiset<std::string>(ids.begin(), ids.end()), (std::multiset<std::string>{"node-1", "node-2"}));
    EXPECT_EQ(services, (std::multiset<std::string>{"svc.A", "svc.B"}));
    ASSERT_FALSE(WriteMessage(peer, PeerSettings({}, {})));
  }
  ASSERT_TRUE(h.WaitUp(2));
  const size_t before = h.factory().channels().size();
  // Deleting the server leaves the listeners with the transport.
  server.reset();
  zyn::net::ConnectionPtr late = h.RawConnect(first);
  CompleteSettings(late);
  ASSERT_FALSE(WriteMessage(late, OpenStreamMessage(NewStreamId(), "svc.B")));
  ASSERT_TRUE(h.signal().WaitFor([&] { return h.factory().channels().size() > before; }));
  EXPECT_EQ(h.factory().channels().back()->service(), "svc.B");

  // The opened stream is registered on its connection and enumerated.
  size_t seen = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (h.transport().EnumerateStreams([&](const RpcStreamInfo&) { ++seen; }) != 1u &&
         std::chrono::steady_clock::now() < deadline) {
    seen = 0;
    h.RunSync([] {});
  }
  EXPECT_EQ(seen, 1u);
}

TEST(ServerBuilderTest, ServicesWithoutEndpointsAreRegisteredAndNothingListens) {
  TransportHarness h;
  NamedService a("svc.Alone");
  auto server = ServerBuilder(h.transport(), h.registry()).RegisterService(&a).BuildStarted();
  EXPECT_FALSE(server->error());
  EXPECT_TRUE(server->listening().empty());
  EXPECT_EQ(h.registry().GetServiceInfo("svc.Alone").service, &a);
}

// What each failing server was asked to do beyond one endpoint that works,
// and what it must report.
struct FailureCase {
  const char* name;
  enum { IN_USE, UNBINDABLE, BAD_URI, SERVICE_TAKEN, BAD_PRIORITY } what;
  boost::system::errc::errc_t error;  // 0: any error
  const char* reason;                 // a part of the failure's text
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class ServerFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ServerFailureTest, FailureIsReportedAndTheRestIsServed) {
  const FailureCase& c = GetParam();
  TransportHarness h;
  NamedService taken("svc.Taken"), rival("svc.Taken"), fine("svc.Fine"), odd("svc.Odd");
  ASSERT_TRUE(h.registry().RegisterService(&taken, RpcServiceOptions()).ok());

  const zyn::net::Endpoint busy = h.TransportListen();  // some listener already holds it
  const zyn::net::Endpoint good(UnixSocketUri());
  h.TrackListener(good);

  ServerBuilder builder(h.transport(), h.registry());
  builder.RegisterService(&fine);
  zyn::net::Endpoint failing;
  switch (c.what) {
    case FailureCase::IN_USE:
      failing = busy;
      builder.AddListeningEndpoint(failing.uri());
      break;
    case FailureCase::UNBINDABLE:
      failing = zyn::net::Endpoint("unix:///nonexistent-dir-for-test/s.sock");
      builder.AddListeningEndpoint(failing.uri());
      break;
    case FailureCase::BAD_URI:
      builder.AddListeningEndpoint("tcp://127.0.0.1:notaport");
      break;
    case FailureCase::SERVICE_TAKEN:
      builder.RegisterService(&rival);
      break;
    case FailureCase::BAD_PRIORITY: {
      RpcServiceOptions options;
      options.channel.priority = static_cast<RpcChannelPriority>(3);
      builder.RegisterService(&odd, options);
      break;
    }
  }
  builder.AddListeningEndpoint(good.uri());
  auto server = builder.BuildStarted();

  ASSERT_TRUE(server->error());
  if (c.error) {
    EXPECT_TRUE(server->error() == boost::system::errc::make_error_condition(c.error)) << server->error().message();
  }
  const auto failures = server->failures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].endpoint, failing);
  EXPECT_NE(failures[0].reason.find(c.reason), std::string::npos) << failures[0].reason;
  // Only the endpoint that works is listed as served, and it serves.
  EXPECT_EQ(server->listening(), std::vector<zyn::net::Endpoint>{good});
  EXPECT_EQ(h.registry().GetServiceInfo("svc.Fine").service, &fine);
  EXPECT_EQ(h.registry().GetServiceInfo("svc.Taken").service, &taken);
  EXPECT_EQ(h.registry().GetServiceInfo("svc.Odd").service, nullptr);
  zyn::net::ConnectionPtr peer = h.RawConnect(good);
  CompleteSettings(peer);
  ASSERT_TRUE(h.WaitUp(1));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ServerFailureTest,
    ::testing::Values(
        FailureCase{"EndpointInUse", FailureCase::IN_USE, boost::system::errc::address_in_use, "listen on"},
        FailureCase{"Unbindable", FailureCase::UNBINDABLE, boost::system::errc::errc_t(0), "listen on"},
        FailureCase{"BadUri", FailureCase::BAD_URI, boost::system::errc::invalid_argument, "bad endpoint URI"},
        FailureCase{"ServiceTaken", FailureCase::SERVICE_TAKEN, boost::system::errc::file_exists, "svc.Taken"},
        FailureCase{"BadChannelPriority", FailureCase::BAD_PRIORITY, boost::system::errc::invalid_argument,
                    "service 'svc.Odd': INVALID_ARGUMENT: service svc.Odd: invalid channel priority 3"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST(ServerBuilderTest, SecondStartIsRefusedAndStopChangesNothing) {
  TransportHarness h;
  const zyn::net::Endpoint ep(UnixSocketUri());
  h.TrackListener(ep);
  auto server = ServerBuilder(h.transport(), h.registry()).AddListeningEndpoint(ep.uri()).BuildStarted();
  ASSERT_FALSE(server->error());
  Server& base = *server;
  // A second listen on the endpoint would fail; the refusal never tries.
  EXPECT_TRUE(base.Start());
  EXPECT_TRUE(server->failures().empty());
  EXPECT_EQ(server->listening(), std::vector<zyn::net::Endpoint>{ep});
  base.Stop();
  EXPECT_TRUE(server->started());
  CompleteSettings(h.RawConnect(ep));
  EXPECT_TRUE(h.WaitUp(1));
}

TEST(ServerBuilderTest, SecondServerOnAServedEndpointSharesItsListener) {
  TransportHarness h;
  NamedService first_service("svc.First"), second_service("svc.Second");
  const zyn::net::Endpoint ep(UnixSocketUri());
  h.TrackListener(ep);
  auto first = ServerBuilder(h.transport(), h.registry())
                   .RegisterService(&first_service)
                   .AddListeningEndpoint(ep.uri())
                   .BuildStarted();
  ASSERT_FALSE(first->error());
  auto second = ServerBuilder(h.transport(), h.registry())
                    .RegisterService(&second_service)
                    .AddListeningEndpoint(ep.uri())
                    .BuildStarted();
  EXPECT_FALSE(second->error()) << second->error().message();
  EXPECT_EQ(second->listening(), std::vector<zyn::net::Endpoint>{ep});
  EXPECT_EQ(h.registry().GetServiceInfo("svc.Second").service, &second_service);
  CompleteSettings(h.RawConnect(ep));
  EXPECT_TRUE(h.WaitUp(1));
}

}  // namespace
}  // namespace zyn::rpc::testing
