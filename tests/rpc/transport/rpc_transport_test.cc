// RpcTransport: sharing one connection per endpoint, requests waiting for
// the attempt in progress, names announced by peers (resolved, waited for,
// withdrawn), the default route of gateway connections, a dialled peer's names kept from
// accepted claimants, lookups bound to one connection, listening, a single
// answer when registration is refused, the shut-down, and zyn::result.
#include <gtest/gtest.h>

#include <set>

#include "tests/rpc/log_watch.h"
#include "tests/rpc/transport/transport_harness.h"

namespace zyn::rpc::testing {
namespace {

using Mode = RpcTransport::EndpointResolveMode;

// Requests that come while the first one's connection is being set up wait
// for that attempt and get its answer: the connection once its settings
// exchange ends, or the error it ended with. None is refused as "in
// progress".
TEST(RpcTransportTest, LookupsWhileOneEndpointConnectsShareThatAttempt) {
  LogWatch log;
  TransportHarness h;
  AnswerRecorder answers(h.signal());
  const zyn::net::Endpoint server = h.RawListen();
  h.RunSync([&] {
    for (int i = 0; i < 3; ++i) h.transport().GetConnection(server, answers.Handler());
  });
  auto accepted = h.WaitRawAccepted();
  EXPECT_EQ(answers.size(), 0u);  // nobody is answered before the settings exchange
  CompleteSettings(accepted);
  ASSERT_TRUE(answers.WaitFor(3));
  const auto first = answers.at(0);
  ASSERT_FALSE(first.error) << first.error.message();
  ASSERT_NE(first.connection, nullptr);
  h.Track(first.connection);
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_FALSE(answers.at(i).error) << answers.at(i).error.message();
    EXPECT_EQ(answers.at(i).connection, first.connection);
  }
  EXPECT_TRUE(h.WaitUp(1));

  h.transport().GetConnection(server, answers.Handler());
  ASSERT_TRUE(answers.WaitFor(4));
  EXPECT_FALSE(answers.at(3).error);
  EXPECT_EQ(answers.at(3).connection, first.connection);
  EXPECT_EQ(h.connection_count(), 1u);

  // An attempt that fails gives its waiters its own error.
  const zyn::net::Endpoint nowhere("unix:///nonexistent-dir-for-test/none.sock");
  h.RunSync([&] {
    h.transport().GetConnection(nowhere, answers.Handler());
    h.transport().GetConnection(nowhere, answers.Handler());
  });
  ASSERT_TRUE(answers.WaitFor(6));
  EXPECT_TRUE(answers.at(4).error);
  EXPECT_EQ(answers.at(5).error, answers.at(4).error);
  EXPECT_EQ(answers.at(5).connection, answers.at(4).connection);  // one attempt
  EXPECT_EQ(log.Count("Connection to the endpoint ["), 0u);
  EXPECT_EQ(log.Count("Waiting for the connection to [" + nowhere.uri() + "] being set up"), 1u);
}

TEST(RpcTransportTest, RefusedConnectIsRetriedByTheNextRequest) {
  TransportHarness h;
  AnswerRecorder answers(h.signal());
  const zyn::net::Endpoint nowhere("unix:///nonexistent-dir-for-test/none.sock");
  for (int i = 0; i < 2; ++i) {
    h.transport().GetConnection(nowhere, answers.Handler());
    ASSERT_TRUE(answers.WaitFor(i + 1));
    // The network error, never "in progress": the first attempt cleared its mark.
    EXPECT_TRUE(answers.at(i).error);
    EXPECT_NE(answers.at(i).error, Generic(boost::system::errc::connection_already_in_progress));
  }
}

TEST(RpcTransportTest, AnnouncedNamesResolveWaitAndVanishWithTheirConnection) {
  TransportHarness h;
  AnswerRecorder waiting(h.signal());
  const zyn::net::Endpoint listening = h.TransportListen();
  // Asked before anyone announced them: both wait.
  h.transport().GetConnection(zyn::net::Endpoint("zyn://hub-1"), waiting.Handler());
  h.transport().GetConnection(zyn::net::Endpoint("service://quorix.test.Echo"), waiting.Handler());

  zyn::net::ConnectionPtr peer = h.RawConnect(listening);
  CompleteSettings(peer, {"hub-1"}, {"quorix.test.Echo"});
  ASSERT_TRUE(waiting.WaitFor(2));
  ASSERT_FALSE(waiting.at(0).error) << waiting.at(0).error.message();
  ASSERT_NE(waiting.at(0).connection, nullptr);
  EXPECT_EQ(waiting.at(1).connection, waiting.at(0).connection);
  h.Track(waiting.at(0).connection);
  const uint32_t id = waiting.at(0).connection->id();

  struct Case {
    const char* uri;
    Mode mode;
    bool found;
  };
  const Case known[] = {
      {"zyn://hub-1", RpcTransport::SYNC, true},
      {"service://quorix.test.Echo", RpcTransport::SYNC, true},
      {"zyn://hub-1", RpcTransport::ASYNC, true},
      {"zyn://nobody", RpcTransport::SYNC, false},
      {"service://quorix.test.Nobody", RpcTransport::SYNC, false},
  };
  for (const Case& c : known) {
    AnswerRecorder answer(h.signal());
    h.transport().GetConnectionImpl(zyn::net::Endpoint(c.uri), {}, {}, answer.Handler(), c.mode);
    ASSERT_TRUE(answer.WaitFor(1)) << c.uri;
    if (c.found) {
      EXPECT_FALSE(answer.at(0).error) << c.uri;
      EXPECT_EQ(answer.at(0).connection ? answer.at(0).connection->id() : 0u, id) << c.uri;
    } else {
      EXPECT_EQ(answer.at(0).error, Generic(boost::system::errc::no_such_device_or_address)) << c.uri;
      EXPECT_EQ(answer.at(0).connection, nullptr) << c.uri;
    }
  }

  // The peer goes away: its names are withdrawn with its connection.
  peer->Close(zyn::net::CloseReason::LOCAL);
  ASSERT_TRUE(h.WaitDown(1));
  for (const char* uri : {"zyn://hub-1", "service://quorix.test.Echo"}) {
    AnswerRecorder answer(h.signal());
    h.transport().GetConnectionImpl(zyn::net::Endpoint(uri), {}, {}, answer.Handler(), RpcTransport::SYNC);
    ASSERT_TRUE(answer.WaitFor(1));
    EXPECT_EQ(answer.at(0).error, Generic(boost::system::errc::no_such_device_or_address)) << uri;
  }
}

// A process that connects here cannot take over a name that a peer this
// process dialled announced (a plain hub's uuid), while that peer is up,
// down or back; it keeps its other names, and the refusal is logged once.
// A lookup bound to a connection answers only with that connection, and
// only for what its peer announced.
TEST(RpcTransportTest, ADialledPeersNamesStayWithItAndBoundLookupsStayOnTheirConnection) {
  LogWatch log;
  TransportHarness h;
  const zyn::net::Endpoint hub = h.RawListen();
  auto dial = [&](size_t index) {
    AnswerRecorder answer(h.signal());
    h.transport().GetConnection(hub, answer.Handler());
    CompleteSettings(h.WaitRawAccepted(index), {"hub-1"});
    if (!answer.WaitFor(1) || answer.at(0).error || !answer.at(0).connection) {
      throw std::runtime_error("no dialled connection");
    }
    h.Track(answer.at(0).connection);
    return answer.at(0).connection->id();
  };
  auto sync_lookup = [&](const std::string& uri) -> uint32_t {
    AnswerRecorder answer(h.signal());
    h.transport().GetConnectionImpl(zyn::net::Endpoint(uri), {}, {}, answer.Handler(), RpcTransport::SYNC);
    if (!answer.WaitFor(1)) throw std::runtime_error("no answer for " + uri);
    return answer.at(0).connection ? answer.at(0).connection->id() : 0u;
  };
  auto bound_lookup = [&](uint32_t id, const std::string& uri) -> uint32_t {
    AnswerRecorder answer(h.signal());
    h.transport().GetConnectionById(id, zyn::net::Endpoint(uri), answer.Handler());
    if (!answer.WaitFor(1)) throw std::runtime_error("no answer for " + uri);
    if (answer.at(0).error) {
      EXPECT_EQ(answer.at(0).error, Generic(boost::system::errc::no_such_device_or_address)) << uri;
      return 0u;
    }
    return answer.at(0).connection ? answer.at(0).connection->id() : 0u;
  };

  const uint32_t dialled = dial(0);
  zyn::net::ConnectionPtr claimant = h.RawConnect(h.TransportListen());
  CompleteSettings(claimant, {"hub-1", "own-id"}, {"quorix.test.Own"});
  AnswerRecorder own(h.signal());
  h.transport().GetConnection(zyn::net::Endpoint("zyn://own-id"), own.Handler());
  ASSERT_TRUE(own.WaitFor(1));
  ASSERT_NE(own.at(0).connection, nullptr);
  h.Track(own.at(0).connection);
  const uint32_t accepted = own.at(0).connection->id();

  EXPECT_EQ(sync_lookup("zyn://hub-1"), dialled);
  EXPECT_EQ(sync_lookup("service://quorix.test.Own"), accepted);
  EXPECT_TRUE(log.WaitFor("Refusing names 'zyn://hub-1' announced by accepted peer"));

  struct Case {
    uint32_t id;
    std::string uri;
    uint32_t want;  // 0: refused
  };
  const Case cases[] = {
      {dialled, "zyn://hub-1", dialled},
      {dialled, hub.uri(), dialled},
      {dialled, "zyn://own-id", 0},
      {dialled, "service://quorix.test.Own", 0},
      {dialled, "tcp://127.0.0.1:9", 0},
      // Bound to the claimant by its caller: what it announced is its own.
      {accepted, "zyn://own-id", accepted},
      {accepted, "service://quorix.test.Own", accepted},
      {accepted, "zyn://hub-1", accepted},
      {accepted, "zyn://nobody", 0},
      {4242, "zyn://hub-1", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(bound_lookup(c.id, c.uri), c.want) << c.id << " " << c.uri;

  // The hub goes: the name waits for it, never the claimant.
  h.WaitRawAccepted(0)->Close(zyn::net::CloseReason::LOCAL);
  ASSERT_TRUE(h.WaitDown(1));
  EXPECT_EQ(sync_lookup("zyn://hub-1"), 0u);
  EXPECT_EQ(bound_lookup(dialled, "zyn://hub-1"), 0u);
  EXPECT_EQ(sync_lookup("zyn://own-id"), accepted);
  AnswerRecorder waiting(h.signal());
  h.transport().GetConnection(zyn::net::Endpoint("zyn://hub-1"), waiting.Handler());

  // Back: the new connection answers, also the request that waited.
  const uint32_t again = dial(1);
  EXPECT_NE(again, dialled);
  ASSERT_TRUE(waiting.WaitFor(1));
  ASSERT_NE(waiting.at(0).connection, nullptr);
  EXPECT_EQ(waiting.at(0).connection->id(), again);
  EXPECT_EQ(sync_lookup("zyn://hub-1"), again);
  EXPECT_EQ(log.Count("Refusing names"), 1u);
}

TEST(RpcTransportTest, LocalEndpointIdsAreAnnouncedToPeers) {
  TransportHarness h;
  h.transport().AddLocalEndpointIds({"node-1", "node-2"});
  h.transport().AddLocalEndpointId("node-3");
  h.transport().RemoveLocalEndpointId("node-2");
  EXPECT_TRUE(h.transport().HasLocalEndpoint("node-1"));
  EXPECT_FALSE(h.transport().HasLocalEndpoint("node-2"));

  zyn::net::ConnectionPtr peer = h.RawConnect(h.TransportListen());
  auto settings = ReadMessage(peer);
  ASSERT_TRUE(settings && settings->has_settings());
  std::set<std::string> ids(settings->settings().endpoint_ids().begin(), settings->settings().endpoint_ids().end());
  EXPECT_EQ(ids, (std::set<std::string>{"node-1", "node-3"}));
}

TEST(RpcTransportTest, LocalEndpointIdStaysWhileAnyHolderKeepsIt) {
  TransportHarness h;
  h.transport().AddLocalEndpointId("tn-1");
  h.transport().AddLocalEndpointIds({"tn-1"});
  h.transport().RemoveLocalEndpointId("tn-1");
  EXPECT_TRUE(h.transport().HasLocalEndpoint("tn-1"));
  h.transport().RemoveLocalEndpointId("tn-1");
  EXPECT_FALSE(h.transport().HasLocalEndpoint("tn-1"));
  // A remove without a holder does not borrow against a later add.
  h.transport().RemoveLocalEndpointId("tn-1");
  h.transport().AddLocalEndpointId("tn-1");
  EXPECT_TRUE(h.transport().HasLocalEndpoint("tn-1"));
}

TEST(RpcTransportTest, ClearingADefaultRouteLeavesTheNewerGateway) {
  TransportHarness h;
  AnswerRecorder answers(h.signal());
  RpcConnectionOptions gateway;
  gateway.gateway = RpcConnectionOptions::Gateway(true, true);
  std::vector<std::shared_ptr<Connection>> gateways;
  for (size_t i = 0; i < 2; ++i) {
    h.transport().GetConnection(h.RawListen(), {}, gateway, answers.Handler());
    CompleteSettings(h.WaitRawAccepted(i));
    ASSERT_TRUE(answers.WaitFor(i + 1));
    ASSERT_FALSE(answers.at(i).error);
    gateways.push_back(answers.at(i).connection);
    h.Track(gateways.back());
  }
  // The older gateway goes; the newer one still holds both defaults.
  h.transport().CloseConnection(gateways[0]->id());
  ASSERT_TRUE(h.WaitDown(1));
  for (const char* uri : {"zyn://unannounced", "service://quorix.test.Unannounced"}) {
    AnswerRecorder answer(h.signal());
    h.transport().GetConnectionImpl(zyn::net::Endpoint(uri), {}, {}, answer.Handler(), RpcTransport::SYNC);
    ASSERT_TRUE(answer.WaitFor(1));
    EXPECT_FALSE(answer.at(0).error) << uri << ": " << answer.at(0).error.message();
    EXPECT_EQ(answer.at(0).connection, gateways[1]) << uri;
  }
  // And when it goes too, names nobody announced resolve to nothing.
  h.transport().CloseConnection(gateways[1]->id());
  ASSERT_TRUE(h.WaitDown(2));
  AnswerRecorder answer(h.signal());
  h.transport().GetConnectionImpl(zyn::net::Endpoint("zyn://unannounced"), {}, {}, answer.Handler(),
                                  RpcTransport::SYNC);
  ASSERT_TRUE(answer.WaitFor(1));
  EXPECT_EQ(answer.at(0).error, Generic(boost::system::errc::no_such_device_or_address));
}

TEST(RpcTransportTest, ListenFailureIsReported) {
  TransportHarness h;
  const zyn::net::Endpoint ep(UnixSocketUri());
  h.TrackListener(ep);
  EXPECT_FALSE(h.transport().Listen(ep, nullptr));
  // A second listener with an accept handler of its own on one endpoint,
  // and a path that cannot be bound.
  EXPECT_TRUE(h.transport().Listen(ep, [](const boost::system::error_code&, const std::shared_ptr<Connection>&) {}));
  EXPECT_TRUE(h.transport().Listen(zyn::net::Endpoint("unix:///nonexistent-dir-for-test/s.sock"), nullptr));
  // Without a handler the endpoint already served is shared.
  EXPECT_FALSE(h.transport().Listen(ep, nullptr));
}

TEST(RpcTransportTest, AcceptedConnectionsAreRegisteredAndClosedById) {
  TransportHarness h;
  std::atomic<int> accepted{0};
  const zyn::net::Endpoint ep(UnixSocketUri());
  h.TrackListener(ep);
  ASSERT_FALSE(h.transport().Listen(ep, [&](const boost::system::error_code& ec, const std::shared_ptr<Connection>& c) {
    if (!ec && c) ++accepted;
    h.signal().Notify();
  }));
  zyn::net::ConnectionPtr peer = h.RawConnect(ep);
  CompleteSettings(peer);
  ASSERT_TRUE(h.WaitUp(1));
  EXPECT_EQ(accepted.load(), 1);
  std::vector<uint32_t> ids;
  EXPECT_EQ(h.transport().EnumerateConnections([&](const ConnectionInfo& info) { ids.push_back(info.id); }), 1u);
  ASSERT_EQ(ids.size(), 1u);
  h.transport().CloseConnection(42424242);  // unknown: nothing happens
  h.transport().CloseConnection(ids[0]);
  ASSERT_TRUE(h.WaitDown(1));
  EXPECT_EQ(h.connection_count(), 0u);
}

TEST(RpcTransportTest, RefusedRegistrationAnswersOnce) {
  TransportHarness h;
  AnswerRecorder answers(h.signal());
  const zyn::net::Endpoint server = h.RawListen();
  // The shut-down is posted behind the connect, so the connect completes
  // after it and its registration is refused.
  h.RunSync([&] {
    h.transport().GetConnection(server, answers.Handler());
    h.transport().Shutdown();
  });
  ASSERT_TRUE(answers.WaitFor(1));
  EXPECT_EQ(answers.at(0).error, Generic(boost::system::errc::connection_reset));
  std::weak_ptr<Connection> closed = answers.at(0).connection;
  answers.Clear();
  // Once the closed connection is gone every completion it held has run.
  ASSERT_TRUE(h.signal().WaitFor([&] {
    bool gone = false;
    h.RunSync([&] { gone = closed.expired(); });
    return gone;
  }));
  h.RunSync([] {});
  EXPECT_EQ(answers.size(), 0u);
}

TEST(RpcTransportTest, AfterShutdownEverythingIsRefused) {
  TransportHarness h;
  AnswerRecorder waiting(h.signal());
  h.transport().GetConnection(zyn::net::Endpoint("zyn://never-announced"), waiting.Handler());
  h.transport().Shutdown();
  h.transport().Shutdown();  // only logged
  // The waiting request is answered by the resolver's shut-down.
  ASSERT_TRUE(waiting.WaitFor(1));
  EXPECT_EQ(waiting.at(0).error, error::make_error_code(error::shut_down));

  AnswerRecorder later(h.signal());
  h.transport().GetConnection(zyn::net::Endpoint("tcp://127.0.0.1:1"), later.Handler());
  ASSERT_TRUE(later.WaitFor(1));
  EXPECT_EQ(later.at(0).error, error::make_error_code(error::shut_down));
  EXPECT_EQ(later.at(0).connection, nullptr);

  auto created = h.transport().NewConnection(zyn::net::Endpoint("tcp://127.0.0.1:1"), {}, {});
  EXPECT_FALSE(created.has_value());
  EXPECT_EQ(created.error_code(), error::make_error_code(error::shut_down));
  EXPECT_TRUE(h.transport().IsShutdown());
}

TEST(RpcTransportTest, UnresolvedWaitDoesNotKeepAWeakCallerAlive) {
  TransportHarness h;
  auto owner = std::make_shared<int>(1);
  std::weak_ptr<int> weak = owner;
  std::atomic<int> called{0};
  h.transport().GetConnection(zyn::net::Endpoint("zyn://never-announced"),
                              WeakConnectHandler(weak, [&](int&, const boost::system::error_code&,
                                                           const std::shared_ptr<Connection>&) { ++called; }));
  owner.reset();
  EXPECT_TRUE(weak.expired());
  h.transport().Shutdown();
  h.RunSync([] {});
  h.RunSync([] {});
  EXPECT_EQ(called.load(), 0);
}

TEST(RpcTransportTest, EnumerationsWithoutCallback) {
  TransportHarness h;
  EXPECT_EQ(h.transport().EnumerateConnections({}), 0u);
  EXPECT_EQ(h.transport().EnumerateStreams({}), 0u);
  EXPECT_EQ(h.transport().EnumerateServices({}), 0u);
}

TEST(ResultTest, Alternatives) {
  using R = zyn::result<std::shared_ptr<int>>;
  const R value(std::make_shared<int>(5));
  EXPECT_EQ(*value.get_impl(), 5);
  EXPECT_FALSE(value.error_code());
  EXPECT_EQ(value.error_message(), "");

  const R code(error::make_error_code(error::shut_down));
  EXPECT_EQ(code.error_code(), error::make_error_code(error::shut_down));
  EXPECT_EQ(code.error_message(), "zyn.rpc: 3-Shut down");
  EXPECT_THROW(code.get_impl(), std::runtime_error);

  const R exception(std::make_exception_ptr(std::logic_error("boom")));
  EXPECT_EQ(exception.error_code(), boost::system::error_code(ERANGE, boost::system::generic_category()));
  EXPECT_EQ(exception.error_message(), "boom");
  EXPECT_THROW(exception.get_impl(), std::logic_error);

  auto cast = zyn::result_cast<std::shared_ptr<const int>>(value);
  EXPECT_EQ(*cast.get_impl(), 5);
  EXPECT_EQ(zyn::result_error_cast<std::shared_ptr<char>>(code).error_code(), code.error_code());
  EXPECT_THROW(zyn::result_error_cast<std::shared_ptr<char>>(value), std::runtime_error);
}

}  // namespace
}  // namespace zyn::rpc::testing
