/*
 * Obtains a connection from the transport and opens a client channel for a named service on it.
 * Create starts the lookup, the transport's answer enters ConnectHandler, and the outcome goes to
 * the creator's callback. Failures before the channel is opened are delivered as an error code
 * with a null channel, not as exceptions.
 */
#include "rpc/stubs/stub_factory.h"

#include <boost/smart_ptr/bad_weak_ptr.hpp>

#include "rpc/connection/flow_control.h"

namespace zyn::rpc {

std::shared_ptr<StubFactory> MakeStubFactory(TransportInterface& transport, ChannelFactory& channel_factory,
                                             zyn::Dispatcher& dispatcher, zyn::TimerFactory& timers) {
  return std::make_shared<StubFactory>(transport, channel_factory, dispatcher, timers);
}

StubFactory::ChannelCreator::ChannelCreator(zyn::net::Endpoint endpoint, std::string service,
                                            ChannelFactory& channel_factory, RpcChannelOptions options,
                                            ChannelCallback callback)
    : channel_factory_(channel_factory),
      endpoint_(std::move(endpoint)),
      service_(std::move(service)),
      options_(std::move(options)),
      callback_(std::move(callback)) {}

void StubFactory::ChannelCreator::Create(TransportInterface& transport,
                                         std::optional<std::chrono::milliseconds> deadline) {
  // The handler holds a shared reference, so the creator survives until the transport answers. It
  // must already be owned by a shared_ptr when Create is called.
  TransportInterface::ConnectHandler handler =
      [self = shared_from_this()](const boost::system::error_code& ec, const std::shared_ptr<Connection>& connection) {
        self->ConnectHandler(ec, connection);
      };
  // A connection id takes precedence over the endpoint and the deadline.
  if (connection_id_) {
    transport.GetConnectionById(*connection_id_, std::move(handler));
  } else if (deadline) {
    transport.GetConnection(endpoint_, zyn::net::ConnectionOptions(), RpcConnectionOptions(), *deadline,
                            std::move(handler));
  } else {
    transport.GetConnection(endpoint_, std::move(handler));
  }
}

void StubFactory::ChannelCreator::ConnectHandler(const boost::system::error_code& ec,
                                                 const std::shared_ptr<Connection>& connection) {
  if (ec) {
    callback_(ec, nullptr);
    return;
  }
  // A connection that cannot take a stream with the requested receive window is rejected before
  // any channel is built on it.
  if (!flowcontrol::IsConnectionAcceptStreamWithWindow(connection, options_.flow_control.max_rx_window)) {
    callback_(boost::system::errc::make_error_code(boost::system::errc::operation_not_supported), nullptr);
    return;
  }
  std::shared_ptr<RpcChannel> channel;
  try {
    channel = channel_factory_.NewClientChannel(endpoint_.uri(), service_, connection, options_);
  } catch (const boost::bad_weak_ptr&) {
    // The provider's registry or scheduler is gone: the provider is being
    // destroyed. A failed attempt, and nothing thrown out of the loop.
    ZYN_RPC_LOG(zyn::WARNING)
        .put("StubFactory: no channel for %s at %s, the channel factory's provider is going away", service_.c_str(),
             endpoint_.uri().c_str());
    callback_(boost::system::errc::make_error_code(boost::system::errc::operation_canceled), nullptr);
    return;
  }
  // From here the channel reports through the callback, so this path does not call it directly.
  channel->Open(callback_);
}

}  // namespace zyn::rpc
