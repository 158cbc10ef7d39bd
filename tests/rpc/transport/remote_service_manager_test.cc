// The forwarding table end to end: raw daemons open streams on a transport
// with forwarding on, for "zyn://<id>" and "service://<name>" destinations
// that raw hubs announce; frames are relayed both ways, a destination
// nobody announces is answered as unavailable, and a hub that goes away or
// is replaced by a newer announcement closes the streams bound to it.
#include <gtest/gtest.h>

#include "rpc/transport/remote_service_manager_impl.h"
#include "tests/rpc/transport/transport_harness.h"

namespace zyn::rpc::testing {
namespace {

constexpr char kHubId[] = "hub-1";
constexpr char kService[] = "quorix.test.Echo";

// A transport with forwarding on and its listener, a hub that announced
// kHubId and kService, and a daemon; both peers are raw.
class ForwardingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_.transport().EnableForwarding();
    listening_ = h_.TransportListen();
    hub_ = ConnectPeer({kHubId}, {kService});
    daemon_ = ConnectPeer({}, {});
  }

  // A raw peer whose announcement is resolvable once this returns.
  zyn::net::ConnectionPtr ConnectPeer(const std::vector<std::string>& ids, const std::vector<std::string>& services) {
    zyn::net::ConnectionPtr peer = h_.RawConnect(listening_);
    CompleteSettings(peer, ids, services);
    ++peers_;
    if (!h_.WaitUp(peers_)) throw std::runtime_error("peer not up");
    // The names are added one loop turn after the settings; an ASYNC lookup
    // of one of them answers once they are.
    if (!ids.empty()) {
      AnswerRecorder answer(h_.signal());
      h_.transport().GetConnection(zyn::net::Endpoint(std::string("zyn://") + ids[0]), answer.Handler());
      if (!answer.WaitFor(1) || answer.at(0).error) throw std::runtime_error("announcement not resolvable");
    }
    return peer;
  }

  static ZynRpcMessage Open(const boost::uuids::uuid& id, const std::optional<std::string>& destination,
                            const std::string& service = kService) {
    ZynRpcMessage open = OpenStreamMessage(id, service);
    if (destination) open.set_destination(*destination);
    return open;
  }

  // The next message on `peer` that belongs to `id`.
  static std::optional<ZynRpcMessage> ReadStream(const zyn::net::ConnectionPtr& peer, const boost::uuids::uuid& id) {
    for (int i = 0; i < 16; ++i) {
      std::optional<ZynRpcMessage> message = ReadMessage(peer);
      if (!message) return std::nullopt;
      if (message->stream_id() == id) return message;
    }
    return std::nullopt;
  }

  TransportHarness h_;
  zyn::net::Endpoint listening_;
  zyn::net::ConnectionPtr hub_;
  zyn::net::ConnectionPtr daemon_;
  size_t peers_ = 0;
};

TEST_F(ForwardingTest, StreamsAreRelayedToTheAnnouncingPeerAndBack) {
  struct Case {
    const char* what;
    std::optional<std::string> destination;
  };
  const Case cases[] = {{"zyn://hub-1", std::string(kHubId)}, {"service://quorix.test.Echo", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const boost::uuids::uuid id = NewStreamId();
    ASSERT_FALSE(WriteMessage(daemon_, Open(id, c.destination)));
    ASSERT_FALSE(WriteMessage(daemon_, DataMessage(id, 1, "ping")));
    std::optional<ZynRpcMessage> opened = ReadStream(hub_, id);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->open_stream());
    EXPECT_EQ(opened->service(), kService);
    std::optional<ZynRpcMessage> request = ReadStream(hub_, id);
    ASSERT_TRUE(request);
    EXPECT_EQ(PayloadText(*request), "ping");

    ASSERT_FALSE(WriteMessage(hub_, DataMessage(id, 1, "pong")));
    std::optional<ZynRpcMessage> reply = ReadStream(daemon_, id);
    ASSERT_TRUE(reply);
    EXPECT_EQ(PayloadText(*reply), "pong");

    // The daemon closes: the hub is told.
    ZynRpcMessage close;
    close.set_stream_id(id);
    close.mutable_stream_control()->set_close_stream(true);
    ASSERT_FALSE(WriteMessage(daemon_, close));
    std::optional<ZynRpcMessage> closed = ReadStream(hub_, id);
    ASSERT_TRUE(closed);
    EXPECT_TRUE(closed->stream_control().close_stream());
  }
}

TEST_F(ForwardingTest, UnannouncedDestinationIsAnsweredUnavailable) {
  struct Case {
    const char* what;
    std::optional<std::string> destination;
    std::string service;
  };
  const Case cases[] = {{"zyn://nobody", std::string("nobody"), kService},
                        {"service://quorix.test.Nobody", std::nullopt, "quorix.test.Nobody"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int attempt = 0; attempt < 2; ++attempt) {  // the failed name leaves the table: it resolves afresh
      const boost::uuids::uuid id = NewStreamId();
      ASSERT_FALSE(WriteMessage(daemon_, Open(id, c.destination, c.service)));
      std::optional<ZynRpcMessage> reply = ReadStream(daemon_, id);
      ASSERT_TRUE(reply);
      ASSERT_TRUE(reply->frame().has_rpc_control() && reply->rpc_control().has_status());
      EXPECT_EQ(MsgToStatus(reply->rpc_control().status()).code, static_cast<int32_t>(StatusCode::UNAVAILABLE));
    }
  }
}

TEST_F(ForwardingTest, HubThatGoesAwayClosesItsStreamsAndItsNames) {
  const boost::uuids::uuid id = NewStreamId();
  ASSERT_FALSE(WriteMessage(daemon_, Open(id, std::string(kHubId))));
  ASSERT_TRUE(ReadStream(hub_, id));

  hub_->Close(zyn::net::CloseReason::LOCAL);
  std::optional<ZynRpcMessage> closed = ReadStream(daemon_, id);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->stream_control().close_stream());
  ASSERT_TRUE(h_.WaitDown(1));
  EXPECT_EQ(static_cast<RpcTransport::RemoteServiceManagerImpl&>(h_.transport().RemoteServices()).Find(kHubId),
            nullptr);

  // The name went with the hub: a new stream for it is unavailable.
  const boost::uuids::uuid again = NewStreamId();
  ASSERT_FALSE(WriteMessage(daemon_, Open(again, std::string(kHubId))));
  std::optional<ZynRpcMessage> reply = ReadStream(daemon_, again);
  ASSERT_TRUE(reply && reply->frame().has_rpc_control() && reply->rpc_control().has_status());
  EXPECT_EQ(MsgToStatus(reply->rpc_control().status()).code, static_cast<int32_t>(StatusCode::UNAVAILABLE));
}

TEST_F(ForwardingTest, NewerAnnouncementTakesTheNameOver) {
  const boost::uuids::uuid id = NewStreamId();
  ASSERT_FALSE(WriteMessage(daemon_, Open(id, std::string(kHubId))));
  ASSERT_TRUE(ReadStream(hub_, id));

  // A second hub announces the same id: the stream bound to the first is
  // closed towards the daemon, and the next stream goes to the new hub.
  zyn::net::ConnectionPtr hub2 = ConnectPeer({kHubId}, {});
  std::optional<ZynRpcMessage> closed = ReadStream(daemon_, id);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->stream_control().close_stream());

  const boost::uuids::uuid next = NewStreamId();
  ASSERT_FALSE(WriteMessage(daemon_, Open(next, std::string(kHubId))));
  std::optional<ZynRpcMessage> opened = ReadStream(hub2, next);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->open_stream());
}

TEST_F(ForwardingTest, ShutdownReleasesEveryStream) {
  const boost::uuids::uuid id = NewStreamId();
  ASSERT_FALSE(WriteMessage(daemon_, Open(id, std::string(kHubId))));
  ASSERT_TRUE(ReadStream(hub_, id));
  h_.transport().Shutdown();
  // Both peers lose their connections; the harness checks nothing is left.
  ASSERT_TRUE(h_.WaitDown(2));
  EXPECT_EQ(h_.connection_count(), 0u);
}

}  // namespace
}  // namespace zyn::rpc::testing
