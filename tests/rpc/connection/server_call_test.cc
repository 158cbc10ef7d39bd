/*
 * Drives server-side calls by hand, without a network: a test builds a call around a method
 * descriptor and a fake channel, passes the peer's first message to Accept and then to Receive,
 * and reads a journal that the handlers fill. Messages go through the real frame format first, so
 * calls see them as if read from a peer. What a handler answers waits in the channel's queue until
 * RunQueued executes it, and only then do tests look at the sent messages. The tests cover single
 * requests, streams in either direction, cancellation by the peer and refusals.
 */
#include "rpc/connection/server_call.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/net/endpoint.h"
#include "platform/net/peer_authentication.h"
#include "quorix/zyn/rpc/rpc.pb.h"
#include "rpc/connection/rpc_service_method.h"
#include "rpc/wire/call_channel.h"
#include "rpc/wire/zyn_rpc_message.h"
#include "tests/rpc/wire/wire_harness.h"

namespace zyn::rpc {
namespace {

using server::ServerCall;
using server::detail::ServerCallT;
using ::testing::ElementsAre;

// Uses the explicit size, so the payload needs no terminating zero and may contain zeros.
std::string Text(const PayloadView& payload) {
  return std::string(reinterpret_cast<const char*>(payload.data()), payload.size());
}

// A channel that records what the call sends and runs the queued call
// operations only when the test asks, as the channel's turn would.
class FakeCallChannel : public CallChannel {
 public:
  // Stores a copy and reports success at once. This overload takes finished messages from the
  // call, whereas the ones with a call argument queue work for it.
  Status Send(ZynRpcMessage& message) override {
    sent.push_back(message);
    return Status(StatusCode::SUCCESS);
  }
  void Close(CloseReason) override {}
  void SetOnClose(CloseCallback) override {}
  CallHandle NewCall(const RpcMethod&) override { return {}; }
  // Everything is captured by value. The copied call pointer keeps the call alive until the
  // operation has run, and the copied context does not depend on the caller's object.
  void Start(const RpcCallPtr& call, const ClientContext& context,
             const std::shared_ptr<MessageConsumer>& consumer) override {
    queue_.push_back([call, context, consumer] { call->DoStart(context, consumer); });
  }
  void Send(const RpcCallPtr& call, const SharedBufferPtr& payload) override {
    queue_.push_back([call, payload] { call->DoSend(payload); });
  }
  // The status is copied too, because the caller's object may be gone by the time the queue runs.
  void Complete(const RpcCallPtr& call, const SharedBufferPtr& payload, const Status& status) override {
    queue_.push_back([call, payload, status] { call->DoComplete(payload, status); });
  }
  void Done(const RpcCallPtr& call, const Status& status) override {
    queue_.push_back([call, status] { call->DoDone(status); });
  }
  void Cancel(const RpcCallPtr& call) override {
    queue_.push_back([call] { call->DoCancel(); });
  }
  // Recorded at once, not queued, so a test can see which calls have detached themselves and how
  // often.
  void UnlinkCall(uint64_t call_id) override { unlinked.push_back(call_id); }
  const boost::uuids::uuid& stream_id() const override { return id_; }
  std::string ToString() const override { return "FakeCallChannel[]"; }
  bool ShortMethodNamesEnabled() const override { return false; }

  // Runs the queued call operations, including those they queue.
  void RunQueued() {
    while (!queue_.empty()) {
      // The operation is moved out and erased before it runs. It may queue further operations, and
      // a push_back could reallocate the vector under a function that is still executing in it.
      // Taking the front element keeps the order of queueing.
      auto op = std::move(queue_.front());
      queue_.erase(queue_.begin());
      op();
    }
  }

  std::vector<ZynRpcMessage> sent;
  std::vector<uint64_t> unlinked;

 private:
  std::vector<std::function<void()>> queue_;
  boost::uuids::uuid id_{};
};

// What the handlers saw, in order, as "Op(argument)" texts.
struct Journal {
  std::vector<std::string> events;
  // Compared with handlers_deleted to show that every stream handler made was also released.
  int handlers_made = 0;
  int handlers_deleted = 0;
  // A counted reference that lets a test answer after Invoke has returned. It also prolongs the
  // call's life until the test resets it.
  RpcCallPtr kept_call;
  ServerContext context;
};

// Serves one request: records it, keeps the call and answers later through
// `answer`, unless `invoke_result` refuses the request.
class RequestHandler : public MethodHandler {
 public:
  explicit RequestHandler(Journal* journal) : journal_(journal) {}
  // Records the request before returning the result, so a refused request still appears in the
  // journal.
  Status Invoke(const Parameters& params) override {
    journal_->events.push_back("Invoke(" + Text(params.payload) + ")");
    journal_->kept_call = params.call;
    journal_->context = params.context;
    return invoke_result;
  }
  Status invoke_result = Status(StatusCode::SUCCESS);

 private:
  Journal* journal_;
};

// One call's handler of a request stream.
class StreamHandler : public MethodHandler {
 public:
  // Construction and destruction are counted through the journal pointer, so the journal must
  // outlive the handler.
  StreamHandler(Journal* journal, Status invoke_result) : journal_(journal), invoke_result_(invoke_result) {
    ++journal_->handlers_made;
  }
  ~StreamHandler() override { ++journal_->handlers_deleted; }
  Status Invoke(const Parameters& params) override {
    journal_->events.push_back("Invoke(" + Text(params.payload) + ")");
    journal_->kept_call = params.call;
    journal_->context = params.context;
    return invoke_result_;
  }
  Status Next(const PayloadView& payload) override {
    journal_->events.push_back("Next(" + Text(payload) + ")");
    return Status(StatusCode::SUCCESS);
  }
  // Carries the peer's own closing status, which ends the request stream. CallStatus below reports
  // how the call as a whole ended; a cancelled call gets only that one.
  Status RemoteStatus(const Status& status) override {
    journal_->events.push_back("RemoteStatus(" + status.ToString() + ")");
    return Status(StatusCode::SUCCESS);
  }
  Status CallStatus(const Status& status) override {
    journal_->events.push_back("CallStatus(" + status.ToString() + ")");
    return Status(StatusCode::SUCCESS);
  }

 private:
  Journal* journal_;
  Status invoke_result_;
};

// Counts the descriptor's handler requests.
class CountingMethod : public RpcServiceMethod {
 public:
  using RpcServiceMethod::RpcServiceMethod;
  MethodHandler* GetHandler() const override {
    // The counter is mutable because the overridden method is const.
    ++get_handler_calls;
    return RpcServiceMethod::GetHandler();
  }
  mutable int get_handler_calls = 0;
};

// The stream direction is named from different sides: the descriptor's RMT_SERVER_STREAMING goes
// with CALL_TYPE_LOCAL_STREAMING, since the server is the local end, and RMT_CLIENT_STREAMING goes
// with CALL_TYPE_REMOTE_STREAMING.
const RpcMethod kUnary("", "", "", "Get", "quorix.zyn.test.Svc/Get", RMT_SIMPLE, CallSide::SERVER);
const RpcMethod kServerStreaming("", "", "", "Watch", "quorix.zyn.test.Svc/Watch", RMT_SERVER_STREAMING,
                                 CallSide::SERVER);
const RpcMethod kClientStreaming("", "", "", "Upload", "quorix.zyn.test.Svc/Upload", RMT_CLIENT_STREAMING,
                                 CallSide::SERVER);
const RpcMethod kBidi("", "", "", "Chat", "quorix.zyn.test.Svc/Chat", RMT_BIDI_STREAMING, CallSide::SERVER);

// A message as the channel hands it to a call: written by a peer, then read
// back from the frame bytes.
ZynRpcMessage Received(const ZynRpcMessage& msg) {
  RpcFramePtr frame = msg.Serialize(RpcFrame::FrameFormat::VERSION_2);
  EXPECT_TRUE(frame);
  ZynRpcMessage out;
  // EXPECT_TRUE records a failure but does not stop the function, so a null frame has to be caught
  // before it is dereferenced below.
  if (!frame) return out;
  auto read = testing::ReadFrameBytes(std::string(reinterpret_cast<const char*>(frame->data()), frame->size()));
  EXPECT_TRUE(read.body_ok);
  EXPECT_TRUE(out.Deserialize(read.frame));
  return out;
}

// A message of call `call_id` as a peer writes it, before it is read back.
ZynRpcMessage Unsent(uint64_t call_id, const std::string& payload, const Status* status) {
  ZynRpcMessage msg;
  msg.set_call_id(call_id);
  // An empty text leaves the payload unset instead of attaching an empty buffer. Such a message
  // can carry a status alone, and the stream handler then gets no Next for it.
  if (!payload.empty()) {
    SharedBufferPtr buffer(new SharedBuffer(payload.size()));
    std::copy(payload.begin(), payload.end(), buffer->data());
    msg.set_payload(buffer);
  }
  // A status marks the peer's last message. Without one the control part is not touched, and the
  // request stream stays open.
  if (status != nullptr) FillStatusMsg(*status, msg.mutable_rpc_control()->mutable_status());
  return msg;
}

ZynRpcMessage Message(uint64_t call_id, const std::string& payload, const Status* status = nullptr) {
  return Received(Unsent(call_id, payload, status));
}

// The first message of a call as a client sends it: method name, one header.
ZynRpcMessage FirstMessage(uint64_t call_id, const RpcMethod& method, const std::string& payload,
                           const Status* status = nullptr) {
  // Starts from Unsent because the method name and header have to be in place before the message
  // is serialized.
  ZynRpcMessage msg = Unsent(call_id, payload, status);
  msg.set_method_name(method.full_name());
  auto* header = msg.mutable_header()->add_headers();
  header->set_key("x-request");
  header->set_value("r1");
  return Received(msg);
}

// The id of the response message that the call sent.
uint64_t ResponseId(const ZynRpcMessage& sent) {
  // Serves here as a small protobuf message with an id; the tests use the same type for their
  // responses.
  quorix::zyn::rpc::KeepAliveRequestMsg response;
  const SharedBufferPtr& payload = sent.payload_buffer();
  EXPECT_TRUE(payload);
  // Zero cannot pass for a real answer, since the tests send the ids 42, 1 and 2.
  if (!payload) return 0;
  EXPECT_TRUE(response.ParseFromArray(payload->data(), static_cast<int>(payload->size())));
  return response.id();
}

// GoogleTest builds a new fixture object for each test, so the journal and the channel's records
// start empty.
class ServerCallTest : public ::testing::Test {
 protected:
  const zyn::net::Endpoint peer_{"tcp://10.0.0.7:4096"};
  const zyn::net::PeerAuthentication authentication_{};
  const std::shared_ptr<FakeCallChannel> channel_ = std::make_shared<FakeCallChannel>();
  const Status success_ = Status(StatusCode::SUCCESS);
  Journal journal_;
};

// A unary request reaches the shared handler only when its message arrives,
// with the peer's facts and headers; the handler may answer after it returned.
TEST_F(ServerCallTest, UnaryCallInvokesSharedHandlerWithTheRequest) {
  RequestHandler handler(&journal_);
  CountingMethod method(kUnary, &handler);
  boost::intrusive_ptr<ServerCall> call(new ServerCallT<CALL_TYPE_UNARY>(3, channel_, &method));
  EXPECT_EQ(call->method(), &method.method());
  EXPECT_EQ(call->service_method(), &method);

  const ZynRpcMessage first = FirstMessage(3, kUnary, "request", &success_);
  // Accept makes the call active but must not ask the descriptor for a handler yet. That happens
  // in Receive, which gets the same message again and processes its payload.
  call->Accept(first, peer_, authentication_);
  EXPECT_EQ(call->state_id(), RpcCall::State::ACTIVE);
  EXPECT_EQ(method.get_handler_calls, 0);

  call->Receive(first);
  EXPECT_EQ(method.get_handler_calls, 1);
  EXPECT_THAT(journal_.events, ElementsAre("Invoke(request)"));
  EXPECT_EQ(journal_.context.endpoint(), peer_);
  EXPECT_EQ(journal_.context.headers().at("x-request"), "r1");

  // Answer later through the kept reference, after the test let go of its own.
  ServerCall* raw = call.get();
  // The journal's kept_call still holds a reference, so the call survives this reset and `raw`
  // stays valid for the status check at the end.
  call.reset();
  quorix::zyn::rpc::KeepAliveRequestMsg response;
  response.set_id(42);
  journal_.kept_call->Complete(&response, success_);
  channel_->RunQueued();
  ASSERT_EQ(channel_->sent.size(), 1u);
  EXPECT_EQ(ResponseId(channel_->sent[0]), 42u);
  EXPECT_EQ(raw->status().code, 0);
  // Exactly one entry: the finished call unlinked itself once, under its own id.
  EXPECT_THAT(channel_->unlinked, ElementsAre(3u));
}

// A server-streaming call uses the single-request consumer and answers with
// a stream.
TEST_F(ServerCallTest, ServerStreamingCallAnswersWithAStream) {
  RequestHandler handler(&journal_);
  RpcServiceMethod method(kServerStreaming, &handler);
  boost::intrusive_ptr<ServerCall> call(new ServerCallT<CALL_TYPE_LOCAL_STREAMING>(4, channel_, &method));
  const ZynRpcMessage first = FirstMessage(4, kServerStreaming, "watch", &success_);
  call->Accept(first, peer_, authentication_);
  call->Receive(first);
  EXPECT_THAT(journal_.events, ElementsAre("Invoke(watch)"));

  quorix::zyn::rpc::KeepAliveRequestMsg update;
  // Two updates and the closing Done make three sent messages: ids 1 and 2, then one that carries
  // the status.
  for (uint64_t id : {1, 2}) {
    update.set_id(id);
    journal_.kept_call->Send(&update);
  }
  journal_.kept_call->Done(success_);
  channel_->RunQueued();
  ASSERT_EQ(channel_->sent.size(), 3u);
  EXPECT_EQ(ResponseId(channel_->sent[0]), 1u);
  EXPECT_EQ(ResponseId(channel_->sent[1]), 2u);
  EXPECT_TRUE(channel_->sent[2].rpc_control().has_status());
  EXPECT_EQ(call->status().code, 0);
}

// A client stream gets one handler at the start, which sees every message and
// both statuses and is deleted with the consumer.
TEST_F(ServerCallTest, ClientStreamingCallDrivesOneHandlerPerCall) {
  RpcServiceMethod method(kClientStreaming,
                          [this] { return std::make_unique<StreamHandler>(&journal_, Status(StatusCode::SUCCESS)); });
  boost::intrusive_ptr<ServerCall> call(new ServerCallT<CALL_TYPE_REMOTE_STREAMING>(5, channel_, &method));
  const ZynRpcMessage first = FirstMessage(5, kClientStreaming, "a");
  call->Accept(first, peer_, authentication_);
  // Unlike a unary call, a stream call makes its handler in Accept and invokes it with an empty
  // payload. The headers are already available then, before any message of the stream.
  EXPECT_EQ(journal_.handlers_made, 1);
  EXPECT_THAT(journal_.events, ElementsAre("Invoke()"));
  EXPECT_EQ(journal_.context.headers().at("x-request"), "r1");

  // The first message's payload arrives only now, as Next(a). The last message has a status and no
  // payload, so it yields RemoteStatus without another Next.
  call->Receive(first);
  call->Receive(Message(5, "b"));
  call->Receive(Message(5, "", &success_));
  EXPECT_EQ(journal_.handlers_made, 1);
  EXPECT_EQ(journal_.handlers_deleted, 0);

  quorix::zyn::rpc::KeepAliveRequestMsg response;
  journal_.kept_call->Complete(&response, success_);
  journal_.kept_call.reset();
  channel_->RunQueued();
  EXPECT_THAT(journal_.events,
              ElementsAre("Invoke()", "Next(a)", "Next(b)", "RemoteStatus(SUCCESS)", "CallStatus(SUCCESS)"));
  // The test still holds `call` here, so it is the end of the call that released the handler and
  // not the destruction of the call object.
  EXPECT_EQ(journal_.handlers_deleted, 1);
  EXPECT_EQ(call->status().code, 0);
}

TEST_F(ServerCallTest, PeerCancellationReachesTheStreamHandler) {
  RpcServiceMethod method(kBidi,
                          [this] { return std::make_unique<StreamHandler>(&journal_, Status(StatusCode::SUCCESS)); });
  boost::intrusive_ptr<ServerCall> call(new ServerCallT<CALL_TYPE_BIDI_STREAMING>(6, channel_, &method));
  const ZynRpcMessage first = FirstMessage(6, kBidi, "hello");
  call->Accept(first, peer_, authentication_);
  call->Receive(first);
  journal_.kept_call.reset();

  ZynRpcMessage cancel = Message(6, "");
  // Set after the message was read back, so the flag itself does not pass through the frame bytes.
  cancel.set_cancel_call(true);
  // Takes effect at once, without RunQueued. The handler sees CallStatus(CANCELED) and no
  // RemoteStatus, because the peer never closed its stream in the regular way.
  call->Receive(cancel);
  EXPECT_THAT(journal_.events, ElementsAre("Invoke()", "Next(hello)", "CallStatus(CANCELED)"));
  EXPECT_EQ(call->status().code, static_cast<int32_t>(StatusCode::CANCELED));
  EXPECT_EQ(call->status().message, "");
  EXPECT_EQ(journal_.handlers_deleted, 1);
}

// Whatever refuses the call (the handler, or a descriptor that has no
// handler of the kind the call needs) ends it in error with a status.
TEST_F(ServerCallTest, RefusedCallsEndWithTheRefusal) {
  RequestHandler refusing(&journal_);
  refusing.invoke_result = Status(StatusCode::PERMISSION_DENIED, "no");
  RpcServiceMethod refusing_unary(kUnary, &refusing);
  RpcServiceMethod refusing_stream(kClientStreaming, [this] {
    return std::make_unique<StreamHandler>(&journal_, Status(StatusCode::PERMISSION_DENIED, "no"));
  });
  // The argument types select the constructor. A unary method gets an empty stream factory here,
  // and a stream method gets a null handler pointer below, so neither has the kind of handler its
  // call needs.
  RpcServiceMethod unary_without_handler(kUnary, RpcServiceMethod::StreamHandlerFactory());
  RpcServiceMethod stream_without_factory(kClientStreaming, static_cast<MethodHandler*>(nullptr));

  struct Case {
    const char* what;
    // Selects the call template below: a request stream when true, a single request otherwise.
    bool peer_streams;
    const RpcServiceMethod* method;
    StatusCode expected;
  };
  const std::vector<Case> cases = {
      {"unary handler refuses", false, &refusing_unary, StatusCode::PERMISSION_DENIED},
      {"stream handler refuses to start", true, &refusing_stream, StatusCode::PERMISSION_DENIED},
      {"unary descriptor without handler", false, &unary_without_handler, StatusCode::UNIMPLEMENTED},
      {"stream descriptor without factory", true, &stream_without_factory, StatusCode::UNIMPLEMENTED},
      {"no descriptor, unary", false, nullptr, StatusCode::UNIMPLEMENTED},
      {"no descriptor, stream", true, nullptr, StatusCode::UNIMPLEMENTED},
  };
  uint64_t id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Assigning in place keeps the address, so the handlers' journal pointers stay valid. It also
    // zeroes the counts and drops the call kept by the previous case.
    journal_ = Journal();
    boost::intrusive_ptr<ServerCall> call;
    if (c.peer_streams) {
      // The increment comes before the use, so the six cases get ids 11 to 16, and the message
      // below is built with the same id.
      call.reset(new ServerCallT<CALL_TYPE_REMOTE_STREAMING>(++id, channel_, c.method));
    } else {
      call.reset(new ServerCallT<CALL_TYPE_UNARY>(++id, channel_, c.method));
    }
    // The message names the unary method even in stream cases. The outcome depends on the
    // descriptor given to the constructor, not on this name.
    const ZynRpcMessage first = FirstMessage(id, kUnary, "x", &success_);
    call->Accept(first, peer_, authentication_);
    // A stream handler refuses during Accept, a unary one only here. Running both steps for each
    // case also shows that a call already refused tolerates a further message.
    call->Receive(first);
    journal_.kept_call.reset();
    channel_->RunQueued();
    EXPECT_EQ(call->status().code, static_cast<int32_t>(c.expected));
    // The refusing stream case makes one handler and must release it; the other cases make none,
    // so both counts are 0.
    EXPECT_EQ(journal_.handlers_deleted, journal_.handlers_made);
  }
}

}  // namespace
}  // namespace zyn::rpc
