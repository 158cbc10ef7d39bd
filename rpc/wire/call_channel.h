// zyn::rpc::CallChannel: what a call and a stub need of the channel (stream)
// that carries them. The channel layer implements it (RpcChannel derives from
// it); the call layer sees nothing else of a channel, so calls and stubs live
// below the connection layer and tests drive them with a double.
//
// The call operations (Start, Send of a payload, Complete, Done, Cancel) only
// queue the call's Do-body; the body runs later, on the channel's turn on the
// provider's user dispatcher. Every operation may be called from any thread
// unless it says otherwise. Held through shared pointers (by calls and stubs).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/intrusive_ptr.hpp>
#include <boost/uuid/uuid.hpp>

#include "platform/runtime/shared_buffer.h"
#include "rpc/wire/status.h"

namespace zyn::rpc {

class Call;
class ClientContext;
class MessageConsumer;
class RpcCall;
class RpcMethod;
class RpcStreamInfo;
class ZynRpcMessage;

class CallChannel {
 public:
  // Called once, when the channel closes, with the stream's description and
  // the reason.
  using CloseCallback = std::function<void(const RpcStreamInfo&, CloseReason)>;
  using CallHandle = boost::intrusive_ptr<Call>;
  using RpcCallPtr = boost::intrusive_ptr<RpcCall>;

  virtual ~CallChannel() = default;

  // Sends one message on the stream, on the calling thread (the channel's own
  // turn or a call's state handler). Returns SUCCESS, or the reason it was
  // refused (COMMUNICATION_ERROR once closed, STREAM_CONGESTED, the
  // connection's status).
  virtual Status Send(ZynRpcMessage& message) = 0;

  // Closes the stream and tells the peer. Queued.
  virtual void Close(CloseReason reason) = 0;

  // Replaces the close callback (an empty one clears it). Queued; on a
  // channel already closed the callback runs at once on the channel's turn
  // with the recorded reason.
  virtual void SetOnClose(CloseCallback callback) = 0;

  // A new client call of `method`, linked to the channel before any operation
  // queued after it runs. Empty for an unknown method type.
  virtual CallHandle NewCall(const RpcMethod& method) = 0;

  // Queue the call's DoStart / DoSend / DoComplete / DoDone / DoCancel with
  // copies of the arguments and return at once.
  virtual void Start(const RpcCallPtr& call, const ClientContext& context,
                     const std::shared_ptr<MessageConsumer>& consumer) = 0;
  virtual void Send(const RpcCallPtr& call, const SharedBufferPtr& payload) = 0;
  virtual void Complete(const RpcCallPtr& call, const SharedBufferPtr& payload, const Status& status) = 0;
  virtual void Done(const RpcCallPtr& call, const Status& status) = 0;
  virtual void Cancel(const RpcCallPtr& call) = 0;

  // Removes call `call_id` from the call map, at once. Called by the call
  // itself, from its state handlers on the user dispatcher.
  virtual void UnlinkCall(uint64_t call_id) = 0;

  // The stream id; fixed for the channel's life.
  virtual const boost::uuids::uuid& stream_id() const = 0;

  // The full text form, for log lines.
  virtual std::string ToString() const = 0;

  // Whether the negotiated stream settings let a call's first message carry
  // the short method name instead of the full one.
  virtual bool ShortMethodNamesEnabled() const = 0;

  // Whether what the stream holds on its way to the peer (framed messages
  // not yet written and payloads handed over but not yet framed) is over its
  // bound: a sender should pause. A channel without a bound is never full.
  virtual bool EgressFull() const { return false; }
  // Queues `resume` on the channel's turn once the stream is no longer full
  // (at once when it is not). The default queues nothing and runs it at once.
  virtual void WhenEgressDrained(std::function<void()> resume) { resume(); }
};

}  // namespace zyn::rpc
