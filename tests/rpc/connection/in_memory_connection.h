// InMemoryConnection: a Connection whose peer is another InMemoryConnection
// in the same process, for tests and benchmarks of channels and calls.
//
// Send serialises the message into an RpcFrame of the configured layout,
// reads the bytes back as a receiver would (header, body, ParseBody,
// Deserialize) and posts the decoded message to the peer's delivery
// dispatcher, where the peer dispatches it to its channels as the real
// connection does: data, window updates, acknowledgements and closes go to the
// stream's channel; an open request for a registered service makes, opens
// and registers a server channel through the channel factory; refusals are
// answered with status-only messages.
//
// It counts what channels report through the receive back-pressure hooks, so
// a test can check that every queued message was counted out exactly once,
// and it records every message it was asked to send. A send hook lets a test
// drop or refuse messages.
//
// Thread-safety: every operation may be called from any thread; the counters
// are atomics and the recorded messages and hooks are under a mutex.
// Messages are delivered in the order they were sent when the delivery
// dispatcher runs its tasks in order (one loop thread).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/endpoint.h"
#include "platform/runtime/dispatcher.h"
#include "rpc/connection/channel_container.h"
#include "rpc/connection/channel_factory.h"
#include "rpc/connection/connection.h"
#include "rpc/wire/rpc_frame.h"
#include "rpc/wire/zyn_rpc_message.h"

namespace zyn::rpc {
class RpcServiceRegistry;
}  // namespace zyn::rpc

namespace zyn::rpc::testing {

// `message` written in `format` and read back through a receiver's steps:
// the frame a connection would hand on. Null when either step fails.
RpcFramePtr ReceivedFrame(const ZynRpcMessage& message,
                          RpcFrame::FrameFormat format = RpcFrame::FrameFormat::VERSION_2);

class InMemoryConnection : public Connection,
                           public ChannelContainer,
                           public std::enable_shared_from_this<InMemoryConnection> {
 public:
  struct Options {
    RpcFrame::FrameFormat frame_format = RpcFrame::FrameFormat::VERSION_2;
    // What IsLocalFlowControlEnabled and IsFlowControlGlobalFlagSet answer.
    bool local_flow_control = false;
    bool flow_control_global_flag = false;
    // Keep copies of sent messages for sent_messages(); benchmarks turn it off.
    bool record_sent = true;
  };

  // Returns a status to refuse the message (it is then not delivered), or
  // nullopt to send it.
  using SendHook = std::function<std::optional<Status>(const ZynRpcMessage& message)>;

  // `delivery` runs the dispatch of messages the peer sends here; `user`
  // runs the registry's stream-open callback. `factory` and `registry` serve
  // open requests; without a registry every open request is refused.
  InMemoryConnection(uint32_t id, const std::string& remote_endpoint, Dispatcher& delivery, Dispatcher& user,
                     std::shared_ptr<ChannelFactory> factory, std::shared_ptr<RpcServiceRegistry> registry,
                     Options options);
  InMemoryConnection(uint32_t id, const std::string& remote_endpoint, Dispatcher& delivery, Dispatcher& user,
                     std::shared_ptr<ChannelFactory> factory, std::shared_ptr<RpcServiceRegistry> registry);
  ~InMemoryConnection() override;

  // Makes `a` and `b` each other's peer. Each holds the other weakly. An
  // unjoined connection accepts and records what it is sent, and delivers
  // nothing.
  static void Join(const std::shared_ptr<InMemoryConnection>& a, const std::shared_ptr<InMemoryConnection>& b);

  // --- Connection ---
  Status Send(ZynRpcMessage& message, RpcStreamPriority priority) override;
  bool RegisterChannel(const std::shared_ptr<RpcChannel>& channel) override;
  void UnregisterChannel(const std::shared_ptr<RpcChannel>& channel) override;
  void OnRxMsgQueued() override;
  void OnRxMsgDequeued() override;
  void OnRxMsgConsumed(const ZynRpcMessage& message) override;
  bool IsLocalFlowControlEnabled() const override { return options_.local_flow_control; }
  bool IsFlowControlGlobalFlagSet() const override { return options_.flow_control_global_flag; }
  const zyn::net::Endpoint& GetRemoteEndpoint() const override { return remote_endpoint_; }
  zyn::net::PeerAuthentication GetRemoteAuthentication() const override { return {}; }
  ConnectionInfo GetInfo() const override;
  void Close(CloseReason reason) override;
  bool RegisterOnClose(CloseCallback callback) override;
  void SetRpcVersion(quorix::zyn::rpc::RpcVersion) override {}
  TimerHandle ScheduleClose() override { return nullptr; }

  // --- ChannelContainer ---
  std::string ToString() const override;

  // Dispatches one received message as the real connection does; called on
  // the delivery dispatcher for every message the peer sends.
  void Dispatch(const ZynRpcMessage& message);

  void set_send_hook(SendHook hook);

  // Copies of every message handed to Send (before the hook), in order.
  std::vector<ZynRpcMessage> sent_messages() const;
  size_t sent_count() const;

  // Waits until `done` holds, re-checking whenever this connection sends,
  // delivers or counts a message; false when `timeout` passes first.
  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  int64_t rx_queued() const { return rx_queued_.load(); }
  uint64_t rx_queued_total() const { return rx_queued_total_.load(); }
  uint64_t rx_dequeued_total() const { return rx_dequeued_total_.load(); }
  uint64_t rx_consumed_total() const { return rx_consumed_total_.load(); }
  uint64_t delivered_total() const { return delivered_total_.load(); }
  bool closed() const { return closed_.load(); }

 private:
  void Deliver(const std::string& bytes);
  void OpenServerStream(const ZynRpcMessage& message, RpcStreamPriority priority);
  void Reply(const ZynRpcMessage& message, const Status& status, RpcStreamPriority priority);
  void Notify();

  const zyn::net::Endpoint remote_endpoint_;
  Dispatcher& delivery_;
  Dispatcher& user_;
  const std::shared_ptr<ChannelFactory> factory_;
  const std::shared_ptr<RpcServiceRegistry> registry_;
  const Options options_;

  mutable std::recursive_mutex mutex_;  // the container's map
  std::weak_ptr<InMemoryConnection> peer_;
  std::vector<CloseCallback> on_close_;
  std::atomic<bool> closed_{false};

  mutable std::mutex record_mutex_;
  std::condition_variable changed_;
  std::vector<ZynRpcMessage> sent_;
  SendHook send_hook_;

  std::atomic<int64_t> rx_queued_{0};
  std::atomic<uint64_t> rx_queued_total_{0};
  std::atomic<uint64_t> rx_dequeued_total_{0};
  std::atomic<uint64_t> rx_consumed_total_{0};
  std::atomic<uint64_t> delivered_total_{0};
};

}  // namespace zyn::rpc::testing
