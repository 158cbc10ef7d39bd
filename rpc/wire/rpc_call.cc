/*
 * Drives an RPC call through its states. The public operations log and hand the call to its
 * channel; the Do operations, Accept, Receive and HandleChannelDown run a handler of the current
 * state object. A handler asks for a change through next_state_, and ChangeState carries it out
 * once the handler has returned. Each of these operations works on a local copy of the state
 * pointer and stores it back at its end, and next_state_ is a plain field, so they must not
 * overlap on one call. The mutex covers the cancel status, the final status and the status
 * callback.
 */
#include "rpc/wire/rpc_call.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <utility>

#include "platform/runtime/string_format.h"
#include "rpc/wire/rpc_log.h"
#include "rpc/wire/zyn_rpc_message.h"

namespace zyn::rpc {

namespace {

// Inside the call and its states the name ERROR is a state ID; log levels are
// spelt through these.
constexpr int kError = ::zyn::LibraryLogLevel::ERROR;
constexpr int kWarning = ::zyn::LibraryLogLevel::WARNING;
constexpr int kDebug = ::zyn::LibraryLogLevel::DEBUG;
constexpr int kTrace = ::zyn::LibraryLogLevel::TRACE;

// LOCAL and REMOTE are relative to `side`: on a server, LOCAL_STREAMING means that the server
// streams, so it reads ServerStreaming. An unknown side or type gives null, which ToString
// replaces with "RpcCall".
const char* Description(CallSide side, CallType type) {
  const bool client = side == CallSide::CLIENT;
  if (side != CallSide::CLIENT && side != CallSide::SERVER) return nullptr;
  switch (type) {
    case CALL_TYPE_UNARY:
      return client ? "RpcCall:Client:Unary" : "RpcCall:Server:Unary";
    case CALL_TYPE_LOCAL_STREAMING:
      return client ? "RpcCall:Client:ClientStreaming" : "RpcCall:Server:ServerStreaming";
    case CALL_TYPE_REMOTE_STREAMING:
      return client ? "RpcCall:Client:ServerStreaming" : "RpcCall:Server:ClientStreaming";
    case CALL_TYPE_BIDI_STREAMING:
      return client ? "RpcCall:Client:BidiStreaming" : "RpcCall:Server:BidiStreaming";
  }
  return nullptr;
}

std::string TypeName(const google::protobuf::Message& message) { return std::string(message.GetDescriptor()->name()); }

// A message's payload; a null message stands for an empty one.
SharedBufferPtr SerializeOrEmpty(const google::protobuf::Message* message) {
  if (message == nullptr) return SharedBufferPtr(new SharedBuffer());
  return serialize(*message);
}

// Runs `fn` with `armed` set; on every exit of the enclosing operation the
// guard carries out a change still requested by an interrupted handler and
// publishes the local state pointer.
struct StateGuard {
  RpcCall* call;
  // A reference to the operation's own pointer, so the destructor sees the state that ChangeState
  // has moved it to.
  const RpcCall::State*& state;
  std::atomic<const RpcCall::State*>& published;
  int32_t& next_state;
  bool armed = false;
  void (RpcCall::*change)(int32_t, const RpcCall::State*&);

  ~StateGuard() {
    // `armed` is still set only when the handler was left by an exception; a change it had
    // requested by then is carried out all the same.
    if (armed && next_state != -1) (call->*change)(next_state, state);
    // Stored once, at the end: other threads calling state_id() see the old state until the
    // operation is over, and none of the states passed through on the way.
    published.store(state, std::memory_order_seq_cst);
  }
};

}  // namespace

const char* CallSideToCStr(CallSide side) {
  switch (side) {
    case CallSide::CLIENT:
      return "Client";
    case CallSide::SERVER:
      return "Server";
  }
  return "<CallSide::INVALID>";
}

const char* RpcMethodTypeToCStr(RpcMethodType type) {
  switch (type) {
    case RMT_SIMPLE:
      return "RMT_SIMPLE";
    case RMT_CLIENT_STREAMING:
      return "RMT_CLIENT_STREAMING";
    case RMT_SERVER_STREAMING:
      return "RMT_SERVER_STREAMING";
    case RMT_BIDI_STREAMING:
      return "RMT_BIDI_STREAMING";
  }
  return "<RpcMethodType::INVALID>";
}

// One method gives the two ends mirrored types: for RMT_SERVER_STREAMING the client gets
// REMOTE_STREAMING and the server LOCAL_STREAMING. When the result is false, `*type` has not been
// written.
bool CallTypeForMethod(RpcMethodType method_type, CallSide side, CallType* type) {
  const bool client = side == CallSide::CLIENT;
  switch (method_type) {
    case RMT_SIMPLE:
      *type = CALL_TYPE_UNARY;
      return true;
    case RMT_CLIENT_STREAMING:
      *type = client ? CALL_TYPE_LOCAL_STREAMING : CALL_TYPE_REMOTE_STREAMING;
      return true;
    case RMT_SERVER_STREAMING:
      *type = client ? CALL_TYPE_REMOTE_STREAMING : CALL_TYPE_LOCAL_STREAMING;
      return true;
    case RMT_BIDI_STREAMING:
      *type = CALL_TYPE_BIDI_STREAMING;
      return true;
  }
  return false;
}

RpcMethod::RpcMethod(const char* name1, const char* name2, const char* name3, const char* short_name,
                     const char* full_name, RpcMethodType type, CallSide side)
    : name1_(name1),
      name2_(name2),
      name3_(name3),
      short_name_(short_name),
      full_name_(full_name),
      type_(type),
      side_(side) {}

std::string RpcMethod::ToString() const {
  // A null name must be replaced here, since "%s" needs a valid string.
  return string_format("RpcMethod[%s, %s]", full_name_ ? full_name_ : "", RpcMethodTypeToCStr(type_));
}

// ---------------------------------------------------------------------------

RpcCall::RpcCall(CallSide side, CallType type, uint64_t call_id, std::shared_ptr<CallChannel> channel,
                 const RpcMethod* method)
    : side_(side),
      type_(type),
      description_(Description(side, type)),
      method_(method),
      server_context_(zyn::net::Endpoint(), zyn::net::PeerAuthentication()),
      created_(std::chrono::steady_clock::now()) {
  call_id_ = call_id;
  channel_ = std::move(channel);
  // The state is named by its ID because state_ is set only on the next line; the call id is
  // already in place, as ToString prints it.
  ZYN_RPC_LOG(kDebug).put("%s Created", ToString(State::NOT_STARTED).c_str());
  state_.store(State::Get(State::NOT_STARTED), std::memory_order_seq_cst);
}

RpcCall::~RpcCall() {
  ZYN_RPC_LOG(kDebug).put("%s Is being destroyed", ToString(state_.load()).c_str());
  if (duration_ == 0) SetDurationNow();
}

std::string RpcCall::ToString() const {
  // The id is padded to four hex digits: 26 prints as 0x001a, and longer ids are printed in full.
  return string_format("%s[%s, 0x%04lx]", description_ ? description_ : "RpcCall",
                       method_ && method_->full_name() ? method_->full_name() : "",
                       static_cast<unsigned long>(call_id_));
}

std::string RpcCall::ToString(int32_t state_id) const {
  return string_format("%s[%s, 0x%04lx, %s]", description_ ? description_ : "RpcCall",
                       method_ && method_->full_name() ? method_->full_name() : "",
                       static_cast<unsigned long>(call_id_), State::ToString(state_id));
}

std::string RpcCall::ToString(const State* state) const {
  return ToString(state ? static_cast<int32_t>(state->id()) : -1);
}

RpcCall::State::ID RpcCall::state_id() const { return state_.load(std::memory_order_seq_cst)->id(); }

// --- Public operations ------------------------------------------------------

void RpcCall::Start(const ClientContext& context, MessageConsumerPtr consumer) {
  ZYN_RPC_LOG(kDebug).put("%s Start", ToString(state_.load()).c_str());
  channel_->Start(RpcCallPtr(this), context, consumer);
}

void RpcCall::Send(const google::protobuf::Message* message) {
  ZYN_RPC_LOG(kDebug).put("%s Send(%s)", ToString(state_.load()).c_str(),
                          message ? TypeName(*message).c_str() : "null");
  // Serialized here, on the caller's thread, so the caller may change or free the message once
  // Send returns. A null message still goes out, with an empty payload.
  channel_->Send(RpcCallPtr(this), SerializeOrEmpty(message));
}

void RpcCall::Complete(const google::protobuf::Message* message, const Status& status) {
  ZYN_RPC_LOG(kDebug).put("%s Complete(%s, status=%s)", ToString(state_.load()).c_str(),
                          message ? TypeName(*message).c_str() : "null", status.ToString().c_str());
  // Unlike in Send, null does not become an empty payload here, which would hand the peer one
  // message too many.
  if (message == nullptr) {
    // A completion without a last message is Done.
    channel_->Done(RpcCallPtr(this), status);
    return;
  }
  channel_->Complete(RpcCallPtr(this), serialize(*message), status);
}

void RpcCall::Done(const Status& status) {
  ZYN_RPC_LOG(kDebug).put("%s Done(status=%s)", ToString(state_.load()).c_str(), status.ToString().c_str());
  channel_->Done(RpcCallPtr(this), status);
}

void RpcCall::Cancel() {
  ZYN_RPC_LOG(kDebug).put("%s Cancel", ToString(state_.load()).c_str());
  // Raised before the channel is told, so that Receive drops whatever arrives until DoCancel has
  // run. Raised afterwards, it could land after DoCancel had cleared it, and every later message
  // would be dropped.
  cancel_pending_.store(true);
  channel_->Cancel(RpcCallPtr(this));
}

void RpcCall::Cancel(const Status& status) {
  {
    // The lock ends before Cancel() calls the channel: code reached from there may need mutex_
    // again, as UpdateStatus and OnStatus do, and std::mutex is not recursive.
    std::lock_guard<std::mutex> lock(mutex_);
    cancel_status_ = status;
  }
  Cancel();
}

Status RpcCall::status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Code -1 means that no final status has been fixed yet.
  return final_status_;
}

void RpcCall::SetStatusCallback(StatusCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces a callback that OnStatus has not taken yet. Set it before the call can end, since
  // nothing here checks for a status already delivered.
  status_callback_ = std::move(callback);
}

// --- Running operations on the state ----------------------------------------

template <class Handler>
auto RpcCall::RunOnState(Handler&& handler) {
  const State* state = state_.load(std::memory_order_seq_cst);
  StateGuard guard{this, state, state_, next_state_, false, &RpcCall::ChangeState};
  next_state_ = -1;
  guard.armed = true;
  if constexpr (std::is_void_v<decltype(handler(state))>) {
    handler(state);
    // Disarmed before the change, so that if Enter throws with another request pending, the guard
    // does not start a further change during unwinding.
    guard.armed = false;
    if (next_state_ != -1) ChangeState(next_state_, state);
  } else {
    // The result is kept before the change is made, so the caller gets the handler's answer
    // whatever Exit and Enter do.
    auto result = handler(state);
    guard.armed = false;
    if (next_state_ != -1) ChangeState(next_state_, state);
    return result;
  }
}

void RpcCall::DoStart(ClientContext context, const MessageConsumerPtr& consumer) {
  RunOnState([&](const State* state) {
    ZYN_RPC_LOG(kDebug).put("%s DoStart", ToString(state).c_str());
    state->Start(this, std::move(context), consumer);
  });
}

void RpcCall::Accept(const ZynRpcMessage& first, const MessageConsumerPtr& consumer, ServerContext context) {
  // Replaces the empty context from the constructor before the handler runs, so that
  // UpdateServerContext unpacks into the one given here.
  server_context_ = std::move(context);
  RunOnState([&](const State* state) {
    ZYN_RPC_LOG(kDebug).put("%s Accept", ToString(state).c_str());
    state->Accept(this, first, consumer);
  });
}

Status RpcCall::DoSend(const SharedBufferPtr& payload) {
  return RunOnState([&](const State* state) {
    ZYN_RPC_LOG(kDebug).put("%s DoSend(%zu)", ToString(state).c_str(), payload ? payload->size() : size_t{0});
    return state->Send(this, payload);
  });
}

Status RpcCall::DoComplete(const SharedBufferPtr& payload, const Status& status) {
  return RunOnState([&](const State* state) {
    ZYN_RPC_LOG(kDebug).put("%s DoComplete(%zu, status=%s)", ToString(state).c_str(),
                            payload ? payload->size() : size_t{0}, status.ToString().c_str());
    return state->Complete(this, payload, status);
  });
}

Status RpcCall::DoDone(const Status& status) {
  return RunOnState([&](const State* state) {
    ZYN_RPC_LOG(kDebug).put("%s DoDone(status=%s)", ToString(state).c_str(), status.ToString().c_str());
    return state->Done(this, status);
  });
}

Status RpcCall::DoCancel() {
  Status result = RunOnState([&](const State* state) {
    ZYN_RPC_LOG(kDebug).put("%s DoCancel", ToString(state).c_str());
    return state->Cancel(this);
  });
  // Lowered only after the handler and its state change, so the next message received meets the
  // new state.
  cancel_pending_.store(false);
  return result;
}

void RpcCall::HandleChannelDown() {
  // Set before the handler runs, because the state change it causes may reach UnlinkFromChannel,
  // which must then leave the channel alone.
  channel_down_ = true;
  RunOnState([&](const State* state) {
    ZYN_RPC_LOG(kDebug).put("%s HandleChannelDown()", ToString(state).c_str());
    state->HandleChannelDown(this);
  });
}

void RpcCall::Receive(const ZynRpcMessage& message) {
  // Does not use RunOnState because one message can run two handlers, payload and then status,
  // under a single guard.
  const State* state = state_.load(std::memory_order_seq_cst);
  StateGuard guard{this, state, state_, next_state_, false, &RpcCall::ChangeState};
  ZYN_RPC_LOG(kDebug).put("%s Receive(msg=%s)", ToString(state).c_str(),
                          Logger::logLevel.load() >= kTrace ? message.DebugString(true).c_str() : "...");
  // One handler and the change it requests.
  auto run = [&](auto&& handler) {
    next_state_ = -1;
    guard.armed = true;
    handler();
    guard.armed = false;
    if (next_state_ != -1) ChangeState(next_state_, state);
  };

  // This comes first, so even a status or a cancellation from the peer is dropped, and the state
  // stays as it is.
  if (cancel_pending_.load()) {
    ZYN_RPC_LOG(kDebug).put("%s Cancel Pending, drop received message", ToString(state).c_str());
    return;
  }
  // A cancellation takes precedence: a payload in the same message is not delivered.
  if (message.cancel_call()) {
    // A cancellation may say why, with its text; without a status it reads
    // as CANCELED.
    if (message.rpc_control().has_status()) {
      remote_cancel_status_ = MsgToStatus(message.rpc_control().status());
      remote_cancel_status_.message = message.rpc_control().status().message();
    }
    run([&] { state->ReceiveCancel(this); });
    return;
  }
  const RpcControlMsg& control = message.rpc_control();
  // A message with only a stream byte offset passes this check and then runs no handler below.
  if (!message.has_stream_byte_offset() && !message.has_payload() && !control.has_status()) {
    ZYN_RPC_LOG(kError)
        .tag("errorCode:RPC100")
        .put("%s Unexpected message with no payload and no status and no window update", ToString(state).c_str());
    next_state_ = State::LOCAL_ERROR;
    ChangeState(State::LOCAL_ERROR, state);
    return;
  }
  const Status status = control.has_status() ? MsgToStatus(control.status()) : Status();
  // Code -1 stands for no status. A payload with status 0 runs ReceivePayload and then
  // ReceiveStatus, so the last message comes before the completion; a payload with status 5 is
  // skipped and only ReceiveStatus runs.
  if (message.has_payload() && (status.code == -1 || status.code == 0)) {
    const PayloadView payload = message.get_payload();
    run([&] { state->ReceivePayload(this, payload); });
  }
  if (status.code != -1) {
    // `state` may have moved during the payload step, so this calls the handler of the state the
    // call is in now.
    run([&] { state->ReceiveStatus(this, status); });
  }
}

void RpcCall::ChangeState(int32_t next, const State*& state) {
  if (next == state->id()) {
    ZYN_RPC_LOG(kWarning).put("%s Already in %s state", ToString(state).c_str(), State::ToString(next));
    return;
  }
  // Enter may itself request another state, as LOCAL_ERROR does on the way to ERROR; the loop
  // follows such a chain until a state requests nothing more.
  for (;;) {
    const State* target = State::Get(next);
    // An unknown ID drops the request and leaves the call where it is, with neither Exit nor Enter
    // run.
    if (target == nullptr) {
      ZYN_RPC_LOG(kError).tag("errorCode:RPC100").put("%s Invalid state %d requested", ToString(state).c_str(), next);
      next_state_ = -1;
      return;
    }
    state->Exit(this);
    ZYN_RPC_LOG(kDebug).put("%s Changing to %s", ToString(state).c_str(), State::ToString(next));
    state = target;
    // Cleared before Enter, so a value found afterwards can only be Enter's own request.
    next_state_ = -1;
    state->Enter(this);
    // A request for the state just entered counts as none; followed, it would exit and enter that
    // state again.
    if (next_state_ == -1 || next_state_ == state->id()) {
      next_state_ = -1;
      return;
    }
    next = next_state_;
  }
}

// --- For the states ---------------------------------------------------------

const Status& RpcCall::CurrentStatus() const {
  // A local failure wins over anything remote, and a local success counts only while the peer has
  // sent no status. Local 0 with remote 13 gives 13, local 1 with remote 13 gives 1, and local 0
  // with remote -1 gives 0. With both unset the result has code -1.
  if (local_status_.code != -1 && (remote_status_.code == -1 || local_status_.code != 0)) {
    return local_status_;
  }
  return remote_status_;
}

void RpcCall::UpdateStatus() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The first terminal state fixes the result; a misuse that later passes
  // through ERROR again must not change what the consumer was told.
  if (final_status_.code == -1) final_status_ = CurrentStatus();
}

void RpcCall::OnStatus(const Status& status) {
  StatusCallback callback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taking the callback out of its slot makes it run at most once. It is called after the lock
    // is released, so it may use status() or SetStatusCallback.
    callback.swap(status_callback_);
  }
  if (callback) callback(status);
}

void RpcCall::UnlinkFromChannel() {
  if (!channel_down_) channel_->UnlinkCall(call_id_);
}

void RpcCall::TakeContext(ClientContext&& context) { client_context_ = std::move(context); }

bool RpcCall::UpdateServerContext(const ZynRpcMessage& message) { return server_context_.UnpackFrom(message); }

Status RpcCall::Send(ZynRpcMessage& message, const char* kind, int32_t state_id) {
  // Hands a finished wire message straight to the channel. A failure is logged and returned but
  // changes no state; that is left to the caller.
  Status result = channel_->Send(message);
  if (!result.ok()) {
    ZYN_RPC_LOG(kError)
        .tag("errorCode:RPC105")
        .put("%s Couldn't send %s message: %s", ToString(state_id).c_str(), kind, result.ToString().c_str());
  }
  return result;
}

Status RpcCall::SendStatusMessage(const Status& status, int32_t state_id) {
  ZYN_RPC_LOG(kDebug).put("%s Sending status %s to the %s", ToString(state_id).c_str(), status.ToString().c_str(),
                          PeerSide());
  ZynRpcMessage message;
  message.set_call_id(call_id_);
  if (!FillStatusMsg(status, message.mutable_rpc_control()->mutable_status())) {
    ZYN_RPC_LOG(kError)
        .tag("errorCode:RPC105")
        .put("%s Failed to report status %s - couldn't build StatusMsg", ToString(state_id).c_str(),
             status.ToString().c_str());
    return Status(StatusCode::INTERNAL);
  }
  Status result = Send(message, "Status", state_id);
  if (!result.ok()) {
    ZYN_RPC_LOG(kError)
        .tag("errorCode:RPC105")
        .put("%s Failed to report status %s", ToString(state_id).c_str(), status.ToString().c_str());
    return result;
  }
  // Recorded only after the send succeeded, so on either failure above sent_status_ keeps its
  // earlier value.
  sent_status_ = status;
  return Status(StatusCode::SUCCESS);
}

void RpcCall::SetDurationNow() {
  // Nanoseconds since construction, not since Start, on the steady clock, so changes to the wall
  // clock do not distort it.
  duration_ = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - created_).count();
}

const char* RpcCall::OwnSide() const { return CallSideToCStr(side_); }

const char* RpcCall::PeerSide() const { return CallSideToCStr(is_client() ? CallSide::SERVER : CallSide::CLIENT); }

}  // namespace zyn::rpc
