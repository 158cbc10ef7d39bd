// zyn::rpc::ChannelScheduler: serves channels that have queued work. Its
// implementation is RpcChannelScheduler, one per provider; channels hold it
// by shared pointer.
#pragma once

#include <memory>

namespace zyn::rpc {

class RpcChannel;

class ChannelScheduler {
 public:
  // `channel` has queued work and wants a turn. Never runs the channel
  // inline: its Process is called later on the provider's user dispatcher.
  // The scheduler holds the channel only weakly until its turn. False when
  // the scheduler refuses the channel (it will never serve it): the channel
  // must then end its work itself. Any thread.
  virtual bool Enqueue(const std::shared_ptr<RpcChannel>& channel) = 0;

  virtual ~ChannelScheduler() = default;
};

}  // namespace zyn::rpc
