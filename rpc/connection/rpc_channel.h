// zyn::rpc::RpcChannel: one logical stream multiplexed on a connection. Its
// only implementation is RpcChannelImpl; tests implement it with doubles.
//
// RpcChannel adds to CallChannel (rpc/wire/call_channel.h: sending a message,
// Close, SetOnClose, the call operations, stream id, ToString, short method
// names) the stream lifecycle, scheduling and the negotiated settings.
//
// Work on a channel never runs on the caller's thread: the public operations
// (the call operations, Receive, SetOnClose, ReceiveAckStream, Close) only
// queue work, and the queued bodies run when the channel scheduler calls
// Process on the provider's user dispatcher. Every operation may be called
// from any thread unless it says otherwise.
//
// Owned through shared pointers: by its connection's channel container while
// registered, by its stub, by its calls, and for the length of one visit by
// the scheduler (which otherwise holds it weakly).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/intrusive_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/uuid/uuid.hpp>

#include "platform/runtime/shared_buffer.h"
#include "rpc/connection/rpc_version.h"
#include "rpc/wire/call_channel.h"
#include "rpc/wire/channel_priority.h"
#include "rpc/wire/status.h"

namespace zyn::rpc {

class Connection;
class RpcStreamInfo;
class ZynRpcMessage;

// Which end of the stream a channel is.
enum RpcChannelSide : int {
  RPC_CHANNEL_SIDE_CLIENT = 0,  // opened the stream
  RPC_CHANNEL_SIDE_SERVER = 1,  // accepted it
};

class RpcChannel : public CallChannel {
 public:
  // The outcome of a client Open: success, or ENOTCONN when the channel closed
  // before the peer acknowledged the stream.
  using ActivationCallback = std::function<void(const boost::system::error_code&, const std::shared_ptr<RpcChannel>&)>;

  ~RpcChannel() override = default;

  using CallChannel::Close;

  // --- Stream lifecycle ---

  // Server side: registers on the connection and queues the acknowledgement
  // of the peer's stream. Always true.
  virtual bool Open() = 0;

  // Client side: registers on the connection and queues the stream open;
  // `callback` reports the outcome, from the channel's turn.
  virtual void Open(ActivationCallback callback) = 0;

  // A message of this stream arrived (connection dispatch); queued for the
  // channel's turn, which takes it over.
  virtual void Receive(ZynRpcMessage message) = 0;

  // Closes the stream, telling the peer only when `notify_peer` (connection
  // dispatch and connection down). Unregisters at once; the close work runs
  // on the channel's turn.
  virtual void Close(bool notify_peer, CloseReason reason) = 0;

  // The peer acknowledged this client stream (connection dispatch); queued.
  virtual void ReceiveAckStream() = 0;

  // The peer's stream window update: raises the stream's remote byte offset.
  // Lock-free; runs on the caller's thread (the receive path).
  virtual void SetRemoteByteOffset(uint64_t offset) = 0;

  // --- Scheduling ---

  // Runs up to `max_operations` queued operations; true while operations
  // remain queued. Called by the scheduler on the user dispatcher.
  virtual bool Process(size_t max_operations) = 0;

  // The channel's class in the scheduler; fixed for the channel's life.
  virtual RpcChannelPriority Priority() const = 0;

  // --- Identity and descriptions ---

  // The stream's description (stream enumerations, close callbacks), taken
  // under the channel's lock.
  virtual RpcStreamInfo GetInfo() const = 0;
  // The connection; empty once the channel has released it.
  virtual std::shared_ptr<Connection> connection() const = 0;
  // The short name, fixed at construction (scheduler logs).
  virtual const std::string& Name() const = 0;

  // --- Negotiated stream settings ---
  // Set by the connection's dispatch when it creates a server channel and by
  // the client's handling of the acknowledgement, before the stream carries
  // calls; read by the calls and by logs.

  // Applies `version` and the features it implies (short method names from 2,
  // flow control from 3).
  virtual void SetRpcVersion(quorix::zyn::rpc::RpcVersion version) = 0;
  // Switches one negotiated feature on or off.
  virtual void SetShortMethodNamesEnabled(bool enabled) = 0;
  virtual void SetFlowControlEnabled(bool enabled) = 0;
  virtual void SetTraceEnabled(bool enabled) = 0;
  // Whether the feature is on (ShortMethodNamesEnabled is CallChannel's).
  virtual bool FlowControlEnabled() const = 0;
  virtual bool TraceEnabled() const = 0;
};

}  // namespace zyn::rpc
