// zyn::rpc::RpcChannelFactory: the provider's ChannelFactory. Builds client
// channels with a fresh stream id and server channels with the id the peer
// chose; it neither registers nor opens them (their Open does). Options that
// do not validate are logged at ERROR (INVALID_ARGUMENT); the channel is
// still built and closes at its first work, which the scheduler refuses: a
// client channel's activation ends with invalid_argument.
//
// The provider owns the factory and builds it after the service registry and
// the channel scheduler, which the factory holds weakly and hands to every
// channel; a channel asked for after either is gone throws
// boost::bad_weak_ptr and nothing is built. The uuid generator and the timer
// factory must outlive the factory. Both operations may be called from any
// thread: the factory keeps no mutable state of its own and the generator is
// the locked variant.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/runtime/threading_policy.h"
#include "platform/runtime/timer.h"
#include "platform/runtime/uuid_generator.h"
#include "rpc/connection/channel_factory.h"
#include "rpc/connection/rpc_channel_impl.h"

namespace zyn::rpc {

class ChannelScheduler;
class RpcServiceRegistry;

using UuidGenerator = zyn::uuids::UuidGenerator<zyn::policy::threading::Locked>;

class RpcChannelFactory : public ChannelFactory {
 public:
  struct Options {
    // How long a client channel waits for the peer's acknowledgement.
    std::chrono::nanoseconds activation_timeout = RpcChannelImpl::kDefaultActivationTimeout;
  };

  RpcChannelFactory(std::weak_ptr<RpcServiceRegistry> registry, std::weak_ptr<ChannelScheduler> scheduler,
                    UuidGenerator& uuid_generator, TimerFactory& timers);
  RpcChannelFactory(std::weak_ptr<RpcServiceRegistry> registry, std::weak_ptr<ChannelScheduler> scheduler,
                    UuidGenerator& uuid_generator, TimerFactory& timers, const Options& options);
  ~RpcChannelFactory() override;

  // A client channel (side client) with a new stream id. Throws
  // boost::bad_weak_ptr when the registry or the scheduler is gone.
  std::shared_ptr<RpcChannel> NewClientChannel(const std::string& endpoint, const std::string& service,
                                               const std::shared_ptr<Connection>& connection,
                                               const RpcChannelOptions& options) override;

  // A server channel (side server) for the peer's stream `stream_id`. Throws
  // boost::bad_weak_ptr when the registry or the scheduler is gone.
  std::shared_ptr<RpcChannel> NewServerChannel(const std::string& endpoint, const std::string& service,
                                               const boost::uuids::uuid& stream_id,
                                               const std::shared_ptr<Connection>& connection,
                                               const RpcChannelOptions& options) override;

 private:
  std::shared_ptr<RpcChannel> NewChannel(const std::string& endpoint, const std::string& service,
                                         const boost::uuids::uuid* stream_id, RpcChannelSide side,
                                         const std::shared_ptr<Connection>& connection,
                                         const RpcChannelOptions& options);

  std::weak_ptr<RpcServiceRegistry> registry_;
  std::weak_ptr<ChannelScheduler> scheduler_;
  UuidGenerator& uuid_generator_;
  TimerFactory& timers_;
  const Options options_;
};

}  // namespace zyn::rpc
