// zyn::rpc::ChannelFactory: makes the client and server channels of a
// provider. Its implementation is RpcChannelFactory; one per provider, shared
// by every connection of it. Both operations may be called from any thread;
// both throw when the provider's parts they hand to the channel are gone.
#pragma once

#include <memory>
#include <string>

#include <boost/uuid/uuid.hpp>

namespace zyn::rpc {

class Connection;
class RpcChannel;
struct RpcChannelOptions;

class ChannelFactory {
 public:
  // A new client channel for `service` at `endpoint` on `connection`, with a
  // fresh stream id. Not registered or open yet. Throws boost::bad_weak_ptr,
  // building nothing, when the provider's service registry or channel
  // scheduler is gone (the provider is being destroyed): callers on a loop
  // catch it, so that it never leaves a loop callback.
  virtual std::shared_ptr<RpcChannel> NewClientChannel(const std::string& endpoint, const std::string& service,
                                                       const std::shared_ptr<Connection>& connection,
                                                       const RpcChannelOptions& options) = 0;

  // A new server channel for the stream `stream_id` that the peer opened.
  // Not registered or open yet. Called by the connection's dispatch. Throws
  // boost::bad_weak_ptr like NewClientChannel.
  virtual std::shared_ptr<RpcChannel> NewServerChannel(const std::string& endpoint, const std::string& service,
                                                       const boost::uuids::uuid& stream_id,
                                                       const std::shared_ptr<Connection>& connection,
                                                       const RpcChannelOptions& options) = 0;

  virtual ~ChannelFactory() = default;
};

}  // namespace zyn::rpc
