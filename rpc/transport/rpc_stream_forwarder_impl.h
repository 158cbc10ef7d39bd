// zyn::rpc::RpcStreamForwarderImpl: relays one forwarded stream between its
// source connection, on which a peer opened it, and the destination
// connection that hosts its target. Frames pass through unchanged, by
// reference, at the priority the stream was opened with.
//
// Made with make_shared by the forwarding table, which binds it with BindTo
// once the destination is known; until then the source's frames wait in
// order. A binding that is refused (the destination is the source itself, or
// it will not take the forwarder) answers the stream on the source with
// UNAVAILABLE and releases the forwarder, so that nothing more is queued.
// That release reaches the forwarding table's ReleaseStreamForwarder from
// inside BindTo.
//
// Held by the table and by both connections; it holds both connections
// strongly until Release empties them. Thread-safe: `mutex_` guards the
// connection pair, the queue and the notify flag, and is never held while
// calling a connection (lock order: transport, forwarder, connection). No
// thread or timer of its own; runs on its callers' threads, in practice the
// provider's loop.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "rpc/connection/rpc_stream_forwarder.h"
#include "rpc/wire/rpc_frame.h"
#include "rpc/wire/stream_priority.h"

namespace zyn::rpc {

class RpcConnection;

class RpcStreamForwarderImpl : public RpcStreamForwarder, public std::enable_shared_from_this<RpcStreamForwarderImpl> {
 public:
  // `service` is the destination name, the key of the stream's remote
  // service in the forwarding table.
  RpcStreamForwarderImpl(const boost::uuids::uuid& stream_id, RpcStreamPriority priority, std::string service,
                         std::shared_ptr<RpcConnection> source);
  ~RpcStreamForwarderImpl() override;

  void Release(const std::shared_ptr<RpcConnection>& releasing) override;
  bool Send(const RpcFramePtr& frame, const std::shared_ptr<RpcConnection>& from, bool discardable) override;
  boost::uuids::uuid stream_id() const override;
  RpcStreamPriority stream_priority() const override;
  uint64_t QueuedTowards(const RpcConnection* connection) const override;
  void EndForBudget(const std::shared_ptr<RpcConnection>& full) override;

  // Binds the stream to `destination` and relays the frames that waited.
  // Nothing once released.
  void BindTo(const std::shared_ptr<RpcConnection>& destination);

  std::string service() const;
  // How many of source and destination are set: 1 unbound, 2 bound,
  // 0 released.
  size_t active_connections() const;

  const std::string& name() const { return name_; }

 private:
  bool SendFrame(const RpcFramePtr& frame, const std::shared_ptr<RpcConnection>& target, EgressBacklog& backlog,
                 bool discardable);
  // Answers the stream on `source` with UNAVAILABLE "No Service <service>"
  // and releases the forwarder.
  void RefuseBinding(const std::shared_ptr<RpcConnection>& source);

  const std::string name_;
  const boost::uuids::uuid stream_id_;
  const RpcStreamPriority stream_priority_;
  const std::string service_;
  mutable std::mutex mutex_;
  std::shared_ptr<RpcConnection> source_;
  std::shared_ptr<RpcConnection> destination_;
  std::vector<RpcFramePtr> queued_frames_;
  // What each direction of the stream holds in the egress queue of the
  // connection it is relayed to: a slow reader there costs its stream, never
  // the other connection's reading.
  const EgressBacklogPtr to_destination_{new EgressBacklog};
  const EgressBacklogPtr to_source_{new EgressBacklog};
  // Set from binding until the queue has drained; the source's frames keep
  // queuing meanwhile.
  bool binding_ = false;
  // Cleared when the destination refused the stream's checked opening: it
  // never knew the stream, so releasing does not tell it to close.
  bool notify_destination_ = true;
};

}  // namespace zyn::rpc
