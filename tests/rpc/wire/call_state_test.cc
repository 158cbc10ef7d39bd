// The call state machine as a table: each case drives one call through a
// sequence of operations and checks the state it ends in, its final status,
// what reached the consumer and what went to the peer.
#include "rpc/wire/call_state.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/rpc/wire/call_test_doubles.h"

namespace zyn::rpc {
namespace {

using testing::FakeCallChannel;
using testing::Incoming;
using testing::RecordingConsumer;
using testing::Summaries;
using ID = RpcCall::State::ID;

enum Op {
  kStart,              // public Start, then the channel's turn
  kAccept,             // Accept with a headers-only first message
  kAcceptBadHeaders,   // Accept with a header that has no value
  kSend,               // public Send, then the channel's turn
  kComplete,           // public Complete(message, code)
  kDone,               // public Done(code)
  kCancel,             // public Cancel
  kRecvPayload,        // payload "x"
  kRecvStatus,         // status `code`
  kRecvPayloadStatus,  // payload "x" and status `code`
  kRecvCancel,
  kRecvEmpty,          // nothing in it
  kChannelDown,
  kFailSends,          // the channel refuses sends with `code`
  kPrepareFails,       // the consumer answers with `code`
  kNextFails,
  kRemoteStatusFails,
};

struct Step {
  Op op;
  int32_t code = 0;
};

struct Case {
  const char* name;
  CallSide side;
  RpcMethodType method_type;
  std::vector<Step> steps;
  ID state;
  int32_t final_code;  // -1 while the call has not ended
  const char* events;
  const char* sent;
};

class CallRun {
 public:
  CallRun(CallSide side, RpcMethodType method_type)
      : method_("", "", "", "Echo", "a.b.EchoService/Echo", method_type, side),
        channel_(std::make_shared<FakeCallChannel>()),
        consumer_(std::make_shared<RecordingConsumer>()) {
    CallType type = CALL_TYPE_UNARY;
    EXPECT_TRUE(CallTypeForMethod(method_type, side, &type));
    call_ = new RpcCall(side, type, 1, channel_, &method_);
    call_->SetStatusCallback([this](const Status& s) {
      ++status_callbacks_;
      callback_status_ = s;
    });
  }

  void Apply(const Step& step) {
    quorix::zyn::rpc::RpcStatusMsg message;  // any protobuf message as payload
    message.set_message("m");
    switch (step.op) {
      case kStart: {
        ClientContext context;
        context.Add("k", "v");
        call_->Start(context, consumer_);
        break;
      }
      case kAccept:
      case kAcceptBadHeaders: {
        ZynRpcMessage first;
        first.set_call_id(1);
        first.set_method_name(method_.full_name());
        auto* header = first.mutable_header()->add_headers();
        header->set_key("k");
        if (step.op == kAccept) header->set_value("v");
        call_->Accept(testing::AsReceived(first), consumer_, ServerContext());
        break;
      }
      case kSend:
        call_->Send(&message);
        break;
      case kComplete:
        call_->Complete(&message, Status(step.code));
        break;
      case kDone:
        call_->Done(Status(step.code));
        break;
      case kCancel:
        call_->Cancel();
        break;
      case kRecvPayload:
        call_->Receive(Incoming(1, "x"));
        break;
      case kRecvStatus:
        call_->Receive(Incoming(1, nullptr, step.code));
        break;
      case kRecvPayloadStatus:
        call_->Receive(Incoming(1, "x", step.code));
        break;
      case kRecvCancel:
        call_->Receive(Incoming(1, nullptr, -1, true));
        break;
      case kRecvEmpty:
        call_->Receive(Incoming(1, nullptr));
        break;
      case kChannelDown:
        call_->HandleChannelDown();
        break;
      case kFailSends:
        channel_->set_send_result(Status(step.code));
        break;
      case kPrepareFails:
        consumer_->prepare_result_ = Status(step.code);
        break;
      case kNextFails:
        consumer_->next_result_ = Status(step.code);
        break;
      case kRemoteStatusFails:
        consumer_->remote_status_result_ = Status(step.code);
        break;
    }
    channel_->RunAll();
  }

  RpcMethod method_;
  std::shared_ptr<FakeCallChannel> channel_;
  std::shared_ptr<RecordingConsumer> consumer_;
  RpcCallPtr call_;
  int status_callbacks_ = 0;
  Status callback_status_;
};

size_t Count(const std::string& text, const std::string& word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

constexpr CallSide C = CallSide::Client;
constexpr CallSide S = CallSide::Server;

const Case kCases[] = {
    // Unary, client side.
    {"unary client", C, RMT_SIMPLE, {{kStart}, {kSend}, {kRecvPayloadStatus, 0}},
     ID::DONE, 0, "Prepare Next(x) RemoteStatus(0) CallStatus(0)", "NHP"},
    {"unary client sends twice", C, RMT_SIMPLE, {{kStart}, {kSend}, {kSend}},
     ID::ERROR, 12, "Prepare CallStatus(12)", "NHP,S12"},
    {"unary client sends after the answer arrived", C, RMT_SIMPLE,
     {{kStart}, {kSend}, {kRecvPayload}, {kSend}},
     ID::ERROR, 12, "Prepare Next(x) CallStatus(12)", "NHP"},
    {"error status drops the payload", C, RMT_SIMPLE, {{kStart}, {kSend}, {kRecvPayloadStatus, 9}},
     ID::ERROR, 9, "Prepare CallStatus(9)", "NHP"},
    {"second payload of a unary answer", C, RMT_SIMPLE,
     {{kStart}, {kSend}, {kRecvPayload}, {kRecvPayload}},
     ID::ERROR, 12, "Prepare Next(x) CallStatus(12)", "NHP"},
    {"empty message after a successful send", C, RMT_SIMPLE, {{kStart}, {kSend}, {kRecvEmpty}},
     ID::ERROR, 12, "Prepare CallStatus(12)", "NHP,S12"},
    {"lost stream", C, RMT_SIMPLE, {{kStart}, {kChannelDown}},
     ID::ERROR, 53, "Prepare CallStatus(53)", ""},
    {"start that runs after the call failed", C, RMT_SIMPLE, {{kChannelDown}, {kStart}},
     ID::ERROR, 53, "CallStatus(53)", ""},
    {"channel refuses the send", C, RMT_SIMPLE, {{kStart}, {kFailSends, 55}, {kSend}},
     ID::ERROR, 55, "Prepare CallStatus(55)", ""},
    {"consumer not ready", C, RMT_SIMPLE, {{kPrepareFails, 9}, {kStart}},
     ID::ERROR, 9, "Prepare", "S9"},
    {"cancel", C, RMT_SIMPLE, {{kStart}, {kCancel}},
     ID::CANCELLED, 51, "Prepare CallStatus(51)", "C"},
    {"misuse after DONE keeps the result", C, RMT_SIMPLE,
     {{kStart}, {kSend}, {kRecvPayloadStatus, 0}, {kSend}, {kCancel}, {kRecvPayload}},
     ID::ERROR, 0, "Prepare Next(x) RemoteStatus(0) CallStatus(0)", "NHP"},
    {"send before start", C, RMT_SIMPLE, {{kSend}}, ID::ERROR, 12, "", "S12"},

    // Unary, server side.
    {"unary server", S, RMT_SIMPLE, {{kAccept}, {kRecvPayload}, {kComplete, 0}},
     ID::DONE, 0, "Prepare Next(x) CallStatus(0)", "PS0"},
    {"unary server answers with Send", S, RMT_SIMPLE, {{kAccept}, {kRecvPayload}, {kSend}},
     ID::ERROR, 12, "Prepare Next(x) CallStatus(12)", "S12"},
    {"unary server Done(SUCCESS)", S, RMT_SIMPLE, {{kAccept}, {kRecvPayload}, {kDone, 0}},
     ID::ERROR, 12, "Prepare Next(x) CallStatus(12)", "S12"},
    {"unary server Done(ABORTED)", S, RMT_SIMPLE, {{kAccept}, {kRecvPayload}, {kDone, 9}},
     ID::ERROR, 9, "Prepare Next(x) CallStatus(9)", "S9"},
    {"Complete with a status without wire form", S, RMT_SIMPLE,
     {{kAccept}, {kRecvPayload}, {kComplete, 51}},
     ID::ERROR, 12, "Prepare Next(x) CallStatus(12)", "S12"},
    {"peer cancels", S, RMT_SIMPLE, {{kAccept}, {kRecvCancel}},
     ID::CANCELLED, 51, "Prepare CallStatus(51)", ""},
    {"consumer refuses the request", S, RMT_SIMPLE, {{kNextFails, 5}, {kAccept}, {kRecvPayload}},
     ID::ERROR, 5, "Prepare Next(x) CallStatus(5)", "S5"},
    {"local TIMEOUT is reported as UNKNOWN", S, RMT_SIMPLE,
     {{kNextFails, 52}, {kAccept}, {kRecvPayload}},
     ID::ERROR, 52, "Prepare Next(x) CallStatus(52)", "S1"},
    {"headers that cannot be read", S, RMT_SIMPLE, {{kAcceptBadHeaders}},
     ID::ERROR, 12, "CallStatus(12)", "S12"},

    // Client streaming.
    {"client-streaming client", C, RMT_CLIENT_STREAMING,
     {{kStart}, {kSend}, {kSend}, {kDone, 0}, {kRecvPayloadStatus, 0}},
     ID::DONE, 0, "Prepare Next(x) RemoteStatus(0) CallStatus(0)", "NHP,P,S0"},
    {"client-streaming server", S, RMT_CLIENT_STREAMING,
     {{kAccept}, {kRecvPayload}, {kRecvPayload}, {kRecvStatus, 0}, {kComplete, 0}},
     ID::DONE, 0, "Prepare Next(x) Next(x) RemoteStatus(0) CallStatus(0)", "PS0"},
    {"client-streaming client reports its local error", C, RMT_CLIENT_STREAMING,
     {{kNextFails, 52}, {kStart}, {kSend}, {kRecvPayload}},
     ID::ERROR, 52, "Prepare Next(x) CallStatus(52)", "NHP,S1"},

    // Server streaming.
    {"server-streaming server", S, RMT_SERVER_STREAMING,
     {{kAccept}, {kRecvPayload}, {kSend}, {kSend}, {kDone, 0}},
     ID::DONE, 0, "Prepare Next(x) CallStatus(0)", "P,P,S0"},
    {"server-streaming client", C, RMT_SERVER_STREAMING,
     {{kStart}, {kSend}, {kRecvPayload}, {kRecvPayload}, {kRecvStatus, 0}},
     ID::DONE, 0, "Prepare Next(x) Next(x) RemoteStatus(0) CallStatus(0)", "NHP"},

    // Bidirectional streaming.
    {"bidi server delivers the client's status", S, RMT_BIDI_STREAMING,
     {{kAccept}, {kRecvPayload}, {kRecvStatus, 0}, {kDone, 0}},
     ID::DONE, 0, "Prepare Next(x) RemoteStatus(0) CallStatus(0)", "S0"},
    {"cancel after the peer is done changes nothing", C, RMT_BIDI_STREAMING,
     {{kStart}, {kRecvStatus, 0}, {kCancel}},
     ID::REMOTE_DONE, -1, "Prepare RemoteStatus(0)", ""},
    {"second status in REMOTE_DONE", C, RMT_BIDI_STREAMING,
     {{kStart}, {kRecvStatus, 0}, {kRecvStatus, 0}, {kRecvStatus, 9}},
     ID::ERROR, 9, "Prepare RemoteStatus(0) CallStatus(9)", ""},
    {"local error wins over the peer's success", C, RMT_BIDI_STREAMING,
     {{kStart}, {kRecvStatus, 0}, {kDone, 9}},
     ID::ERROR, 9, "Prepare RemoteStatus(0) CallStatus(9)", "NHS9"},
    {"consumer refuses the remote status", C, RMT_BIDI_STREAMING,
     {{kRemoteStatusFails, 9}, {kStart}, {kRecvStatus, 0}},
     ID::ERROR, 9, "Prepare RemoteStatus(0) CallStatus(9)", "S9"},
    {"peer's error", C, RMT_BIDI_STREAMING, {{kStart}, {kRecvStatus, 3}},
     ID::ERROR, 3, "Prepare CallStatus(3)", ""},
    {"ERROR ignores what arrives", C, RMT_BIDI_STREAMING,
     {{kStart}, {kRecvStatus, 3}, {kRecvPayload}, {kRecvStatus, 0}, {kRecvCancel}},
     ID::ERROR, 3, "Prepare CallStatus(3)", ""},
};

TEST(CallStateMachine, TransitionTable) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CallRun run(c.side, c.method_type);
    for (const Step& step : c.steps) run.Apply(step);

    EXPECT_EQ(run.call_->state_id(), c.state) << RpcCall::State::ToString(run.call_->state_id());
    EXPECT_EQ(run.call_->status().code, c.final_code);
    EXPECT_EQ(run.consumer_->events(), c.events);
    EXPECT_EQ(Summaries(run.channel_->sent()), c.sent);

    // One final status, delivered once, to the status callback too.
    const bool terminal = RpcCall::State::Get(c.state)->Terminal();
    EXPECT_LE(Count(run.consumer_->events(), "CallStatus"), 1u);
    EXPECT_EQ(run.status_callbacks_, terminal ? 1 : 0);
    if (terminal) {
      EXPECT_EQ(run.callback_status_.code, c.final_code);
    }
  }
}

TEST(CallStateMachine, TerminalStatesUnlinkOnceUnlessTheChannelIsDown) {
  CallRun done(CallSide::Client, RMT_SIMPLE);
  for (Op op : {kStart, kSend}) done.Apply({op});
  done.Apply({kRecvPayloadStatus, 0});
  EXPECT_EQ(done.channel_->unlinked(), std::vector<uint64_t>{1});

  CallRun down(CallSide::Client, RMT_SIMPLE);
  down.Apply({kStart});
  down.Apply({kChannelDown});
  EXPECT_EQ(down.call_->state_id(), ID::ERROR);
  EXPECT_TRUE(down.channel_->unlinked().empty());
}

TEST(CallStateMachine, RefusedRequestsAnswerWithTheStatesResult) {
  struct Refusal {
    const char* name;
    std::vector<Step> setup;
    ID state;
    int32_t cancel, send, done;
  } refusals[] = {
      {"DONE", {{kStart}, {kRecvStatus, 0}, {kDone, 0}}, ID::DONE, 12, 12, 12},
      {"CANCELLED", {{kStart}, {kCancel}}, ID::CANCELLED, 51, 51, 51},
      {"ERROR answers with the current status", {{kStart}, {kRecvStatus, 3}}, ID::ERROR, 3, 3, 3},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    CallRun run(CallSide::Client, RMT_BIDI_STREAMING);
    for (const Step& step : r.setup) run.Apply(step);
    ASSERT_EQ(run.call_->state_id(), r.state);
    const size_t sent = run.channel_->sent().size();
    EXPECT_EQ(run.call_->DoCancel().code, r.cancel);
    EXPECT_EQ(run.call_->DoSend(testing::Bytes("x")).code, r.send);
    EXPECT_EQ(run.call_->DoDone(Status(StatusCode::SUCCESS)).code, r.done);
    EXPECT_EQ(run.call_->DoComplete(testing::Bytes("x"), Status(StatusCode::SUCCESS)).code, r.done);
    EXPECT_EQ(run.call_->state_id(), r.state);
    EXPECT_EQ(run.channel_->sent().size(), sent);
  }

  // Cancel once the peer is done succeeds without cancelling.
  CallRun remote_done(CallSide::Client, RMT_BIDI_STREAMING);
  remote_done.Apply({kStart});
  remote_done.Apply({kRecvStatus, 0});
  EXPECT_EQ(remote_done.call_->DoCancel().code, 0);
  EXPECT_EQ(remote_done.call_->state_id(), ID::REMOTE_DONE);
}

TEST(CallStateMachine, StateNames) {
  const char* names[] = {"NOT_STARTED", "ACTIVE",      "LOCAL_DONE",   "REMOTE_DONE", "DONE",
                         "CANCELLED",   "LOCAL_ERROR", "REMOTE_ERROR", "ERROR"};
  for (int id = 0; id < RpcCall::State::kCount; ++id) {
    EXPECT_STREQ(RpcCall::State::ToString(id), names[id]);
    ASSERT_NE(RpcCall::State::Get(id), nullptr);
    EXPECT_EQ(RpcCall::State::Get(id)->id(), id);
    EXPECT_EQ(RpcCall::State::Get(id)->Terminal(), id == 4 || id == 5 || id == 8);
  }
  EXPECT_STREQ(RpcCall::State::ToString(9), "<RpcCall::State::INVALID>");
  EXPECT_STREQ(RpcCall::State::ToString(-1), "<RpcCall::State::INVALID>");
  EXPECT_EQ(RpcCall::State::Get(9), nullptr);
}

}  // namespace
}  // namespace zyn::rpc
