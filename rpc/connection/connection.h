// zyn::rpc::Connection: one RPC connection to one peer, as calls and channels
// see it. Its only implementation is RpcConnection.
//
// The base carries the connection's id and priority, default receive hooks
// and a hold count. Holders (client channels, connection keepers, the
// transport for accepted connections) Retain the connection and Unretain it
// when they let go; when the last holder lets go the base asks the
// implementation to ScheduleClose, and keeps the returned timer handle, so a
// connection nobody holds is closed after a grace period unless someone
// retains it first (Retain drops the handle, and dropping it cancels the
// timer). A connection that was never retained is never closed this way.
//
// Owned through shared pointers; observers hold weak ones. Retain and Unretain
// may be called from any thread; they take the base's own plain mutex, which
// is not the implementation's connection lock and is held while ScheduleClose
// runs. Every other operation brings its own locking.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/net/endpoint.h"
#include "platform/net/peer_authentication.h"
#include "platform/runtime/timer.h"
#include "rpc/connection/connection_priority.h"
#include "rpc/connection/rpc_version.h"
#include "rpc/wire/status.h"
#include "rpc/wire/stream_priority.h"

namespace zyn::rpc {

class ConnectionInfo;
class EgressBacklog;
class RpcChannel;
class ZynRpcMessage;

class Connection {
 public:
  using CloseCallback = std::function<void(CloseReason)>;

  Connection(uint32_t id, ConnectionPriority priority);
  // Drops a pending deferred close, under the hold-count mutex.
  virtual ~Connection();

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Queues `message` for the peer at `priority`. Returns SUCCESS,
  // COMMUNICATION_ERROR, CONNECTION_CONGESTED or INTERNAL, with an empty
  // message; on failure the caller keeps the message. Any thread.
  virtual Status Send(ZynRpcMessage& message, RpcStreamPriority priority) = 0;

  // Drops the frames waiting to be written that are charged to `backlog`
  // (of a stream being closed for its backlog); the one being written stays.
  // Any thread. The base holds no frames.
  virtual void DropQueuedFrames(const EgressBacklog* /*backlog*/) {}

  // Adds `channel` to the connection's streams. False when the connection is
  // already closed; the channel has then been closed. Any thread.
  virtual bool RegisterChannel(const std::shared_ptr<RpcChannel>& channel) = 0;

  // Removes `channel` if it is the one registered under its stream id.
  // Any thread.
  virtual void UnregisterChannel(const std::shared_ptr<RpcChannel>& channel) = 0;

  // Receive back-pressure hooks, called by channels on the provider's loop: a
  // received message was queued, its processing began, it was delivered. The
  // base does nothing.
  virtual void OnRxMsgQueued();
  virtual void OnRxMsgDequeued();
  virtual void OnRxMsgConsumed(const ZynRpcMessage& message);

  // Whether the connection applies receive-side flow control. Base: false.
  virtual bool IsLocalFlowControlEnabled() const;

  // Whether stream flow control is switched off process-wide. Base: false.
  virtual bool IsFlowControlGlobalFlagSet() const;

  // The peer's endpoint. Any thread.
  virtual const zyn::net::Endpoint& GetRemoteEndpoint() const = 0;

  // The peer's certificate as the network connection authenticated it.
  virtual zyn::net::PeerAuthentication GetRemoteAuthentication() const = 0;

  // A description of the connection, built under its lock. Any thread.
  virtual ConnectionInfo GetInfo() const = 0;

  // Closes the connection with `reason`; its channels are told. Any thread.
  virtual void Close(CloseReason reason) = 0;

  // Adds a callback run once with the reason when the connection closes.
  // False when it is already closed and the callback was not kept.
  virtual bool RegisterOnClose(CloseCallback callback) = 0;

  // Applies the negotiated RPC protocol version. Runs on the asio dispatcher.
  virtual void SetRpcVersion(quorix::zyn::rpc::RpcVersion version) = 0;

  // Arms the deferred close of an unheld connection and returns its timer
  // handle; an empty handle when the connection is already closed. Called by
  // Unretain under the hold-count mutex, so it must not Retain or Unretain.
  virtual TimerHandle ScheduleClose() = 0;

  // Takes one hold; the first hold cancels a pending deferred close.
  void Retain();
  // Drops one hold taken by the same holder; dropping the last one schedules
  // the deferred close. An Unretain without a hold is logged and ignored.
  void Unretain();

  uint32_t id() const { return id_; }
  ConnectionPriority priority() const { return priority_; }
  uint32_t hold_count() const;

 private:
  const uint32_t id_;
  const ConnectionPriority priority_;
  mutable std::mutex hold_mutex_;
  uint32_t hold_count_ = 0;
  TimerHandle deferred_close_;
};

}  // namespace zyn::rpc
