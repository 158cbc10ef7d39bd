// The call state machine as a table: each case drives one call through a
// sequence of operations and checks the state it ends in, its final status,
// what reached the consumer and what went to the peer.
#include "rpc/wire/call_state.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/rpc/wire/call_doubles.h"

namespace zyn::rpc {
namespace {

using testing::FakeCallChannel;
using testing::Incoming;
using testing::RecordingConsumer;
using testing::Summaries;
using ID = RpcCall::State::ID;

// The last four values only arm a test double, so in a step list they must stand before the step
// they are meant to disturb, as in {FAIL_SENDS, 55}, {SEND}.
enum Op {
  START,                // public Start, then the channel's turn
  ACCEPT,               // Accept with a headers-only first message
  ACCEPT_BAD_HEADERS,   // Accept with a header that has no value
  SEND,                 // public Send, then the channel's turn
  COMPLETE,             // public Complete(message, code)
  DONE,                 // public Done(code)
  CANCEL,               // public Cancel
  RECV_PAYLOAD,         // payload "x"
  RECV_STATUS,          // status `code`
  RECV_PAYLOAD_STATUS,  // payload "x" and status `code`
  RECV_CANCEL,
  RECV_EMPTY,  // nothing in it
  CHANNEL_DOWN,
  FAIL_SENDS,     // the channel refuses sends with `code`
  PREPARE_FAILS,  // the consumer answers with `code`
  NEXT_FAILS,
  REMOTE_STATUS_FAILS,
};

// The default code lets a row write {START} for operations that take no code. For those that do,
// such as RECV_STATUS, 0 means success, so an omitted code reads as a successful status.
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
  // Calls the consumer saw, in order and separated by spaces. The number in brackets is a status
  // code and the text in Next(...) is the payload.
  const char* events;
  // One comma-separated item for each message sent. N is the method name, H the headers, P a
  // payload, S a status with its code and C a cancel. "NHP,S12" is therefore a first message with
  // name, headers and payload, followed by one that carries status 12.
  const char* sent;
};

// Holds one call with its doubles, so that each table row starts from a fresh channel, consumer
// and callback counter. Tests read the members directly after the steps have run.
class CallRun {
 public:
  CallRun(CallSide side, RpcMethodType method_type)
      : method_("", "", "", "Echo", "a.b.EchoService/Echo", method_type, side),
        channel_(std::make_shared<FakeCallChannel>()),
        consumer_(std::make_shared<RecordingConsumer>()) {
    // The initial value keeps the variable defined if the lookup fails, because EXPECT_TRUE
    // records the failure and carries on to the constructor below.
    CallType type = CALL_TYPE_UNARY;
    EXPECT_TRUE(CallTypeForMethod(method_type, side, &type));
    // The call id is 1. The messages built in Apply use the same id, so a change here has to be
    // made there too.
    call_ = new RpcCall(side, type, 1, channel_, &method_);
    // Registered before any step, so that even a call which fails on its first operation is
    // counted. The lambda keeps a pointer to this object, which must therefore stay where it was
    // constructed.
    call_->SetStatusCallback([this](const Status& s) {
      ++status_callbacks_;
      callback_status_ = s;
    });
  }

  // Performs one operation and then lets the channel run what was queued. Steps therefore never
  // overlap; a message arriving between a request and its execution has to be tested without this
  // helper.
  void Apply(const Step& step) {
    // Declared outside the switch because both SEND and COMPLETE use it, and so that it stays
    // alive until RunAll has finished.
    quorix::zyn::rpc::RpcStatusMsg message;  // any protobuf message as payload
    message.set_message("m");
    switch (step.op) {
      case START: {
        // This context is gone before RunAll executes the queued start, so the call cannot depend
        // on the caller's object. The H in the expected output shows that the headers are still
        // sent.
        ClientContext context;
        context.Add("k", "v");
        call_->Start(context, consumer_);
        break;
      }
      case ACCEPT:
      case ACCEPT_BAD_HEADERS: {
        ZynRpcMessage first;
        first.set_call_id(1);
        first.set_method_name(method_.full_name());
        auto* header = first.mutable_header()->add_headers();
        header->set_key("k");
        // Leaving the value unset is the whole difference between the two operations. Without it
        // the call ends with 12 before the consumer is prepared, so the expected events lack
        // "Prepare".
        if (step.op == ACCEPT) header->set_value("v");
        call_->Accept(testing::AsReceived(first), consumer_, ServerContext());
        break;
      }
      case SEND:
        call_->Send(&message);
        break;
      case COMPLETE:
        call_->Complete(&message, Status(step.code));
        break;
      case DONE:
        call_->Done(Status(step.code));
        break;
      case CANCEL:
        call_->Cancel();
        break;
      case RECV_PAYLOAD:
        call_->Receive(Incoming(1, "x"));
        break;
      case RECV_STATUS:
        call_->Receive(Incoming(1, nullptr, step.code));
        break;
      case RECV_PAYLOAD_STATUS:
        call_->Receive(Incoming(1, "x", step.code));
        break;
      case RECV_CANCEL:
        // The -1 means that the message has no status, which leaves the cancel flag as its only
        // content. Passing 0 here would add a success status.
        call_->Receive(Incoming(1, nullptr, -1, true));
        break;
      case RECV_EMPTY:
        call_->Receive(Incoming(1, nullptr));
        break;
      case CHANNEL_DOWN:
        call_->HandleChannelDown();
        break;
      case FAIL_SENDS:
        channel_->set_send_result(Status(step.code));
        break;
      case PREPARE_FAILS:
        consumer_->prepare_result_ = Status(step.code);
        break;
      case NEXT_FAILS:
        consumer_->next_result_ = Status(step.code);
        break;
      case REMOTE_STATUS_FAILS:
        consumer_->remote_status_result_ = Status(step.code);
        break;
    }
    // Without this, Start, Send, Cancel and the like would only be queued, and the next step would
    // meet a call that has not yet acted on the previous one.
    channel_->RunAll();
  }

  // The call receives the address of this method, so the method has to outlive it. Members are
  // destroyed in reverse order, which releases call_ first; keep call_ declared below.
  RpcMethod method_;
  std::shared_ptr<FakeCallChannel> channel_;
  std::shared_ptr<RecordingConsumer> consumer_;
  RpcCallPtr call_;
  int status_callbacks_ = 0;
  Status callback_status_;
};

// Counts occurrences by resuming the search one character after each hit, so overlapping matches
// count too. In "Prepare CallStatus(12)" the word "CallStatus" is found at 8, the search from 9
// finds nothing, and the result is 1. "RemoteStatus" does not match it.
size_t Count(const std::string& text, const std::string& word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

constexpr CallSide C = CallSide::CLIENT;
constexpr CallSide S = CallSide::SERVER;

// The last four values of a row are the expected state, final code, events and sent messages. In
// "unary client sends twice" the first SEND yields NHP, the second breaks the one-request rule, so
// the call ends in ERROR with 12, tells the consumer and sends S12. The code sent can differ from
// the local one: a local 52 goes out as S1. A message the channel refuses does not appear as sent,
// which is why the row with 55 expects an empty string.
const Case kCases[] = {
    // Unary, client side.
    {"unary client",
     C,
     RMT_SIMPLE,
     {{START}, {SEND}, {RECV_PAYLOAD_STATUS, 0}},
     ID::DONE,
     0,
     "Prepare Next(x) RemoteStatus(0) CallStatus(0)",
     "NHP"},
    {"unary client sends twice",
     C,
     RMT_SIMPLE,
     {{START}, {SEND}, {SEND}},
     ID::ERROR,
     12,
     "Prepare CallStatus(12)",
     "NHP,S12"},
    {"unary client sends after the answer arrived",
     C,
     RMT_SIMPLE,
     {{START}, {SEND}, {RECV_PAYLOAD}, {SEND}},
     ID::ERROR,
     12,
     "Prepare Next(x) CallStatus(12)",
     "NHP"},
    {"error status drops the payload",
     C,
     RMT_SIMPLE,
     {{START}, {SEND}, {RECV_PAYLOAD_STATUS, 9}},
     ID::ERROR,
     9,
     "Prepare CallStatus(9)",
     "NHP"},
    {"second payload of a unary answer",
     C,
     RMT_SIMPLE,
     {{START}, {SEND}, {RECV_PAYLOAD}, {RECV_PAYLOAD}},
     ID::ERROR,
     12,
     "Prepare Next(x) CallStatus(12)",
     "NHP"},
    {"empty message after a successful send",
     C,
     RMT_SIMPLE,
     {{START}, {SEND}, {RECV_EMPTY}},
     ID::ERROR,
     12,
     "Prepare CallStatus(12)",
     "NHP,S12"},
    {"lost stream", C, RMT_SIMPLE, {{START}, {CHANNEL_DOWN}}, ID::ERROR, 53, "Prepare CallStatus(53)", ""},
    {"start that runs after the call failed",
     C,
     RMT_SIMPLE,
     {{CHANNEL_DOWN}, {START}},
     ID::ERROR,
     53,
     "CallStatus(53)",
     ""},
    {"channel refuses the send",
     C,
     RMT_SIMPLE,
     {{START}, {FAIL_SENDS, 55}, {SEND}},
     ID::ERROR,
     55,
     "Prepare CallStatus(55)",
     ""},
    {"consumer not ready", C, RMT_SIMPLE, {{PREPARE_FAILS, 9}, {START}}, ID::ERROR, 9, "Prepare", "S9"},
    {"cancel", C, RMT_SIMPLE, {{START}, {CANCEL}}, ID::CANCELLED, 51, "Prepare CallStatus(51)", "C"},
    {"misuse after DONE keeps the result",
     C,
     RMT_SIMPLE,
     {{START}, {SEND}, {RECV_PAYLOAD_STATUS, 0}, {SEND}, {CANCEL}, {RECV_PAYLOAD}},
     ID::ERROR,
     0,
     "Prepare Next(x) RemoteStatus(0) CallStatus(0)",
     "NHP"},
    {"send before start", C, RMT_SIMPLE, {{SEND}}, ID::ERROR, 12, "", "S12"},

    // Unary, server side.
    {"unary server",
     S,
     RMT_SIMPLE,
     {{ACCEPT}, {RECV_PAYLOAD}, {COMPLETE, 0}},
     ID::DONE,
     0,
     "Prepare Next(x) CallStatus(0)",
     "PS0"},
    {"unary server answers with Send",
     S,
     RMT_SIMPLE,
     {{ACCEPT}, {RECV_PAYLOAD}, {SEND}},
     ID::ERROR,
     12,
     "Prepare Next(x) CallStatus(12)",
     "S12"},
    {"unary server Done(SUCCESS)",
     S,
     RMT_SIMPLE,
     {{ACCEPT}, {RECV_PAYLOAD}, {DONE, 0}},
     ID::ERROR,
     12,
     "Prepare Next(x) CallStatus(12)",
     "S12"},
    {"unary server Done(ABORTED)",
     S,
     RMT_SIMPLE,
     {{ACCEPT}, {RECV_PAYLOAD}, {DONE, 9}},
     ID::ERROR,
     9,
     "Prepare Next(x) CallStatus(9)",
     "S9"},
    {"Complete with a status without wire form",
     S,
     RMT_SIMPLE,
     {{ACCEPT}, {RECV_PAYLOAD}, {COMPLETE, 51}},
     ID::ERROR,
     12,
     "Prepare Next(x) CallStatus(12)",
     "S12"},
    {"peer cancels", S, RMT_SIMPLE, {{ACCEPT}, {RECV_CANCEL}}, ID::CANCELLED, 51, "Prepare CallStatus(51)", ""},
    {"consumer refuses the request",
     S,
     RMT_SIMPLE,
     {{NEXT_FAILS, 5}, {ACCEPT}, {RECV_PAYLOAD}},
     ID::ERROR,
     5,
     "Prepare Next(x) CallStatus(5)",
     "S5"},
    {"local TIMEOUT is reported as UNKNOWN",
     S,
     RMT_SIMPLE,
     {{NEXT_FAILS, 52}, {ACCEPT}, {RECV_PAYLOAD}},
     ID::ERROR,
     52,
     "Prepare Next(x) CallStatus(52)",
     "S1"},
    {"headers that cannot be read", S, RMT_SIMPLE, {{ACCEPT_BAD_HEADERS}}, ID::ERROR, 12, "CallStatus(12)", "S12"},

    // Client streaming.
    {"client-streaming client",
     C,
     RMT_CLIENT_STREAMING,
     {{START}, {SEND}, {SEND}, {DONE, 0}, {RECV_PAYLOAD_STATUS, 0}},
     ID::DONE,
     0,
     "Prepare Next(x) RemoteStatus(0) CallStatus(0)",
     "NHP,P,S0"},
    {"client-streaming server",
     S,
     RMT_CLIENT_STREAMING,
     {{ACCEPT}, {RECV_PAYLOAD}, {RECV_PAYLOAD}, {RECV_STATUS, 0}, {COMPLETE, 0}},
     ID::DONE,
     0,
     "Prepare Next(x) Next(x) RemoteStatus(0) CallStatus(0)",
     "PS0"},
    {"client-streaming client reports its local error",
     C,
     RMT_CLIENT_STREAMING,
     {{NEXT_FAILS, 52}, {START}, {SEND}, {RECV_PAYLOAD}},
     ID::ERROR,
     52,
     "Prepare Next(x) CallStatus(52)",
     "NHP,S1"},

    // Server streaming.
    {"server-streaming server",
     S,
     RMT_SERVER_STREAMING,
     {{ACCEPT}, {RECV_PAYLOAD}, {SEND}, {SEND}, {DONE, 0}},
     ID::DONE,
     0,
     "Prepare Next(x) CallStatus(0)",
     "P,P,S0"},
    {"server-streaming client",
     C,
     RMT_SERVER_STREAMING,
     {{START}, {SEND}, {RECV_PAYLOAD}, {RECV_PAYLOAD}, {RECV_STATUS, 0}},
     ID::DONE,
     0,
     "Prepare Next(x) Next(x) RemoteStatus(0) CallStatus(0)",
     "NHP"},

    // Bidirectional streaming.
    {"bidi server delivers the client's status",
     S,
     RMT_BIDI_STREAMING,
     {{ACCEPT}, {RECV_PAYLOAD}, {RECV_STATUS, 0}, {DONE, 0}},
     ID::DONE,
     0,
     "Prepare Next(x) RemoteStatus(0) CallStatus(0)",
     "S0"},
    {"cancel after the peer is done changes nothing",
     C,
     RMT_BIDI_STREAMING,
     {{START}, {RECV_STATUS, 0}, {CANCEL}},
     ID::REMOTE_DONE,
     -1,
     "Prepare RemoteStatus(0)",
     ""},
    {"second status in REMOTE_DONE",
     C,
     RMT_BIDI_STREAMING,
     {{START}, {RECV_STATUS, 0}, {RECV_STATUS, 0}, {RECV_STATUS, 9}},
     ID::ERROR,
     9,
     "Prepare RemoteStatus(0) CallStatus(9)",
     ""},
    {"local error wins over the peer's success",
     C,
     RMT_BIDI_STREAMING,
     {{START}, {RECV_STATUS, 0}, {DONE, 9}},
     ID::ERROR,
     9,
     "Prepare RemoteStatus(0) CallStatus(9)",
     "NHS9"},
    {"consumer refuses the remote status",
     C,
     RMT_BIDI_STREAMING,
     {{REMOTE_STATUS_FAILS, 9}, {START}, {RECV_STATUS, 0}},
     ID::ERROR,
     9,
     "Prepare RemoteStatus(0) CallStatus(9)",
     "S9"},
    {"peer's error", C, RMT_BIDI_STREAMING, {{START}, {RECV_STATUS, 3}}, ID::ERROR, 3, "Prepare CallStatus(3)", ""},
    {"ERROR ignores what arrives",
     C,
     RMT_BIDI_STREAMING,
     {{START}, {RECV_STATUS, 3}, {RECV_PAYLOAD}, {RECV_STATUS, 0}, {RECV_CANCEL}},
     ID::ERROR,
     3,
     "Prepare CallStatus(3)",
     ""},
};

// Runs all steps of a row before checking anything, so a wrong intermediate state shows only
// through its effect on the end state, the events or the messages.
TEST(CallStateMachine, TransitionTable) {
  for (const Case& c : kCases) {
    // Adds the row's name to each failure below. The checks are EXPECT, so one bad row does not
    // keep the following ones from running.
    SCOPED_TRACE(c.name);
    CallRun run(c.side, c.method_type);
    for (const Step& step : c.steps) run.Apply(step);

    EXPECT_EQ(run.call_->state_id(), c.state) << RpcCall::State::ToString(run.call_->state_id());
    // Checked apart from the state because the two can disagree: "misuse after DONE keeps the
    // result" ends in ERROR, yet its code stays 0 from the earlier success.
    EXPECT_EQ(run.call_->status().code, c.final_code);
    // The whole text is compared, so an additional, missing or reordered consumer call fails the
    // row.
    EXPECT_EQ(run.consumer_->events(), c.events);
    EXPECT_EQ(Summaries(run.channel_->sent()), c.sent);

    // One final status, delivered once, to the status callback too.
    const bool terminal = RpcCall::State::Get(c.state)->Terminal();
    // An upper bound rather than equality, since some ended calls never notify the consumer.
    // "consumer not ready" expects just "Prepare", and "send before start" expects no events.
    EXPECT_LE(Count(run.consumer_->events(), "CallStatus"), 1u);
    // The callback is stricter than the consumer: it fires once for each ended call, even where
    // the consumer hears nothing. A call that moves on from DONE to ERROR must not fire it again.
    EXPECT_EQ(run.status_callbacks_, terminal ? 1 : 0);
    if (terminal) {
      EXPECT_EQ(run.callback_status_.code, c.final_code);
    }
  }
}

// A finished call has to remove itself from the channel, but after the channel went down it must
// not ask for that.
TEST(CallStateMachine, TerminalStatesUnlinkOnceUnlessTheChannelIsDown) {
  CallRun done(CallSide::CLIENT, RMT_SIMPLE);
  for (Op op : {START, SEND}) done.Apply({op});
  done.Apply({RECV_PAYLOAD_STATUS, 0});
  // Comparing the whole list also catches a second unlink of the same id, which a search for 1
  // would miss.
  EXPECT_EQ(done.channel_->unlinked(), std::vector<uint64_t>{1});

  CallRun down(CallSide::CLIENT, RMT_SIMPLE);
  down.Apply({START});
  down.Apply({CHANNEL_DOWN});
  // Confirms that the call really ended; otherwise the empty list below could just mean that it
  // was still running.
  EXPECT_EQ(down.call_->state_id(), ID::ERROR);
  EXPECT_TRUE(down.channel_->unlinked().empty());
}

// Uses the Do functions directly because they return their result at once. In a state that has
// ended, each must answer with a code and neither change the state nor send anything.
TEST(CallStateMachine, RefusedRequestsAnswerWithTheStatesResult) {
  struct Refusal {
    const char* name;
    std::vector<Step> setup;
    ID state;
    // The done column also serves for DoComplete. DONE answers 12 and CANCELLED 51, while ERROR
    // repeats the status the call ended with, here the 3 received from the peer.
    int32_t cancel, send, done;
  } refusals[] = {
      {"DONE", {{START}, {RECV_STATUS, 0}, {DONE, 0}}, ID::DONE, 12, 12, 12},
      {"CANCELLED", {{START}, {CANCEL}}, ID::CANCELLED, 51, 51, 51},
      {"ERROR answers with the current status", {{START}, {RECV_STATUS, 3}}, ID::ERROR, 3, 3, 3},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    CallRun run(CallSide::CLIENT, RMT_BIDI_STREAMING);
    for (const Step& step : r.setup) run.Apply(step);
    // The refusal codes mean nothing if the setup did not reach the intended state, so the test
    // stops here, including the remaining rows.
    ASSERT_EQ(run.call_->state_id(), r.state);
    // Taken as a baseline because the setup may already have sent something, such as the cancel
    // message in the CANCELLED row.
    const size_t sent = run.channel_->sent().size();
    EXPECT_EQ(run.call_->DoCancel().code, r.cancel);
    EXPECT_EQ(run.call_->DoSend(testing::Bytes("x")).code, r.send);
    EXPECT_EQ(run.call_->DoDone(Status(StatusCode::SUCCESS)).code, r.done);
    EXPECT_EQ(run.call_->DoComplete(testing::Bytes("x"), Status(StatusCode::SUCCESS)).code, r.done);
    EXPECT_EQ(run.call_->state_id(), r.state);
    EXPECT_EQ(run.channel_->sent().size(), sent);
  }

  // Cancel once the peer is done succeeds without cancelling.
  CallRun remote_done(CallSide::CLIENT, RMT_BIDI_STREAMING);
  remote_done.Apply({START});
  remote_done.Apply({RECV_STATUS, 0});
  // Code 0 does not imply a cancelled call. In REMOTE_DONE the request is accepted without effect,
  // and the local side still has to finish the call.
  EXPECT_EQ(remote_done.call_->DoCancel().code, 0);
  EXPECT_EQ(remote_done.call_->state_id(), ID::REMOTE_DONE);
}

TEST(CallStateMachine, StateNames) {
  // Indexed by state id, so the order must follow the ids and there must be at least kCount
  // entries, or the loop reads past the end.
  const char* names[] = {"NOT_STARTED", "ACTIVE",      "LOCAL_DONE",   "REMOTE_DONE", "DONE",
                         "CANCELLED",   "LOCAL_ERROR", "REMOTE_ERROR", "ERROR"};
  for (int id = 0; id < RpcCall::State::kCount; ++id) {
    EXPECT_STREQ(RpcCall::State::ToString(id), names[id]);
    ASSERT_NE(RpcCall::State::Get(id), nullptr);
    EXPECT_EQ(RpcCall::State::Get(id)->id(), id);
    // The ids 4, 5 and 8 are DONE, CANCELLED and ERROR. LOCAL_ERROR and REMOTE_ERROR are not
    // terminal, although their names suggest an end.
    EXPECT_EQ(RpcCall::State::Get(id)->Terminal(), id == 4 || id == 5 || id == 8);
  }
  // 9 is the first id past the table and -1 lies below it. ToString returns a fixed text for such
  // ids, whereas Get returns null for 9. A new state would make 9 valid, and these checks would
  // have to move.
  EXPECT_STREQ(RpcCall::State::ToString(9), "<RpcCall::State::INVALID>");
  EXPECT_STREQ(RpcCall::State::ToString(-1), "<RpcCall::State::INVALID>");
  EXPECT_EQ(RpcCall::State::Get(9), nullptr);
}

}  // namespace
}  // namespace zyn::rpc
