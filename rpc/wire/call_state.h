// The nine states of an RpcCall. Each class overrides the handlers whose
// behaviour differs from the refusing defaults of RpcCall::State; one object
// of each leaf class exists for the whole run (RpcCall::State::Get), shared by
// every call. The objects hold no data of any call and are immutable, so they
// may be used from any thread; their handlers run on the user dispatcher
// inside the call's channel-side operations.
//
//   NOT_STARTED -> ACTIVE -> LOCAL_DONE / REMOTE_DONE -> DONE
//                        \-> CANCELLED
//   any -> LOCAL_ERROR / REMOTE_ERROR -> ERROR
#pragma once

#include "rpc/wire/rpc_call.h"

namespace zyn::rpc::detail {

class RpcCallNotStarted final : public RpcCall::State {
 public:
  RpcCallNotStarted() : State(NOT_STARTED) {}
  void Start(RpcCall* call, ClientContext&& context, const RpcCall::MessageConsumerPtr& consumer) const override;
  void Accept(RpcCall* call, const ZynRpcMessage& first, const RpcCall::MessageConsumerPtr& consumer) const override;
};

class RpcCallActive : public RpcCall::State {
 public:
  RpcCallActive() : State(ACTIVE) {}
  void Enter(RpcCall* call) const override;
  Status Cancel(RpcCall* call) const override;
  Status Send(RpcCall* call, const SharedBufferPtr& payload) const override;
  Status Complete(RpcCall* call, const SharedBufferPtr& payload, const Status& status) const override;
  Status Done(RpcCall* call, const Status& status) const override;
  void ReceivePayload(RpcCall* call, const PayloadView& payload) const override;
  void ReceiveStatus(RpcCall* call, const Status& status) const override;
  void ReceiveCancel(RpcCall* call) const override;

  // Builds and sends one data message: the first message of a client call
  // also carries the method name and headers; `payload` may be empty and
  // `status` null. Returns SUCCESS or why the message was refused or failed.
  Status SendMessage(RpcCall* call, const SharedBufferPtr& payload, const Status* status) const;

 protected:
  explicit RpcCallActive(ID id) : State(id) {}
};

class RpcCallLocalDone final : public RpcCallActive {
 public:
  RpcCallLocalDone() : RpcCallActive(LOCAL_DONE) {}
  void Enter(RpcCall* call) const override;
};

class RpcCallRemoteDone final : public RpcCallActive {
 public:
  RpcCallRemoteDone() : RpcCallActive(REMOTE_DONE) {}
  void Enter(RpcCall* call) const override;
  Status Cancel(RpcCall* call) const override;
};

class RpcCallDone final : public RpcCall::State {
 public:
  RpcCallDone() : State(DONE) {}
  void Enter(RpcCall* call) const override;
  Status Cancel(RpcCall* call) const override;
  Status Send(RpcCall* call, const SharedBufferPtr& payload) const override;
  Status Complete(RpcCall* call, const SharedBufferPtr& payload, const Status& status) const override;
  Status Done(RpcCall* call, const Status& status) const override;
  bool Terminal() const override { return true; }
};

class RpcCallCancelled final : public RpcCall::State {
 public:
  RpcCallCancelled() : State(CANCELLED) {}
  void Enter(RpcCall* call) const override;
  Status Cancel(RpcCall* call) const override;
  Status Send(RpcCall* call, const SharedBufferPtr& payload) const override;
  Status Complete(RpcCall* call, const SharedBufferPtr& payload, const Status& status) const override;
  Status Done(RpcCall* call, const Status& status) const override;
  bool Terminal() const override { return true; }
};

// Refusals shared by the three error states; each answers with the call's
// current status.
class RpcCallBaseError : public RpcCall::State {
 public:
  Status Cancel(RpcCall* call) const override;
  Status Send(RpcCall* call, const SharedBufferPtr& payload) const override;
  Status Complete(RpcCall* call, const SharedBufferPtr& payload, const Status& status) const override;
  Status Done(RpcCall* call, const Status& status) const override;

 protected:
  explicit RpcCallBaseError(ID id) : State(id) {}
};

// Passing state: reports the local error to the peer where that is due.
class RpcCallLocalError final : public RpcCallBaseError {
 public:
  RpcCallLocalError() : RpcCallBaseError(LOCAL_ERROR) {}
  void Enter(RpcCall* call) const override;
};

// Passing state: logs the peer's error.
class RpcCallRemoteError final : public RpcCallBaseError {
 public:
  RpcCallRemoteError() : RpcCallBaseError(REMOTE_ERROR) {}
  void Enter(RpcCall* call) const override;
};

class RpcCallError final : public RpcCallBaseError {
 public:
  RpcCallError() : RpcCallBaseError(ERROR) {}
  void Enter(RpcCall* call) const override;
  void Start(RpcCall* call, ClientContext&& context, const RpcCall::MessageConsumerPtr& consumer) const override;
  void ReceivePayload(RpcCall* call, const PayloadView& payload) const override;
  void ReceiveStatus(RpcCall* call, const Status& status) const override;
  void ReceiveCancel(RpcCall* call) const override;
  bool Terminal() const override { return true; }
};

}  // namespace zyn::rpc::detail
