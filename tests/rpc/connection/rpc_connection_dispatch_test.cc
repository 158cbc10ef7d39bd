// Dispatch of stream messages by RpcConnection, driven by a raw wire peer:
// streams to local services reach their server channel, refused streams are
// answered with the status the table gives, forwarded streams are relayed
// as frames, and the thumbprint header cannot be forged.
#include <gtest/gtest.h>

#include "platform/runtime/digest.h"
#include "tests/rpc/connection/connection_harness.h"

namespace zyn::rpc::testing {
namespace {

constexpr char kThumbprint[] = "source-connection-thumbprint";

// Returns all values for the key in the order they appear. Duplicates stay visible this way, and
// the thumbprint tests depend on that to notice a leftover header.
std::vector<std::string> HeaderValues(const ZynRpcMessage& message, const std::string& key) {
  std::vector<std::string> values;
  for (const auto& h : message.header().headers()) {
    if (h.key() == key) values.push_back(h.value());
  }
  return values;
}

// Follows one stream from opening to close: the opening creates a channel at the highest common
// version, the data message reaches it, and the close from the peer removes it from the
// connection.
TEST(RpcConnectionDispatch, StreamToLocalServiceReachesItsChannel) {
  Harness h;
  NamedService service("test.Echo");
  ASSERT_TRUE(h.server().transport->registry().RegisterService(&service, {}).ok());
  // Port 0 lets the system pick a free port, so tests can run side by side.
  zyn::net::ConnectionPtr raw = h.NegotiatedRawPeer("tcp://127.0.0.1:0");

  const auto id = NewStreamId();
  ZynRpcMessage open = OpenStreamMessage(id, "test.Echo");
  open.mutable_stream_control()->mutable_stream_settings()->add_versions(1);
  open.mutable_stream_control()->mutable_stream_settings()->add_versions(2);
  open.mutable_stream_control()->mutable_stream_settings()->add_versions(3);
  // WriteMessage returns an error value, so false means that the message was written.
  ASSERT_FALSE(WriteMessage(raw, open));
  // Sent without waiting for an acknowledgement. The channel must already exist when this second
  // message is dispatched.
  ASSERT_FALSE(WriteMessage(raw, DataMessage(id, 7, "hello")));
  // The server works on its own time, so the test waits for the state it needs. The size check
  // comes first and guards the access to channels[0].
  ASSERT_TRUE(h.signal().WaitFor([&] {
    auto channels = h.server().factory->channels();
    return channels.size() == 1 && channels[0]->received_count() == 1;
  }));
  auto channel = h.server().factory->channels()[0];
  EXPECT_EQ(channel->service(), "test.Echo");
  EXPECT_EQ(channel->version(), 3);
  const ZynRpcMessage received = channel->received()[0];
  EXPECT_EQ(received.call_id(), 7u);
  EXPECT_EQ(PayloadText(received), "hello");

  ZynRpcMessage close;
  close.set_stream_id(id);
  close.mutable_stream_control()->set_close_stream(true);
  ASSERT_FALSE(WriteMessage(raw, close));
  ASSERT_TRUE(h.signal().WaitFor([&] { return !channel->closes().empty(); }));
  // The close came from the peer, so the channel is closed with that reason, and the flag is
  // false.
  EXPECT_EQ(channel->closes()[0], std::make_pair(false, CloseReason::CLOSED_BY_REMOTE));
  // The state of the connection is read inside RunSync and not directly from the test body.
  h.RunSync([&] { EXPECT_EQ(h.server().connection->channel_count(), 0u); });
}

// One refused stream: make builds the message for a given stream id, and code and text are what
// the status in the reply must hold. An empty text is compared too.
struct RefusalCase {
  const char* name;
  std::function<ZynRpcMessage(const boost::uuids::uuid&)> make;
  int32_t code;  // -1: the reply is a stream close
  std::string text;
};

// Sets a known call id, replacing one that is already there: the data row is built with call 1 and
// goes out with 42. The reply must repeat 42.
ZynRpcMessage WithCallId(ZynRpcMessage m) {
  m.set_call_id(42);
  return m;
}

class Refusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusals, AnsweredOnTheStream) {
  const RefusalCase& c = GetParam();
  Harness h;
  NamedService echo("test.Echo");
  RpcServiceOptions windowed;
  // The connection below uses flow control, and there a service without a receive window gets no
  // reply at all. This window keeps the rows for test.Echo on the path that answers.
  windowed.channel.flow_control.max_rx_window = 4096;
  ASSERT_TRUE(h.server().transport->registry().RegisterService(&echo, windowed).ok());
  RpcConnectionOptions options;
  options.flow_control.rx_window = 1 << 20;
  zyn::net::ConnectionPtr raw = h.NegotiatedRawPeer("tcp://127.0.0.1:0", options);

  const auto id = NewStreamId();
  ASSERT_FALSE(WriteMessage(raw, WithCallId(c.make(id))));
  auto reply = ReadMessage(raw);
  ASSERT_TRUE(reply);
  // The reply goes out on the id of the refused stream, although no channel was made for it.
  EXPECT_EQ(reply->stream_id(), id);
  if (c.code < 0) {
    EXPECT_TRUE(reply->close_stream());
  } else {
    ASSERT_TRUE(reply->rpc_control().has_status());
    EXPECT_EQ(reply->rpc_control().status().code(), c.code);
    EXPECT_EQ(reply->rpc_control().status().message(), c.text);
    EXPECT_EQ(reply->call_id(), 42u);
  }
  EXPECT_TRUE(h.server().factory->channels().empty());
  // A refusal concerns a single stream. The connection must stay up for its other streams.
  h.RunSync([&] { EXPECT_EQ(h.server().connection->state(), RpcConnection::CONNECTION_STATE_CONNECTED); });
}

INSTANTIATE_TEST_SUITE_P(
    Table, Refusals,
    ::testing::Values(
        RefusalCase{"data_on_unknown_stream", [](const auto& id) { return DataMessage(id, 1, "x"); }, 12, ""},
        RefusalCase{"open_without_service", [](const auto& id) { return OpenStreamMessage(id, ""); }, 12, ""},
        RefusalCase{"empty_destination",
                    [](const auto& id) {
                      ZynRpcMessage m = OpenStreamMessage(id, "test.Echo");
                      // A destination that is present but empty is an error of its own, unlike a
                      // missing one, which means that the service name decides.
                      m.set_destination("");
                      return m;
                    },
                    2, ""},
        RefusalCase{"unknown_service_forwarding_off",
                    [](const auto& id) { return OpenStreamMessage(id, "test.Missing"); }, 13,
                    "No Service test.Missing"},
        RefusalCase{"no_common_stream_version",
                    [](const auto& id) {
                      ZynRpcMessage m = OpenStreamMessage(id, "test.Echo");
                      // Version 7 is the sole offer, so no common version is found even though the
                      // service exists.
                      m.mutable_stream_control()->mutable_stream_settings()->add_versions(7);
                      return m;
                    },
                    11, ""},
        RefusalCase{"ack_for_unknown_stream",
                    [](const auto& id) {
                      ZynRpcMessage m;
                      m.set_stream_id(id);
                      // An acknowledgement for a stream the server does not know is answered with
                      // a close and no status, which is the -1 case.
                      m.mutable_stream_control()->set_ack_stream(true);
                      return m;
                    },
                    -1, ""}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// A stream whose service allows no receive window on a flow-controlled
// connection is dropped without a reply: the next thing the peer reads is
// the answer to its keep-alive request sent after it.
TEST(RpcConnectionDispatch, RefusedStreamWindowIsDroppedWithoutReply) {
  Harness h;
  NamedService windowless("test.NoWindow");
  // The empty options leave the service without a receive window, which together with the flow
  // control set below causes the drop.
  ASSERT_TRUE(h.server().transport->registry().RegisterService(&windowless, {}).ok());
  RpcConnectionOptions options;
  options.flow_control.rx_window = 1 << 20;
  zyn::net::ConnectionPtr raw = h.NegotiatedRawPeer("tcp://127.0.0.1:0", options);

  ASSERT_FALSE(WriteMessage(raw, WithCallId(OpenStreamMessage(NewStreamId(), "test.NoWindow"))));
  ZynRpcMessage request;
  request.mutable_frame()->mutable_keepalive_request()->set_id(4);
  request.mutable_frame()->mutable_keepalive_request()->set_timestamp(9);
  ASSERT_FALSE(WriteMessage(raw, request));
  // Reads past unrelated messages until the keep-alive response comes. A status or a close on the
  // way fails the test, and a failed read ends the loop through the assertion.
  for (;;) {
    auto reply = ReadMessage(raw);
    ASSERT_TRUE(reply) << "no keep-alive response";
    EXPECT_FALSE(reply->rpc_control().has_status() || reply->stream_control().has_close_stream())
        << reply->DebugString(true);
    if (reply->frame().has_keepalive_response()) break;
  }
  EXPECT_TRUE(h.server().factory->channels().empty());
  // The stream is dropped, but the connection still answers and stays connected.
  h.RunSync([&] { EXPECT_EQ(h.server().connection->state(), RpcConnection::CONNECTION_STATE_CONNECTED); });
}

// Follows a forwarded stream: the opening picks a forwarder by destination, later messages reuse
// it, and the close from the peer is answered here and gives the forwarder back.
TEST(RpcConnectionDispatch, ForeignDestinationIsRelayedAsFramesUntilClosed) {
  Harness h;
  h.server().transport->set_forwarding(true);
  zyn::net::ConnectionPtr raw = h.NegotiatedRawPeer("tcp://127.0.0.1:0");

  const auto id = NewStreamId();
  ZynRpcMessage open = OpenStreamMessage(id, "mp.Service");
  open.set_destination("other-node");
  ASSERT_FALSE(WriteMessage(raw, open));
  ASSERT_FALSE(WriteMessage(raw, DataMessage(id, 1, "payload")));
  FakeRemoteServices& table = h.server().transport->remote();
  // The pointer is tested before its frames are counted, since the forwarder does not exist until
  // the opening has been dispatched.
  ASSERT_TRUE(h.signal().WaitFor([&] { return table.forwarder(0) && table.forwarder(0)->frames().size() == 2; }));
  // Two messages but one request: the data message finds the forwarder through the stream and does
  // not ask the transport again.
  ASSERT_EQ(table.requests().size(), 1u);
  EXPECT_EQ(table.requests()[0].target, "zyn://other-node");
  EXPECT_EQ(table.requests()[0].priority, RPC_STREAM_PRIORITY_NORMAL);
  auto forwarder = table.forwarder(0);
  // In the order of the frames: the opening is marked discardable, the data message is not.
  EXPECT_EQ(forwarder->discardable(), (std::vector<bool>{true, false}));
  auto first = Reparse(forwarder->frames()[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->destination(), "other-node");  // relayed unchanged
  EXPECT_TRUE(HeaderValues(*first, kThumbprint).empty());
  auto second = Reparse(forwarder->frames()[1]);
  ASSERT_TRUE(second);
  EXPECT_EQ(PayloadText(*second), "payload");

  ZynRpcMessage close;
  close.set_stream_id(id);
  close.mutable_stream_control()->set_close_stream(true);
  ASSERT_FALSE(WriteMessage(raw, close));
  // The peer gets its close from this connection. By the time it is read, the frame count below
  // would show a relayed close.
  auto reply = ReadMessage(raw);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->stream_id(), id);
  EXPECT_TRUE(reply->close_stream());
  EXPECT_EQ(forwarder->frames().size(), 2u);  // the close itself is not relayed
  // The forwarder goes back to the table exactly once, after which the connection must have
  // forgotten the stream.
  ASSERT_TRUE(h.signal().WaitFor([&] { return table.released() == 1; }));
  h.RunSync([&] { EXPECT_FALSE(h.server().connection->HasForwarder(id)); });
}

TEST(RpcConnectionDispatch, UnreachableTargetIsAnsweredUnavailable) {
  Harness h;
  h.server().transport->set_forwarding(true);
  // Forwarding is on but the transport grants no forwarder. That gives the same code as with
  // forwarding off, with a different text.
  h.server().transport->remote().set_grant(false);
  zyn::net::ConnectionPtr raw = h.NegotiatedRawPeer("tcp://127.0.0.1:0");
  const auto id = NewStreamId();
  ASSERT_FALSE(WriteMessage(raw, OpenStreamMessage(id, "mp.Service")));
  auto reply = ReadMessage(raw);
  ASSERT_TRUE(reply);
  // Without a destination the target is made from the service name. The request is certain to be
  // recorded by now, because the reply has been read.
  EXPECT_EQ(h.server().transport->remote().requests()[0].target, "service://mp.Service");
  EXPECT_EQ(reply->rpc_control().status().code(), 13);
  EXPECT_EQ(reply->rpc_control().status().message(),
            "Requested service mp.Service is not registered with forwarder. Check with service provider");
}

// Forwarded openings, on each path a stream can be forwarded by: with the
// thumbprint option every one carries exactly the header made from the
// peer's certificate (none without one), whatever the peer sent; without it
// the peer's headers pass as received. The destination is dropped only for a
// stream that reached one of this process's ids; other headers and the
// payload are kept.
struct ThumbprintPeer {
  const char* name;
  const char* scheme;
  bool option;
};

// One way to choose a forwarder. An empty optional means that the field is absent, in the opening
// as sent and in the opening as relayed.
struct ForwardPath {
  const char* name;
  std::optional<std::string> destination;  // sent in the opening
  std::string target;                      // what the connection asks the transport for
  std::optional<std::string> relayed;      // destination of the relayed opening
};

// GoogleTest finds these overloads by argument type and prints the short name of a failing case
// instead of its raw bytes.
void PrintTo(const ThumbprintPeer& p, std::ostream* os) { *os << p.name; }
void PrintTo(const ForwardPath& p, std::ostream* os) { *os << p.name; }

class Thumbprint : public ::testing::TestWithParam<std::tuple<ThumbprintPeer, ForwardPath>> {};

// Builds an opening with two forged thumbprints, one other header and a payload, then checks the
// relayed frame for what was replaced, dropped and kept.
TEST_P(Thumbprint, EveryForwardedOpeningCarriesOnlyThisHopsHeader) {
  const auto& [peer, path] = GetParam();
  Harness h;
  h.server().transport->set_forwarding(true);
  zyn::net::ConnectionPtr raw = h.NegotiatedRawPeer(std::string(peer.scheme) + "://127.0.0.1:0", {}, peer.option);

  const auto id = NewStreamId();
  ZynRpcMessage open = OpenStreamMessage(id, "mp.Service");
  if (path.destination) open.set_destination(*path.destination);
  // Two copies, so that code which removes or replaces just the first match would fail.
  for (const char* value : {"forged-1", "forged-2"}) {
    auto* forged = open.mutable_header()->add_headers();
    forged->set_key(kThumbprint);
    forged->set_value(value);
  }
  // Placed after the forged headers, so it also shows that removing those does not take their
  // neighbour along.
  auto* other = open.mutable_header()->add_headers();
  other->set_key("x-request");
  other->set_value("kept");
  zyn::SharedBufferPtr payload(new zyn::SharedBuffer(4));
  std::memcpy(payload->data(), "body", 4);
  open.set_payload(payload);
  ASSERT_FALSE(WriteMessage(raw, open));

  FakeRemoteServices& table = h.server().transport->remote();
  ASSERT_TRUE(h.signal().WaitFor([&] { return table.forwarder(0) && table.forwarder(0)->frames().size() == 1; }));
  EXPECT_EQ(table.requests()[0].target, path.target);
  auto relayed = Reparse(table.forwarder(0)->frames()[0]);
  ASSERT_TRUE(relayed);
  // Presence and value are checked apart, because an unset destination also reads as an empty
  // string.
  EXPECT_EQ(relayed->has_destination(), path.relayed.has_value());
  EXPECT_EQ(relayed->destination(), path.relayed.value_or(""));
  EXPECT_TRUE(relayed->open_stream());
  EXPECT_EQ(relayed->service(), "mp.Service");
  EXPECT_EQ(PayloadText(*relayed), "body");
  EXPECT_EQ(HeaderValues(*relayed, "x-request"), std::vector<std::string>{"kept"});

  // Stays empty for "tcp" with the option on: the forged values are gone and there is no
  // certificate to make a new one from.
  std::vector<std::string> expected;
  if (!peer.option) {
    expected = {"forged-1", "forged-2"};
  } else if (std::string(peer.scheme) == "ssl") {
    // The first certificate in the file is the one whose SHA-256 digest, written in hex, makes up
    // the header.
    const auto cert = zyn::net::X509Certificate::FromPemFileNew(TestCertificate::Get().cert)[0];
    expected.push_back(zyn::crypto::DigestToHexString(cert->sha256_digest()));
  }
  // Compares the whole list, so a missing, extra or reordered value fails as well as a wrong one.
  EXPECT_EQ(HeaderValues(*relayed, kThumbprint), expected);
}

// Four peers times three paths give twelve cases, with names such as tls_with_option_own_id. With
// "server-id", an id of this process, the destination is dropped and the target falls back to the
// service name; "other-node" is kept in both.
INSTANTIATE_TEST_SUITE_P(
    Table, Thumbprint,
    ::testing::Combine(::testing::Values(ThumbprintPeer{"tls_with_option", "ssl", true},
                                         ThumbprintPeer{"tcp_with_option", "tcp", true},
                                         ThumbprintPeer{"tls_without_option", "ssl", false},
                                         ThumbprintPeer{"tcp_without_option", "tcp", false}),
                       ::testing::Values(ForwardPath{"own_id", "server-id", "service://mp.Service", std::nullopt},
                                         ForwardPath{"other_id", "other-node", "zyn://other-node", "other-node"},
                                         ForwardPath{"service_name", std::nullopt, "service://mp.Service",
                                                     std::nullopt})),
    [](const auto& info) { return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name; });

}  // namespace
}  // namespace zyn::rpc::testing
