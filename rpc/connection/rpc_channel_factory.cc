/*
 * Builds RPC channels for both ends of a stream through one shared routine. The client entry
 * passes no stream id and gets a generated one; the server entry passes the id it was given. The
 * routine turns the two weak references into strong ones first, then checks the options, picks the
 * id and constructs the channel, which takes over the strong references. A channel therefore keeps
 * the registry and the scheduler alive even though the factory does not.
 */
#include "rpc/connection/rpc_channel_factory.h"

#include <utility>

#include <boost/smart_ptr/bad_weak_ptr.hpp>

#include "rpc/wire/rpc_log.h"

namespace zyn::rpc {

namespace {

// lock() tests and takes ownership in one atomic step, so the object cannot go away between the
// check and its use. The exception is boost's type, which a handler for std::bad_weak_ptr does not
// catch.
template <class T>
std::shared_ptr<T> LockOrThrow(const std::weak_ptr<T>& weak) {
  std::shared_ptr<T> strong = weak.lock();
  if (!strong) throw boost::bad_weak_ptr();
  return strong;
}

}  // namespace

RpcChannelFactory::RpcChannelFactory(std::weak_ptr<RpcServiceRegistry> registry,
                                     std::weak_ptr<ChannelScheduler> scheduler, UuidGenerator& uuid_generator,
                                     TimerFactory& timers)
    : RpcChannelFactory(std::move(registry), std::move(scheduler), uuid_generator, timers, Options()) {}

RpcChannelFactory::RpcChannelFactory(std::weak_ptr<RpcServiceRegistry> registry,
                                     std::weak_ptr<ChannelScheduler> scheduler, UuidGenerator& uuid_generator,
                                     TimerFactory& timers, const Options& options)
    : registry_(std::move(registry)),
      scheduler_(std::move(scheduler)),
      uuid_generator_(uuid_generator),
      timers_(timers),
      options_(options) {}

RpcChannelFactory::~RpcChannelFactory() = default;

std::shared_ptr<RpcChannel> RpcChannelFactory::NewClientChannel(const std::string& endpoint, const std::string& service,
                                                                const std::shared_ptr<Connection>& connection,
                                                                const RpcChannelOptions& options) {
  // The null id asks NewChannel to generate one.
  return NewChannel(endpoint, service, nullptr, RPC_CHANNEL_SIDE_CLIENT, connection, options);
}

std::shared_ptr<RpcChannel> RpcChannelFactory::NewServerChannel(const std::string& endpoint, const std::string& service,
                                                                const boost::uuids::uuid& stream_id,
                                                                const std::shared_ptr<Connection>& connection,
                                                                const RpcChannelOptions& options) {
  // The address is read only during this call; NewChannel copies the id.
  return NewChannel(endpoint, service, &stream_id, RPC_CHANNEL_SIDE_SERVER, connection, options);
}

std::shared_ptr<RpcChannel> RpcChannelFactory::NewChannel(const std::string& endpoint, const std::string& service,
                                                          const boost::uuids::uuid* stream_id, RpcChannelSide side,
                                                          const std::shared_ptr<Connection>& connection,
                                                          const RpcChannelOptions& options) {
  // Both locks come before the id is drawn, so a throw here uses up no uuid.
  std::shared_ptr<RpcServiceRegistry> registry = LockOrThrow(registry_);
  std::shared_ptr<ChannelScheduler> scheduler = LockOrThrow(scheduler_);
  // Still built, so that the caller hears of the failure in the channel's
  // own form: the scheduler refuses it and it closes, a client channel's
  // activation ending with invalid_argument.
  if (const Status status = options.Validate(); !status.ok()) {
    ZYN_RPC_LOG(zyn::ERROR)
        .put("RpcChannelFactory: %s channel for %s at %s will not open: %s",
             side == RPC_CHANNEL_SIDE_CLIENT ? "client" : "server", service.c_str(), endpoint.c_str(),
             status.ToString().c_str());
  }
  const boost::uuids::uuid id = stream_id != nullptr ? *stream_id : uuid_generator_();
  // The channel calls shared_from_this and weak_from_this on itself, so a shared_ptr must own it.
  return std::make_shared<RpcChannelImpl>(endpoint, service, id, side, connection, std::move(registry),
                                          std::move(scheduler), timers_, options, options_.activation_timeout);
}

}  // namespace zyn::rpc
