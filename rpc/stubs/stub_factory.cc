#include "rpc/stubs/stub_factory.h"

#include "rpc/connection/flow_control.h"

namespace zyn::rpc {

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
  TransportInterface::ConnectHandler handler = [self = shared_from_this()](
                                                   const boost::system::error_code& ec,
                                                   const std::shared_ptr<Connection>& connection) {
    self->ConnectHandler(ec, connection);
  };
  if (deadline) {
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
  if (!flowcontrol::IsConnectionAcceptStreamWithWindow(connection, options_.flow_control.max_rx_window)) {
    callback_(boost::system::errc::make_error_code(boost::system::errc::operation_not_supported), nullptr);
    return;
  }
  std::shared_ptr<RpcChannel> channel =
      channel_factory_.NewClientChannel(endpoint_.uri(), service_, connection, options_);
  channel->Open(callback_);
}

}  // namespace zyn::rpc
