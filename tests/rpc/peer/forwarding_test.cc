// Stream forwarding across three processes: a serving zyn_test_peer that
// announces an endpoint id and the Echo service, a middle zyn_test_peer
// with forwarding on that holds a connection to it, and a client in this
// process connected to the middle only. Streams addressed to the serving
// peer by "zyn://" id or by "service://" name go through the middle and
// back for unary and streaming calls; a destination nobody announces is
// answered as unavailable; the serving process killed in the middle of a
// stream closes the forwarded stream at the client with a reason.
//
// Every peer is killed and reaped by its PeerProcess; every wait has a
// deadline.
#include <chrono>
#include <csignal>
#include <cstring>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/net/asio_net_transport.h"
#include "platform/net/endpoint.h"
#include "platform/runtime/digest.h"
#include "tests/rpc/connection/connection_harness.h"
#include "tests/rpc/peer/echo_client.h"
#include "tests/rpc/peer/peer_node.h"
#include "tests/rpc/peer/peer_process.h"

namespace zyn::rpc::peer {
namespace {

constexpr const char* kEcho = "quorix.zyn.test.Echo";
constexpr const char* kServingId = "serving-peer";

std::unique_ptr<PeerProcess> StartPeer(std::vector<std::string> extra, zyn::net::Endpoint& bound,
                                       std::string* upstream_line = nullptr) {
  std::vector<std::string> argv = {ZYN_TEST_PEER_PATH, "--listen", "tcp://127.0.0.1:0", "--no-keepalive"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto peer = std::make_unique<PeerProcess>(argv);
  if (upstream_line) {
    auto line = peer->WaitFor("upstream ");
    if (!line) throw std::runtime_error("the middle peer reported no upstream connection");
    *upstream_line = *line;
  }
  auto line = peer->WaitFor("listening ");
  if (!line) throw std::runtime_error("the peer printed no listening endpoint");
  bound = zyn::net::Endpoint(line->substr(std::string("listening ").size()));
  return peer;
}

PeerNode::Options ClientOptions() {
  PeerNode::Options options;
  options.name = "forwarding-client";
  options.endpoint_ids = {"forwarding-client"};
  options.connection.keepalive.enabled = false;
  return options;
}

// The serving peer and the middle connected to it.
struct Chain {
  Chain() {
    serving = StartPeer({"--endpoint-id", kServingId}, serving_ep);
    std::string upstream;
    middle = StartPeer({"--endpoint-id", "middle-peer", "--forward", "--no-echo", "--upstream", serving_ep.uri()},
                       middle_ep, &upstream);
    EXPECT_EQ(upstream, "upstream " + serving_ep.uri() + " ids=" + kServingId + " services=" + kEcho);
  }
  zyn::net::Endpoint serving_ep, middle_ep;
  std::unique_ptr<PeerProcess> serving, middle;
};

struct Destination {
  const char* name;
  std::string uri;
};

void PrintTo(const Destination& d, std::ostream* os) { *os << d.uri; }

class ForwardingTest : public ::testing::TestWithParam<Destination> {};

TEST_P(ForwardingTest, CallsGoThroughTheMiddleAndBack) {
  Chain chain;
  PeerNode client(ClientOptions());
  std::string error;
  auto connection = client.Connect(chain.middle_ep, &error);
  ASSERT_TRUE(connection) << error;
  // The middle serves nothing itself: the stream can only be relayed.
  EXPECT_TRUE(connection->remote_services().empty());

  auto channel = client.OpenChannel(connection, kEcho, &error, GetParam().uri);
  ASSERT_TRUE(channel) << error;
  EchoClient echo("forwarding-client", GetParam().uri, channel);

  auto say = echo.Say("hello", 9);
  ASSERT_TRUE(say.finished);
  ASSERT_TRUE(say.status.ok()) << say.status.ToString();
  ASSERT_EQ(say.responses.size(), 1u);
  EXPECT_EQ(say.responses[0].text(), "hello");
  EXPECT_EQ(say.responses[0].index(), 9u);

  // Large enough to span many reads and writes on both hops.
  const std::string big(128 * 1024, 'f');
  auto repeat = echo.Repeat(big, 8);
  ASSERT_TRUE(repeat.finished);
  ASSERT_TRUE(repeat.status.ok()) << repeat.status.ToString();
  ASSERT_EQ(repeat.responses.size(), 8u);
  for (uint32_t i = 0; i < 8; ++i) {
    EXPECT_EQ(repeat.responses[i].index(), i + 1);
    EXPECT_EQ(repeat.responses[i].text(), big);
  }

  auto collect = echo.Collect({"x", "y", "z"});
  ASSERT_TRUE(collect.finished);
  ASSERT_TRUE(collect.status.ok()) << collect.status.ToString();
  ASSERT_EQ(collect.responses.size(), 1u);
  EXPECT_EQ(collect.responses[0].text(), "x+y+z");

  auto chat = echo.Chat({"one", "two"});
  ASSERT_TRUE(chat.finished);
  ASSERT_TRUE(chat.status.ok()) << chat.status.ToString();
  ASSERT_EQ(chat.responses.size(), 2u);
  EXPECT_EQ(chat.responses[0].text(), "ONE");
  EXPECT_EQ(chat.responses[1].text(), "TWO");

  // Nothing went to the middle's own services: it has none.
  EXPECT_EQ(chain.middle->Finish(), 0);
  EXPECT_EQ(chain.serving->Finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(Destinations, ForwardingTest,
                         ::testing::Values(Destination{"EndpointId", std::string("zyn://") + kServingId},
                                           Destination{"ServiceName", std::string("service://") + kEcho}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ForwardingTest, UnannouncedDestinationIsUnavailable) {
  Chain chain;
  PeerNode client(ClientOptions());
  const std::string missing_service = "quorix.zyn.test.Missing";
  struct Case {
    std::string destination;
    std::string service;
  };
  const Case cases[] = {{"zyn://nobody-announces-this", kEcho}, {"service://" + missing_service, missing_service}};

  // On the wire: the middle answers the stream open with UNAVAILABLE.
  {
    zyn::net::AsioNetTransport net(client.provider().io_context());
    boost::system::error_code ec;
    zyn::net::ConnectionPtr raw = net.NewConnection(chain.middle_ep, {}, ec);
    ASSERT_TRUE(raw) << ec.message();
    auto connected = std::make_shared<std::promise<boost::system::error_code>>();
    auto done = connected->get_future();
    raw->Connect([connected](const boost::system::error_code& e) { connected->set_value(e); });
    ASSERT_EQ(done.wait_for(kPeerDeadline), std::future_status::ready);
    ASSERT_FALSE(done.get());
    auto settings = testing::ReadMessage(raw);
    ASSERT_TRUE(settings && settings->has_settings());
    ASSERT_FALSE(testing::WriteMessage(raw, testing::SettingsMessage({1, 2, 3}, 2)));
    for (const Case& c : cases) {
      SCOPED_TRACE(c.destination);
      const boost::uuids::uuid id = testing::NewStreamId();
      ZynRpcMessage open = testing::OpenStreamMessage(id, c.service);
      const zyn::net::Endpoint destination(c.destination);
      if (destination.scheme() == "zyn") open.mutable_stream_control()->set_destination(destination.host());
      ASSERT_FALSE(testing::WriteMessage(raw, open));
      std::optional<ZynRpcMessage> reply;
      do {
        reply = testing::ReadMessage(raw);
      } while (reply && !(reply->stream_id() == id && reply->rpc_control().has_status()));
      ASSERT_TRUE(reply) << "no status for the stream";
      EXPECT_EQ(reply->rpc_control().status().code(), quorix::zyn::rpc::RpcStatusMsg::UNAVAILABLE);
      EXPECT_NE(reply->rpc_control().status().message().find(c.service), std::string::npos)
          << reply->rpc_control().status().message();
    }
    raw->Close(zyn::net::CloseReason::LOCAL);
  }

  // Through the client's channel: the stream is closed by the middle before
  // it is acknowledged, long before the activation time-out.
  std::string error;
  auto connection = client.Connect(chain.middle_ep, &error);
  ASSERT_TRUE(connection) << error;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.OpenChannel(connection, c.service, &error, c.destination));
    EXPECT_EQ(error, "open stream: Transport endpoint is not connected (closed by remote)");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  // The middle's connection stays up for the streams that can be served.
  auto channel = client.OpenChannel(connection, kEcho, &error, std::string("zyn://") + kServingId);
  ASSERT_TRUE(channel) << error;
  EchoClient echo("forwarding-client", kServingId, channel);
  auto say = echo.Say("still there");
  ASSERT_TRUE(say.finished);
  EXPECT_TRUE(say.status.ok()) << say.status.ToString();
}

TEST(ForwardingTest, ServingPeerKilledMidStreamClosesTheClientsStream) {
  Chain chain;
  PeerNode client(ClientOptions());
  std::string error;
  auto connection = client.Connect(chain.middle_ep, &error);
  ASSERT_TRUE(connection) << error;
  auto channel = client.OpenChannel(connection, kEcho, &error, std::string("zyn://") + kServingId);
  ASSERT_TRUE(channel) << error;
  EchoClient echo("forwarding-client", kServingId, channel);

  EchoRecorder* observer = nullptr;
  CallChannel::CallHandle call = echo.OpenChat(&observer);
  ASSERT_TRUE(call);
  const auto request = EchoClient::Request("before", 0);
  call->Send(&request);
  ASSERT_TRUE(observer->WaitReceived(1, std::chrono::steady_clock::now() + kPeerDeadline));

  ASSERT_TRUE(chain.serving->Signal(SIGKILL));
  const EchoOutcome outcome = observer->Wait(std::chrono::steady_clock::now() + kPeerDeadline);
  ASSERT_TRUE(outcome.finished) << "the forwarded stream was left open";
  EXPECT_FALSE(outcome.status.ok());
  EXPECT_FALSE(outcome.status.ToString().empty());
  EXPECT_EQ(outcome.received, 1u);
  // The middle saw its upstream connection go and lives on, and the
  // connection to it too.
  EXPECT_TRUE(chain.middle->WaitFor("closed "));
  EXPECT_NE(connection->state(), RpcConnection::CONNECTION_STATE_CLOSED);
  EXPECT_EQ(chain.middle->Finish(), 0);
}

// The "source-connection-thumbprint" header across processes: a raw client
// in this process, over TLS with a certificate or over plain TCP, opens
// streams through a middle zyn_test_peer to a raw serving end in this
// process, which reads the forwarded openings off the wire. With
// --insert-thumbprint every opening carries exactly the middle's header for
// the client's connection, whatever the client sent; without it the
// client's headers pass as received. Destination, service, other headers and
// payload are kept, except that a stream for the middle's own id loses its
// destination.
std::vector<std::string> HeaderValues(const ZynRpcMessage& message, const std::string& key) {
  std::vector<std::string> values;
  for (const auto& h : message.header().headers()) {
    if (h.key() == key) values.push_back(h.value());
  }
  return values;
}

class ThumbprintAcrossProcesses : public ::testing::TestWithParam<bool> {};

TEST_P(ThumbprintAcrossProcesses, ForwardedOpeningsCarryOnlyTheMiddlesHeader) {
  const bool insert = GetParam();
  constexpr const char* kHeader = "source-connection-thumbprint";
  constexpr const char* kService = "svc.Served";
  const auto& cert = testing::TestCertificate::Get();
  // The serving end's listener and the raw client's network layer; both use
  // the test certificate on TLS.
  testing::Harness h;
  h.AcceptRaw();
  const zyn::net::Endpoint serving = h.Listen("ssl://127.0.0.1:0");
  std::vector<std::string> argv = {ZYN_TEST_PEER_PATH,
                                   "--listen",
                                   "tcp://127.0.0.1:0",
                                   "--listen",
                                   "ssl://127.0.0.1:0",
                                   "--no-keepalive",
                                   "--endpoint-id",
                                   "middle-peer",
                                   "--forward",
                                   "--no-echo",
                                   "--cert",
                                   cert.cert,
                                   "--key",
                                   cert.key,
                                   "--ca",
                                   cert.cert,
                                   "--upstream",
                                   serving.uri()};
  if (insert) argv.push_back("--insert-thumbprint");
  PeerProcess middle(argv);

  zyn::net::ConnectionPtr upstream = h.WaitRawAccepted();
  auto settings = testing::ReadMessage(upstream);
  ASSERT_TRUE(settings && settings->has_settings());
  ZynRpcMessage announce = testing::SettingsMessage({1, 2, 3}, 2);
  announce.mutable_settings()->clear_endpoint_ids();
  announce.mutable_settings()->clear_services();
  announce.mutable_settings()->add_endpoint_ids("serving-peer");
  announce.mutable_settings()->add_services(kService);
  ASSERT_FALSE(testing::WriteMessage(upstream, announce));
  ASSERT_TRUE(middle.WaitFor("upstream "));
  auto tcp_line = middle.WaitFor("listening ");
  auto ssl_line = middle.WaitFor("listening ");
  ASSERT_TRUE(tcp_line && ssl_line);
  const size_t prefix = std::string("listening ").size();

  const std::string digest =
      zyn::crypto::DigestToHexString(zyn::net::X509Certificate::FromPemFileNew(cert.cert)[0]->sha256_digest());
  struct Path {
    const char* name;
    std::optional<std::string> destination;  // sent
    std::optional<std::string> relayed;      // as the serving end reads it
  };
  const Path paths[] = {{"other id", "serving-peer", "serving-peer"},
                        {"service name", std::nullopt, std::nullopt},
                        {"middle's own id", "middle-peer", std::nullopt}};
  for (const bool tls : {true, false}) {
    zyn::net::ConnectionPtr client = h.RawConnect(zyn::net::Endpoint((tls ? *ssl_line : *tcp_line).substr(prefix)));
    auto theirs = testing::ReadMessage(client);
    ASSERT_TRUE(theirs && theirs->has_settings());
    ASSERT_FALSE(testing::WriteMessage(client, testing::SettingsMessage({1, 2, 3}, 2)));
    for (const Path& path : paths) {
      SCOPED_TRACE(std::string(tls ? "tls, " : "tcp, ") + path.name);
      const boost::uuids::uuid id = testing::NewStreamId();
      ZynRpcMessage open = testing::OpenStreamMessage(id, kService);
      if (path.destination) open.set_destination(*path.destination);
      for (const char* value : {"forged-1", "forged-2"}) {
        auto* forged = open.mutable_header()->add_headers();
        forged->set_key(kHeader);
        forged->set_value(value);
      }
      auto* other = open.mutable_header()->add_headers();
      other->set_key("x-request");
      other->set_value("kept");
      zyn::SharedBufferPtr payload(new zyn::SharedBuffer(4));
      std::memcpy(payload->data(), "body", 4);
      open.set_payload(payload);
      ASSERT_FALSE(testing::WriteMessage(client, open));

      std::optional<ZynRpcMessage> relayed;
      do {
        relayed = testing::ReadMessage(upstream);
      } while (relayed && relayed->stream_id() != id);
      ASSERT_TRUE(relayed) << "the opening was not forwarded";
      EXPECT_TRUE(relayed->open_stream());
      EXPECT_EQ(relayed->service(), kService);
      EXPECT_EQ(relayed->has_destination(), path.relayed.has_value());
      EXPECT_EQ(relayed->destination(), path.relayed.value_or(""));
      EXPECT_EQ(testing::PayloadText(*relayed), "body");
      EXPECT_EQ(HeaderValues(*relayed, "x-request"), std::vector<std::string>{"kept"});
      std::vector<std::string> expected = {"forged-1", "forged-2"};
      if (insert) expected = tls ? std::vector<std::string>{digest} : std::vector<std::string>{};
      EXPECT_EQ(HeaderValues(*relayed, kHeader), expected);
    }
    client->Close(zyn::net::CloseReason::LOCAL);
  }
  upstream->Close(zyn::net::CloseReason::LOCAL);
  EXPECT_EQ(middle.Finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(Switch, ThumbprintAcrossProcesses, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "On" : "Off"); });

}  // namespace
}  // namespace zyn::rpc::peer
