// Calls of every kind between a client channel and a server channel joined by
// the in-memory connection pair, through the service registry to registered
// methods. Each side runs two loops, as a provider does: one on which
// received messages are dispatched (the network side) and one on which the
// channel scheduler runs channels, calls and handlers (the user side).
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/pointer_cast.hpp>

#include "platform/runtime/asio_event_loop.h"
#include "rpc/connection/rpc_channel_factory.h"
#include "rpc/connection/rpc_channel_impl.h"
#include "rpc/connection/rpc_channel_scheduler.h"
#include "rpc/connection/rpc_service_registry.h"
#include "rpc/connection/rpc_stream_info.h"
#include "tests/rpc/connection/in_memory_connection.h"
#include "tests/rpc/connection/test_service.h"

namespace zyn::rpc {
namespace {

using testing::EchoMethods;
using testing::Header;
using testing::InMemoryConnection;
using testing::RecordingConsumer;

constexpr auto kDeadline = std::chrono::seconds(10);

void SendMsg(const boost::intrusive_ptr<RpcCall>& call, const std::string& key, const std::string& value) {
  const quorix::zyn::rpc::HeaderMsg msg = Header(key, value);
  call->Send(&msg);
}

void CompleteMsg(const boost::intrusive_ptr<RpcCall>& call, const std::string& key, const std::string& value) {
  const quorix::zyn::rpc::HeaderMsg msg = Header(key, value);
  call->Complete(&msg, Status(StatusCode::SUCCESS));
}

// The loops and services of one end.
struct Side {
  Side(const std::string& name, uint32_t id, std::chrono::nanoseconds activation_timeout)
      : user(AsioEventLoop::Options(), name + "-user"), io(AsioEventLoop::Options(), name + "-io") {
    registry = std::make_shared<RpcServiceRegistry>(id);
    scheduler = std::make_shared<RpcChannelScheduler>(id, user.dispatcher());
    RpcChannelFactory::Options options;
    options.activation_timeout = activation_timeout;
    factory = std::make_shared<RpcChannelFactory>(registry, scheduler, uuids, user.timers(), options);
    user.RunAsync();
    io.RunAsync();
  }
  ~Side() {
    io.StopAndWait();
    user.StopAndWait();
  }

  AsioEventLoop user;
  AsioEventLoop io;
  UuidGenerator uuids;
  std::shared_ptr<RpcServiceRegistry> registry;
  std::shared_ptr<RpcChannelScheduler> scheduler;
  std::shared_ptr<RpcChannelFactory> factory;
};

// The connections apply local flow control, so a stream needs a non-zero
// window to be accepted.
struct Params {
  uint64_t client_window = 4096;
  uint64_t server_window = 4096;
  std::chrono::nanoseconds activation_timeout = RpcChannelImpl::kDefaultActivationTimeout;
};

class CallEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override { Build(Params()); }

  void Build(const Params& params) {
    TearDownSides();
    client_ = std::make_unique<Side>("client", 1, params.activation_timeout);
    server_ = std::make_unique<Side>("server", 2, params.activation_timeout);
    RpcServiceOptions service_options;
    service_options.channel.flow_control.max_rx_window = params.server_window;
    ASSERT_TRUE(server_->registry->RegisterService(&service_, service_options).ok());
    server_->registry->SetOnStreamClose([this](const RpcStreamInfo& info, CloseReason reason) {
      std::lock_guard<std::mutex> lock(mutex_);
      server_closes_.emplace_back(info, reason);
    });
    InMemoryConnection::Options options;
    options.local_flow_control = true;
    client_conn_ =
        std::make_shared<InMemoryConnection>(11, "tcp://10.0.0.2:443", client_->io.dispatcher(),
                                             client_->user.dispatcher(), client_->factory, client_->registry, options);
    server_conn_ =
        std::make_shared<InMemoryConnection>(12, "tcp://10.0.0.1:50123", server_->io.dispatcher(),
                                             server_->user.dispatcher(), server_->factory, server_->registry, options);
    InMemoryConnection::Join(client_conn_, server_conn_);
    client_window_ = params.client_window;
  }

  void TearDown() override { TearDownSides(); }

  void TearDownSides() {
    if (client_conn_) client_conn_->Close(CloseReason::SHUTDOWN);
    if (server_conn_) server_conn_->Close(CloseReason::SHUTDOWN);
    // Let the channels' queued close work run, so they end their calls and
    // let go of each other.
    for (Side* side : {client_.get(), server_.get()}) {
      if (side == nullptr) continue;
      for (int round = 0; round < 2; ++round) {
        std::promise<void> barrier;
        side->user.dispatcher().Post([&barrier] { barrier.set_value(); });
        barrier.get_future().wait_for(kDeadline);
      }
    }
    // Loops first, so that no task runs while the objects they use go.
    client_.reset();
    server_.reset();
    client_conn_.reset();
    server_conn_.reset();
  }

  // Opens a client stream to the echo service and waits for its outcome.
  std::shared_ptr<RpcChannelImpl> OpenChannel(boost::system::error_code* outcome = nullptr) {
    RpcChannelOptions options;
    options.flow_control.max_rx_window = client_window_;
    auto channel = std::dynamic_pointer_cast<RpcChannelImpl>(
        client_->factory->NewClientChannel("tcp://10.0.0.2:443", testing::kEchoService, client_conn_, options));
    std::promise<boost::system::error_code> opened;
    channel->Open(
        [&opened](const boost::system::error_code& ec, const std::shared_ptr<RpcChannel>&) { opened.set_value(ec); });
    auto future = opened.get_future();
    EXPECT_EQ(future.wait_for(kDeadline), std::future_status::ready);
    const boost::system::error_code ec = future.get();
    if (outcome != nullptr) *outcome = ec;
    return channel;
  }

  boost::intrusive_ptr<RpcCall> StartCall(const std::shared_ptr<RpcChannelImpl>& channel, const RpcMethod& method,
                                          const std::shared_ptr<RecordingConsumer>& consumer) {
    boost::intrusive_ptr<RpcCall> call = boost::static_pointer_cast<RpcCall>(channel->NewCall(method));
    call->Start(ClientContext(), consumer);
    return call;
  }

  static bool Finished(const RecordingConsumer& consumer) {
    return consumer.finished.wait_for(kDeadline) == std::future_status::ready;
  }

  // Every message a channel queued at a connection was counted out again.
  void ExpectBackPressureBalanced() {
    for (const auto& conn : {client_conn_, server_conn_}) {
      EXPECT_TRUE(conn->WaitFor([&] { return conn->rx_queued() == 0; }, kDeadline))
          << conn->ToString() << " still counts " << conn->rx_queued() << " waiting messages";
      EXPECT_EQ(conn->rx_queued_total(), conn->rx_dequeued_total());
    }
  }

  testing::EchoService service_;
  std::unique_ptr<Side> client_;
  std::unique_ptr<Side> server_;
  std::shared_ptr<InMemoryConnection> client_conn_;
  std::shared_ptr<InMemoryConnection> server_conn_;
  uint64_t client_window_ = 0;
  std::mutex mutex_;
  std::vector<std::pair<RpcStreamInfo, CloseReason>> server_closes_;
};

TEST_F(CallEndToEndTest, EveryCallKindCompletesThroughTheRegistry) {
  Build(Params{4096, 4096});
  boost::system::error_code opened;
  auto channel = OpenChannel(&opened);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(channel->is_active());
  EXPECT_EQ(channel->rpc_version(), 3u);
  EXPECT_TRUE(channel->ShortMethodNamesEnabled());
  EXPECT_TRUE(channel->FlowControlEnabled());

  auto unary = std::make_shared<RecordingConsumer>();
  CompleteMsg(StartCall(channel, EchoMethods::Echo(), unary), "k", "hello");

  auto server_streaming = std::make_shared<RecordingConsumer>();
  CompleteMsg(StartCall(channel, EchoMethods::Count(), server_streaming), "5", "xy");

  auto client_streaming = std::make_shared<RecordingConsumer>();
  auto sum = StartCall(channel, EchoMethods::Sum(), client_streaming);
  for (int i = 0; i < 3; ++i) SendMsg(sum, "", "abcd");
  sum->Done(Status(StatusCode::SUCCESS));

  auto bidi = std::make_shared<RecordingConsumer>();
  auto chat = StartCall(channel, EchoMethods::Chat(), bidi);
  SendMsg(chat, "a", "1");
  SendMsg(chat, "b", "2");
  chat->Done(Status(StatusCode::SUCCESS));

  ASSERT_TRUE(Finished(*unary));
  EXPECT_TRUE(unary->final_status.ok()) << unary->final_status.ToString();
  ASSERT_EQ(unary->received.size(), 1u);
  EXPECT_EQ(unary->received[0].value(), "hello");

  ASSERT_TRUE(Finished(*server_streaming));
  EXPECT_TRUE(server_streaming->final_status.ok()) << server_streaming->final_status.ToString();
  ASSERT_EQ(server_streaming->received.size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(server_streaming->received[i].key(), std::to_string(i + 1));

  ASSERT_TRUE(Finished(*client_streaming));
  EXPECT_TRUE(client_streaming->final_status.ok()) << client_streaming->final_status.ToString();
  ASSERT_EQ(client_streaming->received.size(), 1u);
  // Each HeaderMsg with an empty key and "abcd" is 8 bytes on the wire.
  EXPECT_EQ(client_streaming->received[0].value(), "3/24");

  ASSERT_TRUE(Finished(*bidi));
  EXPECT_TRUE(bidi->final_status.ok()) << bidi->final_status.ToString();
  ASSERT_EQ(bidi->received.size(), 2u);
  EXPECT_EQ(bidi->received[1].key(), "b");

  ExpectBackPressureBalanced();
}

TEST_F(CallEndToEndTest, LongExchangeOverSmallWindowsKeepsTheStreamOpen) {
  // Each side may have 200 bytes in flight; 100 round trips move many times
  // that, so the exchange lives on window updates.
  Build(Params{200, 200});
  auto channel = OpenChannel();
  auto consumer = std::make_shared<RecordingConsumer>();
  auto chat = StartCall(channel, EchoMethods::Chat(), consumer);
  const std::string value(60, 'v');
  int sent = 1;
  consumer->on_next = [&](const quorix::zyn::rpc::HeaderMsg&) {
    if (sent < 100) {
      ++sent;
      SendMsg(chat, std::to_string(sent), value);
    } else {
      chat->Done(Status(StatusCode::SUCCESS));
    }
  };
  SendMsg(chat, "1", value);

  ASSERT_TRUE(Finished(*consumer));
  EXPECT_TRUE(consumer->final_status.ok()) << consumer->final_status.ToString();
  EXPECT_EQ(consumer->received.size(), 100u);
  EXPECT_FALSE(channel->is_closed());
  ExpectBackPressureBalanced();
}

TEST_F(CallEndToEndTest, BurstBeyondThePeersWindowClosesTheStreamAsCongested) {
  // The server streams 10 x 100 bytes at once into a 300-byte client window.
  // The client grants more window only as it takes replies in, and a loaded
  // machine could let such grants reach the server between its sends, so the
  // whole burst would fit. The first reply therefore holds the client's user
  // loop, where replies are taken in and grants sent, until the server has
  // closed the stream.
  Build(Params{300, 4096});
  auto channel = OpenChannel();
  auto consumer = std::make_shared<RecordingConsumer>();
  const auto server_closed = [&] {
    std::lock_guard<std::mutex> lock(mutex_);
    return !server_closes_.empty();
  };
  bool held = false;  // on the client's user loop only
  consumer->on_next = [&](const quorix::zyn::rpc::HeaderMsg&) {
    if (held) return;
    held = true;
    EXPECT_TRUE(server_conn_->WaitFor(server_closed, kDeadline));
  };
  CompleteMsg(StartCall(channel, EchoMethods::Count(), consumer), "10", std::string(100, 'x'));

  ASSERT_TRUE(Finished(*consumer));
  EXPECT_FALSE(consumer->final_status.ok());
  // Each reply is 105 bytes on the wire: the window held two.
  EXPECT_EQ(consumer->received.size(), 2u);
  ASSERT_TRUE(server_conn_->WaitFor(server_closed, kDeadline));
  std::lock_guard<std::mutex> lock(mutex_);
  EXPECT_EQ(server_closes_[0].second, CloseReason::STREAM_CONGESTED);
  EXPECT_EQ(server_closes_[0].first.state, RPC_STREAM_STATE_CLOSED);
}

TEST_F(CallEndToEndTest, ClientCloseReachesTheServerChannel) {
  auto channel = OpenChannel();
  ASSERT_TRUE(server_conn_->WaitFor([&] { return server_conn_->channel_count() == 1; }, kDeadline));
  channel->Close(CloseReason::CLOSED_BY_USER);
  ASSERT_TRUE(server_conn_->WaitFor(
      [&] {
        std::lock_guard<std::mutex> lock(mutex_);
        return !server_closes_.empty();
      },
      kDeadline));
  std::lock_guard<std::mutex> lock(mutex_);
  EXPECT_EQ(server_closes_[0].second, CloseReason::CLOSED_BY_REMOTE);
  EXPECT_EQ(server_closes_[0].first.side, RPC_STREAM_SIDE_SERVICE);
  EXPECT_EQ(server_conn_->channel_count(), 0u);
  EXPECT_EQ(client_conn_->channel_count(), 0u);
}

TEST_F(CallEndToEndTest, UnacknowledgedStreamTimesOutWithNotConnected) {
  Build(Params{4096, 4096, std::chrono::milliseconds(50)});
  server_conn_->set_send_hook([](const ZynRpcMessage& message) -> std::optional<Status> {
    if (message.stream_control().has_ack_stream()) return Status(StatusCode::SUCCESS);  // lost
    return std::nullopt;
  });
  boost::system::error_code outcome;
  auto channel = OpenChannel(&outcome);
  EXPECT_EQ(outcome.value(), ENOTCONN);
  EXPECT_TRUE(channel->is_closed());
  // Closed by its own time-out: the peer is not told.
  for (const ZynRpcMessage& m : client_conn_->sent_messages()) EXPECT_FALSE(m.close_stream());
}

TEST_F(CallEndToEndTest, ConnectionDownEndsOpenCallsWithCommunicationError) {
  auto channel = OpenChannel();
  auto consumer = std::make_shared<RecordingConsumer>();
  auto chat = StartCall(channel, EchoMethods::Chat(), consumer);
  SendMsg(chat, "a", "1");
  ASSERT_TRUE(client_conn_->WaitFor([&] { return client_conn_->rx_consumed_total() >= 1; }, kDeadline));
  client_conn_->Close(CloseReason::NETWORK_ERROR);
  ASSERT_TRUE(Finished(*consumer));
  EXPECT_EQ(consumer->final_status.code, static_cast<int32_t>(StatusCode::COMMUNICATION_ERROR));
  EXPECT_TRUE(client_conn_->WaitFor([&] { return channel->is_closed(); }, kDeadline));
}

}  // namespace
}  // namespace zyn::rpc
