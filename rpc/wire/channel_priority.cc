/*
 * Converts between the stream priorities carried on the wire and the scheduler's three channel
 * classes, and gives each class a name. Input is handled as a plain integer, so a value outside
 * the enumerators gets a fallback.
 */
#include "rpc/wire/channel_priority.h"

namespace zyn {
namespace rpc {

RpcChannelPriority Priority_StreamToChannel(RpcStreamPriority priority) {
  switch (static_cast<int32_t>(priority)) {
    case RPC_STREAM_PRIORITY_LOW:
      return RPC_CHANNEL_PRIORITY_LOW;
    case RPC_STREAM_PRIORITY_HIGH:
    case RPC_STREAM_PRIORITY_PELORIN:
      return RPC_CHANNEL_PRIORITY_HIGH;
    default:
      return RPC_CHANNEL_PRIORITY_NORMAL;
  }
}

RpcStreamPriority Priority_ChannelToStream(RpcChannelPriority priority) {
  const int32_t p = static_cast<int32_t>(priority);
  // For p = 2 this gives (2 + 1) * 32 = 96.
  if (p >= 0 && p < 3) return static_cast<RpcStreamPriority>((p + 1) * 32);
  return RPC_STREAM_PRIORITY_NORMAL;
}

const char* RpcChannelPriorityToCStr(RpcChannelPriority priority) {
  switch (static_cast<int32_t>(priority)) {
    case RPC_CHANNEL_PRIORITY_LOW:
      return "low";
    case RPC_CHANNEL_PRIORITY_NORMAL:
      return "normal";
    case RPC_CHANNEL_PRIORITY_HIGH:
      return "high";
    default:
      return "<RpcChannelPriority::INVALID>";
  }
}

}  // namespace rpc
}  // namespace zyn
