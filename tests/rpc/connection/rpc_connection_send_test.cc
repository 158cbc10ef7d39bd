// The send side and the flow of RpcConnection over real sockets: the egress
// queue's priority order, the connection window in both directions, receive
// back-pressure, and an orderly close from either end.
#include <gtest/gtest.h>

#include "tests/rpc/connection/connection_harness.h"

namespace zyn::rpc::testing {
namespace {

// A keep-alive round trip: once its answer is read, everything the peer
// sent before has been dispatched. Returns the messages read before it.
std::vector<ZynRpcMessage> Barrier(const zyn::net::ConnectionPtr& raw, uint64_t id) {
  ZynRpcMessage request;
  // The id ties the answer to this request. An answer with another id is collected like any other
  // message and the loop reads on.
  request.mutable_frame()->mutable_keepalive_request()->set_id(id);
  request.mutable_frame()->mutable_keepalive_request()->set_timestamp(1);
  EXPECT_FALSE(WriteMessage(raw, request));
  std::vector<ZynRpcMessage> before;
  // ReadMessage gives nullopt on a read error, a timeout or a frame that does not decode, so a
  // closed connection ends the loop in a recorded failure instead of a hang.
  while (auto m = ReadMessage(raw)) {
    if (m->frame().has_keepalive_response() && m->frame().keepalive_response().id() == id) return before;
    before.push_back(*m);
  }
  ADD_FAILURE() << "no keep-alive response";
  return before;
}

TEST(RpcConnectionSend, EgressQueueServesPrioritiesByWeight) {
  Harness h;
  zyn::net::ConnectionPtr raw = h.NegotiatedRawPeer("tcp://127.0.0.1:0");
  const auto id = NewStreamId();
  // The call id names the priority: 1 low, 2 normal, 3 high, 4 pelorin.
  const std::vector<std::pair<RpcStreamPriority, int>> batch = {{RPC_STREAM_PRIORITY_LOW, 2},
                                                                {RPC_STREAM_PRIORITY_NORMAL, 3},
                                                                {RPC_STREAM_PRIORITY_HIGH, 6},
                                                                {RPC_STREAM_PRIORITY_PELORIN, 12}};
  auto tag = [](RpcStreamPriority p) {
    return p == RPC_STREAM_PRIORITY_LOW      ? 1
           : p == RPC_STREAM_PRIORITY_NORMAL ? 2
           : p == RPC_STREAM_PRIORITY_HIGH   ? 3
                                             : 4;
  };
  // All sends share one loop task. Spread over several, the writer could finish a frame in between
  // and take the next from a half-filled queue, and both the count and the order below would vary.
  h.RunSync([&] {
    // The first message goes straight to the idle writer; its write cannot
    // complete during this turn, so all the others wait in the queue.
    ZynRpcMessage first = WriterFiller(id, 0);
    // A failed ASSERT in here returns from the lambda alone; the test itself goes on to the reads.
    ASSERT_TRUE(h.server().connection->Send(first, RPC_STREAM_PRIORITY_LOW).ok());
    EXPECT_EQ(h.server().connection->EgressQueueSize(), 0u);
    for (const auto& [priority, count] : batch) {
      for (int i = 0; i < count; ++i) {
        ZynRpcMessage m = DataMessage(id, tag(priority));
        ASSERT_TRUE(h.server().connection->Send(m, priority).ok());
      }
    }
    // 2 + 3 + 6 + 12 = 23; the filler is with the writer and not counted.
    EXPECT_EQ(h.server().connection->EgressQueueSize(), 23u);
  });
  std::vector<int> order;
  for (int i = 0; i < 24; ++i) {
    auto m = ReadMessage(raw);
    ASSERT_TRUE(m);
    order.push_back(static_cast<int>(m->call_id()));
  }
  // After the filler (0), a round serves up to 10 pelorin, 5 high, 2 normal and 1 low. The first
  // round leaves 2, 1, 1 and 1 of them, which the second empties: 4 4 3 2 1.
  const std::vector<int> expected = {0, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 3, 3, 3, 3, 3, 2, 2, 1, 4, 4, 3, 2, 1};
  EXPECT_EQ(order, expected);
}

TEST(RpcConnectionSend, ConnectionWindowInBothDirections) {
  Harness h;
  RpcConnectionOptions options;
  options.flow_control.rx_window = 1000;
  zyn::net::ConnectionPtr raw = h.NegotiatedRawPeer("tcp://127.0.0.1:0", options);
  auto& connection = h.server().connection;
  const auto id = NewStreamId();

  // Plays the peer granting a window. The offset rides on a message for a stream the connection
  // does not know, so the connection-wide field is the part that takes effect.
  auto window = [&](uint64_t offset) {
    ZynRpcMessage update;
    update.set_stream_id(id);
    update.mutable_stream_control()->set_close_stream(true);  // ignored: unknown stream
    update.set_connection_byte_offset(offset);
    ASSERT_FALSE(WriteMessage(raw, update));
  };
  // Returns the status code of a send with that many payload bytes; the size doubles as the call
  // id.
  auto send = [&](size_t payload) {
    ZynRpcMessage m = DataMessage(id, payload, std::string(payload, 'p'));
    if (payload == 0) m = DataMessage(id, 0);
    return connection->Send(m, RPC_STREAM_PRIORITY_NORMAL).code;
  };
  const int32_t kOk = 0;
  const int32_t kCongested = static_cast<int32_t>(StatusCode::CONNECTION_CONGESTED);

  h.RunSync([&] { EXPECT_EQ(send(5000), kOk); });  // no window from the peer yet: unchecked, uncounted
  window(1000);
  // The offset arrives by socket and the checks by a posted task, so without this wait the checks
  // could run before the offset has been read.
  Barrier(raw, 2);
  h.RunSync([&] {
    EXPECT_EQ(connection->remote_byte_offset(), 1000u);
    // The 5000 bytes from before the first offset are not counted, so all of the 1000 is open: 900
    // + 100 fits exactly and one byte more is refused.
    EXPECT_EQ(connection->tx_bytes(), 0u);
    EXPECT_EQ(send(900), kOk);
    EXPECT_EQ(send(100), kOk);  // reaches the offset exactly
    EXPECT_EQ(send(1), kCongested);
    EXPECT_EQ(send(0), kOk);  // no payload, never refused
    EXPECT_EQ(connection->tx_bytes(), 1000u);
  });
  window(500);  // lower offsets are ignored
  window(2000);
  Barrier(raw, 4);
  h.RunSync([&] {
    EXPECT_EQ(connection->remote_byte_offset(), 2000u);
    // The same size that was refused at 1000 of 1000 fits now that the limit is 2000.
    EXPECT_EQ(send(1), kOk);
    // This side's own window: what channels consumed, on top of rx_window.
    ZynRpcMessage consumed = DataMessage(id, 0, std::string(300, 'c'));
    // Raises the offset announced to the peer from 1000 to 1000 + 300 = 1300. The empty message
    // sent next carries the new value out.
    connection->OnRxMsgConsumed(consumed);
    EXPECT_EQ(send(0), kOk);
  });
  // Earlier barriers have read off all older messages, so `sent` starts with the one-byte message
  // from before the consumption (1000) and ends with the empty one from after it (1300).
  std::vector<ZynRpcMessage> sent = Barrier(raw, 6);
  ASSERT_FALSE(sent.empty());
  for (const auto& m : sent) EXPECT_TRUE(m.has_connection_byte_offset());
  EXPECT_EQ(sent.back().connection_byte_offset(), 1300u);
  EXPECT_EQ(sent.front().connection_byte_offset(), 1000u);
}

TEST(RpcConnectionSend, ReadingSuspendsAt2000WaitingAndResumesAt1000) {
  Harness h;
  NamedService service("test.Sink");
  ASSERT_TRUE(h.server().transport->registry().RegisterService(&service, {}).ok());
  // The channel now reports every message as queued but no dequeues, so the count climbs until the
  // test itself lowers it.
  h.server().factory->set_count_rx(true);
  h.Connect(h.Listen("tcp://127.0.0.1:0"));
  ASSERT_TRUE(h.WaitConnected(h.client()));
  ASSERT_TRUE(h.WaitServer());
  ASSERT_TRUE(h.WaitConnected(h.server()));

  constexpr int kMessages = 2500;
  const auto id = NewStreamId();
  h.RunSync([&] {
    ZynRpcMessage open = OpenStreamMessage(id, "test.Sink");
    ASSERT_TRUE(h.client().connection->Send(open, RPC_STREAM_PRIORITY_NORMAL).ok());
    // 2500 is past the point of suspension, so 499 messages are still to come when reading stops
    // at 2001.
    for (int i = 1; i <= kMessages; ++i) {
      ZynRpcMessage m = DataMessage(id, i);
      ASSERT_TRUE(h.client().connection->Send(m, RPC_STREAM_PRIORITY_NORMAL).ok());
    }
  });
  // Null until the server has opened the stream, which the wait below has to allow for.
  auto channel = [&] {
    auto channels = h.server().factory->channels();
    return channels.empty() ? nullptr : channels[0];
  };
  auto& server = h.server().connection;
  // The read that found 2000 waiting was the last: the message it completed
  // is the 2001st, and no read is outstanding.
  ASSERT_TRUE(h.signal().WaitFor([&] {
    return channel() && channel()->received_count() == 2001 &&
           server->read_state() == RpcConnection::READ_STATE_SUSPENDED;
  }));
  // 2001 - 1000 = 1001, one more than the count at which reading resumes.
  for (int i = 0; i < 1000; ++i) server->OnRxMsgDequeued();
  // An empty task gives the loop a turn after the dequeues, so a read resumed too early would have
  // a chance to show.
  h.RunSync([] {});
  EXPECT_EQ(server->rx_queued(), 1001u);
  EXPECT_EQ(server->read_state(), RpcConnection::READ_STATE_SUSPENDED);
  EXPECT_EQ(channel()->received_count(), 2001u);

  server->OnRxMsgDequeued();  // 1001 -> 1000
  ASSERT_TRUE(h.signal().WaitFor([&] { return channel()->received_count() == kMessages; }));
  const auto received = channel()->received();
  // Also covers the seam: messages 2002 to 2500 must follow the pause without a gap or a repeat.
  for (int i = 0; i < kMessages; ++i) ASSERT_EQ(received[i].call_id(), static_cast<uint64_t>(i + 1));
}

TEST(RpcConnectionSend, AWriteHeldForARunStartsAtItsEndOrBeforeAClose) {
  Harness h;
  zyn::net::ConnectionPtr raw = h.NegotiatedRawPeer("tcp://127.0.0.1:0");
  const auto id = NewStreamId();
  auto& c = h.server().connection;
  // More frames than one call writes in batches at once: the rest follow
  // through the loop, in order.
  constexpr uint64_t kCalls = 3000;
  h.RunSync([&] {
    // Lives until the end of this lambda, and the start of the write is held for that long.
    const RpcConnection::WriteBatchScope run(true);
    for (uint64_t call = 1; call <= kCalls; ++call) {
      ZynRpcMessage m = DataMessage(id, call);
      ASSERT_TRUE(c->Send(m, RPC_STREAM_PRIORITY_NORMAL).ok());
    }
    // The first waits as the writer's frame, the others behind it.
    EXPECT_EQ(c->EgressQueueSize(), kCalls - 1);
  });
  for (uint64_t call = 1; call <= kCalls; ++call) {
    auto m = ReadMessage(raw);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->call_id(), call);
  }
  h.RunSync([&] {
    const RpcConnection::WriteBatchScope run(true);
    ZynRpcMessage last = DataMessage(id, 4);
    ASSERT_TRUE(c->Send(last, RPC_STREAM_PRIORITY_NORMAL).ok());
    // Close comes while the write is still held. Send has already accepted the frame, so the peer
    // must read it before the connection ends.
    c->Close(CloseReason::SHUTDOWN);
  });
  auto m = ReadMessage(raw);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->call_id(), 4u);
}

TEST(RpcConnectionSend, RelayedFramesAreDiscardedAtTheLimitAndConverted) {
  Harness h;
  RpcConnectionOptions options;
  options.max_receive_window = 2;
  zyn::net::ConnectionPtr raw = h.NegotiatedRawPeer("tcp://127.0.0.1:0", options);
  const auto id = NewStreamId();
  // Gives a serialized frame instead of a message, which selects the Send overload that takes a
  // `discardable` flag.
  auto relayed = [&](uint64_t call_id, RpcFrame::FrameFormat format) {
    ZynRpcMessage m = DataMessage(id, call_id, "relayed");
    return m.Serialize(format);
  };
  const RpcFramePtr legacy = relayed(5, RpcFrame::FrameFormat::LEGACY);
  // Copied before the send, to show afterwards that the conversion left the caller's frame alone.
  const std::string legacy_bytes(reinterpret_cast<const char*>(legacy->data()), legacy->size());
  const int32_t kRefused = static_cast<int32_t>(StatusCode::COMMUNICATION_ERROR);
  h.RunSync([&] {
    auto& c = *h.server().connection;
    ZynRpcMessage first = WriterFiller(id, 1);
    ASSERT_TRUE(c.Send(first, RPC_STREAM_PRIORITY_NORMAL).ok());  // occupies the writer
    EXPECT_TRUE(c.Send(relayed(2, RpcFrame::FrameFormat::VERSION_2), RPC_STREAM_PRIORITY_NORMAL, true).ok());
    EXPECT_TRUE(c.Send(relayed(3, RpcFrame::FrameFormat::VERSION_2), RPC_STREAM_PRIORITY_NORMAL, true).ok());
    // Frames 2 and 3 have filled the limit of 2, so this discardable one is refused and counted as
    // dropped.
    EXPECT_EQ(c.Send(relayed(99, RpcFrame::FrameFormat::VERSION_2), RPC_STREAM_PRIORITY_NORMAL, true).code, kRefused);
    EXPECT_EQ(c.tx_dropped(), 1u);
    // Frames not marked discardable pass the limit: the queue grows from 2 to 4.
    EXPECT_TRUE(c.Send(relayed(4, RpcFrame::FrameFormat::VERSION_2), RPC_STREAM_PRIORITY_NORMAL, false).ok());
    EXPECT_TRUE(c.Send(legacy, RPC_STREAM_PRIORITY_NORMAL, false).ok());
    EXPECT_EQ(c.EgressQueueSize(), 4u);
  });
  std::vector<uint64_t> calls;
  // Five frames arrive, the filler and the four accepted ones; 99 must not be among them.
  for (int i = 0; i < 5; ++i) {
    auto m = ReadMessage(raw);
    ASSERT_TRUE(m);
    calls.push_back(m->call_id());
    if (m->call_id() == 5) {
      EXPECT_EQ(m->frame_version(), 1u);  // written in this connection's layout
      EXPECT_EQ(PayloadText(*m), "relayed");
    }
  }
  EXPECT_EQ(calls, (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(legacy->format(), RpcFrame::FrameFormat::LEGACY);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(legacy->data()), legacy->size()), legacy_bytes);
}

// The parameter is true when the client closes and false when the server does.
class CloseFrom : public ::testing::TestWithParam<bool> {};

TEST_P(CloseFrom, BothEndsReportTheirReasonAndUnregister) {
  const bool client_closes = GetParam();
  Harness h;
  NamedService service("test.Echo");
  ASSERT_TRUE(h.server().transport->registry().RegisterService(&service, {}).ok());
  h.Connect(h.Listen("tcp://127.0.0.1:0"));
  ASSERT_TRUE(h.WaitConnected(h.client()));
  ASSERT_TRUE(h.WaitServer());
  ASSERT_TRUE(h.WaitConnected(h.server()));
  const auto id = NewStreamId();
  h.RunSync([&] {
    ZynRpcMessage open = OpenStreamMessage(id, "test.Echo");
    ASSERT_TRUE(h.client().connection->Send(open, RPC_STREAM_PRIORITY_NORMAL).ok());
  });
  // The channel has to exist before the close starts, or there would be nothing for the close to
  // reach.
  ASSERT_TRUE(h.signal().WaitFor([&] { return h.server().factory->channels().size() == 1; }));
  auto channel = h.server().factory->channels()[0];

  Harness::Side& closer = client_closes ? h.client() : h.server();
  Harness::Side& other = client_closes ? h.server() : h.client();
  h.RunSync([&] { closer.connection->Close(CloseReason::CLOSED_BY_USER); });
  ASSERT_TRUE(h.WaitClosed(closer));
  ASSERT_TRUE(h.WaitClosed(other));
  EXPECT_EQ(*closer.closed, CloseReason::CLOSED_BY_USER);
  EXPECT_EQ(*other.closed, CloseReason::CLOSED_BY_REMOTE);
  // Comparing with a one-element vector also checks that each transport was told just once.
  EXPECT_EQ(h.client().transport->unregistered(), std::vector<uint32_t>{h.client().connection->id()});
  EXPECT_EQ(h.server().transport->unregistered(), std::vector<uint32_t>{h.server().connection->id()});
  ASSERT_EQ(channel->closes().size(), 1u);
  // The pair is (notify_peer, reason). The channel lives on the server, so its reason follows the
  // server's view: remote when the client closes, user when the server does.
  EXPECT_EQ(channel->closes()[0],
            std::make_pair(false, client_closes ? CloseReason::CLOSED_BY_REMOTE : CloseReason::CLOSED_BY_USER));
  h.RunSync([&] {
    EXPECT_EQ(closer.connection->state(), RpcConnection::CONNECTION_STATE_CLOSED);
    EXPECT_EQ(h.server().connection->channel_count(), 0u);
    // A channel registering now is closed at once and refused.
    auto late = std::make_shared<RecordingChannel>(NewStreamId(), "late", h.server().connection, false, h.signal());
    EXPECT_FALSE(h.server().connection->RegisterChannel(late));
    EXPECT_EQ(late->closes().size(), 1u);
  });
}

INSTANTIATE_TEST_SUITE_P(Ends, CloseFrom, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "client" : "server"; });

}  // namespace
}  // namespace zyn::rpc::testing
