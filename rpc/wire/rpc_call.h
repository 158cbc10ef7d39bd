// RPC calls: one exchange of messages for one method on one channel, ended by
// one final Status.
//
// - `RpcMethod`: the static description of a method, built once by generated
//   code; calls point to it and never own it.
// - `MessageConsumer`: receives what a call delivers (payloads, the peer's
//   status, the final status); held by the call through a shared pointer
//   until the final status has been delivered.
// - `Call`: the reference-counted call handle that channels and users hold
//   (boost::intrusive_ptr).
// - `RpcCall`: the call logic for both sides. Its nine states
//   (rpc/wire/call_state.h) decide what each operation does.
//
// Threads: the public operations (Start, Send, Complete, Done, Cancel, status,
// SetStatusCallback) may be called from any thread; they only serialise the
// message on the caller's thread and queue the matching Do-body on the channel
// (CallChannel). The Do-bodies, Accept, Receive and HandleChannelDown run on
// the provider's user dispatcher, one at a time per channel, so the state
// handlers take no lock. The call's own mutex guards the final status and the
// status callback; the current state is an atomic pointer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/intrusive_ptr.hpp>

#include "platform/runtime/array_view.h"
#include "platform/runtime/ref_counted.h"
#include "platform/runtime/shared_buffer.h"
#include "rpc/wire/call_channel.h"
#include "rpc/wire/call_context.h"
#include "rpc/wire/status.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace zyn::rpc {

class ZynRpcMessage;

// The bytes of one received payload, valid only during the callback that
// receives them.
using PayloadView = array_view<const uint8_t>;

// Which end of the call this side is.
enum class CallSide : int32_t {
  CLIENT = 0,
  SERVER = 1,
};

// "Client" / "Server".
const char* CallSideToCStr(CallSide side);

// The kind of a call seen from the local side; a bit value. This side streams
// when `type & 10` (2, 8), the peer streams when `type & 12` (4, 8).
enum CallType : int32_t {
  CALL_TYPE_UNARY = 1,             // one message each way
  CALL_TYPE_LOCAL_STREAMING = 2,   // this side a stream, the peer one message
  CALL_TYPE_REMOTE_STREAMING = 4,  // this side one message, the peer a stream
  CALL_TYPE_BIDI_STREAMING = 8,    // both sides streams
};

inline bool LocalStreams(CallType type) { return (type & 10) != 0; }
inline bool RemoteStreams(CallType type) { return (type & 12) != 0; }

enum RpcMethodType : int32_t {
  RMT_SIMPLE = 0,
  RMT_CLIENT_STREAMING = 1,
  RMT_SERVER_STREAMING = 2,
  RMT_BIDI_STREAMING = 3,
};

// "RMT_SIMPLE", ...; "<RpcMethodType::INVALID>" for any other value.
const char* RpcMethodTypeToCStr(RpcMethodType type);

// The CallType of a call of a method of `method_type` on `side`. False (and
// `type` untouched) for a method type outside the four.
bool CallTypeForMethod(RpcMethodType method_type, CallSide side, CallType* type);

// The static description of one method; a plain immutable value.
class RpcMethod {
 public:
  // `name1` to `name3` are the generated code's and are not read by calls.
  // `full_name` is the service's full name, "/" and `short_name`. All texts
  // must outlive the method (generated code passes literals).
  RpcMethod(const char* name1, const char* name2, const char* name3, const char* short_name, const char* full_name,
            RpcMethodType type, CallSide side);

  const char* name1() const { return name1_; }
  const char* name2() const { return name2_; }
  const char* name3() const { return name3_; }
  const char* short_name() const { return short_name_; }
  const char* full_name() const { return full_name_; }
  RpcMethodType type() const { return type_; }
  CallSide side() const { return side_; }

  // "RpcMethod[<full name>, <type text>]".
  std::string ToString() const;

 private:
  const char* name1_;
  const char* name2_;
  const char* name3_;
  const char* short_name_;
  const char* full_name_;
  RpcMethodType type_;
  CallSide side_;
};

// Receives what a call delivers. Every operation is called inline by the
// call's state handlers on the provider's user dispatcher; a non-SUCCESS
// result ends the call in error with it (a failed CallStatus is only logged).
class MessageConsumer {
 public:
  virtual ~MessageConsumer() = default;

  // The call became active. `context` is the call's own ServerContext (empty
  // on a client call) and lives as long as the call.
  virtual Status Prepare(const BaseContext& context) = 0;
  // One payload arrived; `payload` is valid only during this call.
  virtual Status Next(const PayloadView& payload) = 0;
  // The peer's status arrived on a call whose peer may stream, or on any
  // client call.
  virtual Status RemoteStatus(const Status& status) = 0;
  // The call ended with `status`; the last operation on the consumer.
  virtual Status CallStatus(const Status& status) = 0;
};

// The call handle: its id and channel, and the operations every holder may
// use. Not copyable; reference counted (AddRef/Release are atomic).
class Call : public IRefCountable {
 public:
  Call() = default;
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  ~Call() override = default;

  // Serialises `message` (non-null) on the caller's thread and queues it.
  // The outcome reaches the consumer. Any thread.
  virtual void Send(const google::protobuf::Message* message) = 0;
  // Queues `message` (non-null) as the last message of this side, together
  // with `status`. Any thread.
  virtual void Complete(const google::protobuf::Message* message, const Status& status) = 0;
  // Queues the end of this side with `status` and no message. Any thread.
  virtual void Done(const Status& status) = 0;
  // Queues a cancellation of the call. Any thread.
  virtual void Cancel() = 0;
  // The same, telling the peer why: a client's cancellation carries
  // `status`, which the peer's side of the call ends with instead of
  // CANCELED. By default a plain Cancel.
  virtual void Cancel(const Status& status) {
    (void)status;
    Cancel();
  }
  // Delivers one received message of this call to the current state. User
  // dispatcher (the channel's turn).
  virtual void Receive(const ZynRpcMessage& message) = 0;
  // The stream went down; ends a call that has not ended with
  // COMMUNICATION_ERROR. User dispatcher.
  virtual void HandleChannelDown() = 0;
  // A copy of the final status; NOT_SET until the call has ended. Any thread.
  virtual Status status() const = 0;

  uint64_t call_id() const { return call_id_; }
  const std::shared_ptr<CallChannel>& channel() const { return channel_; }

 protected:
  // Set once by the constructor of RpcCall, before the call is shared.
  uint64_t call_id_ = 0;
  std::shared_ptr<CallChannel> channel_;
};

namespace detail {
class RpcCallNotStarted;
class RpcCallActive;
class RpcCallLocalDone;
class RpcCallRemoteDone;
class RpcCallDone;
class RpcCallCancelled;
class RpcCallBaseError;
class RpcCallLocalError;
class RpcCallRemoteError;
class RpcCallError;
}  // namespace detail

class RpcCall : public RefCounted<RpcCall, Call> {
 public:
  using StatusCallback = std::function<void(const Status&)>;
  using MessageConsumerPtr = std::shared_ptr<MessageConsumer>;

  // One state of the call machine. The nine state objects are process-wide
  // singletons, immutable after static initialisation, shared by every call;
  // each handler gets the call it works on and requests a change only by
  // writing an ID into the call's next state. Handlers run on the user
  // dispatcher. The defaults refuse the operation (log "errorCode:RPC100",
  // request LOCAL_ERROR, return INTERNAL where a Status is returned).
  class State {
   public:
    enum ID : int32_t {
      NOT_STARTED = 0,
      ACTIVE = 1,
      LOCAL_DONE = 2,
      REMOTE_DONE = 3,
      DONE = 4,
      CANCELLED = 5,
      LOCAL_ERROR = 6,
      REMOTE_ERROR = 7,
      ERROR = 8,
    };
    static constexpr int kCount = 9;

    explicit State(ID id) : id_(id) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    virtual ~State() = default;

    ID id() const { return id_; }

    // The state's name; "<RpcCall::State::INVALID>" for any other value.
    static const char* ToString(int32_t id);
    // The state object of `id` (0..8); null for any other value.
    static const State* Get(int32_t id);

    // Runs when the call enters / leaves this state.
    virtual void Enter(RpcCall* call) const;
    virtual void Exit(RpcCall* call) const;
    // The client's queued start.
    virtual void Start(RpcCall* call, ClientContext&& context, const MessageConsumerPtr& consumer) const;
    // The server's start with the call's first message.
    virtual void Accept(RpcCall* call, const ZynRpcMessage& first, const MessageConsumerPtr& consumer) const;
    // Local requests; the result is the outcome of the request.
    virtual Status Cancel(RpcCall* call) const;
    virtual Status Send(RpcCall* call, const SharedBufferPtr& payload) const;
    // `payload` may be empty (Done).
    virtual Status Complete(RpcCall* call, const SharedBufferPtr& payload, const Status& status) const;
    virtual Status Done(RpcCall* call, const Status& status) const;
    // What arrived from the peer.
    virtual void ReceivePayload(RpcCall* call, const PayloadView& payload) const;
    virtual void ReceiveStatus(RpcCall* call, const Status& status) const;
    virtual void ReceiveCancel(RpcCall* call) const;
    // The stream went down (default: COMMUNICATION_ERROR, LOCAL_ERROR).
    virtual void HandleChannelDown(RpcCall* call) const;
    // True for DONE, CANCELLED and ERROR.
    virtual bool Terminal() const;

    // Delivers a final status: the consumer's CallStatus, then the status
    // callback (once).
    void NotifyCallStatus(RpcCall* call, const Status& status) const;

   private:
    const ID id_;
  };

  // A call of `side` and `type` with `call_id` on `channel`, for `method`
  // (not owned; must outlive the call; may be null only for a server call
  // whose method record has none). Starts in NOT_STARTED.
  RpcCall(CallSide side, CallType type, uint64_t call_id, std::shared_ptr<CallChannel> channel,
          const RpcMethod* method);
  ~RpcCall() override;

  // --- Public operations (any thread): log, then queue on the channel. ---

  // Client: queues the start with copies of the headers and the consumer.
  void Start(const ClientContext& context, MessageConsumerPtr consumer);
  void Send(const google::protobuf::Message* message) override;
  void Complete(const google::protobuf::Message* message, const Status& status) override;
  void Done(const Status& status) override;
  void Cancel() override;
  void Cancel(const Status& status) override;
  Status status() const override;

  // Installs the callback run once with the final status, after the
  // consumer's CallStatus; replaces an earlier one. Any thread.
  void SetStatusCallback(StatusCallback callback);

  // "<description>[<full method name>, 0x<id>]", the id in at least four
  // lower-case hex digits.
  std::string ToString() const;
  // The same with the state's name appended: "...[..., 0x0001, ACTIVE]".
  std::string ToString(int32_t state_id) const;
  std::string ToString(const State* state) const;

  // --- Channel-side operations (user dispatcher, the channel's turn). ---

  void DoStart(ClientContext context, const MessageConsumerPtr& consumer);
  // Server start: moves `context` into the call, then takes the headers of
  // `first`; the channel delivers `first` to Receive afterwards.
  void Accept(const ZynRpcMessage& first, const MessageConsumerPtr& consumer, ServerContext context);
  Status DoSend(const SharedBufferPtr& payload);
  Status DoComplete(const SharedBufferPtr& payload, const Status& status);
  Status DoDone(const Status& status);
  Status DoCancel();
  void Receive(const ZynRpcMessage& message) override;
  void HandleChannelDown() override;

  // --- Facts about the call. ---

  CallSide side() const { return side_; }
  CallType type() const { return type_; }
  // The text of side and type ("RpcCall:Client:Unary"); null outside the
  // table.
  const char* description() const { return description_; }
  const RpcMethod* method() const { return method_; }
  // The current state's ID as other threads see it: it changes only when a
  // whole operation, with its chained state changes, has finished.
  State::ID state_id() const;
  const ServerContext& server_context() const { return server_context_; }
  // Nanoseconds from construction to the terminal state (0 before), and
  // nanoseconds spent in consumer callbacks.
  int64_t duration_ns() const { return duration_; }
  uint64_t consumer_time_ns() const { return consumer_time_; }

 private:
  friend class State;
  friend class detail::RpcCallNotStarted;
  friend class detail::RpcCallActive;
  friend class detail::RpcCallLocalDone;
  friend class detail::RpcCallRemoteDone;
  friend class detail::RpcCallDone;
  friend class detail::RpcCallCancelled;
  friend class detail::RpcCallBaseError;
  friend class detail::RpcCallLocalError;
  friend class detail::RpcCallRemoteError;
  friend class detail::RpcCallError;

  // --- For the states. ---

  // The status that ends the call: a set local status wins unless it is
  // SUCCESS and the peer reported one.
  const Status& CurrentStatus() const;
  // final_status_ := CurrentStatus(), under the mutex.
  void UpdateStatus();
  // Runs and clears the status callback.
  void OnStatus(const Status& status);
  void UnlinkFromChannel();
  void TakeContext(ClientContext&& context);
  bool UpdateServerContext(const ZynRpcMessage& message);
  // Hands `message` to the channel; logs "errorCode:RPC105" on failure.
  Status Send(ZynRpcMessage& message, const char* kind, int32_t state_id);
  // A status-only message to the peer; sent_status_ on success.
  Status SendStatusMessage(const Status& status, int32_t state_id);
  // Carries out the requested change from `*state`, with chained changes.
  void ChangeState(int32_t next, const State*& state);
  // Runs `handler` on the current state and any state change it requests.
  template <class Handler>
  auto RunOnState(Handler&& handler);
  // Calls a consumer callback, adding its time to consumer_time_.
  template <class Fn>
  Status TimedConsumerCall(Fn&& fn) {
    const auto start = std::chrono::steady_clock::now();
    Status result = fn();
    consumer_time_ += static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
    return result;
  }
  void SetDurationNow();
  // The own / the peer's side word.
  const char* OwnSide() const;
  const char* PeerSide() const;
  bool is_client() const { return side_ == CallSide::CLIENT; }

  mutable std::mutex mutex_;  // guards final_status_ and status_callback_
  const CallSide side_;
  const CallType type_;
  const char* const description_;
  const RpcMethod* const method_;
  ClientContext client_context_;
  ServerContext server_context_;
  MessageConsumerPtr consumer_;
  const std::chrono::steady_clock::time_point created_;
  int64_t duration_ = 0;
  uint64_t consumer_time_ = 0;
  // What this side and the peer have done so far; set by the states on the
  // user dispatcher and never cleared.
  bool originated_ = false;
  bool local_payload_done_ = false;
  bool local_done_ = false;
  bool remote_payload_done_ = false;
  bool remote_done_ = false;
  // Set by Cancel on the caller's thread, read and cleared on the dispatcher.
  std::atomic<bool> cancel_pending_{false};
  // Why this side cancels (set by Cancel(status) under mutex_; NOT_SET for
  // a plain cancel), and whether the peer cancelled, with the status its
  // cancellation carried (user dispatcher).
  Status cancel_status_;
  bool cancelled_remotely_ = false;
  Status remote_cancel_status_;
  bool channel_down_ = false;
  StatusCallback status_callback_;
  Status local_status_;
  Status remote_status_;
  Status sent_status_;
  Status final_status_;
  int32_t next_state_ = -1;
  std::atomic<const State*> state_;
};

using RpcCallPtr = boost::intrusive_ptr<RpcCall>;

}  // namespace zyn::rpc
