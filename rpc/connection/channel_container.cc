/*
 * Keeps a hash map from stream id to channel behind a mutex borrowed from the owner. Lookup,
 * registration and removal work on the map in place, while shutdown first moves the whole content
 * into a local map and closes the channels from there. A channel that unregisters itself during
 * that close therefore finds no entry of its own to erase.
 */
#include "rpc/connection/channel_container.h"

#include <utility>

#include <boost/uuid/uuid_io.hpp>

#include "rpc/connection/rpc_channel.h"
#include "rpc/wire/rpc_log.h"

namespace zyn::rpc {

ChannelContainer::ChannelContainer(std::recursive_mutex& mutex) : mutex_(mutex) {}

ChannelContainer::~ChannelContainer() = default;

std::shared_ptr<RpcChannel> ChannelContainer::GetChannel(const boost::uuids::uuid& stream_id) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = channels_.find(stream_id);
  return it == channels_.end() ? nullptr : it->second;
}

void ChannelContainer::RegisterChannel(const std::shared_ptr<RpcChannel>& channel) {
  ZYN_RPC_LOG(zyn::DEBUG)
      .put("%s Register RpcChannel %s", ToString().c_str(), boost::uuids::to_string(channel->stream_id()).c_str());
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  channels_.emplace(channel->stream_id(), channel);
}

void ChannelContainer::UnregisterChannel(const std::shared_ptr<RpcChannel>& channel) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = channels_.find(channel->stream_id());
  // Both tests are needed. Registration leaves a taken id alone, so if channel A holds an id and B
  // was refused under the same one, unregistering B finds A here and must leave it in place.
  if (it == channels_.end() || it->second != channel) return;
  ZYN_RPC_LOG(zyn::DEBUG)
      .put("%s Unregister RpcChannel %s", ToString().c_str(), boost::uuids::to_string(channel->stream_id()).c_str());
  channels_.erase(it);
}

void ChannelContainer::NotifyChannelsOnDown(CloseReason reason) {
  ChannelMap taken;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The swap leaves the member map empty, so a second shutdown call does not close the same
    // channels again.
    taken.swap(channels_);
  }
  NotifyChannelsOnDown(taken, reason);
}

void ChannelContainer::NotifyChannelsOnDown(const ChannelMap& channels, CloseReason reason) {
  ZYN_RPC_LOG(zyn::INFO).put("%s Notifying channels on connection down (%s)", ToString().c_str(),
                             CloseReasonToCStr(reason));
  for (const auto& entry : channels) {
    const std::shared_ptr<RpcChannel> channel = entry.second;
    channel->Close(false, reason);
  }
}

size_t ChannelContainer::channel_count() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return channels_.size();
}

ChannelContainer::ChannelMap ChannelContainer::CopyChannels() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return channels_;
}

}  // namespace zyn::rpc
