// Dispatch of stream messages by RpcConnection, driven by a raw wire peer:
// streams to local services reach their server channel, refused streams are
// answered with the status the table gives, forwarded streams are relayed
// as frames, and the thumbprint header cannot be forged.
#include <gtest/gtest.h>

#include "platform/runtime/digest.h"
#include "tests/rpc/connection/rpc_connection_test_support.h"

namespace zyn::rpc::testing {
namespace {

constexpr char kThumbprint[] = "source-connection-thumbprint";

std::vector<std::string> HeaderValues(const ZynRpcMessage& message, const std::string& key) {
  std::vector<std::string> values;
  for (const auto& h : message.header().headers()) {
    if (h.key() == key) values.push_back(h.value());
  }
  return values;
}

TEST(RpcConnectionDispatch, StreamToLocalServiceReachesItsChannel) {
  Harness h;
  NamedService service("test.Echo");
  ASSERT_TRUE(h.server().transport->registry().RegisterService(&service, {}).ok());
  zyn::net::ConnectionPtr raw = h.NegotiatedRawPeer("tcp://127.0.0.1:0");

  const auto id = NewStreamId();
  ZynRpcMessage open = OpenStreamMessage(id, "test.Echo");
  open.mutable_stream_control()->mutable_stream_settings()->add_versions(1);
  open.mutable_stream_control()->mutable_stream_settings()->add_versions(2);
  open.mutable_stream_control()->mutable_stream_settings()->add_versions(3);
  ASSERT_FALSE(WriteMessage(raw, open));
  ASSERT_FALSE(WriteMessage(raw, DataMessage(id, 7, "hello")));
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
  EXPECT_EQ(channel->closes()[0], std::make_pair(false, CloseReason::CLOSED_BY_REMOTE));
  h.RunSync([&] { EXPECT_EQ(h.server().connection->channel_count(), 0u); });
}

struct RefusalCase {
  const char* name;
  std::function<ZynRpcMessage(const boost::uuids::uuid&)> make;
  int32_t code;  // -1: the reply is a stream close
  std::string text;
};

ZynRpcMessage WithCallId(ZynRpcMessage m) {
  m.set_call_id(42);
  return m;
}

class Refusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusals, AnsweredOnTheStream) {
  const RefusalCase& c = GetParam();
  Harness h;
  NamedService echo("test.Echo");
  RpcServiceOptions no_window;  // max_rx_window 0 on a flow-controlled connection
  NamedService windowless("test.NoWindow");
  RpcServiceOptions windowed;
  windowed.channel.flow_control.max_rx_window = 4096;
  ASSERT_TRUE(h.server().transport->registry().RegisterService(&echo, windowed).ok());
  ASSERT_TRUE(h.server().transport->registry().RegisterService(&windowless, no_window).ok());
  RpcConnectionOptions options;
  options.flow_control.rx_window = 1 << 20;
  zyn::net::ConnectionPtr raw = h.NegotiatedRawPeer("tcp://127.0.0.1:0", options);

  const auto id = NewStreamId();
  ASSERT_FALSE(WriteMessage(raw, WithCallId(c.make(id))));
  auto reply = ReadMessage(raw);
  ASSERT_TRUE(reply);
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
                      m.mutable_stream_control()->mutable_stream_settings()->add_versions(7);
                      return m;
                    },
                    11, ""},
        RefusalCase{"stream_window_refused",
                    [](const auto& id) { return OpenStreamMessage(id, "test.NoWindow"); }, 12, ""},
        RefusalCase{"ack_for_unknown_stream",
                    [](const auto& id) {
                      ZynRpcMessage m;
                      m.set_stream_id(id);
                      m.mutable_stream_control()->set_ack_stream(true);
                      return m;
                    },
                    -1, ""}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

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
  ASSERT_TRUE(h.signal().WaitFor([&] { return table.forwarder(0) && table.forwarder(0)->frames().size() == 2; }));
  ASSERT_EQ(table.requests().size(), 1u);
  EXPECT_EQ(table.requests()[0].target, "zyn://other-node");
  EXPECT_EQ(table.requests()[0].priority, RPC_STREAM_PRIORITY_NORMAL);
  auto forwarder = table.forwarder(0);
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
  auto reply = ReadMessage(raw);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->stream_id(), id);
  EXPECT_TRUE(reply->close_stream());
  EXPECT_EQ(forwarder->frames().size(), 2u);  // the close itself is not relayed
  ASSERT_TRUE(h.signal().WaitFor([&] { return table.released() == 1; }));
  h.RunSync([&] { EXPECT_FALSE(h.server().connection->HasForwarder(id)); });
}

TEST(RpcConnectionDispatch, UnreachableTargetIsAnsweredUnavailable) {
  Harness h;
  h.server().transport->set_forwarding(true);
  h.server().transport->remote().set_grant(false);
  zyn::net::ConnectionPtr raw = h.NegotiatedRawPeer("tcp://127.0.0.1:0");
  const auto id = NewStreamId();
  ASSERT_FALSE(WriteMessage(raw, OpenStreamMessage(id, "mp.Service")));
  auto reply = ReadMessage(raw);
  ASSERT_TRUE(reply);
  EXPECT_EQ(h.server().transport->remote().requests()[0].target, "service://mp.Service");
  EXPECT_EQ(reply->rpc_control().status().code(), 13);
  EXPECT_EQ(reply->rpc_control().status().message(),
            "Requested service mp.Service is not registered with forwarder. Check with service provider");
}

// A stream addressed to this process for a service it does not host is
// forwarded by service name without its destination. With the thumbprint
// option the opening frame carries exactly the header made from the peer's
// certificate, whatever the peer sent, and keeps its payload.
struct ThumbprintCase {
  const char* name;
  const char* scheme;
  bool thumbprint;
  bool expect_real;   // one header with the certificate's digest
  bool expect_forged; // the peer's own header survives (the option is off)
};

class Thumbprint : public ::testing::TestWithParam<ThumbprintCase> {};

TEST_P(Thumbprint, LocalDestinationForwardedByService) {
  const ThumbprintCase& c = GetParam();
  Harness h;
  h.server().transport->set_forwarding(true);
  zyn::net::ConnectionPtr raw = h.NegotiatedRawPeer(std::string(c.scheme) + "://127.0.0.1:0", {}, c.thumbprint);

  const auto id = NewStreamId();
  ZynRpcMessage open = OpenStreamMessage(id, "mp.Service");
  open.set_destination("server-id");
  auto* forged = open.mutable_header()->add_headers();
  forged->set_key(kThumbprint);
  forged->set_value("forged");
  zyn::SharedBufferPtr payload(new zyn::SharedBuffer(4));
  std::memcpy(payload->data(), "body", 4);
  open.set_payload(payload);
  ASSERT_FALSE(WriteMessage(raw, open));

  FakeRemoteServices& table = h.server().transport->remote();
  ASSERT_TRUE(h.signal().WaitFor([&] { return table.forwarder(0) && table.forwarder(0)->frames().size() == 1; }));
  EXPECT_EQ(table.requests()[0].target, "service://mp.Service");
  auto relayed = Reparse(table.forwarder(0)->frames()[0]);
  ASSERT_TRUE(relayed);
  EXPECT_FALSE(relayed->has_destination());
  EXPECT_TRUE(relayed->open_stream());
  EXPECT_EQ(PayloadText(*relayed), "body");

  std::vector<std::string> expected;
  if (c.expect_forged) expected.push_back("forged");
  if (c.expect_real) {
    const auto cert = zyn::net::X509Certificate::FromPemFileNew(TestCertificate::Get().cert)[0];
    expected.push_back(zyn::crypto::DigestToHexString(cert->sha256_digest()));
  }
  EXPECT_EQ(HeaderValues(*relayed, kThumbprint), expected);
}

INSTANTIATE_TEST_SUITE_P(Table, Thumbprint,
                         ::testing::Values(ThumbprintCase{"tls_with_option", "ssl", true, true, false},
                                           ThumbprintCase{"tcp_with_option", "tcp", true, false, false},
                                           ThumbprintCase{"tcp_without_option", "tcp", false, false, true}),
                         [](const ::testing::TestParamInfo<ThumbprintCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace zyn::rpc::testing
