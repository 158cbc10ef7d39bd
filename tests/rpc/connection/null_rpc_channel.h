// zyn::rpc::testing::NullRpcChannel: an RpcChannel that does nothing, the
// base of the tests' channel doubles, which override only the operations
// their test exercises. Every operation is a no-op; queries answer empty
// values (no connection, normal priority, features off); Send succeeds;
// NewCall aborts, because a call on a double would be a test fault. Not
// thread-safe: the doubles that derive from it guard their own state.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <boost/uuid/uuid.hpp>

#include "rpc/connection/connection.h"
#include "rpc/connection/rpc_channel.h"
#include "rpc/connection/rpc_stream_info.h"
#include "rpc/wire/zyn_rpc_message.h"

namespace zyn::rpc::testing {

class NullRpcChannel : public RpcChannel {
 public:
  // Stream lifecycle.
  bool Open() override { return true; }
  void Open(ActivationCallback) override {}
  void Receive(ZynRpcMessage) override {}
  void Close(bool, CloseReason) override {}
  void Close(CloseReason) override {}
  void SetOnClose(CloseCallback) override {}
  void ReceiveAckStream() override {}
  void SetRemoteByteOffset(uint64_t) override {}
  Status Send(ZynRpcMessage&) override { return Status(StatusCode::SUCCESS); }

  // Calls.
  CallHandle NewCall(const RpcMethod&) override { std::abort(); }
  void Start(const RpcCallPtr&, const ClientContext&, const std::shared_ptr<MessageConsumer>&) override {}
  void Send(const RpcCallPtr&, const SharedBufferPtr&) override {}
  void Complete(const RpcCallPtr&, const SharedBufferPtr&, const Status&) override {}
  void Done(const RpcCallPtr&, const Status&) override {}
  void Cancel(const RpcCallPtr&) override {}
  void UnlinkCall(uint64_t) override {}

  // Scheduling and identity.
  bool Process(size_t) override { return false; }
  RpcChannelPriority Priority() const override { return RPC_CHANNEL_PRIORITY_NORMAL; }
  RpcStreamInfo GetInfo() const override { return RpcStreamInfo{}; }
  std::shared_ptr<Connection> connection() const override { return nullptr; }
  const std::string& Name() const override { return name_; }
  std::string ToString() const override { return "NullRpcChannel"; }
  const boost::uuids::uuid& stream_id() const override { return id_; }

  // Negotiated settings.
  void SetRpcVersion(quorix::zyn::rpc::RpcVersion) override {}
  void SetShortMethodNamesEnabled(bool) override {}
  void SetFlowControlEnabled(bool) override {}
  void SetTraceEnabled(bool) override {}
  bool ShortMethodNamesEnabled() const override { return false; }
  bool FlowControlEnabled() const override { return false; }
  bool TraceEnabled() const override { return false; }

 private:
  const std::string name_;
  const boost::uuids::uuid id_{};
};

}  // namespace zyn::rpc::testing
