/*
 * Covers what single steps with an immediate channel run cannot show: descriptions and log text,
 * several requests queued together, a second thread and reference counts. Start, Send, Cancel and
 * Done are queued until the test calls RunAll on the fake channel, whereas Receive acts at once,
 * so the position of RunAll decides what a test observes. StartedCall supplies a running call to
 * the receive, send, log and thread tests.
 */
#include "rpc/wire/rpc_call.h"

#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "logging/logger.h"
#include "rpc/wire/client_call.h"
#include "tests/logging/capture_log.h"
#include "tests/rpc/wire/call_doubles.h"

namespace zyn::rpc {
namespace {

using testing::FakeCallChannel;
using testing::Incoming;
using testing::RecordingConsumer;
using testing::Summaries;
using ID = RpcCall::State::ID;

using ::zyn::logging::testing::CaptureLog;

// The call type depends on the side, the description on the method. A client-streaming method is
// LOCAL_STREAMING for the client and REMOTE_STREAMING for the server, yet both describe it as
// ClientStreaming.
TEST(RpcCallText, DescriptionsAndTypesFollowSideAndMethod) {
  struct Case {
    RpcMethodType method_type;
    CallSide side;
    CallType type;
    const char* description;
  } cases[] = {
      {RMT_SIMPLE, CallSide::CLIENT, CALL_TYPE_UNARY, "RpcCall:Client:Unary"},
      {RMT_SIMPLE, CallSide::SERVER, CALL_TYPE_UNARY, "RpcCall:Server:Unary"},
      {RMT_CLIENT_STREAMING, CallSide::CLIENT, CALL_TYPE_LOCAL_STREAMING, "RpcCall:Client:ClientStreaming"},
      {RMT_CLIENT_STREAMING, CallSide::SERVER, CALL_TYPE_REMOTE_STREAMING, "RpcCall:Server:ClientStreaming"},
      {RMT_SERVER_STREAMING, CallSide::CLIENT, CALL_TYPE_REMOTE_STREAMING, "RpcCall:Client:ServerStreaming"},
      {RMT_SERVER_STREAMING, CallSide::SERVER, CALL_TYPE_LOCAL_STREAMING, "RpcCall:Server:ServerStreaming"},
      {RMT_BIDI_STREAMING, CallSide::CLIENT, CALL_TYPE_BIDI_STREAMING, "RpcCall:Client:BidiStreaming"},
      {RMT_BIDI_STREAMING, CallSide::SERVER, CALL_TYPE_BIDI_STREAMING, "RpcCall:Server:BidiStreaming"},
  };
  auto channel = std::make_shared<FakeCallChannel>();
  for (const Case& c : cases) {
    RpcMethod method("", "", "", "M", "a.S/M", c.method_type, c.side);
    CallType type;
    // Must be an ASSERT: on failure type would remain uninitialised, and the lines below read it.
    ASSERT_TRUE(CallTypeForMethod(c.method_type, c.side, &type));
    EXPECT_EQ(type, c.type);
    RpcCallPtr call(new RpcCall(c.side, type, 1, channel, &method));
    EXPECT_STREQ(call->description(), c.description);
    EXPECT_EQ(call->ToString(), std::string(c.description) + "[a.S/M, 0x0001]");
  }
  CallType untouched = CALL_TYPE_BIDI_STREAMING;
  // An unknown method type returns false and must leave the output argument as it was.
  EXPECT_FALSE(CallTypeForMethod(static_cast<RpcMethodType>(7), CallSide::CLIENT, &untouched));
  EXPECT_EQ(untouched, CALL_TYPE_BIDI_STREAMING);
}

TEST(RpcCallText, IdsStateNamesAndMethodText) {
  auto channel = std::make_shared<FakeCallChannel>();
  RpcMethod method("", "", "", "Watch", "a.b.S/Watch", RMT_SERVER_STREAMING, CallSide::CLIENT);
  RpcCallPtr one(new client::ClientCall(CALL_TYPE_REMOTE_STREAMING, 1, channel, &method));
  EXPECT_EQ(one->ToString(one->state_id()), "RpcCall:Client:ServerStreaming[a.b.S/Watch, 0x0001, NOT_STARTED]");
  RpcCallPtr five(new client::ClientCall(CALL_TYPE_REMOTE_STREAMING, 5, channel, &method));
  EXPECT_EQ(five->ToString(), "RpcCall:Client:ServerStreaming[a.b.S/Watch, 0x0005]");
  // Ids are padded to four hex digits but never cut: 5 prints as 0x0005, and this one keeps its
  // five digits.
  RpcCallPtr big(new client::ClientCall(CALL_TYPE_REMOTE_STREAMING, 0x1a2b3, channel, &method));
  EXPECT_EQ(big->ToString(), "RpcCall:Client:ServerStreaming[a.b.S/Watch, 0x1a2b3]");

  EXPECT_EQ(method.ToString(), "RpcMethod[a.b.S/Watch, RMT_SERVER_STREAMING]");
  RpcMethod odd("", "", "", "X", "a.S/X", static_cast<RpcMethodType>(9), CallSide::CLIENT);
  EXPECT_EQ(odd.ToString(), "RpcMethod[a.S/X, <RpcMethodType::INVALID>]");
}

TEST(RpcCallCreate, NewCallMakesTheCallTypeOfTheMethod) {
  auto channel = std::make_shared<FakeCallChannel>();
  RpcMethod method("", "", "", "M", "a.S/M", RMT_CLIENT_STREAMING, CallSide::CLIENT);
  auto first = client::CreateClientCall(method, 0, channel);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type(), CALL_TYPE_LOCAL_STREAMING);
  EXPECT_EQ(first->side(), CallSide::CLIENT);
  EXPECT_EQ(first->call_id(), 0u);
  EXPECT_EQ(first->channel(), channel);
  // -1 marks a call without a final status, which keeps it apart from 0 for success.
  EXPECT_EQ(first->status().code, -1);
  EXPECT_TRUE(first->status().message.empty());

  RpcMethod bad("", "", "", "M", "a.S/M", static_cast<RpcMethodType>(4), CallSide::CLIENT);
  // An unsupported method type gives an empty pointer, so callers have to test the result before
  // using it.
  EXPECT_FALSE(client::CreateClientCall(bad, 1, channel));
}

// A started bidirectional client call, for the receive-path checks.
struct StartedCall {
  // Uses call id 7, which the messages in the tests repeat. RunAll executes the queued start, so
  // each test begins in ACTIVE with "Prepare" already recorded.
  StartedCall()
      : method("", "", "", "Chat", "a.S/Chat", RMT_BIDI_STREAMING, CallSide::CLIENT),
        channel(std::make_shared<FakeCallChannel>()),
        consumer(std::make_shared<RecordingConsumer>()),
        call(new RpcCall(CallSide::CLIENT, CALL_TYPE_BIDI_STREAMING, 7, channel, &method)) {
    call->Start(ClientContext(), consumer);
    channel->RunAll();
  }
  // The call takes the address of method and shares the channel, so both must be declared before
  // it: they are then built earlier and destroyed later.
  RpcMethod method;
  std::shared_ptr<FakeCallChannel> channel;
  std::shared_ptr<RecordingConsumer> consumer;
  RpcCallPtr call;
};

TEST(RpcCallReceive, PayloadBeforeStatusAndOnlyTheStatusWhenItIsAnError) {
  StartedCall ok;
  // One message leads to two consumer calls, payload first. No CallStatus follows because the
  // local side of this bidirectional call is still open.
  ok.call->Receive(Incoming(7, "abc", 0));
  EXPECT_EQ(ok.consumer->events(), "Prepare Next(abc) RemoteStatus(0)");
  EXPECT_EQ(ok.call->state_id(), ID::REMOTE_DONE);

  StartedCall aborted;
  aborted.call->Receive(Incoming(7, "abc", 9));
  EXPECT_EQ(aborted.consumer->events(), "Prepare CallStatus(9)");
  EXPECT_EQ(aborted.call->status().code, 9);
}

TEST(RpcCallReceive, WindowUpdateAloneChangesNothing) {
  StartedCall s;
  ZynRpcMessage window;
  window.set_call_id(7);
  // The offset is the only content besides the id. It must not be treated like a message with
  // nothing in it, which can end a call with 12.
  window.set_stream_byte_offset(4096);
  s.call->Receive(testing::AsReceived(window));
  EXPECT_EQ(s.call->state_id(), ID::ACTIVE);
  EXPECT_EQ(s.consumer->events(), "Prepare");
}

TEST(RpcCallReceive, MessagesBetweenCancelAndItsRunAreDropped) {
  StartedCall s;
  // Only queues the cancel, so the state stays ACTIVE until RunAll, yet messages are dropped from
  // here on. If the status 0 below got through, the call would reach REMOTE_DONE, where a cancel
  // has no effect.
  s.call->Cancel();
  s.call->Receive(Incoming(7, "late"));
  s.call->Receive(Incoming(7, nullptr, 0));
  EXPECT_EQ(s.consumer->events(), "Prepare");
  EXPECT_EQ(s.call->state_id(), ID::ACTIVE);
  s.channel->RunAll();
  EXPECT_EQ(s.call->state_id(), ID::CANCELLED);
  EXPECT_EQ(s.consumer->events(), "Prepare CallStatus(51)");
  EXPECT_EQ(Summaries(s.channel->sent()), "C");
}

TEST(RpcCallSend, FirstMessageCarriesTheNegotiatedMethodNameAndHeadersOnlyOnce) {
  for (bool short_names : {false, true}) {
    SCOPED_TRACE(short_names);
    StartedCall s;
    s.channel->set_short_names(short_names);
    ClientContext context;
    context.Add("k", "v");
    // Replaces the fixture's call with a new one, id 8, whose start and sends all run after the
    // name setting was made on the channel.
    s.call = new RpcCall(CallSide::CLIENT, CALL_TYPE_BIDI_STREAMING, 8, s.channel, &s.method);
    s.call->Start(context, s.consumer);
    quorix::zyn::rpc::RpcStatusMsg payload;
    payload.set_message("p");
    s.call->Send(&payload);
    // Both sends are queued before anything runs, and still only the first may carry the name and
    // headers, hence "NHP,P".
    s.call->Send(&payload);
    s.channel->RunAll();
    const auto sent = s.channel->sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].method_name(), short_names ? "Chat" : "a.S/Chat");
    EXPECT_EQ(sent[0].call_id(), 8u);
    EXPECT_EQ(Summaries(sent), "NHP,P");
    EXPECT_EQ(sent[0].payload_size(), static_cast<uint64_t>(payload.ByteSizeLong()));
  }
}

TEST(RpcCallLog, AlreadyInStateWarningAndErrorReport) {
  StartedCall s;
  s.call->Receive(Incoming(7, nullptr, 0));
  // A repeated success status only logs a warning and reaches no consumer. A repeated status with
  // an error code would end the call instead.
  const std::string again = CaptureLog([&] { s.call->Receive(Incoming(7, nullptr, 0)); });
  EXPECT_NE(again.find("RpcCall:Client:BidiStreaming[a.S/Chat, 0x0007, REMOTE_DONE] Already in "
                       "REMOTE_DONE state"),
            std::string::npos)
      << again;
  EXPECT_EQ(s.consumer->events(), "Prepare RemoteStatus(0)");

  RpcMethod method("", "", "", "M", "a.S/M", RMT_SIMPLE, CallSide::SERVER);
  auto channel = std::make_shared<FakeCallChannel>();
  RpcCallPtr server(new RpcCall(CallSide::SERVER, CALL_TYPE_UNARY, 1, channel, &method));
  ZynRpcMessage first;
  first.set_call_id(1);
  server->Accept(testing::AsReceived(first), std::make_shared<RecordingConsumer>(), ServerContext());
  server->Receive(Incoming(1, "q"));
  server->Done(Status(StatusCode::ABORTED));
  // Done was merely queued above, so the report is written during this run and has to be captured
  // here. The text names LOCAL_ERROR, the state passed through before ERROR.
  const std::string report = CaptureLog([&] { channel->RunAll(); });
  EXPECT_NE(report.find("RpcCall:Server:Unary[a.S/M, 0x0001, LOCAL_ERROR] Is in error state "
                        "(ABORTED, status is reported to the Client)"),
            std::string::npos)
      << report;
  EXPECT_EQ(Summaries(channel->sent()), "S9");
}

TEST(RpcCallConcurrency, CancelAndStatusCallbackFromAnotherThread) {
  StartedCall s;
  int callbacks = 0;
  std::thread user([&] {
    s.call->SetStatusCallback([&](const Status& status) {
      // Runs on the main thread, inside RunAll after the join, so the plain counter needs no lock.
      EXPECT_EQ(status.code, 51);
      ++callbacks;
    });
    s.call->Cancel();
    (void)s.call->status();
  });
  // Races with the cancel on the other thread. How many payloads get through varies, so the test
  // checks only the final state, status and callback count.
  for (int i = 0; i < 100; ++i) s.call->Receive(Incoming(7, "x"));
  user.join();
  s.channel->RunAll();
  EXPECT_EQ(s.call->state_id(), ID::CANCELLED);
  EXPECT_EQ(s.call->status().code, 51);
  EXPECT_EQ(callbacks, 1);
}

TEST(RpcCallLifetime, LastReferenceDestroysTheCallAndLetsTheChannelGo) {
  auto channel = std::make_shared<FakeCallChannel>();
  RpcMethod method("", "", "", "M", "a.S/M", RMT_SIMPLE, CallSide::CLIENT);
  {
    RpcCallPtr call = client::CreateClientCall(method, 0, channel);
    call->Start(ClientContext(), std::make_shared<RecordingConsumer>());
    // While the start is queued, the channel's queue holds the call and the call holds the
    // channel. Running the queue breaks this cycle; otherwise leaving the scope would free
    // neither.
    EXPECT_EQ(call->use_count(), 2u);  // ours and the queued start
    channel->RunAll();
    EXPECT_EQ(call->use_count(), 1u);
  }
  EXPECT_EQ(channel.use_count(), 1);
}

}  // namespace
}  // namespace zyn::rpc
