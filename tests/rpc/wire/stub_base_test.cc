/*
 * Tests how StubBase objects share state: copies refer to one channel, which is closed with
 * CLOSED_BY_USER when the last holder of that state, a stub or a shared_context() pointer, lets
 * go. A fake channel records its closes and its close callback, so ownership is checked by what
 * the channel was told, not by reference counts. The last test takes one unary call through its
 * whole path: the stub supplies channel and context, a hand-built answer goes to Receive, and an
 * adapter turns it into observer callbacks.
 */
#include "rpc/wire/stub_base.h"

#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/wire/call_observer.h"
#include "tests/rpc/wire/call_doubles.h"

namespace zyn::rpc {
namespace {

using testing::FakeCallChannel;

ClientContext ContextWith(const std::string& name, const std::string& value) {
  ClientContext context;
  context.Add(name, value);
  return context;
}

StubBase MakeStub(const std::shared_ptr<FakeCallChannel>& channel) {
  return StubBase("a.b.EchoService", "/a.b.EchoService/", ContextWith("k", "v"), channel);
}

TEST(StubBase, CopiesShareOneChannelAndTheLastOneClosesIt) {
  auto channel = std::make_shared<FakeCallChannel>();
  // The optionals let the test end each stub's life at a chosen point. The test's own channel
  // pointer does not hold back the close; only the stubs count.
  std::optional<StubBase> stub(MakeStub(channel));
  std::optional<StubBase> copy(*stub);
  EXPECT_EQ(copy->stream_id(), stub->stream_id());
  EXPECT_EQ(copy->stream_id(), channel->stream_id());
  EXPECT_EQ(copy->channel(), stub->channel());
  EXPECT_EQ(copy->service_name(), "a.b.EchoService");
  EXPECT_EQ(copy->context().headers().at("k"), "v");

  stub.reset();
  EXPECT_TRUE(channel->closes().empty());
  copy.reset();
  EXPECT_EQ(channel->closes(), std::vector<CloseReason>{CloseReason::CLOSED_BY_USER});
}

TEST(StubBase, AssignmentClosesOnlyTheChannelItReleasedLast) {
  auto channel_a = std::make_shared<FakeCallChannel>();
  auto channel_b = std::make_shared<FakeCallChannel>();
  StubBase a = MakeStub(channel_a);
  StubBase b = MakeStub(channel_b);
  // b was the only stub on channel_b, so overwriting it closes that channel, while channel_a now
  // has two holders and stays open.
  b = a;
  EXPECT_EQ(channel_b->closes(), std::vector<CloseReason>{CloseReason::CLOSED_BY_USER});
  EXPECT_TRUE(channel_a->closes().empty());
  EXPECT_EQ(b.channel(), channel_a);
  // The reference keeps compilers from warning about a plain b = b. Releasing the old state before
  // taking the new one would close channel_a here.
  StubBase& same = b;
  b = same;  // self-assignment keeps the state
  EXPECT_TRUE(channel_a->closes().empty());
}

// A caller may keep using what it got from an accessor while the stub is assigned something else;
// references into the stub would change or dangle at that point.
TEST(StubBase, AccessorsReturnCopiesThatOutliveAnAssignment) {
  auto old_channel = std::make_shared<FakeCallChannel>();
  StubBase stub("s", "p", ContextWith("who", "old"), old_channel);
  std::shared_ptr<CallChannel> channel = stub.channel();
  ClientContext context = stub.context();
  stub = StubBase("s", "p", ContextWith("who", "new"), std::make_shared<FakeCallChannel>());
  EXPECT_EQ(context.headers().at("who"), "old");
  EXPECT_EQ(channel.get(), old_channel.get());
  EXPECT_EQ(stub.context().headers().at("who"), "new");
}

TEST(StubBase, SharedContextKeepsTheStateItPointsIntoUntilReleased) {
  auto old_channel = std::make_shared<FakeCallChannel>();
  StubBase stub("s", "p", ContextWith("who", "old"), old_channel);
  // Unlike context(), which copies, this pointer holds the whole state, so keeping it around
  // delays the close of the channel.
  std::shared_ptr<const ClientContext> context = stub.shared_context();
  stub = StubBase("s", "p", ContextWith("who", "new"), std::make_shared<FakeCallChannel>());
  EXPECT_EQ(context->headers().at("who"), "old");
  EXPECT_EQ(stub.shared_context()->headers().at("who"), "new");
  // The old state, and so its channel, lives while the pointer does.
  EXPECT_TRUE(old_channel->closes().empty());
  context.reset();
  EXPECT_EQ(old_channel->closes(), std::vector<CloseReason>{CloseReason::CLOSED_BY_USER});
}

// One thread keeps reassigning a stub while another copies and reads it. A reader may see either
// state, but a whole one: a context with its header and one of the two channels.
TEST(StubBase, ConcurrentCopiesAssignmentsAndReads) {
  auto channel_a = std::make_shared<FakeCallChannel>();
  auto channel_b = std::make_shared<FakeCallChannel>();
  StubBase a = MakeStub(channel_a);
  StubBase b = MakeStub(channel_b);
  StubBase shared = a;
  std::thread writer([&] {
    // a and b hold both states for the whole test, so no assignment here may ever drop a last
    // holder; a recorded close would mean the sharing went wrong.
    for (int i = 0; i < 200; ++i) shared = (i % 2) ? a : b;
  });
  for (int i = 0; i < 200; ++i) {
    StubBase copy(shared);
    EXPECT_FALSE(copy.context().headers().empty());
    EXPECT_TRUE(copy.channel() == channel_a || copy.channel() == channel_b);
    EXPECT_FALSE(shared.shared_context()->headers().empty());
    (void)shared.stream_id();
  }
  // The writer uses locals of this test by reference, so it must end before the checks and before
  // they go out of scope.
  writer.join();
  EXPECT_TRUE(channel_a->closes().empty());
  EXPECT_TRUE(channel_b->closes().empty());
}

// The callback belongs to the channel, not to the stub it was set through, so setting one through
// any copy replaces the one before.
TEST(StubBase, StreamDownIsTheSharedChannelsSingleCloseCallback) {
  auto channel = std::make_shared<FakeCallChannel>();
  StubBase stub = MakeStub(channel);
  StubBase copy = stub;
  std::vector<CloseReason> first, second;
  stub.SetOnStreamDown([&](CloseReason r) { first.push_back(r); });
  copy.SetOnStreamDown([&](CloseReason r) { second.push_back(r); });
  EXPECT_EQ(channel->set_on_close_calls(), 2);

  channel->Close(CloseReason::NETWORK_ERROR);  // the stream goes down on its own
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(second, std::vector<CloseReason>{CloseReason::NETWORK_ERROR});

  // Already closed: the callback is called at once with the recorded reason.
  std::vector<CloseReason> late;
  stub.SetOnStreamDown([&](CloseReason r) { late.push_back(r); });
  EXPECT_EQ(late, std::vector<CloseReason>{CloseReason::NETWORK_ERROR});
}

TEST(StubBase, EmptyStreamDownCallbackClearsTheChannelsCallback) {
  auto channel = std::make_shared<FakeCallChannel>();
  StubBase stub = MakeStub(channel);
  stub.SetOnStreamDown([](CloseReason) {});
  EXPECT_TRUE(channel->has_close_callback());
  // The empty callback must reach the channel as empty: wrapped in a lambda it would still count
  // as set.
  stub.SetOnStreamDown(StubBase::StreamDownCallback());
  EXPECT_FALSE(channel->has_close_callback());
}

// With a null channel the stream id is all zeros, and both setting a callback and destroying the
// stub must pass over the missing channel.
TEST(StubBase, WithoutChannelNothingIsClosed) {
  StubBase stub("s", "p", ClientContext(), nullptr);
  EXPECT_EQ(stub.channel(), nullptr);
  EXPECT_EQ(stub.stream_id(), boost::uuids::uuid{});
  stub.SetOnStreamDown([](CloseReason) {});
}

// A tcp endpoint keeps its address and port but gets the zyn scheme and the user part
// "connection".
TEST(StubEndpoint, ZynEndpointsStayOthersBecomeTheirRemoteId) {
  auto zyn = zyn::net::Endpoint::Parse("zyn://connection@10.0.0.1:443");
  ASSERT_TRUE(zyn);
  EXPECT_EQ(StubEndpoint(*zyn).uri(), zyn->uri());
  auto tcp = zyn::net::Endpoint::Parse("tcp://10.0.0.1:443");
  ASSERT_TRUE(tcp);
  EXPECT_EQ(StubEndpoint(*tcp).uri(), "zyn://connection@10.0.0.1:443");
}

// What a generated stub's adapter does: parse each payload for the observer.
class ObserverAdapter : public MessageConsumer {
 public:
  explicit ObserverAdapter(CallObserver<quorix::zyn::rpc::RpcStatusMsg>* observer) : observer_(observer) {}
  Status Prepare(const BaseContext&) override { return Status(StatusCode::SUCCESS); }
  // A payload that does not parse is reported to the caller as INVALID_ARGUMENT and never reaches
  // the observer.
  Status Next(const PayloadView& payload) override {
    quorix::zyn::rpc::RpcStatusMsg response;
    if (!response.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
      return Status(StatusCode::INVALID_ARGUMENT);
    }
    observer_->Next(response);
    return Status(StatusCode::SUCCESS);
  }
  // The argument is the outcome being reported; the returned status only says that the adapter
  // handled it.
  Status RemoteStatus(const Status& status) override {
    observer_->RemoteStatus(status);
    return Status(StatusCode::SUCCESS);
  }
  Status CallStatus(const Status& status) override {
    observer_->CallStatus(status);
    return Status(StatusCode::SUCCESS);
  }

 private:
  // Borrowed, not owned: the observer has to outlive every callback the call can still make.
  CallObserver<quorix::zyn::rpc::RpcStatusMsg>* observer_;
};

// RemoteStatus is not overridden, so the base class has to supply a body for it; the adapter calls
// it all the same.
class RecordingObserver : public CallObserver<quorix::zyn::rpc::RpcStatusMsg> {
 public:
  void Next(const quorix::zyn::rpc::RpcStatusMsg& response) override { responses.push_back(response.message()); }
  void CallStatus(const Status& status) override { ended.push_back(status.code); }
  std::vector<std::string> responses;
  std::vector<int32_t> ended;
};

TEST(StubBase, UnaryCallThroughTheStubsChannelReachesADefaultObserver) {
  auto channel = std::make_shared<FakeCallChannel>();
  StubBase stub = MakeStub(channel);
  static const RpcMethod kEcho("", "", "", "Echo", "a.b.EchoService/Echo", RMT_SIMPLE, CallSide::CLIENT);
  CallChannel::CallHandle handle = stub.channel()->NewCall(kEcho);
  ASSERT_TRUE(handle);
  // The cast holds only while the fake channel hands out RpcCall objects.
  RpcCallPtr call(static_cast<RpcCall*>(handle.get()));
  RecordingObserver observer;
  call->Start(stub.context(), std::make_shared<ObserverAdapter>(&observer));
  quorix::zyn::rpc::RpcStatusMsg request;
  request.set_message("ping");
  call->Send(&request);
  channel->RunAll();

  quorix::zyn::rpc::RpcStatusMsg response;
  response.set_message("pong");
  ZynRpcMessage answer;
  answer.set_call_id(call->call_id());
  answer.set_payload(&response);
  // Payload and final status travel in one message, so a single Receive must both deliver "pong"
  // and end the call with code 0.
  FillStatusMsg(Status(StatusCode::SUCCESS), answer.mutable_rpc_control()->mutable_status());
  call->Receive(testing::AsReceived(answer));

  EXPECT_EQ(observer.responses, std::vector<std::string>{"pong"});
  EXPECT_EQ(observer.ended, std::vector<int32_t>{0});
  EXPECT_EQ(call->status().code, 0);
  // The header set on the stub's context by MakeStub must go out with the first message.
  EXPECT_EQ(channel->sent().at(0).header().headers(0).key(), "k");
}

}  // namespace
}  // namespace zyn::rpc
