// zyn::rpc::RemoteServiceManager: the transport's forwarding table, as the
// RPC connections see it. A connection that receives a stream for a
// destination or service hosted elsewhere asks it for a stream forwarder,
// and gives the forwarder back when the stream or the connection ends.
//
// Owned by the transport for its whole life; connections reach it through
// ConnectionTransport::RemoteServices. Both operations may be called from
// any thread and take the transport's own lock inside.
#pragma once

#include <functional>
#include <memory>

#include <boost/uuid/uuid.hpp>

#include "platform/net/endpoint.h"
#include "rpc/wire/stream_priority.h"

namespace zyn::rpc {

class RpcConnection;
class RpcStreamForwarder;

class RemoteServiceManager {
 public:
  // Called, at most once, when the target cannot be reached after the
  // forwarder was handed out; runs on the transport's loop.
  using UnavailableHandler = std::function<void()>;

  // A forwarder for the stream `stream_id` that `source` received for
  // `target` ("zyn://<endpoint id>" or "service://<full service name>"),
  // bound to the target's connection as soon as it is known. Null when the
  // table refuses the stream; the caller then answers the stream itself.
  // Runs on the caller's thread.
  virtual std::shared_ptr<RpcStreamForwarder> RequestForwarding(const zyn::net::Endpoint& target,
                                                                const boost::uuids::uuid& stream_id,
                                                                RpcStreamPriority priority,
                                                                const std::shared_ptr<RpcConnection>& source,
                                                                UnavailableHandler on_unavailable) = 0;

  // Takes `forwarder` out of the table; `releasing` is the connection that
  // let go of it. Runs on the caller's thread.
  virtual void ReleaseStreamForwarder(const std::shared_ptr<RpcStreamForwarder>& forwarder,
                                      const std::shared_ptr<RpcConnection>& releasing) = 0;

  virtual ~RemoteServiceManager() = default;
};

}  // namespace zyn::rpc
