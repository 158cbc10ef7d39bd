// RpcChannelImpl against an in-memory connection without a peer, which
// records what the channel sends and counts the back-pressure hooks. The
// scheduler and the timers are manual, so every step runs when the test says.
#include "rpc/connection/rpc_channel_impl.h"

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/pointer_cast.hpp>
#include <boost/smart_ptr/bad_weak_ptr.hpp>

#include "quorix/zyn/rpc/rpc.pb.h"
#include "rpc/connection/rpc_channel_factory.h"
#include "rpc/connection/rpc_channel_scheduler.h"
#include "rpc/connection/rpc_service_registry.h"
#include "rpc/wire/rpc_log.h"
#include "tests/platform/runtime/manual_timer_factory.h"
#include "tests/rpc/connection/connection_doubles.h"
#include "tests/rpc/connection/in_memory_connection.h"
#include "tests/rpc/connection/test_service.h"
#include "tests/rpc/log_watch.h"

namespace zyn::rpc {
namespace {

using quorix::zyn::rpc::StreamSettingsMsg;
using testing::InMemoryConnection;
using zyn::testing::ManualDispatcher;
using zyn::testing::ManualTimerFactory;

// Fills the buffer with the letters a to z over and over, so a payload has known content at any
// length: Bytes(28) ends in "ab" after one full alphabet.
SharedBufferPtr Bytes(size_t n) {
  SharedBufferPtr b(new SharedBuffer(n));
  for (size_t i = 0; i < n; ++i) b->data()[i] = static_cast<uint8_t>('a' + i % 26);
  return b;
}

// Fixture that owns one connection, one service and the manual clocks and queues around them. A
// test drives a channel by calling it, then Run() to let the queued work happen, then reads the
// result from Wire() or from the counters of the connection.
class RpcChannelTest : public ::testing::Test {
 protected:
  RpcChannelTest() {
    // The service has to be in the registry before a server channel gets a message for it. EXPECT
    // is used because ASSERT needs a function that returns void and cannot stand in a constructor.
    EXPECT_TRUE(registry_->RegisterService(&service_, RpcServiceOptions()).ok());
    // Built in the body, when the members that MakeConnection passes on, among them factory_ and
    // registry_, already exist.
    connection_ = MakeConnection(true);
  }

  // A registered channel and its connection hold each other until the
  // channel is unregistered; closing the connection breaks every such pair.
  ~RpcChannelTest() override {
    connection_->Close(CloseReason::SHUTDOWN);
    // Runs what the close left on user_ while the factory, the scheduler and the timers are still
    // alive, since members are destroyed after this body.
    Run();
  }

  std::shared_ptr<InMemoryConnection> MakeConnection(bool local_flow_control) {
    InMemoryConnection::Options options;
    options.local_flow_control = local_flow_control;
    // The first two arguments come back in the tests: 7 is the connection id seen as "cid:7" in
    // ToString() and as conn_id in GetInfo(), and the endpoint is the dst of a channel opened to
    // it.
    return std::make_shared<InMemoryConnection>(7, "tcp://10.0.0.1:443", delivery_, user_, factory_, registry_,
                                                options);
  }

  // A client channel that is not yet opened. A window of 0 means no local receive window, so the
  // channel sends no byte offset; a window of 300 makes its first advertised offset 300.
  std::shared_ptr<RpcChannelImpl> Client(uint64_t window = 0) {
    RpcChannelOptions options;
    options.flow_control.max_rx_window = window;
    return std::dynamic_pointer_cast<RpcChannelImpl>(
        factory_->NewClientChannel("tcp://10.0.0.1:443", testing::kEchoService, connection_, options));
  }

  // A server channel as the dispatch makes it from an open request that
  // offers every feature at version 3.
  std::shared_ptr<RpcChannelImpl> Server(uint64_t window = 0) {
    RpcChannelOptions options;
    options.flow_control.max_rx_window = window;
    boost::uuids::uuid id{};
    // The stream id is fixed, so two channels from this helper on one connection share the same
    // id. A test that opens several has to keep that in mind.
    id.data[15] = 0x42;
    auto channel = std::dynamic_pointer_cast<RpcChannelImpl>(
        factory_->NewServerChannel("tcp://10.0.0.1:443", testing::kEchoService, id, connection_, options));
    StreamSettingsMsg offer;
    // With versions 1, 2 and 3 on offer the negotiation in the last step picks 3. Trace is left
    // out of the offer, and the acknowledgement test relies on that to see a feature that is not
    // granted.
    for (uint32_t v : {1u, 2u, 3u}) offer.add_versions(v);
    offer.set_short_method_names(1);
    offer.set_flow_control(1);
    // The settings are applied before the channel is opened, because the acknowledgement sent on
    // opening reports what was granted here.
    ApplyStreamSettings(*channel, &offer, NegotiateStreamVersion(&offer));
    return channel;
  }

  // An open, acknowledged client channel.
  std::shared_ptr<RpcChannelImpl> ActiveClient(uint64_t window = 0) {
    auto channel = Client(window);
    channel->Open([](const boost::system::error_code&, const std::shared_ptr<RpcChannel>&) {});
    // Sends the opening first, so that the acknowledgement below answers a stream that is really
    // waiting for one.
    Run();
    ZynRpcMessage ack;
    ack.set_stream_id(channel->stream_id());
    ack.mutable_stream_control()->set_ack_stream(true);
    StreamSettingsMsg* s = ack.mutable_stream_control()->mutable_stream_settings();
    for (uint32_t v : {1u, 2u, 3u}) s->add_versions(v);
    s->set_flow_control(1);
    s->set_short_method_names(1);
    // The acknowledgement goes through RxFrame as an encoded frame, the way the connection
    // delivers it, and the second Run() finishes the activation. It carries no byte offset, so the
    // channel starts with no limit on what it may send.
    channel->RxFrame(testing::ReceivedFrame(ack), connection_);
    Run();
    return channel;
  }

  // Drains the work posted to user_. Timers are not part of it: they go off when a test calls
  // FireAll().
  void Run() { user_.RunAll(); }

  // Builds a message for the stream of the channel. Without a call id the field stays unset, which
  // differs from call id 0, and a payload size of 0 leaves the payload unset instead of attaching
  // an empty buffer.
  ZynRpcMessage Data(const RpcChannelImpl& channel, std::optional<uint64_t> call_id, size_t payload) {
    ZynRpcMessage m;
    m.set_stream_id(channel.stream_id());
    if (call_id) m.set_call_id(*call_id);
    if (payload > 0) m.set_payload(Bytes(payload));
    return m;
  }

  // `m` as it arrives from a peer: its payload is in the received frame.
  static ZynRpcMessage Received(const ZynRpcMessage& m) {
    ZynRpcMessage decoded;
    EXPECT_TRUE(decoded.Deserialize(testing::ReceivedFrame(m)));
    return decoded;
  }

  // What the channel sent, decoded as the peer would see it.
  std::vector<ZynRpcMessage> Wire() {
    std::vector<ZynRpcMessage> out;
    for (const ZynRpcMessage& m : connection_->sent_messages()) {
      ZynRpcMessage decoded;
      EXPECT_TRUE(decoded.Deserialize(testing::ReceivedFrame(m)));
      out.push_back(decoded);
    }
    return out;
  }

  // Keeps the sent messages that carry a status, which leaves out openings, acknowledgements and
  // plain window updates.
  std::vector<ZynRpcMessage> StatusReplies() {
    std::vector<ZynRpcMessage> out;
    for (const ZynRpcMessage& m : Wire()) {
      if (m.rpc_control().has_status()) out.push_back(m);
    }
    return out;
  }

  testing::EchoService service_;
  ManualDispatcher user_;
  ManualDispatcher delivery_;
  ManualTimerFactory timers_;
  UuidGenerator uuids_;
  std::shared_ptr<RpcServiceRegistry> registry_ = std::make_shared<RpcServiceRegistry>(1);
  std::shared_ptr<RpcChannelScheduler> scheduler_ = std::make_shared<RpcChannelScheduler>(1, user_);
  // Declared after the registry, the scheduler, the id generator and the timers, because members
  // are initialized in the order of declaration and this initializer uses all four.
  std::shared_ptr<RpcChannelFactory> factory_ =
      std::make_shared<RpcChannelFactory>(registry_, scheduler_, uuids_, timers_);
  std::shared_ptr<InMemoryConnection> connection_;
};

// --- factory ---

TEST_F(RpcChannelTest, FactoryGivesFreshIdsAndRefusesWithoutRegistryOrScheduler) {
  auto a = Client();
  auto b = Client();
  EXPECT_NE(a->stream_id(), b->stream_id());
  EXPECT_EQ(connection_->hold_count(), 2u);  // client channels hold their connection

  // Round 0 drops the registry and round 1 the scheduler. The factory does not keep either alive,
  // so with its last owner gone the next channel request throws.
  for (int gone = 0; gone < 2; ++gone) {
    auto registry = std::make_shared<RpcServiceRegistry>(2);
    auto scheduler = std::make_shared<RpcChannelScheduler>(2, user_);
    RpcChannelFactory factory(registry, scheduler, uuids_, timers_);
    if (gone == 0) registry.reset();
    if (gone == 1) scheduler.reset();
    EXPECT_THROW(factory.NewClientChannel("tcp://h:1", "s", connection_, RpcChannelOptions()), boost::bad_weak_ptr);
  }
  // Still the two holds of a and b: a creation that throws leaves no hold on the connection
  // behind.
  EXPECT_EQ(connection_->hold_count(), 2u);
}

// --- open, acknowledge, activation timeout ---

TEST_F(RpcChannelTest, ClientOpenOffersEveryFeatureAndArmsTheActivationTimer) {
  auto channel = Client(1000);
  channel->Open(nullptr);
  EXPECT_EQ(connection_->sent_count(), 0u);  // nothing runs on the caller's thread
  // The channel is registered inside Open(), ahead of the queued send, so an answer from the peer
  // can find it however soon it comes.
  EXPECT_EQ(connection_->GetChannel(channel->stream_id()), channel);
  Run();

  const std::vector<ZynRpcMessage> wire = Wire();
  ASSERT_EQ(wire.size(), 1u);
  const StreamControlMsg& open = wire[0].stream_control();
  EXPECT_TRUE(open.open_stream());
  EXPECT_EQ(open.service(), testing::kEchoService);
  EXPECT_FALSE(open.has_destination());
  // The single version field says 2 while the list offers three versions. The list is what lets a
  // peer choose version 3; the acknowledgement test shows that a bare 3 in the single field also
  // counts as 2.
  EXPECT_EQ(open.stream_settings().version(), 2);
  EXPECT_EQ(open.stream_settings().versions_size(), 3);
  EXPECT_EQ(open.stream_settings().short_method_names(), 1);
  EXPECT_EQ(open.stream_settings().flow_control(), 1);
  EXPECT_EQ(open.stream_settings().trace_flow(), 1);
  EXPECT_TRUE(wire[0].has_priority());
  // Nothing has been received yet, so the offset is the window itself: 0 + 1000.
  EXPECT_EQ(wire[0].stream_byte_offset(), 1000u);
  EXPECT_EQ(timers_.armed(), 1u);
  // Sixty seconds in nanoseconds, the time the peer has to acknowledge the stream.
  EXPECT_EQ(timers_.last_delay_ns(), 60'000'000'000);

  const std::string tail = UuidTail(channel->stream_id());
  EXPECT_EQ(channel->Name(), "RpcChannel[" + tail + " test.zyn.EchoService]");
  EXPECT_EQ(channel->ToString(), "RpcChannel[test.zyn.EchoService to tcp://10.0.0.1:443 cid:7 " + tail + " OPEN 1000]");
  const RpcStreamInfo info = channel->GetInfo();
  EXPECT_EQ(info.dst, std::optional<std::string>("tcp://10.0.0.1:443"));
  EXPECT_EQ(info.side, RPC_STREAM_SIDE_CLIENT);
  EXPECT_EQ(info.state, RPC_STREAM_STATE_OPEN);
  EXPECT_EQ(info.priority, RPC_STREAM_PRIORITY_NORMAL);
  EXPECT_EQ(info.conn_id, 7u);
}

TEST_F(RpcChannelTest, ZynEndpointNamesTheDestinationAndAStubEndpointTheConnection) {
  struct Case {
    std::string endpoint;
    std::string dst;
    std::optional<std::string> destination;
  };
  const std::vector<Case> cases = {
      {"zyn://6f1c2a44-0000-4000-8000-00000000abcd", "zyn://6f1c2a44-0000-4000-8000-00000000abcd",
       "6f1c2a44-0000-4000-8000-00000000abcd"},
      {"zyn://connection@10.0.0.1:443", "tcp://10.0.0.1:443", std::nullopt},
      {"service://a.b.Svc", "service://a.b.Svc", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto channel = std::dynamic_pointer_cast<RpcChannelImpl>(
        factory_->NewClientChannel(c.endpoint, testing::kEchoService, connection_, RpcChannelOptions()));
    EXPECT_EQ(channel->GetInfo().dst, std::optional<std::string>(c.dst));
    channel->Open(nullptr);
    Run();
    // Copied, not bound to a reference, because the vector returned by Wire() is gone at the end
    // of this statement. The channels of all rows share one connection, so back() is the opening
    // of this row.
    const StreamControlMsg open = Wire().back().stream_control();
    EXPECT_EQ(open.has_destination(), c.destination.has_value());
    if (c.destination) {
      EXPECT_EQ(open.destination(), *c.destination);
    }
  }
}

// Each row edits one acknowledgement and lists what the channel must hold afterwards. Missing
// settings fall back to version 1 with the features off, while flow control and trace follow their
// own fields and work at version 1 too.
TEST_F(RpcChannelTest, AcknowledgementNegotiatesTheStreamSettings) {
  struct Case {
    const char* name;
    std::function<void(StreamControlMsg*)> ack;
    uint32_t version;
    bool short_names, flow_control, trace, closed;
  };
  const std::vector<Case> cases = {
      {"full v3",
       [](StreamControlMsg* c) {
         auto* s = c->mutable_stream_settings();
         for (uint32_t v : {1u, 2u, 3u}) s->add_versions(v);
         s->set_short_method_names(1);
         s->set_flow_control(1);
       },
       3, true, true, false, false},
      {"no settings", [](StreamControlMsg*) {}, 1, false, false, false, false},
      {"single version 3", [](StreamControlMsg* c) { c->mutable_stream_settings()->set_version(3); }, 2, true, false,
       false, false},
      {"v1 asking flow control and trace",
       [](StreamControlMsg* c) {
         auto* s = c->mutable_stream_settings();
         s->add_versions(1);
         s->set_flow_control(1);
         // A value other than 1 also switches trace on.
         s->set_trace_flow(7);
       },
       1, false, true, true, false},
      {"nothing in common",
       [](StreamControlMsg* c) {
         // The channel offered 1, 2 and 3, so a peer that knows just 7 and 9 shares no version
         // with it and the stream cannot go on.
         c->mutable_stream_settings()->add_versions(7);
         c->mutable_stream_settings()->add_versions(9);
       },
       3, true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto channel = Client();
    std::optional<boost::system::error_code> outcome;
    channel->Open([&](const boost::system::error_code& ec, const std::shared_ptr<RpcChannel>&) { outcome = ec; });
    Run();
    ZynRpcMessage ack;
    ack.set_stream_id(channel->stream_id());
    ack.mutable_stream_control()->set_ack_stream(true);
    c.ack(ack.mutable_stream_control());
    EXPECT_FALSE(channel->RxFrame(testing::ReceivedFrame(ack), connection_));
    Run();

    EXPECT_EQ(channel->is_closed(), c.closed);
    ASSERT_TRUE(outcome.has_value());
    // The open callback runs in both outcomes: with no error after a successful negotiation, with
    // ENOTCONN when the channel closed instead.
    EXPECT_EQ(outcome->value(), c.closed ? ENOTCONN : 0);
    if (c.closed) {
      EXPECT_TRUE(Wire().back().close_stream());  // the peer is told
      // The version and feature columns of a closed row are fillers and are not compared.
      continue;
    }
    EXPECT_EQ(channel->rpc_version(), c.version);
    EXPECT_EQ(channel->ShortMethodNamesEnabled(), c.short_names);
    EXPECT_EQ(channel->FlowControlEnabled(), c.flow_control);
    EXPECT_EQ(channel->TraceEnabled(), c.trace);
    EXPECT_EQ(timers_.armed(), 0u);  // the acknowledgement disarmed the time-out
  }
}

TEST_F(RpcChannelTest, ActivationTimeoutClosesWithoutTellingThePeer) {
  auto channel = Client();
  std::optional<boost::system::error_code> outcome;
  channel->Open([&](const boost::system::error_code& ec, const std::shared_ptr<RpcChannel>&) { outcome = ec; });
  Run();
  std::optional<CloseReason> closed_with;
  channel->SetOnClose([&](const RpcStreamInfo&, CloseReason r) { closed_with = r; });
  // SetOnClose() is a queued operation, so it has to run before the timer fires for the callback
  // to be in place.
  Run();

  // Exactly one timer is armed, the one for activation. Firing it leads to a close that finishes
  // in the next Run().
  EXPECT_EQ(timers_.FireAll(), 1u);
  Run();
  EXPECT_EQ(closed_with, CloseReason::ACK_STREAM_TIMEOUT);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->value(), ENOTCONN);
  // The opening was sent, but no message with close_stream follows it: this close stays local.
  for (const ZynRpcMessage& m : Wire()) EXPECT_FALSE(m.close_stream());
  EXPECT_EQ(connection_->GetChannel(channel->stream_id()), nullptr);
  EXPECT_EQ(connection_->hold_count(), 0u);  // released at close
}

// A channel whose priority the scheduler has no queue for is refused there;
// it closes itself on the loop instead of waiting for a turn that never
// comes. A client channel's activation ends with invalid_argument and
// nothing reaches the peer; a server channel tells the waiting peer.
TEST_F(RpcChannelTest, ChannelRefusedByTheSchedulerClosesWithAnError) {
  testing::LogWatch log;
  for (const bool client : {true, false}) {
    // One value below and one above the accepted range of 0 to 2. The cast lets them into the
    // enum, so the refusal comes from the check on the number.
    for (const int priority : {-1, 3}) {
      SCOPED_TRACE(std::string(client ? "client " : "server ") + std::to_string(priority));
      // All four combinations share one connection, so messages sent for earlier ones are cut off
      // by this count further down.
      const size_t sent_before = Wire().size();
      RpcChannelOptions options;
      options.priority = static_cast<RpcChannelPriority>(priority);
      boost::uuids::uuid id{};
      id.data[15] = 0x43;
      auto channel = std::dynamic_pointer_cast<RpcChannelImpl>(
          client ? factory_->NewClientChannel("tcp://10.0.0.1:443", testing::kEchoService, connection_, options)
                 : factory_->NewServerChannel("tcp://10.0.0.1:443", testing::kEchoService, id, connection_, options));
      // The text names the side and the priority, so it is different in each of the four rounds
      // and must be found once, right after creation and before Open().
      EXPECT_EQ(log.Count(std::string("RpcChannelFactory: ") + (client ? "client" : "server") + " channel for " +
                          testing::kEchoService + " at tcp://10.0.0.1:443 will not open: INVALID_ARGUMENT: invalid " +
                          "channel priority " + std::to_string(priority) + ": must be 0 (low), 1 (normal) or 2 (high)"),
                1u);
      std::optional<boost::system::error_code> outcome;
      if (client) {
        channel->Open([&](const boost::system::error_code& ec, const std::shared_ptr<RpcChannel>&) { outcome = ec; });
      } else {
        EXPECT_TRUE(channel->Open());
      }
      std::optional<CloseReason> closed_with;
      channel->SetOnClose([&](const RpcStreamInfo&, CloseReason r) { closed_with = r; });
      Run();
      EXPECT_EQ(user_.pending(), 0u);  // the scheduler posted nothing
      // With no turn from the scheduler, the channel uses a timer to reach the loop. One timer
      // serves both queued operations, the open and the close callback, and no Run() is needed
      // after it.
      EXPECT_EQ(timers_.FireAll(), 1u);
      EXPECT_TRUE(channel->is_closed());
      EXPECT_EQ(closed_with, CloseReason::UNKNOWN);  // the close callback set later ran too
      EXPECT_EQ(connection_->GetChannel(channel->stream_id()), nullptr);
      EXPECT_EQ(connection_->hold_count(), 0u);
      std::vector<ZynRpcMessage> wire = Wire();
      wire.erase(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(sent_before));
      if (client) {
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(outcome->value(), EINVAL);
        EXPECT_TRUE(wire.empty());
      } else {
        // The peer of a server channel is waiting for an answer to its opening, so it gets a
        // close, and that message must not acknowledge the stream as well.
        ASSERT_EQ(wire.size(), 1u);
        EXPECT_TRUE(wire[0].close_stream());
        EXPECT_FALSE(wire[0].ack_stream());
      }
      // Later work is refused again and runs against the closed channel.
      channel->SetOnClose([&](const RpcStreamInfo&, CloseReason r) { closed_with = r; });
      // Cleared after the callback was set, so the value checked below must come from the timer
      // run and not from a call made inside SetOnClose().
      closed_with.reset();
      EXPECT_EQ(timers_.FireAll(), 1u);
      EXPECT_EQ(closed_with, CloseReason::UNKNOWN);
      EXPECT_EQ(channel->queued_operations(), 0u);
    }
  }
}

TEST_F(RpcChannelTest, ServerAcknowledgesWithGrantedFeaturesAndSendsPriorityOnce) {
  auto channel = Server(500);
  EXPECT_TRUE(channel->Open());
  Run();
  EXPECT_TRUE(channel->is_active());
  EXPECT_EQ(connection_->hold_count(), 0u);  // server channels do not hold the connection
  // The 0 here is a present call id, not a missing one, and the message has no payload. It uses up
  // no window and just shows what a second message carries.
  ZynRpcMessage later = Data(*channel, 0, 0);
  later.mutable_rpc_control()->mutable_status()->set_code(quorix::zyn::rpc::RpcStatusMsg::SUCCESS);
  EXPECT_TRUE(channel->Send(later).ok());

  const std::vector<ZynRpcMessage> wire = Wire();
  ASSERT_EQ(wire.size(), 2u);
  const StreamSettingsMsg& granted = wire[0].stream_control().stream_settings();
  // Opening a server channel sends the acknowledgement, so wire[0] is that and wire[1] is the
  // status message.
  EXPECT_TRUE(wire[0].ack_stream());
  EXPECT_EQ(granted.versions_size(), 3);
  EXPECT_EQ(granted.short_method_names(), 1);
  EXPECT_EQ(granted.flow_control(), 1);
  EXPECT_FALSE(granted.has_trace_flow());  // not requested, not granted
  EXPECT_TRUE(wire[0].has_priority());
  // The priority goes out with the first message of the channel and is not repeated.
  EXPECT_FALSE(wire[1].has_priority());
  // The offset is still 500 because no payload has come in that could move it.
  EXPECT_EQ(wire[1].stream_byte_offset(), 500u);  // every message carries the window
}

// --- close ---

TEST_F(RpcChannelTest, CloseTellsThePeerOnceAndLateCallbacksRunAtOnce) {
  auto channel = ActiveClient();
  std::vector<CloseReason> reasons;
  channel->SetOnClose([&](const RpcStreamInfo& info, CloseReason r) {
    EXPECT_EQ(info.state, RPC_STREAM_STATE_CLOSED);
    reasons.push_back(r);
  });
  channel->Close(CloseReason::CLOSED_BY_USER);
  EXPECT_EQ(connection_->GetChannel(channel->stream_id()), nullptr);  // unregistered at once
  channel->Close(CloseReason::SHUTDOWN);  // in the gap: accepted, its DoClose finds the channel closed
  Run();
  // Both closes were accepted, but the first one to run sets the reason, and the callback runs
  // once.
  EXPECT_EQ(reasons, std::vector<CloseReason>{CloseReason::CLOSED_BY_USER});

  size_t closes = 0;
  for (const ZynRpcMessage& m : Wire()) closes += m.close_stream() ? 1 : 0;
  EXPECT_EQ(closes, 1u);
  ZynRpcMessage after_close = Data(*channel, 1, 1);
  // Sending on a closed channel reports the error in the returned status, so callers have to check
  // it.
  EXPECT_EQ(channel->Send(after_close).code, static_cast<int32_t>(StatusCode::COMMUNICATION_ERROR));

  // The channel remembers why it closed, so a callback set afterwards still gets the original
  // reason. It runs through the queue like any other operation.
  channel->SetOnClose([&](const RpcStreamInfo&, CloseReason r) { reasons.push_back(r); });
  Run();
  EXPECT_EQ(reasons.back(), CloseReason::CLOSED_BY_USER);
}

TEST_F(RpcChannelTest, DroppedWhileActiveTellsThePeerButCallsNoCallback) {
  auto channel = ActiveClient();
  bool called = false;
  channel->SetOnClose([&](const RpcStreamInfo&, CloseReason) { called = true; });
  Run();
  // Ends the mutual hold between connection and channel, so that the reset below drops the last
  // reference and destroys the channel.
  connection_->UnregisterChannel(channel);
  channel.reset();
  // No Run() comes before this check: the destructor itself sends the close, since a destroyed
  // channel can no longer be reached by queued work.
  EXPECT_TRUE(Wire().back().close_stream());
  EXPECT_FALSE(called);
  EXPECT_EQ(connection_->hold_count(), 0u);
}

// --- stream flow control ---

TEST_F(RpcChannelTest, PeerWindowBoundsPayloadsAndNeverShrinks) {
  auto channel = ActiveClient();
  // The acknowledgement carried no offset: remote flow control is still off.
  ZynRpcMessage big = Data(*channel, 1, 10000);
  EXPECT_TRUE(channel->Send(big).ok());

  // The first offset turns the limit on, and the 10000 bytes sent earlier do not count against it.
  // The second, lower one is ignored; if it were taken, the 100 bytes below would not fit.
  channel->SetRemoteByteOffset(100);
  channel->SetRemoteByteOffset(50);
  ZynRpcMessage fits = Data(*channel, 1, 100);
  EXPECT_TRUE(channel->Send(fits).ok());
  // 100 of 100 bytes are used, so one more byte makes 101 and is refused. The refusal also closes
  // the channel, which the callback then reports.
  ZynRpcMessage one_more = Data(*channel, 1, 1);
  EXPECT_EQ(channel->Send(one_more).code, static_cast<int32_t>(StatusCode::STREAM_CONGESTED));
  std::optional<CloseReason> reason;
  channel->SetOnClose([&](const RpcStreamInfo&, CloseReason r) { reason = r; });
  Run();
  EXPECT_EQ(reason, CloseReason::STREAM_CONGESTED);
  EXPECT_TRUE(Wire().back().close_stream());
}

TEST_F(RpcChannelTest, WithoutLocalWindowNoOffsetIsSentOrScheduled) {
  auto channel = ActiveClient(0);
  // Call 9 does not exist and these messages carry no status, so the channel may answer them. The
  // check covers such answers as well as window updates.
  for (int i = 0; i < 3; ++i) channel->Receive(Data(*channel, 9, 100));
  Run();
  for (const ZynRpcMessage& m : Wire()) EXPECT_FALSE(m.has_stream_byte_offset());
}

TEST_F(RpcChannelTest, WindowUpdateIsQueuedOnceWhenTheCreditRunsLow) {
  auto channel = ActiveClient(300);  // advertised offset 300
  // Payloads for a call that does not exist, with a status: dropped without a
  // reply, so that only window updates are sent.
  for (size_t n : {101u, 100u}) {
    ZynRpcMessage m = Data(*channel, 9, n);
    m.mutable_rpc_control()->mutable_status()->set_code(quorix::zyn::rpc::RpcStatusMsg::ABORTED);
    channel->Receive(Received(m));
  }
  // Taken after both messages are queued and before they run, so the difference is what handling
  // them sends.
  const size_t before = connection_->sent_count();
  Run();
  const std::vector<ZynRpcMessage> wire = Wire();
  ASSERT_EQ(wire.size(), before + 1);
  // The new offset is the bytes received so far plus a full window, 201 + 300 = 501. It is a
  // running total for the stream, not an amount to add.
  EXPECT_EQ(wire.back().stream_byte_offset(), 201u + 300u);
  EXPECT_FALSE(wire.back().has_call_id());
  // The three hooks must agree: both messages were counted in, taken out of the queue and reported
  // as consumed, although the call they were meant for does not exist.
  EXPECT_EQ(connection_->rx_queued_total(), 2u);
  EXPECT_EQ(connection_->rx_dequeued_total(), 2u);
  EXPECT_EQ(connection_->rx_consumed_total(), 2u);
}

TEST_F(RpcChannelTest, WindowUpdateFromThePeerGetsNoReply) {
  auto channel = ActiveClient(300);
  const size_t before = connection_->sent_count();
  ZynRpcMessage update;
  update.set_stream_id(channel->stream_id());
  update.set_stream_byte_offset(900);
  // The dispatch applies the offset, then hands the message on.
  channel->SetRemoteByteOffset(update.stream_byte_offset());
  channel->Receive(update);
  Run();
  // If an update were answered with another one, two idle peers could keep each other busy without
  // end.
  EXPECT_EQ(connection_->sent_count(), before);
  EXPECT_EQ(channel->queued_operations(), 0u);
  // A message that has nothing but an offset is not queued, so it does not count towards the
  // back-pressure.
  EXPECT_EQ(connection_->rx_queued_total(), 0u);
  // No payload has been sent since the offset arrived, so the full 900 bytes are still free.
  EXPECT_TRUE(channel->IsMessageFitRemoteWindow(900));
}

// --- receive back-pressure ---

TEST_F(RpcChannelTest, EveryQueuedMessageIsCountedOutOnce) {
  {
    SCOPED_TRACE("close queued before the message ran");
    auto channel = ActiveClient();
    channel->Close(false, CloseReason::CLOSED_BY_REMOTE);
    // Queued behind the close, this message meets a closed channel when its turn comes. It still
    // has to be counted out, or the connection would believe it is waiting.
    channel->Receive(Data(*channel, 1, 10));
    Run();
  }
  {
    SCOPED_TRACE("channel destroyed with the message queued");
    auto channel = Server();
    // There is no Run() in this block, so both messages are still in the queue when the channel
    // goes away and its destruction must count them out.
    channel->Receive(Data(*channel, 1, 10));
    channel->Receive(Data(*channel, 2, 10));
    EXPECT_EQ(connection_->rx_queued(), 2);
    channel.reset();
  }
  EXPECT_EQ(connection_->rx_queued(), 0);
  // One message from the first block and two from the second. The acknowledgement inside
  // ActiveClient() is not counted, as it does not pass through the queue of messages.
  EXPECT_EQ(connection_->rx_queued_total(), 3u);
  EXPECT_EQ(connection_->rx_dequeued_total(), 3u);
  EXPECT_EQ(connection_->rx_consumed_total(), 3u);
  Run();  // the scheduler's task finds the destroyed channel and skips it
}

// --- operation queue and calls ---

TEST_F(RpcChannelTest, OperationsRunInOrderInBatchesAndScheduleOncePerBusyPeriod) {
  auto channel = Server();
  std::vector<int> order;
  for (int i = 0; i < 7; ++i) {
    channel->SetOnClose([&order, i](const RpcStreamInfo&, CloseReason) { order.push_back(i); });
  }
  // Seven operations were queued but one task was posted. While a channel has a task waiting,
  // further operations join its queue.
  EXPECT_EQ(user_.pending(), 1u);
  // Five of the seven run, two are left, and the next batch takes those two and returns false.
  EXPECT_TRUE(channel->Process(5));
  EXPECT_EQ(channel->queued_operations(), 2u);
  EXPECT_FALSE(channel->Process(5));
  channel->Close(false, CloseReason::SHUTDOWN);
  EXPECT_FALSE(channel->Process(5));
  // Each operation replaced the callback set before it, so a single number arrives, and 6 also
  // proves that the order was kept.
  EXPECT_EQ(order, std::vector<int>{6});  // the last close callback set wins
}

TEST_F(RpcChannelTest, ClientCallsGetConsecutiveIdsAndAreLinkedBeforeLaterOperations) {
  auto channel = ActiveClient();
  auto first = channel->NewCall(testing::EchoMethods::Echo());
  auto second = channel->NewCall(testing::EchoMethods::Echo());
  EXPECT_EQ(first->call_id(), 0u);
  EXPECT_EQ(second->call_id(), 1u);
  auto consumer = std::make_shared<testing::RecordingConsumer>();
  boost::static_pointer_cast<RpcCall>(first)->Start(ClientContext(), consumer);
  const quorix::zyn::rpc::HeaderMsg request = testing::Header("k", "v");
  // Sends the request and ends the client's side of the call in one step. The call was created by
  // queued work, so the message leaves in the Run() that follows.
  first->Complete(&request, Status(StatusCode::SUCCESS));
  Run();
  const ZynRpcMessage sent = Wire().back();
  EXPECT_EQ(sent.call_id(), 0u);
  EXPECT_EQ(sent.method_name(), "Echo");  // short names negotiated
  channel->UnlinkCall(1);
  channel->UnlinkCall(1);  // unknown now: a warning, nothing else

  // Call 0 is still open at this point, since no answer came. Closing the channel must end it, and
  // its consumer learns this as a communication error.
  channel->Close(false, CloseReason::SHUTDOWN);
  Run();
  EXPECT_EQ(consumer->final_status.code, static_cast<int32_t>(StatusCode::COMMUNICATION_ERROR));
}

// The rule behind the table is that a message for an unknown method or call is answered with a
// status, unless it carries a status itself. Without that exception two peers could go on
// answering each other's errors.
TEST_F(RpcChannelTest, UndeliverableMessagesAreAnsweredByRule) {
  struct Case {
    const char* name;
    bool short_names;
    std::string method;
    std::optional<int> carried_status;
    std::optional<int32_t> reply;  // none: nothing sent back
  };
  const std::vector<Case> cases = {
      {"unknown method", true, "Nope", std::nullopt, 11},
      {"full name without short names", false, "test.zyn.EchoService/Nope", std::nullopt, 11},
      {"unknown call without status", true, "", std::nullopt, 12},
      {"unknown call with status", true, "", 9, std::nullopt},
      {"unknown call with UNAVAILABLE", true, "", 13, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto channel = Server();
    // Overrides what Server() negotiated, before Open(), so that the method name in the row is
    // read in the matching form, with or without the service in front.
    channel->SetShortMethodNamesEnabled(c.short_names);
    channel->Open();
    Run();
    // The connection keeps the messages of earlier rows, so the reply is found by comparing with
    // this count.
    const size_t before = StatusReplies().size();
    ZynRpcMessage m = Data(*channel, 33, 4);
    if (!c.method.empty()) m.set_method_name(c.method);
    if (c.carried_status) {
      m.mutable_rpc_control()->mutable_status()->set_code(
          static_cast<quorix::zyn::rpc::RpcStatusMsg::StatusCode>(*c.carried_status));
    }
    channel->Receive(Received(m));
    Run();
    const std::vector<ZynRpcMessage> replies = StatusReplies();
    if (!c.reply) {
      EXPECT_EQ(replies.size(), before);
      continue;
    }
    ASSERT_EQ(replies.size(), before + 1);
    EXPECT_EQ(replies.back().rpc_control().status().code(), *c.reply);
    // The reply names the call it refuses, which lets the peer end the right one.
    EXPECT_EQ(replies.back().call_id(), 33u);
    EXPECT_FALSE(replies.back().rpc_control().status().has_message());
    channel->Close(false, CloseReason::SHUTDOWN);
    Run();
  }
}

// Sends the same first message for call 5 twice. The first copy creates the call; the second must
// be refused without harm to the call that is already running.
TEST_F(RpcChannelTest, SecondFirstMessageForALiveCallIsRefused) {
  auto channel = Server();
  channel->Open();
  Run();
  // A Sum call stays open until the client ends its stream.
  for (int i = 0; i < 2; ++i) {
    ZynRpcMessage first = Data(*channel, 5, 0);
    first.set_method_name("Sum");
    first.set_payload(serialize(testing::Header("", "abcd")));
    channel->Receive(Received(first));
    // Run inside the loop, so that the call is alive before the second copy arrives.
    Run();
  }
  const std::vector<ZynRpcMessage> replies = StatusReplies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].rpc_control().status().code(), 12);

  ZynRpcMessage end = Data(*channel, 5, 0);
  // A success status from the client ends its stream, and this makes the Sum call send its result.
  end.mutable_rpc_control()->mutable_status()->set_code(quorix::zyn::rpc::RpcStatusMsg::SUCCESS);
  channel->Receive(Received(end));
  Run();
  // The first call was undisturbed: it counted its own message only.
  quorix::zyn::rpc::HeaderMsg sum;
  ZynRpcMessage answer = Wire().back();
  ASSERT_TRUE(answer.has_payload());
  ASSERT_TRUE(sum.ParseFromArray(answer.get_payload().data(), static_cast<int>(answer.get_payload().size())));
  // The number before the slash is the count of messages. It would be 2 if the refused copy had
  // reached the call.
  EXPECT_EQ(sum.value(), "1/8");
}

}  // namespace
}  // namespace zyn::rpc
