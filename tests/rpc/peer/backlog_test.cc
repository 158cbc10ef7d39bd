// What one stream can make a process hold when its reader is slow, between
// ends that both run this library over real sockets: a reader is made slow
// by blocking its node's loop (it then neither reads nor writes), and the
// bytes the writing end holds are read from its channels' and forwarders'
// own accounts.
//
// - A streaming handler that heeds its responder pauses once the stream is
//   full and goes on when the reader takes the replies again, with or
//   without stream flow control.
// - A handler that queues regardless loses its stream once the backlog is
//   past the hard bound, and what was queued for it is dropped; the
//   connection and its other streams go on.
// - Two ends loading one stream both ways at once both complete.
// - Behind a forwarding hop, a blocked reader costs its own stream only:
//   another stream on the same upstream connection completes meanwhile.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "rpc/connection/rpc_channel_impl.h"
#include "rpc/wire/egress_backlog.h"
#include "rpc/wire/zyn_rpc_message.h"
#include "tests/rpc/peer/echo_client.h"
#include "tests/rpc/peer/echo_service.h"
#include "tests/rpc/peer/peer_node.h"

namespace zyn::rpc::peer {
namespace {

using quorix::zyn::test::EchoRequest;
using quorix::zyn::test::EchoResponse;

constexpr const char* kEcho = "quorix.zyn.test.Echo";
constexpr size_t kSize = 64 * 1024;
// Far more than any bound: 125 MiB of replies.
constexpr uint32_t kReplies = 2000;

PeerNode::Options NodeOptions(const std::string& name, uint64_t service_window = 0) {
  PeerNode::Options options;
  options.name = name;
  options.endpoint_ids = {name};
  options.connection.keepalive.enabled = false;
  options.service_channel.flow_control.max_rx_window = service_window;
  return options;
}

// Blocks a node's loop until released: the node reads and writes nothing
// meanwhile.
class LoopBlock {
 public:
  explicit LoopBlock(PeerNode& node) {
    auto entered = std::make_shared<std::promise<void>>();
    std::future<void> in = entered->get_future();
    std::shared_future<void> release = release_.get_future().share();
    node.provider().dispatcher().Post([entered, release] {
      entered->set_value();
      release.wait();
    });
    in.wait();
  }
  ~LoopBlock() { Release(); }
  void Release() {
    if (released_) return;
    released_ = true;
    release_.set_value();
  }

 private:
  std::promise<void> release_;
  bool released_ = false;
};

// The server channels of `node`'s connections.
std::vector<std::shared_ptr<RpcChannelImpl>> ServerChannels(PeerNode& node) {
  std::vector<std::shared_ptr<RpcChannelImpl>> out;
  for (const auto& connection : node.connections()) {
    for (const auto& entry : connection->CopyChannels()) {
      auto channel = std::dynamic_pointer_cast<RpcChannelImpl>(entry.second);
      if (channel && channel->side() == RPC_CHANNEL_SIDE_SERVER) out.push_back(channel);
    }
  }
  return out;
}

// Waits until `done` holds, looking at the library's own state every
// millisecond, up to the peer deadline.
template <class Pred>
bool Eventually(Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + kPeerDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

EchoRequest Request(uint32_t count) {
  EchoRequest request;
  request.set_text(std::string(kSize, 'r'));
  request.set_count(count);
  return request;
}

// Repeat as a handler that never looks at its responder's answer.
class QueuingEcho : public EchoService {
 public:
  Status Repeat(const ServerContext&, const EchoRequest& request, Responder<EchoResponse> responder) override {
    for (uint32_t i = 1; i < request.count(); ++i) responder.Send(Response(request.text(), i));
    responder.Complete(Response(request.text(), request.count()));
    return Status(StatusCode::SUCCESS);
  }
};

struct Pair {
  explicit Pair(ServiceBase* service, uint64_t service_window = 0)
      : server(NodeOptions("server", service_window)), client(NodeOptions("client")) {
    EXPECT_TRUE(server.RegisterService(service).ok());
    const zyn::net::Endpoint bound = server.Listen("tcp://127.0.0.1:0");
    std::string error;
    connection = client.Connect(bound, &error);
    EXPECT_TRUE(connection) << error;
  }
  std::unique_ptr<EchoClient> NewClient() {
    std::string error;
    auto channel = client.OpenChannel(connection, kEcho, &error);
    EXPECT_TRUE(channel) << error;
    return std::make_unique<EchoClient>("client", connection->endpoint().uri(), channel);
  }
  PeerNode server;
  PeerNode client;
  std::shared_ptr<RpcConnection> connection;
};

// A peer on a plain socket with a 4 KiB receive buffer, writing and reading
// frames itself: it reads only when told to.
class RawPeer {
 public:
  explicit RawPeer(const zyn::net::Endpoint& endpoint) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(endpoint.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
  }
  ~RawPeer() { close(fd_); }

  void Write(ZynRpcMessage& message) {
    RpcFramePtr frame = message.Serialize(RpcFrame::FrameFormat::VERSION_2);
    frame->Finalize(false);
    for (size_t at = 0; at < frame->size();) {
      const ssize_t n = send(fd_, frame->data() + at, frame->size() - at, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send");
      at += static_cast<size_t>(n);
    }
  }
  ZynRpcMessage Read() {
    RpcFramePtr frame = RpcFrame::Allocate(RpcFrame::FrameFormat::UNDEFINED);
    frame->PrepareToReadHeader();
    ReadAll(frame->header_view().data(), kRpcFrameHeaderSize);
    if (!frame->PrepareToReadBody() || frame->too_big()) throw std::runtime_error("bad header");
    ReadAll(frame->body_view().data(), frame->body_view().size());
    ZynRpcMessage message;
    if (!frame->ParseBody() || !message.Deserialize(frame)) throw std::runtime_error("bad frame");
    return message;
  }

 private:
  void ReadAll(uint8_t* out, size_t size) {
    for (size_t at = 0; at < size;) {
      const ssize_t n = recv(fd_, out + at, size - at, 0);
      if (n <= 0) throw std::runtime_error("recv");
      at += static_cast<size_t>(n);
    }
  }
  int fd_ = -1;
};

// A flow-controlled stream whose replies are not taken holds the peer's
// requests, so its window stops growing: a peer that keeps to the window it
// was given stops, and is answered in full once it reads; one that sends past
// it loses the stream, not the connection.
TEST(StreamBacklog, FullFlowControlledStreamHoldsRequestsUntilTheReaderTakesReplies) {
  constexpr uint64_t kWindow = 8u << 20;
  for (const bool past_window : {false, true}) {
    SCOPED_TRACE(past_window ? "past the window" : "within the window");
    EchoService service;
    PeerNode server(NodeOptions("server", kWindow));
    ASSERT_TRUE(server.RegisterService(&service).ok());
    RawPeer raw(server.Listen("tcp://127.0.0.1:0"));

    ZynRpcMessage settings;
    settings.mutable_settings()->add_versions(1);
    settings.mutable_settings()->add_versions(2);
    settings.mutable_settings()->add_versions(3);
    settings.mutable_settings()->set_version(2);
    settings.mutable_settings()->add_endpoint_ids("raw");
    raw.Write(settings);
    ASSERT_TRUE(raw.Read().has_settings());
    const boost::uuids::uuid id = UuidGenerator()();
    ZynRpcMessage open;
    open.set_stream_id(id);
    open.mutable_stream_control()->set_open_stream(true);
    open.mutable_stream_control()->set_service(kEcho);
    open.set_priority(RPC_STREAM_PRIORITY_NORMAL);
    auto* stream_settings = open.mutable_stream_control()->mutable_stream_settings();
    for (uint32_t v : {1u, 2u, 3u}) stream_settings->add_versions(v);
    stream_settings->set_flow_control(1);
    raw.Write(open);
    ZynRpcMessage ack;
    do {
      ack = raw.Read();
    } while (!ack.ack_stream());
    ASSERT_TRUE(ack.has_stream_byte_offset());
    const uint64_t offset = ack.stream_byte_offset();
    EXPECT_EQ(offset, kWindow);

    EchoRequest request;
    request.set_text(std::string(kSize - 64, 's'));
    const uint64_t payload = request.ByteSizeLong();
    const uint64_t calls = offset / payload * (past_window ? 2 : 1);
    for (uint64_t call = 1; call <= calls; ++call) {
      ZynRpcMessage message;
      message.set_stream_id(id);
      message.set_call_id(call);
      message.set_method_name("Say");
      message.set_payload(&request);
      FillStatusMsg(Status(StatusCode::SUCCESS), message.mutable_rpc_control()->mutable_status());
      raw.Write(message);
    }

    if (past_window) {
      ASSERT_TRUE(Eventually([&] { return ServerChannels(server).empty(); }));
      EXPECT_EQ(server.connections().size(), 1u);
      continue;
    }
    std::shared_ptr<RpcChannelImpl> channel;
    ASSERT_TRUE(Eventually([&] {
      auto channels = ServerChannels(server);
      if (channels.size() != 1) return false;
      channel = channels[0];
      return channel->held_messages() > 0 && channel->queued_operations() == 0;
    }));
    EXPECT_LE(channel->egress_backlog().total(), EgressBacklog::kFullAbove + 2 * kSize);

    // Reading again: every call is answered.
    std::vector<bool> answered(calls + 1, false);
    uint64_t left = calls;
    while (left > 0) {
      const ZynRpcMessage reply = raw.Read();
      if (reply.stream_id() != id || !reply.rpc_control().has_status()) continue;
      ASSERT_FALSE(reply.close_stream());
      ASSERT_LE(reply.call_id(), calls);
      EXPECT_EQ(reply.rpc_control().status().code(), 0) << reply.call_id();
      if (!answered[reply.call_id()]) --left;
      answered[reply.call_id()] = true;
    }
    EXPECT_EQ(channel->held_messages(), 0u);
  }
}

TEST(StreamBacklog, StreamingHandlerPausesWhileTheReaderIsBlockedAndGoesOnAfter) {
  for (const uint64_t window : {uint64_t{0}, uint64_t{1} << 20}) {
    SCOPED_TRACE("server stream window " + std::to_string(window));
    EchoService service;
    Pair pair(&service, window);
    auto echo = pair.NewClient();
    EchoObserver observer(false);
    ASSERT_TRUE(echo->stub().Repeat(Request(kReplies), &observer));
    ASSERT_TRUE(observer.WaitReceived(1, std::chrono::steady_clock::now() + kPeerDeadline));
    LoopBlock reading_stops(pair.client);

    std::shared_ptr<RpcChannelImpl> channel;
    ASSERT_TRUE(Eventually([&] {
      auto channels = ServerChannels(pair.server);
      if (channels.size() != 1) return false;
      channel = channels[0];
      // The handler has nothing more queued though the stream holds more
      // than it may resume at: it paused.
      return channel->queued_operations() == 0 && channel->egress_backlog().total() > EgressBacklog::kDrainedAt;
    })) << (channel ? std::to_string(channel->egress_backlog().queued()) + " queued " +
                          std::to_string(channel->egress_backlog().pending()) + " pending " +
                          std::to_string(channel->queued_operations()) + " operations"
                    : std::string("no channel"));
    const EgressBacklog& backlog = channel->egress_backlog();
    EXPECT_LE(backlog.total(), EgressBacklog::kFullAbove + 2 * kSize);
    EXPECT_FALSE(observer.finished());

    reading_stops.Release();
    const EchoOutcome outcome = observer.Wait(std::chrono::steady_clock::now() + kPeerDeadline);
    ASSERT_TRUE(outcome.finished);
    EXPECT_TRUE(outcome.status.ok()) << outcome.status.ToString();
    EXPECT_EQ(outcome.received, kReplies);
    EXPECT_TRUE(Eventually([&] { return backlog.total() == 0; }));
  }
}

// Both ends write as fast as they can on one stream, each reading the
// other's: neither pauses its reading, so neither waits on the other.
TEST(StreamBacklog, BothDirectionsLoadedAtOnceComplete) {
  EchoService service;
  Pair pair(&service);
  auto echo = pair.NewClient();
  const std::vector<std::string> texts(1000, std::string(kSize, 'b'));
  const EchoOutcome outcome = echo->Chat(texts);
  ASSERT_TRUE(outcome.finished);
  EXPECT_TRUE(outcome.status.ok()) << outcome.status.ToString();
  EXPECT_EQ(outcome.received, texts.size());
}

TEST(StreamBacklog, StreamPastTheHardBoundIsClosedAndTheConnectionGoesOn) {
  QueuingEcho service;
  Pair pair(&service);
  auto echo = pair.NewClient();
  EchoObserver observer(false);
  ASSERT_TRUE(echo->stub().Repeat(Request(kReplies), &observer));
  ASSERT_TRUE(observer.WaitReceived(1, std::chrono::steady_clock::now() + kPeerDeadline));
  {
    LoopBlock reading_stops(pair.client);
    std::vector<std::shared_ptr<RpcChannelImpl>> channels = ServerChannels(pair.server);
    ASSERT_EQ(channels.size(), 1u);
    // The server closes the stream once its queued frames pass the bound,
    // and drops what it had queued for it: the peer is still not reading.
    ASSERT_TRUE(Eventually([&] { return ServerChannels(pair.server).empty(); }));
    EXPECT_LT(channels[0]->egress_backlog().queued(), EgressBacklog::kFullAbove);
  }
  const EchoOutcome outcome = observer.Wait(std::chrono::steady_clock::now() + kPeerDeadline);
  ASSERT_TRUE(outcome.finished);
  EXPECT_FALSE(outcome.status.ok());
  EXPECT_LT(outcome.received, kReplies);

  // The connection is the same and serves a new stream.
  ASSERT_EQ(pair.client.connections().size(), 1u);
  EXPECT_EQ(pair.client.connections()[0], pair.connection);
  auto again = pair.NewClient();
  const EchoOutcome said = again->Say("still here", 7);
  ASSERT_TRUE(said.finished);
  EXPECT_TRUE(said.status.ok()) << said.status.ToString();
}

TEST(StreamBacklog, BlockedReaderBehindAForwardingHopCostsOnlyItsOwnStream) {
  EchoService service;
  PeerNode hub(NodeOptions("hub"));
  ASSERT_TRUE(hub.RegisterService(&service).ok());
  const zyn::net::Endpoint hub_ep = hub.Listen("tcp://127.0.0.1:0");
  PeerNode hop(NodeOptions("hop"));
  hop.EnableForwarding();
  const zyn::net::Endpoint hop_ep = hop.Listen("tcp://127.0.0.1:0");
  std::string error;
  ASSERT_TRUE(hop.Connect(hub_ep, &error)) << error;

  PeerNode slow(NodeOptions("slow")), fast(NodeOptions("fast"));
  auto open = [&](PeerNode& node) {
    std::string why;
    auto connection = node.Connect(hop_ep, &why);
    EXPECT_TRUE(connection) << why;
    auto channel = node.OpenChannel(connection, kEcho, &why, "zyn://hub");
    EXPECT_TRUE(channel) << why;
    return std::make_unique<EchoClient>(node.options().name, "zyn://hub", channel);
  };
  auto slow_echo = open(slow);
  auto fast_echo = open(fast);

  EchoObserver slow_observer(false);
  ASSERT_TRUE(slow_echo->stub().Repeat(Request(kReplies), &slow_observer));
  ASSERT_TRUE(slow_observer.WaitReceived(1, std::chrono::steady_clock::now() + kPeerDeadline));
  LoopBlock slow_stops(slow);

  // With the slow reader blocked, the other stream over the same hub
  // connection runs to its end, and the hop drops the slow one once it holds
  // more than the bound for it.
  const EchoOutcome fast_outcome = fast_echo->Repeat(std::string(kSize, 'f'), kReplies, false);
  ASSERT_TRUE(fast_outcome.finished);
  EXPECT_TRUE(fast_outcome.status.ok()) << fast_outcome.status.ToString();
  EXPECT_EQ(fast_outcome.received, kReplies);
  // The hub learns of the drop: only the fast stream's channel is left.
  ASSERT_TRUE(Eventually([&] { return ServerChannels(hub).size() == 1; }));

  slow_stops.Release();
  const EchoOutcome slow_outcome = slow_observer.Wait(std::chrono::steady_clock::now() + kPeerDeadline);
  ASSERT_TRUE(slow_outcome.finished);
  EXPECT_FALSE(slow_outcome.status.ok());
  EXPECT_LT(slow_outcome.received, kReplies);
}

}  // namespace
}  // namespace zyn::rpc::peer
