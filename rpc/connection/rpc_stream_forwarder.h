// zyn::rpc::RpcStreamForwarder: relays one forwarded stream between two RPC
// connections, the source on which a peer opened the stream and the
// destination that hosts its target. The forwarding table of the transport
// (RemoteServiceManager) makes one per forwarded stream; both connections
// hold it under the stream id and hand it every frame of the stream they
// receive, without decoding it.
//
// Owned through shared pointers by the forwarding table and the two
// connections. Every operation may be called from any thread; the
// implementation guards its connection pair with its own lock, which is
// taken after a connection's lock when both are held.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/uuid/uuid.hpp>

#include "rpc/wire/rpc_frame.h"
#include "rpc/wire/stream_priority.h"

namespace zyn::rpc {

class RpcConnection;

class RpcStreamForwarder {
 public:
  // Unbinds the forwarder from both connections and releases it on each of
  // them other than `releasing` (which may be null): the source is sent a
  // stream close. Runs on the caller's thread.
  virtual void Release(const std::shared_ptr<RpcConnection>& releasing) = 0;

  // Relays `frame`, received on `from`, to the other connection of the pair
  // at the stream's priority, passing `discardable` on to its frame Send.
  // Queues the frame while no destination is bound yet. False when the
  // forwarder is inactive or the target refused the frame; the caller then
  // releases the binding. Runs on the caller's thread (the receive path).
  virtual bool Send(const RpcFramePtr& frame, const std::shared_ptr<RpcConnection>& from, bool discardable) = 0;

  // The forwarded stream's id.
  virtual boost::uuids::uuid stream_id() const = 0;

  // The priority the stream was opened with; every relayed frame uses it.
  virtual RpcStreamPriority stream_priority() const = 0;

  // Bytes of the stream's frames waiting to be written to `connection`.
  virtual uint64_t QueuedTowards(const RpcConnection* /*connection*/) const { return 0; }

  // Ends the stream because `full` has no room for its frames: drops the
  // stream's frames waiting there, tells both ends RESOURCE_EXHAUSTED and
  // closes the stream on both.
  virtual void EndForBudget(const std::shared_ptr<RpcConnection>& /*full*/) {}

  virtual ~RpcStreamForwarder() = default;
};

}  // namespace zyn::rpc
