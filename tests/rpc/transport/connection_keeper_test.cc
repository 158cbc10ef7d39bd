// The connection keeper against real ends: zyn_test_peer processes (plain
// TCP and TLS with certificates made for the test) that are stopped, killed,
// restarted and told to close, raw listeners that never answer or close at
// once, and a port nobody listens on. The keeper's side is a real RPC
// provider on its own loop.
//
// Back-off is checked with short retry policies: the number of attempts a
// listener sees and the delays the keeper logs, never by sleeping.
#include "rpc/transport/connection_keeper.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include "tests/rpc/log_watch.h"
#include "tests/rpc/transport/keeper_harness.h"

namespace zyn::rpc::testing {
namespace {

using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// One try, no retry: the first NextDelay is already negative.
zyn::RetryPolicy Once() { return zyn::RetryPolicy(0, 0, 1.0, 0); }

zyn::net::Endpoint Tcp(uint16_t port) { return zyn::net::Endpoint("tcp://127.0.0.1:" + std::to_string(port)); }

// ---------------------------------------------------------------------------
// Classification of the last attempt's error.

TEST(ConnectionKeeperFailureReason, MapsEachErrorCategoryAndValue) {
  const auto& sys = boost::system::system_category();
  const auto& gen = boost::system::generic_category();
  auto ssl = [](uint32_t bits) {
    return boost::system::error_code(static_cast<int>(bits), boost::asio::error::get_ssl_category());
  };
  constexpr uint32_t kSslLib = 20u << 23;
  constexpr uint32_t kSystemFlag = 0x80000000u;
  struct Row {
    const char* what;
    boost::system::error_code ec;
    FailureReason want;
  } rows[] = {
      {"ETIMEDOUT (system)", {110, sys}, ConnectionKeeper::TIMED_OUT},
      {"ETIMEDOUT (generic)", {110, gen}, ConnectionKeeper::TIMED_OUT},
      {"ECONNREFUSED", {111, sys}, ConnectionKeeper::CONNECTION_REFUSED},
      {"EHOSTDOWN", {112, sys}, ConnectionKeeper::OTHER_ERROR},
      {"EHOSTUNREACH", {113, gen}, ConnectionKeeper::HOST_UNREACHABLE},
      {"below the table", {109, sys}, ConnectionKeeper::OTHER_ERROR},
      {"above the table (EALREADY)", {114, gen}, ConnectionKeeper::OTHER_ERROR},
      {"ENOTCONN", {107, gen}, ConnectionKeeper::OTHER_ERROR},
      {"zyn.rpc shut down", error::make_error_code(error::shut_down), ConnectionKeeper::OTHER_ERROR},
      {"110 in another category", {110, boost::asio::error::get_misc_category()}, ConnectionKeeper::OTHER_ERROR},
      {"end of stream", boost::asio::error::eof, ConnectionKeeper::OTHER_ERROR},
      {"TLS stream truncated", boost::asio::ssl::error::stream_truncated, ConnectionKeeper::OTHER_ERROR},
      {"verify failed", ssl(kSslLib | 134), ConnectionKeeper::PEER_CERTIFICATE_INVALID},
      {"certificate unknown alert", ssl(kSslLib | 1046), ConnectionKeeper::LOCAL_CERTIFICATE_REJECTED},
      {"unknown CA alert", ssl(kSslLib | 1048), ConnectionKeeper::TLS_ERROR},
      {"TLS value 110", ssl(110), ConnectionKeeper::TLS_ERROR},
      // A value with the system-error flag keeps 31 bits of reason, so the
      // bits above the library reason's 23 count.
      {"flagged, reason 134", ssl(kSystemFlag | 134), ConnectionKeeper::PEER_CERTIFICATE_INVALID},
      {"flagged, high bits set", ssl(kSystemFlag | (1u << 23) | 134), ConnectionKeeper::TLS_ERROR},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ConnectionKeeper::MapFailureReason(row.ec), row.want) << row.what;
  }
}

// ---------------------------------------------------------------------------
// The keeper against real ends.

class ConnectionKeeperTest : public ::testing::Test {
 protected:
  // Declared before the client: callbacks posted to the loop write into it.
  KeeperEvents events_;
  KeeperClient client_;
};

TEST_F(ConnectionKeeperTest, BuilderNamesEveryKeeperWithANewId) {
  const zyn::net::Endpoint ep = Tcp(1);
  ConnectionKeeperBuilder builder = client_.Builder(ep);
  ConnectionKeeper first = builder.build();
  ConnectionKeeper second = builder.build();
  ConnectionKeeper copy = first;
  unsigned id = 0;
  char tail[64] = {};
  ASSERT_EQ(std::sscanf(first.ToString().c_str(), "ConnectionKeeper[%u %63[^]]", &id, tail), 2) << first.ToString();
  EXPECT_EQ(std::string(tail), ep.uri());
  EXPECT_EQ(second.ToString(), "ConnectionKeeper[" + std::to_string(id + 1) + " " + ep.uri() + "]");
  EXPECT_EQ(copy.ToString(), first.ToString());
}

// One attempt against each kind of failing end; the reason the owner hears
// is that of the (only) attempt, delivered once.
TEST_F(ConnectionKeeperTest, FailureKindsGiveTheirReasons) {
  const KeeperPki& pki = KeeperPki::Get();
  struct Far {
    std::unique_ptr<TestPeer> peer;
    std::unique_ptr<RawListener> raw;
    zyn::net::Endpoint endpoint;
  };
  auto peer = [](const std::string& listen, const std::vector<std::string>& extra, bool stop) {
    Far far;
    far.peer = std::make_unique<TestPeer>(listen, extra);
    far.endpoint = far.peer->endpoint();
    if (stop) far.peer->Stop();
    return far;
  };
  const std::vector<std::string> peer_a = {"--cert", pki.a_cert, "--key", pki.a_key, "--ca", pki.a_cert};
  struct Row {
    const char* what;
    std::function<Far()> far;
    // Our side's certificate and trust; empty: no TLS.
    std::string cert, key, trust;
    zyn::net::TlsMethod method;
    uint32_t handshake_timeout_ms;
    FailureReason want;
  } rows[] = {
      {"nobody listens",
       [] {
         return Far{nullptr, nullptr, Tcp(UnusedPort())};
       },
       "", "", "", zyn::net::TlsMethod::TLS, 0, ConnectionKeeper::CONNECTION_REFUSED},
      {"stopped TLS peer, handshake time-out", [&] { return peer("ssl://127.0.0.1:0", peer_a, true); }, pki.a_cert,
       pki.a_key, pki.a_cert, zyn::net::TlsMethod::TLS, 300, ConnectionKeeper::TIMED_OUT},
      {"silent listener, handshake time-out",
       [] {
         Far far;
         far.raw = std::make_unique<RawListener>(RawListener::SILENT);
         far.endpoint = zyn::net::Endpoint(far.raw->Uri("ssl"));
         return far;
       },
       pki.a_cert, pki.a_key, pki.a_cert, zyn::net::TlsMethod::TLS, 300, ConnectionKeeper::TIMED_OUT},
      {"our verification of the peer fails", [&] { return peer("ssl://127.0.0.1:0", peer_a, false); }, pki.b_cert,
       pki.b_key, pki.b_cert, zyn::net::TlsMethod::TLS, 0, ConnectionKeeper::PEER_CERTIFICATE_INVALID},
      // The peer answers our certificate, which it does not trust, with an
      // "unknown CA" alert during the TLS 1.2 handshake.
      {"peer rejects our certificate (TLS 1.2)", [&] { return peer("ssl://127.0.0.1:0", peer_a, false); }, pki.b_cert,
       pki.b_key, pki.a_cert, zyn::net::TlsMethod::TLS12, 0, ConnectionKeeper::TLS_ERROR},
      // In TLS 1.3 the client's handshake is over before the peer has looked
      // at its certificate: the alert ends the connection during the settings
      // exchange instead.
      {"peer rejects our certificate (TLS 1.3)", [&] { return peer("ssl://127.0.0.1:0", peer_a, false); }, pki.b_cert,
       pki.b_key, pki.a_cert, zyn::net::TlsMethod::TLS13, 0, ConnectionKeeper::OTHER_ERROR},
      {"peer closes at once",
       [] {
         Far far;
         far.raw = std::make_unique<RawListener>(RawListener::CLOSING);
         far.endpoint = zyn::net::Endpoint(far.raw->Uri("tcp"));
         return far;
       },
       "", "", "", zyn::net::TlsMethod::TLS, 0, ConnectionKeeper::OTHER_ERROR},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Far far = row.far();
    KeeperEvents events;
    KeeperClient client;
    if (!row.cert.empty()) client.UseTls(row.cert, row.key, row.trust, row.method);
    zyn::net::ConnectionOptions net;
    if (row.handshake_timeout_ms) net.handshake_timeout_ms = row.handshake_timeout_ms;
    ConnectionKeeper keeper = client.Builder(far.endpoint)
                                  .setRetryPolicy(Once())
                                  .setNetConnectionOptions(net)
                                  .setConnectCallback(events.OnConnect())
                                  .setFailureCallback(events.OnFailure())
                                  .build();
    keeper.Connect();
    ASSERT_TRUE(events.WaitFailures(1));
    client.Drain();
    EXPECT_THAT(events.failures(), ElementsAre(row.want));
    EXPECT_TRUE(events.connects().empty());
    if (far.peer) far.peer->Continue();
  }
}

// Failed attempts are spaced by the retry policy's delays; only when it is
// spent does the owner hear of it, once. A later Connect() makes one more
// attempt with the policy where the failure left it.
TEST_F(ConnectionKeeperTest, BacksOffAsTheRetryPolicyGivesThenGivesUpOnce) {
  RawListener closing(RawListener::CLOSING);
  const zyn::net::Endpoint ep(closing.Uri("tcp"));
  ConnectionKeeper keeper = client_.Builder(ep)
                                .setRetryPolicy(zyn::RetryPolicy(20, 80, 2.0, 3))
                                .setConnectCallback(events_.OnConnect())
                                .setFailureCallback(events_.OnFailure())
                                .build();
  LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  keeper.Connect();
  ASSERT_TRUE(events_.WaitFailures(1));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The listener counts a connection after closing it, so the keeper may
  // hear the last close before the count moves.
  ASSERT_TRUE(closing.WaitAccepted(4));
  client_.Drain();
  EXPECT_EQ(closing.accepted(), 4);
  EXPECT_GE(elapsed, 140ms);
  EXPECT_THAT(events_.failures(), ElementsAre(ConnectionKeeper::OTHER_ERROR));

  keeper.Connect();
  ASSERT_TRUE(events_.WaitFailures(2));
  ASSERT_TRUE(closing.WaitAccepted(5));
  client_.Drain();
  const std::string out = log.Stop();
  EXPECT_EQ(closing.accepted(), 5);
  EXPECT_TRUE(events_.connects().empty());
  const std::string name = keeper.ToString();
  const size_t d20 = out.find(name + " scheduling connection attempt in 20 ms");
  const size_t d40 = out.find(name + " scheduling connection attempt in 40 ms");
  const size_t d80 = out.find(name + " scheduling connection attempt in 80 ms");
  ASSERT_NE(d20, std::string::npos) << out;
  ASSERT_NE(d40, std::string::npos) << out;
  ASSERT_NE(d80, std::string::npos) << out;
  EXPECT_LT(d20, d40);
  EXPECT_LT(d40, d80);
  EXPECT_EQ(Count(out, "scheduling connection attempt in"), 3u);
  EXPECT_EQ(Count(out, name + " attempting connection from timer callback"), 3u);
  EXPECT_EQ(Count(out, name + " maximum number of connection attempt reached, not retrying"), 2u);
}

// One keeper, one peer process: kept through the peer being stopped (our
// keep-alive gives up on it), killed, started again on the same port, and
// closing the connection itself.
TEST_F(ConnectionKeeperTest, KeepsTheConnectionThroughPeerStopKillAndRestart) {
  auto peer = std::make_unique<TestPeer>("tcp://127.0.0.1:0");
  const zyn::net::Endpoint ep = peer->endpoint();
  RpcConnectionOptions rpc;
  rpc.keepalive.enabled = true;
  rpc.keepalive.max_idle_time = 1;
  rpc.keepalive.probe_rsp_timeout = 1;
  rpc.keepalive.probe_max_retry = 1;
  ConnectionKeeper keeper = client_.Builder(ep)
                                .setRetryPolicy(zyn::RetryPolicy(50))
                                .setReconnectPolicy(ReconnectPolicy(ReconnectPolicy::RECONNECT, zyn::RetryPolicy(50)))
                                .setRpcConnectionOptions(rpc)
                                .setConnectCallback(events_.OnConnect())
                                .setCloseCallback(events_.OnClose())
                                .setFailureCallback(events_.OnFailure())
                                .build();
  LogCapture log;
  keeper.Connect();
  ASSERT_TRUE(events_.WaitConnects(1));
  ASSERT_TRUE(peer->WaitConnected());
  const uint32_t first = events_.connects()[0].id;
  std::shared_ptr<RpcConnection> held = client_.Find(first);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->hold_count(), 1u);
  held.reset();

  peer->Stop();
  ASSERT_TRUE(events_.WaitCloses(1));
  EXPECT_EQ(events_.closes()[0].endpoint, ep);
  EXPECT_EQ(events_.closes()[0].reason, CloseReason::KEEPALIVE_EXPIRED);

  const uint16_t port = peer->port();
  peer->Kill();
  peer.reset();
  peer = std::make_unique<TestPeer>("tcp://127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(events_.WaitConnects(2));
  ASSERT_TRUE(peer->WaitConnected());
  const uint32_t second = events_.connects()[1].id;
  EXPECT_NE(second, first);

  peer->CloseAll();
  ASSERT_TRUE(events_.WaitCloses(2));
  // A keep-alive probe that meets the closed socket may turn the end of
  // stream into a reset.
  EXPECT_THAT(events_.closes()[1].reason, AnyOf(CloseReason::CLOSED_BY_REMOTE, CloseReason::NETWORK_ERROR));
  ASSERT_TRUE(events_.WaitConnects(3));
  EXPECT_NE(events_.connects()[2].id, second);
  client_.Drain();
  const std::string out = log.Stop();
  EXPECT_TRUE(events_.failures().empty());
  EXPECT_EQ(events_.closes().size(), 2u);
  EXPECT_THAT(out, HasSubstr(keeper.ToString() + " resetting connection, will reconnect"));
  EXPECT_THAT(out, Not(HasSubstr("will NOT reconnect")));
  EXPECT_THAT(out, HasSubstr(keeper.ToString() + " scheduling reconnection attempt in 50 ms"));
}

// Without reconnection the keeper reports the close and stays idle until
// it is asked again.
TEST_F(ConnectionKeeperTest, NoReconnectReportsTheCloseAndWaitsForConnect) {
  TestPeer peer("tcp://127.0.0.1:0");
  ConnectionKeeper keeper = client_.Builder(peer.endpoint())
                                .setConnectCallback(events_.OnConnect())
                                .setCloseCallback(events_.OnClose())
                                .setFailureCallback(events_.OnFailure())
                                .build();
  LogCapture log;
  keeper.Connect();
  ASSERT_TRUE(events_.WaitConnects(1));
  ASSERT_TRUE(peer.WaitConnected());
  peer.CloseAll();
  ASSERT_TRUE(events_.WaitCloses(1));
  EXPECT_EQ(events_.closes()[0].endpoint, peer.endpoint());
  EXPECT_EQ(events_.closes()[0].reason, CloseReason::CLOSED_BY_REMOTE);
  client_.Drain();
  EXPECT_EQ(client_.connection_count(), 0u);

  keeper.Connect();
  ASSERT_TRUE(events_.WaitConnects(2));
  ASSERT_TRUE(peer.WaitConnected());
  const std::string out = log.Stop();
  EXPECT_TRUE(events_.failures().empty());
  EXPECT_THAT(out, HasSubstr(keeper.ToString() + " resetting connection, will NOT reconnect"));
  EXPECT_EQ(Count(out, "scheduling reconnection attempt"), 0u);
}

// Every close takes one delay of the reconnect policy, which the keeper
// never resets: with one reconnection allowed, the second close ends it.
TEST_F(ConnectionKeeperTest, ReconnectPolicySpansTheKeepersLife) {
  TestPeer peer("tcp://127.0.0.1:0");
  ConnectionKeeper keeper =
      client_.Builder(peer.endpoint())
          .setReconnectPolicy(ReconnectPolicy(ReconnectPolicy::RECONNECT, zyn::RetryPolicy(10, 10, 1.0, 1)))
          .setConnectCallback(events_.OnConnect())
          .setCloseCallback(events_.OnClose())
          .setFailureCallback(events_.OnFailure())
          .build();
  keeper.Connect();
  ASSERT_TRUE(events_.WaitConnects(1));
  ASSERT_TRUE(peer.WaitConnected());
  peer.CloseAll();
  ASSERT_TRUE(events_.WaitConnects(2));
  ASSERT_TRUE(peer.WaitConnected());
  EXPECT_TRUE(events_.failures().empty());

  peer.CloseAll();
  ASSERT_TRUE(events_.WaitFailures(1));
  client_.Drain();
  EXPECT_THAT(events_.failures(), ElementsAre(ConnectionKeeper::OTHER_ERROR));
  EXPECT_EQ(events_.closes().size(), 2u);
  EXPECT_EQ(events_.connects().size(), 2u);
  EXPECT_EQ(client_.connection_count(), 0u);
}

// A second Connect() while the first is under way is ignored; one on a
// connected keeper replaces the connection without a close callback.
TEST_F(ConnectionKeeperTest, ConnectWhileConnectingIsIgnoredAndWhileConnectedReplaces) {
  TestPeer peer("tcp://127.0.0.1:0");
  ConnectionKeeper keeper = client_.Builder(peer.endpoint())
                                .setConnectCallback(events_.OnConnect())
                                .setCloseCallback(events_.OnClose())
                                .build();
  LogCapture log;
  keeper.Connect();
  keeper.Connect();
  ASSERT_TRUE(events_.WaitConnects(1));
  ASSERT_TRUE(peer.WaitConnected());
  const uint32_t first = events_.connects()[0].id;

  keeper.Connect();
  ASSERT_TRUE(events_.WaitConnects(2));
  EXPECT_EQ(peer.WaitClosed(), "closed by remote");
  ASSERT_TRUE(peer.WaitConnected());
  EXPECT_NE(events_.connects()[1].id, first);
  EXPECT_FALSE(client_.Find(first));
  client_.Drain();
  const std::string out = log.Stop();
  EXPECT_TRUE(events_.closes().empty());
  EXPECT_EQ(Count(out, keeper.ToString() + " is already trying to connect. Ignoring this extra connection request"),
            1u);
  EXPECT_EQ(Count(out, keeper.ToString() + " already has (potentially broken) connection"), 1u);
  EXPECT_EQ(client_.connection_count(), 1u);
}

// Dropping the last handle of a connected keeper closes its connection with
// "closed by user" on the loop, after the keeper is gone, and reports no
// close.
TEST_F(ConnectionKeeperTest, DroppingTheLastHandleClosesTheConnection) {
  TestPeer peer("tcp://127.0.0.1:0");
  std::optional<ConnectionKeeper> keeper =
      client_.Builder(peer.endpoint())
          .setReconnectPolicy(ReconnectPolicy(ReconnectPolicy::RECONNECT, zyn::RetryPolicy(10)))
          .setConnectCallback(events_.OnConnect())
          .setCloseCallback(events_.OnClose())
          .build();
  keeper->Connect();
  ASSERT_TRUE(events_.WaitConnects(1));
  ASSERT_TRUE(peer.WaitConnected());
  std::shared_ptr<RpcConnection> connection = client_.Find(events_.connects()[0].id);
  ASSERT_TRUE(connection);

  auto reason = std::make_shared<std::promise<CloseReason>>();
  client_.RunSync([&] {
    keeper.reset();
    // The keeper took its handler off; the close it posted comes later on
    // this loop and reaches the test's.
    EXPECT_TRUE(connection->RegisterOnClose([reason](CloseReason r) { reason->set_value(r); }));
  });
  auto closed = reason->get_future();
  ASSERT_EQ(closed.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(closed.get(), CloseReason::CLOSED_BY_USER);
  EXPECT_EQ(peer.WaitClosed(), "closed by remote");
  client_.Drain();
  EXPECT_EQ(connection->hold_count(), 0u);
  connection.reset();
  EXPECT_TRUE(events_.closes().empty());
  EXPECT_EQ(events_.connects().size(), 1u);
}

// A connection that reaches a keeper already gone, and that nobody else
// holds, is closed.
TEST_F(ConnectionKeeperTest, ConnectionArrivingAfterDestructionIsClosed) {
  TestPeer peer("tcp://127.0.0.1:0");
  peer.Stop();  // TCP connects; the settings exchange waits for the peer
  std::optional<ConnectionKeeper> keeper =
      client_.Builder(peer.endpoint()).setConnectCallback(events_.OnConnect()).build();
  LogCapture log;
  keeper->Connect();
  // Registered once TCP is up; its settings exchange waits for the peer.
  ASSERT_TRUE(client_.WaitConnectionCount(1));
  keeper.reset();
  peer.Continue();
  ASSERT_TRUE(client_.WaitConnectionCount(0));
  client_.Drain();
  const std::string out = log.Stop();
  EXPECT_TRUE(events_.connects().empty());
  EXPECT_THAT(out, HasSubstr("was destroyed before connect handler, closing connection id:"));
}

// Keepers that share one connection: the transport hands every keeper of
// the endpoint the same connection. A keeper whose close handler is refused
// (another keeper holds the slot), a keeper let go, and a keeper destroyed
// before its answer arrives leave the connection open for the keeper that
// holds it, whose close handler stays in place.
TEST_F(ConnectionKeeperTest, SharedConnectionIsNotClosedForItsOtherHolders) {
  TestPeer peer("tcp://127.0.0.1:0");
  const zyn::net::Endpoint ep = peer.endpoint();
  ConnectionKeeper owner = client_.Builder(ep)
                               .setReconnectPolicy(ReconnectPolicy(ReconnectPolicy::RECONNECT, zyn::RetryPolicy(10)))
                               .setConnectCallback(events_.OnConnect())
                               .setCloseCallback(events_.OnClose())
                               .build();
  owner.Connect();
  ASSERT_TRUE(events_.WaitConnects(1));
  ASSERT_TRUE(peer.WaitConnected());
  const uint32_t shared_id = events_.connects()[0].id;
  std::shared_ptr<RpcConnection> shared = client_.Find(shared_id);
  ASSERT_TRUE(shared);
  LogCapture log(LibraryLogLevel::DEBUG);

  // Refused close handler: three attempts, each given the shared connection.
  KeeperEvents refused_events;
  {
    ConnectionKeeper refused = client_.Builder(ep)
                                   .setRetryPolicy(zyn::RetryPolicy(10, 10, 1.0, 2))
                                   .setReconnectPolicy(ReconnectPolicy(ReconnectPolicy::RECONNECT, zyn::RetryPolicy()))
                                   .setConnectCallback(refused_events.OnConnect())
                                   .setFailureCallback(refused_events.OnFailure())
                                   .build();
    refused.Connect();
    ASSERT_TRUE(refused_events.WaitFailures(1));
    client_.Drain();
    EXPECT_THAT(refused_events.failures(), ElementsAre(ConnectionKeeper::OTHER_ERROR));
    EXPECT_TRUE(refused_events.connects().empty());
    EXPECT_EQ(shared->hold_count(), 1u);
  }

  // A keeper that needs no close handler shares the connection and lets it
  // go when dropped.
  KeeperEvents sharer_events;
  {
    ConnectionKeeper sharer = client_.Builder(ep).setConnectCallback(sharer_events.OnConnect()).build();
    sharer.Connect();
    ASSERT_TRUE(sharer_events.WaitConnects(1));
    EXPECT_EQ(sharer_events.connects()[0].id, shared_id);
    EXPECT_EQ(shared->hold_count(), 2u);
  }
  client_.Drain();
  EXPECT_EQ(shared->hold_count(), 1u);

  // Destroyed after its request went out, before the answer. Both tasks are
  // queued from the loop itself, so the connect step runs first and posts
  // the answer behind the task that drops the keeper.
  {
    std::optional<ConnectionKeeper> late = client_.Builder(ep).build();
    client_.RunSync([&] {
      late->Connect();
      client_.loop().asio_dispatcher().Post([&late] { late.reset(); });
    });
    client_.Drain();
    EXPECT_FALSE(late);
  }
  client_.Drain();
  const std::string out = log.Stop();
  EXPECT_EQ(Count(out, "failed to register an OnClose callback: discarding connection in bad state"), 3u);
  EXPECT_THAT(out, HasSubstr("leaving connection id:" + std::to_string(shared_id) + " to its other holders"));
  EXPECT_EQ(Count(out, "closing and releasing connection"), 0u);
  EXPECT_EQ(client_.Find(shared_id), shared);
  EXPECT_EQ(shared->hold_count(), 1u);
  EXPECT_EQ(client_.connection_count(), 1u);
  shared.reset();

  // The owner's close handler is still the one on the connection.
  peer.CloseAll();
  ASSERT_TRUE(events_.WaitCloses(1));
  EXPECT_EQ(events_.closes()[0].reason, CloseReason::CLOSED_BY_REMOTE);
  ASSERT_TRUE(events_.WaitConnects(2));
  EXPECT_NE(events_.connects()[1].id, shared_id);
}

// Recovery does not spare a shared connection: Connect() on a connected
// keeper closes the connection with "closed by user" although another
// keeper holds it, and opens a new one.
TEST_F(ConnectionKeeperTest, ConnectWhileConnectedClosesASharedConnectionToo) {
  TestPeer peer("tcp://127.0.0.1:0");
  const zyn::net::Endpoint ep = peer.endpoint();
  ConnectionKeeper owner = client_.Builder(ep).setConnectCallback(events_.OnConnect()).build();
  owner.Connect();
  ASSERT_TRUE(events_.WaitConnects(1));
  ASSERT_TRUE(peer.WaitConnected());
  const uint32_t first = events_.connects()[0].id;
  std::shared_ptr<RpcConnection> shared = client_.Find(first);
  ASSERT_TRUE(shared);
  KeeperEvents sharer_events;
  ConnectionKeeper sharer = client_.Builder(ep).setConnectCallback(sharer_events.OnConnect()).build();
  sharer.Connect();
  ASSERT_TRUE(sharer_events.WaitConnects(1));
  ASSERT_EQ(sharer_events.connects()[0].id, first);
  ASSERT_EQ(shared->hold_count(), 2u);

  auto reason = std::make_shared<std::promise<CloseReason>>();
  client_.RunSync([&] { EXPECT_TRUE(shared->RegisterOnClose([reason](CloseReason r) { reason->set_value(r); })); });
  owner.Connect();
  auto closed = reason->get_future();
  ASSERT_EQ(closed.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(closed.get(), CloseReason::CLOSED_BY_USER);
  ASSERT_TRUE(events_.WaitConnects(2));
  EXPECT_NE(events_.connects()[1].id, first);
  EXPECT_EQ(peer.WaitClosed(), "closed by remote");
  client_.Drain();
  EXPECT_EQ(shared->hold_count(), 1u);  // the sharer's, on the closed connection
  EXPECT_FALSE(client_.Find(first));
}

// While the transport sets up a connection to the endpoint for another
// requester, the keeper's request waits for that attempt: when it fails,
// both requests get its error (no "in progress" refusal, generic 114).
TEST_F(ConnectionKeeperTest, RequestWhileAnotherIsSettingUpWaitsForThatAttempt) {
  const KeeperPki& pki = KeeperPki::Get();
  client_.UseTls(pki.a_cert, pki.a_key, pki.a_cert);
  auto silent = std::make_unique<RawListener>(RawListener::SILENT);
  const zyn::net::Endpoint ep(silent->Uri("ssl"));
  zyn::net::ConnectionOptions net;
  net.handshake_timeout_ms = 10000;
  auto other = std::make_shared<std::promise<boost::system::error_code>>();
  client_.rpc_transport().GetConnection(
      ep, net, RpcConnectionOptions(),
      [other](const boost::system::error_code& ec, const std::shared_ptr<Connection>&) { other->set_value(ec); });
  ConnectionKeeper keeper = client_.Builder(ep)
                                .setRetryPolicy(Once())
                                .setNetConnectionOptions(net)
                                .setFailureCallback(events_.OnFailure())
                                .build();
  LogWatch log;
  keeper.Connect();
  ASSERT_TRUE(log.WaitFor("Waiting for the connection to [" + ep.uri() + "] being set up"));
  // The silent peer goes away in the middle of the handshake: the attempt
  // fails, for both.
  silent.reset();
  auto answered = other->get_future();
  ASSERT_EQ(answered.wait_for(kDeadline), std::future_status::ready);
  const boost::system::error_code error = answered.get();
  EXPECT_TRUE(error.failed());
  ASSERT_TRUE(events_.WaitFailures(1));
  EXPECT_TRUE(
      log.WaitFor(keeper.ToString() + " keeper state failed with error code " + std::to_string(error.value()) + "-"));
  EXPECT_EQ(log.Count("error code 114-"), 0u);
  EXPECT_EQ(log.Count("Connection to the endpoint ["), 0u);
}

}  // namespace
}  // namespace zyn::rpc::testing
