// `RpcChannelPriority`: the class of a channel in the channel scheduler, and
// its conversions from and to the stream priority carried on the wire. Pure
// functions, safe on any thread.
#pragma once

#include <cstdint>

#include "rpc/wire/stream_priority.h"

namespace zyn {
namespace rpc {

enum RpcChannelPriority : int32_t {
  RPC_CHANNEL_PRIORITY_LOW = 0,
  RPC_CHANNEL_PRIORITY_NORMAL = 1,
  RPC_CHANNEL_PRIORITY_HIGH = 2,
};

// 32 is low, 96 and 127 high, every other value normal.
RpcChannelPriority Priority_StreamToChannel(RpcStreamPriority priority);

// 0 -> 32, 1 -> 64, 2 -> 96; any other value -> 64. Nothing maps to 127.
RpcStreamPriority Priority_ChannelToStream(RpcChannelPriority priority);

// "low", "normal", "high"; "<RpcChannelPriority::INVALID>" otherwise.
const char* RpcChannelPriorityToCStr(RpcChannelPriority priority);

}  // namespace rpc
}  // namespace zyn
