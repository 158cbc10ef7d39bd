// The service class and the stub that protoc-gen-zyn generates for
// quorix.zyn.test.Echo, driven end to end: an implementation of the generated
// Echo::Service is registered in a real RpcServiceRegistry on the server
// side, and the generated Echo::Stub calls it over a client channel and a
// server channel joined by the in-memory connection pair. Each side runs two
// loops, as a provider does: one that dispatches received messages and one
// that runs channels, calls, handlers and observers.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/asio_event_loop.h"
#include "quorix/zyn/test/echo.zyn.h"
#include "rpc/connection/rpc_channel_factory.h"
#include "rpc/connection/rpc_channel_impl.h"
#include "rpc/connection/rpc_channel_scheduler.h"
#include "rpc/connection/rpc_service_registry.h"
#include "tests/proto/echo_service.h"
#include "tests/rpc/connection/in_memory_connection.h"

namespace zyn::rpc {
namespace {

using quorix::zyn::test::Echo;
using quorix::zyn::test::EchoRequest;
using quorix::zyn::test::EchoResponse;
using testing::InMemoryConnection;

constexpr auto kDeadline = std::chrono::seconds(10);

// The names are compile-time texts, as the stub factory needs them.
static_assert(std::string_view(Echo::Stub::kFullName) == "quorix.zyn.test.Echo");
static_assert(std::string_view(Echo::Stub::kShortName) == "Echo");

EchoRequest Request(const std::string& text, uint32_t count = 0) {
  EchoRequest request;
  request.set_text(text);
  request.set_count(count);
  return request;
}

// Serves every method of Echo; Say also names the caller's client id.
class EchoImpl : public testing::EchoServiceImpl {
 public:
  Status Say(const ServerContext& context, const EchoRequest& request, Responder<EchoResponse> responder) override {
    responder.Complete(Response(request.text() + " from " + context.client_id(), 0));
    return Status(StatusCode::SUCCESS);
  }
};

// Serves nothing: every method keeps the generated default.
class EmptyEcho : public Echo::Service {};

// Records what a call delivers to its observer. Filled on the client's user
// dispatcher and read by the test once `finished` is ready.
class RecordingObserver : public CallObserver<EchoResponse> {
 private:
  std::promise<void> done_;

 public:
  void Next(const EchoResponse& response) override {
    if (on_next) on_next(response);
    received.push_back(response);
  }
  void RemoteStatus(const Status& status) override { remote_status = status; }
  void CallStatus(const Status& status) override {
    final_status = status;
    ++call_statuses;
    done_.set_value();
  }

  bool Finished() const { return finished.wait_for(kDeadline) == std::future_status::ready; }

  std::shared_future<void> finished = done_.get_future().share();
  std::function<void(const EchoResponse&)> on_next;
  std::vector<EchoResponse> received;
  Status remote_status;
  Status final_status;
  int call_statuses = 0;
};

// The loops and the registry, scheduler and channel factory of one end.
struct Side {
  Side(const std::string& name, uint32_t id)
      : user(AsioEventLoop::Options(), name + "-user"), io(AsioEventLoop::Options(), name + "-io") {
    registry = std::make_shared<RpcServiceRegistry>(id);
    scheduler = std::make_shared<RpcChannelScheduler>(id, user.dispatcher());
    factory = std::make_shared<RpcChannelFactory>(registry, scheduler, uuids, user.timers());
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

class GeneratedServiceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    stub_.reset();
    if (client_conn_) client_conn_->Close(CloseReason::SHUTDOWN);
    if (server_conn_) server_conn_->Close(CloseReason::SHUTDOWN);
    // Let the channels' queued close work run, so that they end their calls
    // and let go of each other before the loops stop.
    for (Side* side : {&client_, &server_}) {
      for (int round = 0; round < 2; ++round) {
        std::promise<void> barrier;
        side->user.dispatcher().Post([&barrier] { barrier.set_value(); });
        ASSERT_EQ(barrier.get_future().wait_for(kDeadline), std::future_status::ready);
      }
    }
    // The calls have ended: let go of the call handles the observers' hooks
    // hold while the objects those calls use are still there.
    for (const auto& observer : observers_) observer->on_next = nullptr;
  }

  // Makes the service the server serves (held by the fixture, so that calls
  // still ending on the loops never reach a destroyed one), then connects.
  template <class S>
  void Serve() {
    service_ = std::make_unique<S>();
    Connect(service_.get());
  }

  // Registers `service` on the server, joins the connections and opens a
  // stub's channel to the service.
  void Connect(ServiceBase* service) {
    ASSERT_TRUE(server_.registry->RegisterService(service, RpcServiceOptions()).ok());
    client_conn_ = std::make_shared<InMemoryConnection>(11, "tcp://10.0.0.2:443", client_.io.dispatcher(),
                                                        client_.user.dispatcher(), client_.factory, client_.registry);
    server_conn_ = std::make_shared<InMemoryConnection>(12, "tcp://10.0.0.1:50123", server_.io.dispatcher(),
                                                        server_.user.dispatcher(), server_.factory, server_.registry);
    InMemoryConnection::Join(client_conn_, server_conn_);

    std::shared_ptr<RpcChannel> channel = client_.factory->NewClientChannel("tcp://10.0.0.2:443", Echo::Stub::kFullName,
                                                                            client_conn_, RpcChannelOptions());
    std::promise<boost::system::error_code> opened;
    channel->Open(
        [&opened](const boost::system::error_code& ec, const std::shared_ptr<RpcChannel>&) { opened.set_value(ec); });
    auto outcome = opened.get_future();
    ASSERT_EQ(outcome.wait_for(kDeadline), std::future_status::ready);
    ASSERT_FALSE(outcome.get());

    ClientContext context;
    context.set_client_id("test-client");
    stub_ = std::make_unique<Echo::Stub>("test-client", "tcp://10.0.0.2:443", context, channel);
  }

  // Owned here, not by the test body, so that a call still running when an
  // assertion ends a test never reaches a destroyed observer: the loops stop
  // before the observers go.
  RecordingObserver& NewObserver() {
    observers_.push_back(std::make_unique<RecordingObserver>());
    return *observers_.back();
  }

  std::unique_ptr<ServiceBase> service_;
  std::vector<std::unique_ptr<RecordingObserver>> observers_;
  Side client_{"client", 1};
  Side server_{"server", 2};
  std::shared_ptr<InMemoryConnection> client_conn_;
  std::shared_ptr<InMemoryConnection> server_conn_;
  std::unique_ptr<Echo::Stub> stub_;
};

TEST_F(GeneratedServiceTest, ServiceDescribesItsNameAndMethodTypes) {
  EchoImpl service;
  const ServiceDescriptor& descriptor = service.service();
  EXPECT_STREQ(descriptor.full_name, "quorix.zyn.test.Echo");
  ASSERT_EQ(descriptor.methods.size(), 4u);
  struct Expected {
    const char* full_name;
    const char* short_name;
    RpcMethodType type;
  };
  const Expected expected[] = {
      {"quorix.zyn.test.Echo/Say", "Say", RMT_SIMPLE},
      {"quorix.zyn.test.Echo/Collect", "Collect", RMT_CLIENT_STREAMING},
      {"quorix.zyn.test.Echo/Repeat", "Repeat", RMT_SERVER_STREAMING},
      {"quorix.zyn.test.Echo/Chat", "Chat", RMT_BIDI_STREAMING},
  };
  for (size_t i = 0; i < descriptor.methods.size(); ++i) {
    const RpcMethod& method = descriptor.methods[i]->method();
    EXPECT_STREQ(method.full_name(), expected[i].full_name);
    EXPECT_STREQ(method.short_name(), expected[i].short_name);
    EXPECT_EQ(method.type(), expected[i].type) << method.ToString();
    EXPECT_EQ(method.side(), CallSide::SERVER) << method.ToString();
  }
  // Single-request methods share a handler; streaming ones make one per call.
  EXPECT_NE(descriptor.methods[0]->GetHandler(), nullptr);
  EXPECT_NE(descriptor.methods[1]->NewStreamHandler(), nullptr);
  EXPECT_NE(descriptor.methods[2]->GetHandler(), nullptr);
  EXPECT_NE(descriptor.methods[3]->NewStreamHandler(), nullptr);

  RpcServiceRegistry registry(7);
  ASSERT_TRUE(registry.RegisterService(&service, RpcServiceOptions()).ok());
  EXPECT_EQ(registry.GetServiceInfo("quorix.zyn.test.Echo").service, &service);
  EXPECT_EQ(registry.GetMethod("quorix.zyn.test.Echo/Chat"), descriptor.methods[3]);
}

TEST_F(GeneratedServiceTest, StubCallsEveryMethodKindThroughTheRegistry) {
  Serve<EchoImpl>();
  EXPECT_EQ(stub_->service_name(), "quorix.zyn.test.Echo");

  RecordingObserver& say = NewObserver();
  EXPECT_TRUE(stub_->Say(Request("hello"), &say));

  RecordingObserver& repeat = NewObserver();
  EXPECT_TRUE(stub_->Repeat(Request("xy", 3), &repeat));

  RecordingObserver& collect = NewObserver();
  CallChannel::CallHandle collecting = stub_->Collect(&collect);
  ASSERT_TRUE(collecting);
  for (const char* text : {"a", "b", "c"}) {
    const EchoRequest request = Request(text);
    collecting->Send(&request);
  }
  collecting->Done(Status(StatusCode::SUCCESS));

  // The client answers each echo with the next request, so the exchange
  // really goes back and forth.
  RecordingObserver& chat = NewObserver();
  CallChannel::CallHandle chatting = stub_->Chat(&chat);
  ASSERT_TRUE(chatting);
  chat.on_next = [chatting](const EchoResponse& response) {
    if (response.index() < 3) {
      const EchoRequest request = Request("more");
      chatting->Send(&request);
    } else {
      chatting->Done(Status(StatusCode::SUCCESS));
    }
  };
  const EchoRequest first = Request("hi");
  chatting->Send(&first);

  ASSERT_TRUE(say.Finished());
  EXPECT_TRUE(say.final_status.ok()) << say.final_status.ToString();
  ASSERT_EQ(say.received.size(), 1u);
  EXPECT_EQ(say.received[0].text(), "hello from test-client");

  ASSERT_TRUE(repeat.Finished());
  EXPECT_TRUE(repeat.final_status.ok()) << repeat.final_status.ToString();
  ASSERT_EQ(repeat.received.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(repeat.received[i].text(), "xy");
    EXPECT_EQ(repeat.received[i].index(), i + 1);
  }

  ASSERT_TRUE(collect.Finished());
  EXPECT_TRUE(collect.final_status.ok()) << collect.final_status.ToString();
  ASSERT_EQ(collect.received.size(), 1u);
  EXPECT_EQ(collect.received[0].text(), "a+b+c");
  EXPECT_EQ(collect.received[0].index(), 3u);

  ASSERT_TRUE(chat.Finished());
  EXPECT_TRUE(chat.final_status.ok()) << chat.final_status.ToString();
  ASSERT_EQ(chat.received.size(), 3u);
  EXPECT_EQ(chat.received[0].text(), "HI");
  EXPECT_EQ(chat.received[2].text(), "MORE");
  EXPECT_EQ(chat.received[2].index(), 3u);

  for (const RecordingObserver* observer : {&say, &repeat, &collect, &chat}) {
    EXPECT_EQ(observer->call_statuses, 1);
  }
}

TEST_F(GeneratedServiceTest, HandlerRefusalAndCallContextReachTheirEnds) {
  Serve<EchoImpl>();

  // A handler's refusal ends the call with its status.
  RecordingObserver& refused = NewObserver();
  stub_->Repeat(Request("xy", 0), &refused);
  ASSERT_TRUE(refused.Finished());
  EXPECT_EQ(refused.final_status.code, static_cast<int32_t>(StatusCode::INVALID_ARGUMENT))
      << refused.final_status.ToString();
  EXPECT_TRUE(refused.received.empty());

  // The call context given to the operation replaces the stub's.
  ClientContext other;
  other.set_client_id("someone-else");
  RecordingObserver& said = NewObserver();
  stub_->Say(other, Request("hi"), &said);
  ASSERT_TRUE(said.Finished());
  ASSERT_EQ(said.received.size(), 1u);
  EXPECT_EQ(said.received[0].text(), "hi from someone-else");
}

TEST_F(GeneratedServiceTest, MethodsAServiceDoesNotOverrideAreRefusedAsUnimplemented) {
  Serve<EmptyEcho>();

  RecordingObserver& say = NewObserver();
  stub_->Say(Request("hello"), &say);
  RecordingObserver& repeat = NewObserver();
  stub_->Repeat(Request("xy", 2), &repeat);
  RecordingObserver& collect = NewObserver();
  CallChannel::CallHandle collecting = stub_->Collect(&collect);
  const EchoRequest request = Request("a");
  collecting->Send(&request);
  collecting->Done(Status(StatusCode::SUCCESS));
  // A call's first message goes out with its first request.
  RecordingObserver& chat = NewObserver();
  CallChannel::CallHandle chatting = stub_->Chat(&chat);
  chatting->Send(&request);

  for (RecordingObserver* observer : {&say, &repeat, &collect, &chat}) {
    ASSERT_TRUE(observer->Finished());
    EXPECT_EQ(observer->final_status.code, static_cast<int32_t>(StatusCode::UNIMPLEMENTED))
        << observer->final_status.ToString();
    EXPECT_TRUE(observer->received.empty());
    EXPECT_EQ(observer->call_statuses, 1);
  }
}

}  // namespace
}  // namespace zyn::rpc
