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
// - A peer that does not take the answers to its calls is not read until it
//   does, the other peers are served meanwhile, and nothing is lost; a
//   connection that does not take relayed frames loses the relayed streams
//   that hold the most (RESOURCE_EXHAUSTED), not the source's reading.
// - Large frames received in part count against one budget for the
//   process: a connection with no room waits to be read, small calls go on,
//   and it is served once a frame in progress elsewhere ends.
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

#include <atomic>
#include <optional>

#include "rpc/connection/rpc_channel_impl.h"
#include "rpc/wire/egress_backlog.h"
#include "rpc/wire/zyn_rpc_message.h"
#include "tests/rpc/log_watch.h"
#include "tests/rpc/peer/echo_client.h"
#include "tests/rpc/peer/echo_service.h"
#include "tests/rpc/peer/peer_node.h"
#include "tests/support/wait.h"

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
    RpcFramePtr frame = Frame(message);
    WriteBytes(frame->data(), frame->size());
  }
  static RpcFramePtr Frame(ZynRpcMessage& message) {
    RpcFramePtr frame = message.Serialize(RpcFrame::FrameFormat::VERSION_2);
    frame->Finalize(false);
    return frame;
  }
  void WriteBytes(const uint8_t* data, size_t size) {
    for (size_t at = 0; at < size;) {
      const ssize_t n = send(fd_, data + at, size - at, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send");
      at += static_cast<size_t>(n);
    }
  }
  // Ends a write blocked on the other thread.
  void Shutdown() { shutdown(fd_, SHUT_RDWR); }
  // Settings offering versions 1 to 3, announcing `name`; waits for the
  // peer's.
  void Negotiate(const std::string& name) {
    ZynRpcMessage settings;
    for (uint32_t v : {1u, 2u, 3u}) settings.mutable_settings()->add_versions(v);
    settings.mutable_settings()->set_version(2);
    settings.mutable_settings()->add_endpoint_ids(name);
    Write(settings);
    if (!Read().has_settings()) throw std::runtime_error("no settings");
  }
  // A stream to Echo at version 1 (full method names, no flow control), for
  // `destination` when not empty; waits for its acknowledgement.
  boost::uuids::uuid OpenEcho(const std::string& destination = {}) {
    const boost::uuids::uuid id = UuidGenerator()();
    ZynRpcMessage open;
    open.set_stream_id(id);
    open.mutable_stream_control()->set_open_stream(true);
    open.mutable_stream_control()->set_service(kEcho);
    if (!destination.empty()) open.mutable_stream_control()->set_destination(destination);
    open.set_priority(RPC_STREAM_PRIORITY_NORMAL);
    open.mutable_stream_control()->mutable_stream_settings()->add_versions(1);
    Write(open);
    for (;;) {
      const ZynRpcMessage ack = Read();
      if (ack.stream_id() != id) continue;
      if (!ack.ack_stream()) throw std::runtime_error("stream refused");
      return id;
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

// A call of Echo `method` on stream `id` (version 1 names).
ZynRpcMessage EchoCall(const boost::uuids::uuid& id, uint64_t call, const std::string& method,
                       const EchoRequest& request) {
  ZynRpcMessage message;
  message.set_stream_id(id);
  message.set_call_id(call);
  message.set_method_name(std::string(kEcho) + "/" + method);
  message.set_payload(&request);
  FillStatusMsg(Status(StatusCode::SUCCESS), message.mutable_rpc_control()->mutable_status());
  return message;
}

// The connection of `node` whose peer announced `id`.
std::shared_ptr<RpcConnection> ConnectionOf(PeerNode& node, const std::string& id) {
  for (const auto& connection : node.connections()) {
    for (const std::string& announced : connection->remote_endpoint_ids()) {
      if (announced == id) return connection;
    }
  }
  return nullptr;
}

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
    EchoRecorder observer(false);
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
  EchoRecorder observer(false);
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

  EchoRecorder slow_observer(false);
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

namespace zyn::rpc::peer {
namespace {

using zyn::testing::WaitUntil;

// Small budgets so that a few MiB show the bounds.
constexpr uint64_t kEgressBudget = 4u << 20;

// A peer that pipelines calls on several streams and reads nothing is not
// read once the answers waiting for it reach the pause mark; another peer is
// served meanwhile; once it reads, every call is answered.
TEST(ConnectionEgressBudget, PeerNotTakingItsAnswersIsPausedAloneAndLosesNothing) {
  EchoService service;
  PeerNode::Options options = NodeOptions("server");
  options.connection.egress_budget = kEgressBudget;
  PeerNode server(options);
  ASSERT_TRUE(server.RegisterService(&service).ok());
  const zyn::net::Endpoint bound = server.Listen("tcp://127.0.0.1:0");
  RawPeer raw(bound);
  raw.Negotiate("raw");
  std::vector<boost::uuids::uuid> streams;
  for (int i = 0; i < 4; ++i) streams.push_back(raw.OpenEcho());

  // Far more answers than the socket buffers and the pause mark hold.
  constexpr uint64_t kCalls = 300;
  std::atomic<bool> write_failed{false};
  std::thread writer([&] {
    try {
      const EchoRequest request = Request(0);
      for (uint64_t call = 1; call <= kCalls; ++call) {
        ZynRpcMessage message = EchoCall(streams[call % streams.size()], call, "Say", request);
        raw.Write(message);
      }
    } catch (const std::exception&) {
      write_failed = true;
    }
  });
  struct Join {
    std::thread& thread;
    RawPeer& raw;
    ~Join() {
      raw.Shutdown();
      thread.join();
    }
  } join{writer, raw};

  std::shared_ptr<RpcConnection> connection;
  ASSERT_TRUE(WaitUntil([&] {
    connection = ConnectionOf(server, "raw");
    return connection && connection->read_state() == RpcConnection::READ_STATE_SUSPENDED &&
           connection->egress_answer_bytes() >= kEgressBudget / 4;
  }));
  // Paused near the mark, far below the 19 MiB of answers asked for.
  EXPECT_LE(connection->egress_bytes(), kEgressBudget / 2);

  // Another peer of the same node is served meanwhile; the first stays
  // paused.
  PeerNode other(NodeOptions("other"));
  std::string error;
  auto other_connection = other.Connect(bound, &error);
  ASSERT_TRUE(other_connection) << error;
  auto channel = other.OpenChannel(other_connection, kEcho, &error);
  ASSERT_TRUE(channel) << error;
  EchoClient echo("other", bound.uri(), channel);
  const EchoOutcome said = echo.Say("meanwhile", 3);
  ASSERT_TRUE(said.finished);
  EXPECT_TRUE(said.status.ok()) << said.status.ToString();
  EXPECT_EQ(connection->read_state(), RpcConnection::READ_STATE_SUSPENDED);
  EXPECT_LE(connection->egress_bytes(), kEgressBudget / 2);

  // Reading again: reading resumes and every call is answered.
  std::vector<bool> answered(kCalls + 1, false);
  uint64_t left = kCalls;
  while (left > 0) {
    const ZynRpcMessage reply = raw.Read();
    if (reply.stream_id().is_nil() || !reply.rpc_control().has_status()) continue;
    ASSERT_FALSE(reply.close_stream());
    ASSERT_LE(reply.call_id(), kCalls);
    EXPECT_EQ(reply.rpc_control().status().code(), 0) << reply.call_id();
    if (!answered[reply.call_id()]) --left;
    answered[reply.call_id()] = true;
  }
  EXPECT_FALSE(write_failed.load());
  EXPECT_TRUE(WaitUntil([&] { return connection->egress_bytes() == 0; }));
}

// Behind a forwarding hop, a peer that takes none of what is relayed to it
// loses the stream that holds the most once the waiting frames pass the
// hop's budget: its queued frames are dropped, it is told
// RESOURCE_EXHAUSTED and the stream is closed on both ends; its small
// stream on the same connection is kept and completes, the connection the
// frames came from is still read, and the peer's own connection stays.
TEST(ConnectionEgressBudget, RelayedStreamPastTheBudgetEndsWithResourceExhausted) {
  testing::LogWatch log;
  EchoService service;
  PeerNode hub(NodeOptions("hub"));
  ASSERT_TRUE(hub.RegisterService(&service).ok());
  const zyn::net::Endpoint hub_ep = hub.Listen("tcp://127.0.0.1:0");
  PeerNode::Options hop_options = NodeOptions("hop");
  hop_options.connection.egress_budget = kEgressBudget;
  PeerNode hop(hop_options);
  hop.EnableForwarding();
  const zyn::net::Endpoint hop_ep = hop.Listen("tcp://127.0.0.1:0");
  std::string error;
  ASSERT_TRUE(hop.Connect(hub_ep, &error)) << error;

  RawPeer raw(hop_ep);
  raw.Negotiate("raw");
  const boost::uuids::uuid id = raw.OpenEcho("hub");
  const boost::uuids::uuid small_id = raw.OpenEcho("hub");
  // A few KiB of replies on one stream, 25 MiB on the other, not read.
  constexpr uint32_t kSmallReplies = 300;
  EchoRequest small;
  small.set_text("small");
  small.set_count(kSmallReplies);
  ZynRpcMessage small_repeat = EchoCall(small_id, 1, "Repeat", small);
  raw.Write(small_repeat);
  ZynRpcMessage repeat = EchoCall(id, 1, "Repeat", Request(400));
  raw.Write(repeat);
  ASSERT_TRUE(log.WaitFor("with RESOURCE_EXHAUSTED"));
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& channel : ServerChannels(hub)) {
      if (channel->stream_id() == id) return false;
    }
    return true;
  }));
  const std::shared_ptr<RpcConnection> to_raw = ConnectionOf(hop, "raw");
  ASSERT_TRUE(to_raw);
  EXPECT_LE(to_raw->egress_bytes(), kEgressBudget);

  // The hub connection is still read: another stream through it completes.
  PeerNode fast(NodeOptions("fast"));
  auto fast_connection = fast.Connect(hop_ep, &error);
  ASSERT_TRUE(fast_connection) << error;
  auto channel = fast.OpenChannel(fast_connection, kEcho, &error, "zyn://hub");
  ASSERT_TRUE(channel) << error;
  EchoClient echo("fast", "zyn://hub", channel);
  const EchoOutcome said = echo.Say("through the hop", 2);
  ASSERT_TRUE(said.finished);
  EXPECT_TRUE(said.status.ok()) << said.status.ToString();

  // The slow peer reads what was written before the end, then the end; the
  // small stream completes.
  std::optional<int32_t> code;
  std::optional<int32_t> small_code;
  bool closed = false;
  uint32_t small_replies = 0;
  while (!closed || !small_code) {
    const ZynRpcMessage message = raw.Read();
    if (message.stream_id() == small_id) {
      ASSERT_FALSE(message.close_stream());
      if (message.has_payload()) ++small_replies;
      if (message.rpc_control().has_status()) small_code = message.rpc_control().status().code();
      continue;
    }
    if (message.stream_id() != id) continue;
    if (message.rpc_control().has_status() && !message.has_call_id()) code = message.rpc_control().status().code();
    if (message.close_stream()) closed = true;
  }
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, static_cast<int32_t>(StatusCode::RESOURCE_EXHAUSTED));
  EXPECT_EQ(*small_code, 0);
  EXPECT_EQ(small_replies, kSmallReplies);
  EXPECT_EQ(to_raw->state(), RpcConnection::CONNECTION_STATE_CONNECTED);
}

// With room for about one large frame in progress, a second connection's
// large frame waits in its socket (logged once), small calls go on, and it
// is read and answered once the first frame is complete.
TEST(PartialFrameBudget, LargeFrameWaitsForRoomAndIsServedOnceAnotherEnds) {
  testing::LogWatch log;
  constexpr size_t kText = 700 * 1024;
  EchoService service;
  PeerNode::Options options = NodeOptions("server");
  options.connection.partial_frame_budget = 1u << 20;
  PeerNode server(options);
  ASSERT_TRUE(server.RegisterService(&service).ok());
  const zyn::net::Endpoint bound = server.Listen("tcp://127.0.0.1:0");
  RawPeer first(bound), second(bound);
  first.Negotiate("first");
  second.Negotiate("second");
  const boost::uuids::uuid first_id = first.OpenEcho();
  const boost::uuids::uuid second_id = second.OpenEcho();
  EchoRequest request;
  request.set_text(std::string(kText, 'p'));
  ZynRpcMessage first_call = EchoCall(first_id, 1, "Say", request);
  ZynRpcMessage second_call = EchoCall(second_id, 1, "Say", request);
  const RpcFramePtr first_frame = RawPeer::Frame(first_call);
  const RpcFramePtr second_frame = RawPeer::Frame(second_call);
  const uint64_t body = first_frame->size() - kRpcFrameHeaderSize;
  ASSERT_EQ(RpcConnection::PartialFrameBytes(), 0u);

  // The first frame, all but its last bytes: it holds its share.
  constexpr size_t kHeldBack = 1000;
  first.WriteBytes(first_frame->data(), first_frame->size() - kHeldBack);
  ASSERT_TRUE(WaitUntil([&] { return RpcConnection::PartialFrameBytes() == body; }));

  // The second, whole: no room for it.
  std::thread writer([&] { second.WriteBytes(second_frame->data(), second_frame->size()); });
  struct Join {
    std::thread& thread;
    RawPeer& raw;
    bool done = false;
    ~Join() {
      if (!done) raw.Shutdown();
      thread.join();
    }
  } join{writer, second};
  ASSERT_TRUE(log.WaitFor("connections with large frames wait to be read"));
  EXPECT_EQ(RpcConnection::PartialFrameBytes(), body);

  // Small calls are not held up.
  PeerNode other(NodeOptions("other"));
  std::string error;
  auto other_connection = other.Connect(bound, &error);
  ASSERT_TRUE(other_connection) << error;
  auto channel = other.OpenChannel(other_connection, kEcho, &error);
  ASSERT_TRUE(channel) << error;
  EchoClient echo("other", bound.uri(), channel);
  const EchoOutcome said = echo.Say("small", 1);
  ASSERT_TRUE(said.finished);
  EXPECT_TRUE(said.status.ok()) << said.status.ToString();

  // The first frame ends: it is answered, and then the second.
  first.WriteBytes(first_frame->data() + first_frame->size() - kHeldBack, kHeldBack);
  for (RawPeer* raw : {&first, &second}) {
    for (;;) {
      const ZynRpcMessage reply = raw->Read();
      if (!reply.rpc_control().has_status()) continue;
      EXPECT_EQ(reply.rpc_control().status().code(), 0);
      EchoResponse response;
      const auto payload = reply.get_payload();
      ASSERT_TRUE(response.ParseFromArray(payload.data(), static_cast<int>(payload.size())));
      EXPECT_EQ(response.text().size(), kText);
      break;
    }
  }
  join.done = true;
  // The episode ends with the second frame's read.
  EXPECT_TRUE(log.WaitFor("have room again"));
  EXPECT_TRUE(WaitUntil([] { return RpcConnection::PartialFrameBytes() == 0; }));
}

}  // namespace
}  // namespace zyn::rpc::peer
