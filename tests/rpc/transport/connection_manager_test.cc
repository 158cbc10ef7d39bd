// The connection manager on a real RPC provider, with zyn_test_peer
// processes as the far ends of its kept connections and a second provider
// connecting to its listeners.
#include "rpc/transport/connection_manager.h"

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/rpc/transport/keeper_harness.h"

namespace zyn::rpc::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

zyn::RetryPolicy Once() { return zyn::RetryPolicy(0, 0, 1.0, 0); }

zyn::net::Endpoint Tcp(uint16_t port) { return zyn::net::Endpoint("tcp://127.0.0.1:" + std::to_string(port)); }

class ConnectionManagerTest : public ::testing::Test {
 protected:
  ConnectionManagerTest() : manager_(std::make_unique<ConnectionManager>(client_.provider())) {}

  // Parameters whose callbacks record into `events`; quick reconnection.
  static ConnectionParams Recorded(KeeperEvents& events) {
    ConnectionParams params;
    params.reconnect_policy = ReconnectPolicy(ReconnectPolicy::RECONNECT, zyn::RetryPolicy(10));
    params.connect_cb = events.OnConnect();
    params.close_cb = events.OnClose();
    params.failure_cb = events.OnFailure();
    return params;
  }

  // Declared before the client and the manager: callbacks posted to the
  // loop write into them until the manager's keepers are gone.
  KeeperEvents events_;
  KeeperEvents other_;
  KeeperEvents third_;
  KeeperClient client_;
  std::unique_ptr<ConnectionManager> manager_;
};

// One keeper per endpoint text: a second request for the same text is
// refused and leaves the first keeper alone; another text for the same peer
// is another key.
TEST_F(ConnectionManagerTest, SecondRequestForAnEndpointIsRefused) {
  TestPeer peer("tcp://127.0.0.1:0");
  const zyn::net::Endpoint ep = peer.endpoint();
  LogCapture log;
  ASSERT_TRUE(manager_->RequestConnection(ep, Recorded(events_)));
  ASSERT_TRUE(events_.WaitConnects(1));
  ASSERT_TRUE(peer.WaitConnected());

  KeeperEvents& second = other_;
  EXPECT_FALSE(manager_->RequestConnection(ep, Recorded(second)));
  EXPECT_FALSE(manager_->RequestConnection(zyn::net::Endpoint(ep.uri())));
  EXPECT_EQ(manager_->GetNumConnections(), 1u);

  const zyn::net::Endpoint other("tcp://localhost:" + std::to_string(peer.port()));
  ASSERT_TRUE(manager_->RequestConnection(other, Recorded(second)));
  ASSERT_TRUE(second.WaitConnects(1));
  ASSERT_TRUE(peer.WaitConnected());
  EXPECT_NE(second.connects()[0].id, events_.connects()[0].id);
  EXPECT_EQ(manager_->GetNumConnections(), 2u);
  client_.Drain();
  const std::string out = log.Stop();
  EXPECT_EQ(Count(out, "ConnectionManager: Connection to endpoint " + ep.uri() + " already exists."), 2u);
  EXPECT_EQ(events_.connects().size(), 1u);
  EXPECT_TRUE(events_.closes().empty());
  EXPECT_EQ(client_.connection_count(), 2u);
}

// A keeper that gave up keeps its endpoint until it is torn down; the
// caller's callbacks may call back into the manager.
TEST_F(ConnectionManagerTest, FailedKeeperHoldsItsEndpointUntilTornDown) {
  const zyn::net::Endpoint ep = Tcp(UnusedPort());
  ConnectionParams params = Recorded(events_);
  params.retry_policy = Once();
  ASSERT_TRUE(manager_->RequestConnection(ep, params));
  ASSERT_TRUE(events_.WaitFailures(1));
  EXPECT_THAT(events_.failures(), ElementsAre(ConnectionKeeper::CONNECTION_REFUSED));
  EXPECT_FALSE(manager_->RequestConnection(ep, params));
  EXPECT_EQ(manager_->GetNumConnections(), 1u);

  EXPECT_TRUE(manager_->TeardownConnection(ep));
  EXPECT_EQ(manager_->GetNumConnections(), 0u);
  {
    LogCapture log;
    EXPECT_FALSE(manager_->TeardownConnection(ep));
    EXPECT_THAT(log.Stop(), HasSubstr("ConnectionManager: Endpoint to delete " + ep.uri() + " does not exist"));
  }

  // A fresh keeper, whose failure callback tears it down from inside.
  Signal torn_down;
  std::atomic<bool> removed{false};
  ConnectionManager* manager = manager_.get();
  params.failure_cb = [&, manager](ConnectionKeeper::FailureReason reason) {
    events_.OnFailure()(reason);
    removed = manager->TeardownConnection(ep);
    torn_down.Notify();
  };
  ASSERT_TRUE(manager_->RequestConnection(ep, params));
  ASSERT_TRUE(torn_down.WaitFor([&] { return removed.load(); }));
  EXPECT_EQ(manager_->GetNumConnections(), 0u);
  EXPECT_EQ(events_.failures().size(), 2u);
}

// Teardown closes the kept connection ("closed by user") and delivers no
// close or failure callback.
TEST_F(ConnectionManagerTest, TeardownClosesTheConnectionWithoutCallbacks) {
  TestPeer peer("tcp://127.0.0.1:0");
  const zyn::net::Endpoint ep = peer.endpoint();
  ASSERT_TRUE(manager_->RequestConnection(ep, Recorded(events_)));
  ASSERT_TRUE(events_.WaitConnects(1));
  ASSERT_TRUE(peer.WaitConnected());
  std::shared_ptr<RpcConnection> connection = client_.Find(events_.connects()[0].id);
  ASSERT_TRUE(connection);

  auto reason = std::make_shared<std::promise<CloseReason>>();
  client_.RunSync([&] {
    EXPECT_TRUE(manager_->TeardownConnection(ep));
    // The keeper took its close handler off and posted the close: the test's
    // handler, set on this same loop turn, sees it.
    EXPECT_TRUE(connection->RegisterOnClose([reason](CloseReason r) { reason->set_value(r); }));
  });
  auto closed = reason->get_future();
  ASSERT_EQ(closed.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(closed.get(), CloseReason::CLOSED_BY_USER);
  EXPECT_EQ(peer.WaitClosed(), "closed by remote");
  EXPECT_EQ(manager_->GetNumConnections(), 0u);
  connection.reset();
  client_.Drain();
  EXPECT_TRUE(events_.closes().empty());
  EXPECT_TRUE(events_.failures().empty());
  EXPECT_EQ(client_.connection_count(), 0u);
}

// Destroying the manager tears every keeper down.
TEST_F(ConnectionManagerTest, DestructionReleasesEveryKeptConnection) {
  TestPeer peer("tcp://127.0.0.1:0");
  ASSERT_TRUE(manager_->RequestConnection(peer.endpoint(), Recorded(events_)));
  ASSERT_TRUE(events_.WaitConnects(1));
  ASSERT_TRUE(peer.WaitConnected());
  manager_.reset();
  EXPECT_EQ(peer.WaitClosed(), "closed by remote");
  client_.Drain();
  EXPECT_EQ(client_.connection_count(), 0u);
  EXPECT_TRUE(events_.closes().empty());
}

// Parameters without callbacks still give a keeper that watches its
// connection and reconnects with the default reconnect policy.
TEST_F(ConnectionManagerTest, EmptyCallbacksStillReconnect) {
  TestPeer peer("tcp://127.0.0.1:0");
  LogCapture log(LibraryLogLevel::DEBUG);
  ASSERT_TRUE(manager_->RequestConnection(peer.endpoint(), ConnectionParams()));
  ASSERT_TRUE(peer.WaitConnected());
  // Our end has it too (the keeper took it before the transport's up
  // handler ran), so the peer's close meets a kept connection.
  ASSERT_TRUE(client_.WaitUp(1));
  peer.CloseAll();
  ASSERT_TRUE(peer.WaitConnected());
  ASSERT_TRUE(client_.WaitUp(2));
  client_.Drain();
  const std::string out = log.Stop();
  EXPECT_EQ(Count(out, "ConnectionManager: Got connection: "), 2u);
  EXPECT_EQ(Count(out, "ConnectionManager: Connection closed cb for endpoint " + peer.endpoint().uri()), 1u);
}

// Close by id reaches the transport; the keeper sees an ordinary close and
// connects again.
TEST_F(ConnectionManagerTest, CloseByIdMakesTheKeeperReconnect) {
  TestPeer peer("tcp://127.0.0.1:0");
  ASSERT_TRUE(manager_->RequestConnection(peer.endpoint(), Recorded(events_)));
  ASSERT_TRUE(events_.WaitConnects(1));
  const uint32_t first = events_.connects()[0].id;
  manager_->Close(first);
  ASSERT_TRUE(events_.WaitCloses(1));
  EXPECT_EQ(events_.closes()[0].reason, CloseReason::CLOSED_BY_USER);
  EXPECT_EQ(events_.closes()[0].endpoint, peer.endpoint());
  ASSERT_TRUE(events_.WaitConnects(2));
  EXPECT_NE(events_.connects()[1].id, first);
  EXPECT_EQ(manager_->GetNumConnections(), 1u);
}

// Defaults apply to later requests without parameters (and, with a connect
// callback of the caller's, to the rest); keepers made before keep theirs.
TEST_F(ConnectionManagerTest, DefaultParametersApplyToLaterRequestsOnly) {
  TestPeer first_peer("tcp://127.0.0.1:0");
  TestPeer second_peer("tcp://127.0.0.1:0");
  TestPeer third_peer("tcp://127.0.0.1:0");
  KeeperEvents& a = events_;
  KeeperEvents& b = other_;
  KeeperEvents& c = third_;
  manager_->SetDefaultConnectionParams(Recorded(a));
  ASSERT_TRUE(manager_->RequestConnection(first_peer.endpoint()));
  ASSERT_TRUE(a.WaitConnects(1));

  manager_->SetDefaultConnectionParams(Recorded(b));
  ASSERT_TRUE(manager_->RequestConnection(second_peer.endpoint()));
  ASSERT_TRUE(b.WaitConnects(1));
  ASSERT_TRUE(manager_->RequestConnection(third_peer.endpoint(), c.OnConnect()));
  ASSERT_TRUE(c.WaitConnects(1));

  // The first keeper still reports to its own callbacks.
  first_peer.CloseAll();
  ASSERT_TRUE(a.WaitCloses(1));
  ASSERT_TRUE(a.WaitConnects(2));
  // The third took the defaults' close callback.
  third_peer.CloseAll();
  ASSERT_TRUE(b.WaitCloses(1));
  client_.Drain();
  EXPECT_EQ(b.closes()[0].endpoint, third_peer.endpoint());
  EXPECT_EQ(b.connects().size(), 1u);
  EXPECT_EQ(a.closes().size(), 1u);
}

// The listening endpoints: one listen per endpoint, forgetting it leaves
// the listener running, and accepted connections reach the accept callback
// and can be closed by id.
TEST_F(ConnectionManagerTest, ListensOncePerEndpointAndHandsOverAcceptedConnections) {
  const zyn::net::Endpoint ep = Tcp(UnusedPort());
  struct Accepted {
    std::mutex mutex;
    std::vector<std::pair<boost::system::error_code, std::shared_ptr<Connection>>> list;
    Signal signal;
    size_t size() {
      std::lock_guard<std::mutex> lock(mutex);
      return list.size();
    }
  };
  auto accepted = std::make_shared<Accepted>();
  ConnectionAcceptParams params;
  params.accept_cb = [accepted](const boost::system::error_code& ec, const std::shared_ptr<Connection>& c) {
    {
      std::lock_guard<std::mutex> lock(accepted->mutex);
      accepted->list.emplace_back(ec, c);
    }
    accepted->signal.Notify();
  };
  LogCapture log;
  ASSERT_TRUE(manager_->AddListeningEndpoint(ep, params));
  EXPECT_FALSE(manager_->AddListeningEndpoint(ep));
  EXPECT_EQ(manager_->GetNumListeningEndpoints(), 1u);

  // Another provider connects to it through a keeper.
  KeeperEvents remote_events;
  {
    KeeperClient remote;
    ConnectionKeeper keeper = remote.Builder(ep)
                                  .setConnectCallback(remote_events.OnConnect())
                                  .setCloseCallback(remote_events.OnClose())
                                  .build();
    keeper.Connect();
    ASSERT_TRUE(remote_events.WaitConnects(1));
    ASSERT_TRUE(accepted->signal.WaitFor([&] { return accepted->size() >= 1; }));
    std::shared_ptr<Connection> connection;
    {
      std::lock_guard<std::mutex> lock(accepted->mutex);
      EXPECT_FALSE(accepted->list[0].first.failed());
      connection = accepted->list[0].second;
    }
    ASSERT_TRUE(connection);
    manager_->Close(connection->id());
    ASSERT_TRUE(remote_events.WaitCloses(1));
    auto rpc_connection = std::dynamic_pointer_cast<RpcConnection>(connection);
    ASSERT_TRUE(rpc_connection);
    EXPECT_EQ(rpc_connection->state(), RpcConnection::CONNECTION_STATE_CLOSED);
  }

  EXPECT_TRUE(manager_->DeleteListeningEndpoint(ep));
  EXPECT_FALSE(manager_->DeleteListeningEndpoint(ep));
  EXPECT_EQ(manager_->GetNumListeningEndpoints(), 0u);
  // Listening again asks the transport again; the first listener still
  // holds the port, so this one fails, is not recorded and is reported.
  EXPECT_FALSE(manager_->AddListeningEndpoint(ep, params));
  EXPECT_EQ(manager_->GetNumListeningEndpoints(), 0u);
  ASSERT_EQ(accepted->size(), 2u);
  {
    std::lock_guard<std::mutex> lock(accepted->mutex);
    EXPECT_TRUE(accepted->list[1].first.failed());
    EXPECT_FALSE(accepted->list[1].second);
  }
  {
    // The listener keeps the accept callback, and with it this record, for
    // the transport's life: let go of the accepted connection now.
    std::lock_guard<std::mutex> lock(accepted->mutex);
    accepted->list.clear();
  }
  const std::string out = log.Stop();
  EXPECT_THAT(out, HasSubstr("ConnectionManager: Already listening on endpoint " + ep.uri() + ". Nothing to do."));
  EXPECT_THAT(out, HasSubstr("ConnectionManager: Failed to listen on endpoint " + ep.uri()));
  EXPECT_THAT(out, HasSubstr("ConnectionManager: Error on accept "));
}

}  // namespace
}  // namespace zyn::rpc::testing
