/*
 * Runs the life cycle of one call through shared constant state objects, whose handlers get the
 * call as an argument and record results in it. A handler asks for a transition by writing
 * next_state_, and an Enter may write it again, so a call can pass through several states in a
 * row, such as ACTIVE, REMOTE_ERROR, ERROR. An operation that a state does not override falls to a
 * default that logs it and asks for LOCAL_ERROR. DONE, CANCELLED and ERROR end the call: their
 * Enter settles the status, unlinks the call, reports the end and drops the consumer, in an order
 * that differs between them.
 */
#include "rpc/wire/call_state.h"

#include <string>

#include "rpc/wire/rpc_log.h"
#include "rpc/wire/zyn_rpc_message.h"

namespace zyn::rpc {

namespace {

// Inside the states the name ERROR is a state ID; log levels are spelt
// through these.
constexpr int kError = ::zyn::LibraryLogLevel::ERROR;
constexpr int kWarning = ::zyn::LibraryLogLevel::WARNING;
constexpr int kInfo = ::zyn::LibraryLogLevel::INFO;
constexpr int kDebug = ::zyn::LibraryLogLevel::DEBUG;
constexpr int kTrace = ::zyn::LibraryLogLevel::TRACE;

Status Internal() { return Status(StatusCode::INTERNAL); }

bool SameStatus(const Status& a, const Status& b) { return a.code == b.code && a.message == b.message; }

// A call can be without a method, so the pointer is tested before its text is made.
std::string MethodText(const RpcCall* call) {
  return call->method() ? call->method()->ToString() : std::string("RpcMethod[]");
}

}  // namespace

// --- The table of states ----------------------------------------------------

const char* RpcCall::State::ToString(int32_t id) {
  switch (id) {
    case NOT_STARTED:
      return "NOT_STARTED";
    case ACTIVE:
      return "ACTIVE";
    case LOCAL_DONE:
      return "LOCAL_DONE";
    case REMOTE_DONE:
      return "REMOTE_DONE";
    case DONE:
      return "DONE";
    case CANCELLED:
      return "CANCELLED";
    case LOCAL_ERROR:
      return "LOCAL_ERROR";
    case REMOTE_ERROR:
      return "REMOTE_ERROR";
    case ERROR:
      return "ERROR";
  }
  // An id outside the table still gets a printable text here, while Get answers it with a null
  // pointer that its caller has to check.
  return "<RpcCall::State::INVALID>";
}

const RpcCall::State* RpcCall::State::Get(int32_t id) {
  // Built once, in ID order, on first use (a call may be created during
  // another unit's static initialisation); never destroyed before exit.
  static const detail::RpcCallNotStarted not_started;
  static const detail::RpcCallActive active;
  static const detail::RpcCallLocalDone local_done;
  static const detail::RpcCallRemoteDone remote_done;
  static const detail::RpcCallDone done;
  static const detail::RpcCallCancelled cancelled;
  static const detail::RpcCallLocalError local_error;
  static const detail::RpcCallRemoteError remote_error;
  static const detail::RpcCallError error;
  // The state ID is the index, so a new state needs its entry at the matching position and a case
  // in ToString. The array size is fixed by kCount: a forgotten last entry would still compile and
  // leave a null pointer.
  static const State* const table[kCount] = {&not_started, &active,      &local_done,   &remote_done, &done,
                                             &cancelled,   &local_error, &remote_error, &error};
  if (id < 0 || id >= kCount) return nullptr;
  return table[id];
}

// --- Defaults: refuse the operation -------------------------------------------

void RpcCall::State::Enter(RpcCall* call) const { ZYN_RPC_LOG(kTrace).put("%s Enter", call->ToString(this).c_str()); }

void RpcCall::State::Exit(RpcCall*) const {}

// This and the following defaults do more than refuse: by asking for LOCAL_ERROR they end the
// call. A state that has to survive a late or repeated operation must override it and leave
// next_state_ alone.
void RpcCall::State::Start(RpcCall* call, ClientContext&&, const MessageConsumerPtr&) const {
  ZYN_RPC_LOG(kError).tag("errorCode:RPC100").put("%s Start is not handled", call->ToString(this).c_str());
  call->next_state_ = LOCAL_ERROR;
}

void RpcCall::State::Accept(RpcCall* call, const ZynRpcMessage&, const MessageConsumerPtr&) const {
  ZYN_RPC_LOG(kError).tag("errorCode:RPC100").put("%s Accept is not handled", call->ToString(this).c_str());
  call->next_state_ = LOCAL_ERROR;
}

Status RpcCall::State::Cancel(RpcCall* call) const {
  ZYN_RPC_LOG(kError).tag("errorCode:RPC100").put("%s Cancel is not handled", call->ToString(this).c_str());
  call->next_state_ = LOCAL_ERROR;
  return Internal();
}

Status RpcCall::State::Send(RpcCall* call, const SharedBufferPtr&) const {
  ZYN_RPC_LOG(kError).tag("errorCode:RPC100").put("%s Send is not handled", call->ToString(this).c_str());
  call->next_state_ = LOCAL_ERROR;
  return Internal();
}

Status RpcCall::State::Complete(RpcCall* call, const SharedBufferPtr&, const Status&) const {
  ZYN_RPC_LOG(kError).tag("errorCode:RPC100").put("%s Complete is not handled", call->ToString(this).c_str());
  call->next_state_ = LOCAL_ERROR;
  return Internal();
}

Status RpcCall::State::Done(RpcCall* call, const Status&) const {
  ZYN_RPC_LOG(kError).tag("errorCode:RPC100").put("%s Done is not handled", call->ToString(this).c_str());
  call->next_state_ = LOCAL_ERROR;
  return Internal();
}

void RpcCall::State::ReceivePayload(RpcCall* call, const PayloadView&) const {
  ZYN_RPC_LOG(kError).tag("errorCode:RPC100").put("%s ReceivePayload is not handled", call->ToString(this).c_str());
  call->next_state_ = LOCAL_ERROR;
}

void RpcCall::State::ReceiveStatus(RpcCall* call, const Status&) const {
  ZYN_RPC_LOG(kError).tag("errorCode:RPC100").put("%s ReceiveStatus is not handled", call->ToString(this).c_str());
  call->next_state_ = LOCAL_ERROR;
}

void RpcCall::State::ReceiveCancel(RpcCall* call) const {
  ZYN_RPC_LOG(kError).tag("errorCode:RPC100").put("%s ReceiveCancel is not handled", call->ToString(this).c_str());
  call->next_state_ = LOCAL_ERROR;
}

void RpcCall::State::HandleChannelDown(RpcCall* call) const {
  ZYN_RPC_LOG(kError).tag("errorCode:RPC102").put("%s RpcChannel is down", call->ToString(this).c_str());
  // RpcCallLocalError::Enter keeps a failure it finds here, and this particular code also stops it
  // from trying to send a status over the lost stream.
  call->local_status_ = Status(StatusCode::COMMUNICATION_ERROR);
  call->next_state_ = LOCAL_ERROR;
}

bool RpcCall::State::Terminal() const { return false; }

void RpcCall::State::NotifyCallStatus(RpcCall* call, const Status& status) const {
  ZYN_RPC_LOG(kDebug).put("%s Delivering status %s", call->ToString(this).c_str(), status.ToString().c_str());
  // The consumer hears first and the call's own OnStatus second, whatever the consumer returned.
  // Without a consumer the delivery counts as a success and OnStatus still runs.
  const Status result = call->TimedConsumerCall([&] {
    Status r = call->consumer_ ? call->consumer_->CallStatus(status) : Status(StatusCode::SUCCESS);
    call->OnStatus(status);
    return r;
  });
  // A failed delivery is only logged. The call is already ending, so neither its status nor
  // next_state_ changes.
  if (!result.ok()) {
    ZYN_RPC_LOG(kError)
        .tag("errorCode:RPC101")
        .put("%s Failed to deliver call status '%s': %s", call->ToString(this).c_str(), status.ToString().c_str(),
             result.ToString().c_str());
  }
}

namespace detail {

// --- NOT_STARTED -------------------------------------------------------------

void RpcCallNotStarted::Start(RpcCall* call, ClientContext&& context,
                              const RpcCall::MessageConsumerPtr& consumer) const {
  // The consumer must be in place before the transition, because entering ACTIVE calls Prepare on
  // it.
  call->consumer_ = consumer;
  // Nothing is sent at this point. The peer first hears of the call with the first message from
  // RpcCallActive::SendMessage, which carries the headers of client_context_.
  call->TakeContext(std::move(context));
  call->next_state_ = ACTIVE;
}

void RpcCallNotStarted::Accept(RpcCall* call, const ZynRpcMessage& first,
                               const RpcCall::MessageConsumerPtr& consumer) const {
  call->consumer_ = consumer;
  // When the context can't be read, ACTIVE is skipped and Prepare is not called. The consumer
  // stays attached, though, so the ERROR state still gives it a CallStatus.
  call->next_state_ = call->UpdateServerContext(first) ? ACTIVE : LOCAL_ERROR;
}

// --- ACTIVE ------------------------------------------------------------------

void RpcCallActive::Enter(RpcCall* call) const {
  // A call started without a consumer could deliver nothing: refuse it like
  // a consumer that is not ready.
  const Status ready = call->consumer_
                           ? call->TimedConsumerCall([&] { return call->consumer_->Prepare(call->server_context_); })
                           : Internal();
  if (ready.ok()) return;
  ZYN_RPC_LOG(kError)
      .tag("errorCode:RPC100")
      .put("%s %s is not ready to handle %s", call->ToString(this).c_str(), call->OwnSide(), MethodText(call).c_str());
  // Kept as the cause of the end: either the consumer's own refusal or INTERNAL when there was no
  // consumer.
  call->local_status_ = ready;
  // A consumer that refused Prepare gets no CallStatus. With the pointer cleared,
  // RpcCallError::Enter reports the end through OnStatus alone.
  call->consumer_.reset();
  call->next_state_ = LOCAL_ERROR;
}

Status RpcCallActive::Cancel(RpcCall* call) const {
  // Success without a transition: the call is not cancelled and goes on to its regular end.
  if (call->remote_done_) {
    ZYN_RPC_LOG(kInfo).put("%s %s is already done - can't cancel the call", call->ToString(this).c_str(),
                           call->PeerSide());
    return Status(StatusCode::SUCCESS);
  }
  call->local_status_ = Status(StatusCode::CANCELED);
  call->next_state_ = CANCELLED;
  return Status(StatusCode::SUCCESS);
}

Status RpcCallActive::Send(RpcCall* call, const SharedBufferPtr& payload) const {
  // A queued send always carries a buffer; an empty one is an empty message.
  const SharedBufferPtr buffer = payload ? payload : SharedBufferPtr(new SharedBuffer());
  // SendMessage reads a null payload as "status only", which is why the buffer had to be filled in
  // above. The null status means that a server whose call type allows a single answer is refused
  // here and lands in LOCAL_ERROR; such a server has to answer through Complete.
  const Status r = SendMessage(call, buffer, nullptr);
  if (!r.ok()) {
    call->local_status_ = r;
    call->next_state_ = LOCAL_ERROR;
    return r;
  }
  // The single message of a client that doesn't stream is also its last, and no status follows it.
  // The call therefore goes to LOCAL_DONE at once and waits for the peer.
  if (!LocalStreams(call->type_)) {
    call->local_payload_done_ = true;
    if (call->is_client()) {
      call->local_done_ = true;
      call->local_status_ = Status(StatusCode::SUCCESS);
      call->next_state_ = LOCAL_DONE;
    }
  }
  return Status(StatusCode::SUCCESS);
}

Status RpcCallActive::Complete(RpcCall* call, const SharedBufferPtr& payload, const Status& status) const {
  const Status r = SendMessage(call, payload, &status);
  if (!r.ok()) {
    // Since sent_status_ is recorded only after a successful send, LOCAL_ERROR may still try to
    // report this failure to the peer.
    call->local_status_ = r;
    call->next_state_ = LOCAL_ERROR;
    return r;
  }
  call->local_status_ = status;
  call->local_payload_done_ = true;
  call->local_done_ = true;
  // An error status given by the user also leads to LOCAL_ERROR although it was sent. SendMessage
  // has stored it in sent_status_, which keeps RpcCallLocalError::Enter from sending it a second
  // time.
  call->next_state_ = status.ok() ? LOCAL_DONE : LOCAL_ERROR;
  return Status(StatusCode::SUCCESS);
}

Status RpcCallActive::Done(RpcCall* call, const Status& status) const {
  // The null payload makes this a status-only message. For a server that owes exactly one message,
  // SendMessage accepts that with an error status and refuses it with a success status.
  return Complete(call, SharedBufferPtr(), status);
}

void RpcCallActive::ReceivePayload(RpcCall* call, const PayloadView& payload) const {
  if (call->remote_payload_done_) {
    ZYN_RPC_LOG(kError)
        .tag("errorCode:RPC100")
        .put("%s Unexpected message with payload - %s is already done with transmission", call->ToString(this).c_str(),
             call->PeerSide());
    // No local status is set here; RpcCallLocalError::Enter turns an unset or successful one into
    // INTERNAL.
    call->next_state_ = LOCAL_ERROR;
    return;
  }
  ZYN_RPC_LOG(kDebug).put("%s Delivering message (%zu bytes)", call->ToString(this).c_str(), payload.size());
  // A peer that doesn't stream has sent its only payload. For a server that completes the request,
  // while a client stays in its state because the peer's status is still due. This is written
  // before Next runs, so that a failing Next can replace REMOTE_DONE with LOCAL_ERROR below.
  if (!RemoteStreams(call->type_)) {
    call->remote_payload_done_ = true;
    if (!call->is_client()) call->next_state_ = REMOTE_DONE;
  }
  const Status r =
      call->consumer_ ? call->TimedConsumerCall([&] { return call->consumer_->Next(payload); }) : Internal();
  if (!r.ok()) {
    ZYN_RPC_LOG(kError)
        .tag("errorCode:RPC101")
        .put("%s Failed to deliver message: %s", call->ToString(this).c_str(), r.ToString().c_str());
    call->local_status_ = r;
    call->next_state_ = LOCAL_ERROR;
  }
}

void RpcCallActive::ReceiveStatus(RpcCall* call, const Status& status) const {
  call->remote_done_ = true;
  call->remote_status_ = status;
  ZYN_RPC_LOG(kDebug).put("%s %s reported status: %s", call->ToString(this).c_str(), call->PeerSide(),
                          status.ToString().c_str());
  // The consumer's RemoteStatus is called only on entering REMOTE_DONE. After an error status the
  // call goes through REMOTE_ERROR to ERROR, where the consumer gets just the final CallStatus.
  call->next_state_ = status.ok() ? REMOTE_DONE : REMOTE_ERROR;
}

void RpcCallActive::ReceiveCancel(RpcCall* call) const {
  call->cancelled_remotely_ = true;
  // A code of -1 means that no reason was recorded for the peer's cancel, so a plain CANCELED
  // stands in.
  call->remote_status_ =
      call->remote_cancel_status_.code != -1 ? call->remote_cancel_status_ : Status(StatusCode::CANCELED);
  call->next_state_ = CANCELLED;
}

// Sends a payload, a status, or both in one message. The checks run before the message is built,
// and a refusal returns INTERNAL without touching the call's state; Send and Complete turn it into
// LOCAL_ERROR.
Status RpcCallActive::SendMessage(RpcCall* call, const SharedBufferPtr& payload, const Status* status) const {
  // The call's text is made only for a line that is logged: every message
  // of every call passes here.
  auto text = [call, this] { return call->ToString(this); };
  // Only payloads are barred here: a side that has finished its payloads but not its part of the
  // call may still send a bare status.
  if (payload && call->local_payload_done_) {
    ZYN_RPC_LOG(kError)
        .tag("errorCode:RPC100")
        .put("%s %s is done sending payload and can't send any more messages", text().c_str(), call->OwnSide());
    return Internal();
  }
  if (status && call->local_done_) {
    ZYN_RPC_LOG(kError)
        .tag("errorCode:RPC100")
        .put("%s %s is done and can't send any more messages or complete the call", text().c_str(), call->OwnSide());
    return Internal();
  }
  // A server that doesn't stream answers with exactly one message, so the status must travel with
  // it. The payload may be missing only beside an error status: a null payload with success is
  // refused, the same with an error passes.
  if (!call->is_client() && !LocalStreams(call->type_)) {
    if (status == nullptr) {
      ZYN_RPC_LOG(kError)
          .tag("errorCode:RPC100")
          .put("%s %s is Unary but missing status", text().c_str(), call->OwnSide());
      return Internal();
    }
    if (!payload && status->ok()) {
      ZYN_RPC_LOG(kError)
          .tag("errorCode:RPC100")
          .put("%s %s is Unary but missing message", text().c_str(), call->OwnSide());
      return Internal();
    }
  }

  ZynRpcMessage message;
  message.set_call_id(call->call_id_);
  // Only the message that opens the call names the method and carries the context. Later messages
  // are matched by call id alone.
  if (call->is_client() && !call->originated_) {
    if (const RpcMethod* method = call->method_) {
      const char* name = call->channel_->ShortMethodNamesEnabled() ? method->short_name() : method->full_name();
      // A method may have no name in the chosen form; a null pointer must not be turned into a
      // string.
      message.set_method_name(name ? name : "");
    }
    if (!call->client_context_.PackTo(message)) return Internal();
    ZYN_RPC_LOG(kDebug).put("Originate new call %s", message.rpc_control().ShortDebugString().c_str());
  }
  if (payload) message.set_payload(payload);
  // A status that can't be put into the message stops the send, so the peer doesn't get a payload
  // without the status meant to go with it.
  if (status && !FillStatusMsg(*status, message.mutable_rpc_control()->mutable_status())) {
    ZYN_RPC_LOG(kError)
        .tag("errorCode:RPC100")
        .put("%s Failed to add status %s", text().c_str(), status->ToString().c_str());
    return Internal();
  }
  // The dump of the message is built only at TRACE level; at other levels the line ends in "...".
  ZYN_RPC_LOG(kDebug).put("%s Sending message of size %zu %s%s %s", text().c_str(),
                          payload ? payload->size() : size_t{0}, payload && status ? " with " : "",
                          status ? ("status " + status->ToString()).c_str() : "",
                          Logger::logLevel.load() >= kTrace ? message.DebugString(false).c_str() : "...");

  const Status r = call->Send(message, payload ? "Message" : "Status", id());
  if (!r.ok()) return r;
  // Both records are made only after a successful send. A failed first message leaves the call
  // unopened, so another attempt carries the method and headers again, and
  // RpcCallLocalError::Enter relies on sent_status_ holding only what was really sent.
  if (call->is_client()) call->originated_ = true;
  if (status) call->sent_status_ = *status;
  return Status(StatusCode::SUCCESS);
}

// --- LOCAL_DONE / REMOTE_DONE ---------------------------------------------------

void RpcCallLocalDone::Enter(RpcCall* call) const {
  ZYN_RPC_LOG(kDebug).put("%s %s is done (status: %s)", call->ToString(this).c_str(), call->OwnSide(),
                          call->local_status_.ToString().c_str());
  call->local_payload_done_ = true;
  call->local_done_ = true;
  // Whichever side finishes second moves the call to DONE. This line covers a peer that finished
  // first; RpcCallRemoteDone::Enter covers the opposite order.
  if (call->remote_done_) call->next_state_ = DONE;
}

void RpcCallRemoteDone::Enter(RpcCall* call) const {
  // The state is reached either by a status or by a server's only request payload. In the second
  // case remote_done_ has not been set before, so both flags are set here.
  call->remote_payload_done_ = true;
  call->remote_done_ = true;
  if (!call->is_client() && !RemoteStreams(call->type_)) {
    // The client of a unary or server-streaming call sends no status.
    ZYN_RPC_LOG(kDebug).put("%s %s is already done", call->ToString(this).c_str(), call->PeerSide());
    if (call->local_done_) call->next_state_ = DONE;
    return;
  }
  ZYN_RPC_LOG(kDebug).put("%s %s is done (status: %s). Notifying consumer.", call->ToString(this).c_str(),
                          call->PeerSide(), call->remote_status_.ToString().c_str());
  // A missing consumer counts as a failed delivery and sends the call to LOCAL_ERROR, unlike in
  // NotifyCallStatus, where it counts as a success.
  const Status r = call->consumer_
                       ? call->TimedConsumerCall([&] { return call->consumer_->RemoteStatus(call->remote_status_); })
                       : Internal();
  if (r.ok()) {
    // If this side still has something to send, the call stays in REMOTE_DONE until it finishes.
    if (call->local_done_) call->next_state_ = DONE;
    return;
  }
  ZYN_RPC_LOG(kError)
      .tag("errorCode:RPC101")
      .put("%s Failed to deliver remote status '%s': %s", call->ToString(this).c_str(),
           call->remote_status_.ToString().c_str(), r.ToString().c_str());
  call->local_status_ = r;
  call->next_state_ = LOCAL_ERROR;
}

Status RpcCallRemoteDone::Cancel(RpcCall* call) const {
  ZYN_RPC_LOG(kInfo).put("%s %s is already done - can't cancel the call", call->ToString(this).c_str(),
                         call->PeerSide());
  // Nothing is recorded as cancelled: the call still ends with the status this side sends.
  return Status(StatusCode::SUCCESS);
}

// --- DONE ------------------------------------------------------------------------

void RpcCallDone::Enter(RpcCall* call) const {
  // Zero stands for "not measured yet", so a duration taken earlier is kept. The other two ending
  // states do the same.
  if (call->duration_ == 0) call->SetDurationNow();
  call->UpdateStatus();
  const Status s = call->CurrentStatus();
  // The consumer is told while the call is still linked to its channel; CANCELLED and ERROR unlink
  // first.
  NotifyCallStatus(call, s);
  ZYN_RPC_LOG(kDebug).put("%s Is completed (status: %s)", call->ToString(this).c_str(), s.ToString().c_str());
  call->UnlinkFromChannel();
  // The call gives up its reference, so a call object that somebody still holds doesn't keep the
  // consumer alive.
  call->consumer_.reset();
}

// This and the next three handlers leave next_state_ alone, unlike the defaults. A late operation
// gets INTERNAL back, but the finished call stays DONE and its status is not delivered again.
Status RpcCallDone::Cancel(RpcCall* call) const {
  ZYN_RPC_LOG(kError)
      .tag("errorCode:RPC104")
      .put("%s Can't cancel already completed call", call->ToString(this).c_str());
  return Internal();
}

Status RpcCallDone::Send(RpcCall* call, const SharedBufferPtr&) const {
  ZYN_RPC_LOG(kError)
      .tag("errorCode:RPC104")
      .put("%s Can't send a message on already completed call", call->ToString(this).c_str());
  return Internal();
}

Status RpcCallDone::Complete(RpcCall* call, const SharedBufferPtr&, const Status&) const {
  ZYN_RPC_LOG(kError)
      .tag("errorCode:RPC104")
      .put("%s Can't send a message and complete already completed call", call->ToString(this).c_str());
  return Internal();
}

Status RpcCallDone::Done(RpcCall* call, const Status&) const {
  ZYN_RPC_LOG(kError)
      .tag("errorCode:RPC104")
      .put("%s Can't complete already completed call", call->ToString(this).c_str());
  return Internal();
}

// --- CANCELLED -------------------------------------------------------------------

void RpcCallCancelled::Enter(RpcCall* call) const {
  if (call->duration_ == 0) call->SetDurationNow();
  call->UpdateStatus();
  const Status s = call->CurrentStatus();
  const bool remotely = call->cancelled_remotely_;
  ZYN_RPC_LOG(kWarning).put("%s Is cancelled%s", call->ToString(this).c_str(), remotely ? " remotely" : "");
  // By the time the consumer hears of the end, the call is unlinked and a client has tried to tell
  // the peer.
  call->UnlinkFromChannel();
  // Only the client side sends a cancel message; a cancelled server call ends without one.
  if (call->is_client()) {
    ZYN_RPC_LOG(kDebug).put("%s Notifying remote", call->ToString(this).c_str());
    ZynRpcMessage message;
    message.set_call_id(call->call_id_);
    message.set_cancel_call(true);
    Status why;
    {
      // The reason is copied under the call's mutex, and the lock is released before the send, so
      // it is not held during the call into the channel.
      std::lock_guard<std::mutex> lock(call->mutex_);
      why = call->cancel_status_;
    }
    // The reason is optional: with code -1 the message carries just the cancel flag, and the
    // receiving side falls back to CANCELED.
    if (why.code != -1) FillStatusMsg(why, message.mutable_rpc_control()->mutable_status());
    // The result is ignored because the call ends as cancelled whether or not the peer could be
    // told.
    call->Send(message, "Cancellation", id());
  }
  NotifyCallStatus(call, s);
  call->consumer_.reset();
}

// As in DONE, late operations don't cause a transition; here they answer CANCELED, so the caller
// learns how the call ended.
Status RpcCallCancelled::Cancel(RpcCall* call) const {
  ZYN_RPC_LOG(kError)
      .tag("errorCode:RPC104")
      .put("%s Can't cancel already cancelled call", call->ToString(this).c_str());
  return Status(StatusCode::CANCELED);
}

Status RpcCallCancelled::Send(RpcCall* call, const SharedBufferPtr&) const {
  ZYN_RPC_LOG(kError)
      .tag("errorCode:RPC104")
      .put("%s Can't send a message in cancelled state", call->ToString(this).c_str());
  return Status(StatusCode::CANCELED);
}

Status RpcCallCancelled::Complete(RpcCall* call, const SharedBufferPtr&, const Status& status) const {
  ZYN_RPC_LOG(kError)
      .tag("errorCode:RPC104")
      .put("%s Can't send a message and complete the call (with status %s) in cancelled state",
           call->ToString(this).c_str(), status.ToString().c_str());
  return Status(StatusCode::CANCELED);
}

Status RpcCallCancelled::Done(RpcCall* call, const Status& status) const {
  ZYN_RPC_LOG(kError)
      .tag("errorCode:RPC104")
      .put("%s Can't complete the call (with status %s) in cancelled state", call->ToString(this).c_str(),
           status.ToString().c_str());
  return Status(StatusCode::CANCELED);
}

// --- Error states ------------------------------------------------------------------

Status RpcCallBaseError::Cancel(RpcCall* call) const {
  ZYN_RPC_LOG(kError)
      .tag("errorCode:RPC104")
      .put("%s Can't cancel a call in error state", call->ToString(this).c_str());
  // The error states answer late operations with the call's own status, so the caller sees why the
  // call failed. No transition is requested.
  return call->CurrentStatus();
}

Status RpcCallBaseError::Send(RpcCall* call, const SharedBufferPtr&) const {
  ZYN_RPC_LOG(kError)
      .tag("errorCode:RPC104")
      .put("%s Can't send a message in error state", call->ToString(this).c_str());
  return call->CurrentStatus();
}

Status RpcCallBaseError::Complete(RpcCall* call, const SharedBufferPtr&, const Status& status) const {
  ZYN_RPC_LOG(kError)
      .tag("errorCode:RPC104")
      .put("%s Can't send a message and complete the call (with status %s) in error state",
           call->ToString(this).c_str(), status.ToString().c_str());
  return call->CurrentStatus();
}

Status RpcCallBaseError::Done(RpcCall* call, const Status& status) const {
  ZYN_RPC_LOG(kError)
      .tag("errorCode:RPC104")
      .put("%s Can't complete the call (with status %s) in error state", call->ToString(this).c_str(),
           status.ToString().c_str());
  return call->CurrentStatus();
}

void RpcCallLocalError::Enter(RpcCall* call) const {
  // An error after this side's own success (a protocol violation, a misuse)
  // must not end the call as SUCCESS.
  if (call->local_status_.code == -1 || call->local_status_.ok()) {
    // An unset status (code -1) comes, for example, from a default handler that refused an
    // operation or from an unexpected second payload.
    call->local_status_ = Internal();
  }
  const Status local = call->local_status_;
  // A client that sends one message and already has the peer's only payload
  // leaves nothing for the peer to learn; a lost stream cannot carry a report.
  const bool peer_finished_answer = call->is_client() && !LocalStreams(call->type_) && call->remote_payload_done_;
  // The report goes out only if no status was sent before. A call that failed because Complete
  // sent an error status is therefore not reported twice.
  if (call->sent_status_.code == -1 && !peer_finished_answer &&
      local.code != static_cast<int32_t>(StatusCode::COMMUNICATION_ERROR)) {
    // Codes from 0 to 15 are sent as they are and others become UNKNOWN: 15 goes out unchanged, 16
    // does not. local_status_ keeps the original code, so only the peer sees the replacement.
    const Status report = local.code >= 0 && local.code <= 15 ? local : Status(StatusCode::UNKNOWN);
    call->SendStatusMessage(report, id());
  }
  // Looked at after the attempt to report, so the log line tells whether the peer has been given a
  // status.
  const Status& sent = call->sent_status_;
  const bool reported = sent.code != -1;
  // The sent status is added to the log only where it differs from the local one, as after the
  // change to UNKNOWN.
  const std::string other = reported && !SameStatus(sent, local) ? " " + sent.ToString() : std::string();
  ZYN_RPC_LOG(kError)
      .tag("errorCode:RPC103")
      .put("%s Is in error state (%s, status%s is %sreported to the %s)", call->ToString(this).c_str(),
           local.ToString().c_str(), other.c_str(), reported ? "" : "not ", call->PeerSide());
  // LOCAL_ERROR is a passing state: it settles and reports the error, and ERROR then ends the
  // call.
  call->next_state_ = ERROR;
}

void RpcCallRemoteError::Enter(RpcCall* call) const {
  ZYN_RPC_LOG(kError)
      .tag("errorCode:RPC103")
      .put("%s Is in error state (%s reported by %s)", call->ToString(this).c_str(),
           call->remote_status_.ToString().c_str(), call->PeerSide());
  // Nothing is sent to the peer, which reported the error itself; ERROR does the remaining work.
  call->next_state_ = ERROR;
}

void RpcCallError::Enter(RpcCall* call) const {
  if (call->duration_ == 0) call->SetDurationNow();
  call->UpdateStatus();
  const Status s = call->CurrentStatus();
  // Unlinked before any callback runs, so the consumer and the status callback see a call that has
  // already left its channel.
  call->UnlinkFromChannel();
  if (call->consumer_) {
    NotifyCallStatus(call, s);
    call->consumer_.reset();
  } else {
    // No consumer (it refused to start, or the start has not run): whoever
    // waits on the status callback still learns the end.
    call->OnStatus(s);
  }
}

void RpcCallError::Start(RpcCall* call, ClientContext&&, const RpcCall::MessageConsumerPtr& consumer) const {
  ZYN_RPC_LOG(kError)
      .tag("errorCode:RPC103")
      .put("%s Got into error state before it could Start", call->ToString(this).c_str());
  // A start that comes after the failure attaches its consumer just long enough to deliver the
  // final status. Prepare is not called, and without this step the consumer would not learn that
  // its call had ended.
  call->consumer_ = consumer;
  NotifyCallStatus(call, call->CurrentStatus());
  call->consumer_.reset();
}

// Messages already on their way when the call failed are expected here, so this and the next two
// handlers drop them. The default handlers would ask for LOCAL_ERROR and take the ended call
// through its error handling again.
void RpcCallError::ReceivePayload(RpcCall* call, const PayloadView&) const {
  ZYN_RPC_LOG(kDebug).put("%s Ignoring Receive", call->ToString(this).c_str());
}

void RpcCallError::ReceiveStatus(RpcCall* call, const Status&) const {
  ZYN_RPC_LOG(kDebug).put("%s Ignoring ReceiveStatus", call->ToString(this).c_str());
}

void RpcCallError::ReceiveCancel(RpcCall* call) const {
  ZYN_RPC_LOG(kDebug).put("%s Ignoring ReceiveCancel", call->ToString(this).c_str());
}

}  // namespace detail
}  // namespace zyn::rpc
