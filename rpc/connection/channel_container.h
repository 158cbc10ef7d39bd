// zyn::rpc::ChannelContainer: the streams multiplexed on one RPC connection,
// a map from stream id to channel. RpcConnection derives from it: the
// connection's dispatch looks every received message up here, channels add
// themselves when they open and remove themselves when they close, and the
// connection empties the map when it goes down.
//
// The container does not own its lock: it is given the connection's
// recursive mutex, so the map and the rest of the connection share one lock
// (taken after a channel's own mutex when both are held). Every operation
// may be called from any thread; the map variant of NotifyChannelsOnDown
// takes no lock, because the map it is given belongs to its caller.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/functional/hash.hpp>
#include <boost/uuid/uuid.hpp>

#include "rpc/wire/status.h"

namespace zyn::rpc {

class RpcChannel;

class ChannelContainer {
 public:
  using ChannelMap =
      std::unordered_map<boost::uuids::uuid, std::shared_ptr<RpcChannel>, boost::hash<boost::uuids::uuid>>;

  // `mutex` is the owner's lock; it must outlive the container.
  explicit ChannelContainer(std::recursive_mutex& mutex);
  virtual ~ChannelContainer();

  ChannelContainer(const ChannelContainer&) = delete;
  ChannelContainer& operator=(const ChannelContainer&) = delete;

  // The owner's text form; every log line of the container begins with it.
  virtual std::string ToString() const = 0;

  // The channel registered under `stream_id`; empty when there is none.
  std::shared_ptr<RpcChannel> GetChannel(const boost::uuids::uuid& stream_id) const;

  // Adds `channel` under its stream id unless that id is taken; the channel
  // registered first stays.
  void RegisterChannel(const std::shared_ptr<RpcChannel>& channel);

  // Removes the entry of `channel`'s stream id if it holds this very channel.
  void UnregisterChannel(const std::shared_ptr<RpcChannel>& channel);

  // Takes every channel out of the container and closes each without
  // telling the peer, with `reason`. The channels are closed after the lock
  // is released, because a channel's close takes its own mutex, which ranks
  // before the connection's.
  void NotifyChannelsOnDown(CloseReason reason);

  // Closes every channel of `channels`, a map the caller has already taken
  // out of the container, without telling the peer. Takes no lock.
  void NotifyChannelsOnDown(const ChannelMap& channels, CloseReason reason);

  // Number of registered channels.
  size_t channel_count() const;

  // A copy of the registered channels, taken under the lock (stream
  // enumerations visit it without holding the lock).
  ChannelMap CopyChannels() const;

 private:
  std::recursive_mutex& mutex_;
  ChannelMap channels_;
};

}  // namespace zyn::rpc
