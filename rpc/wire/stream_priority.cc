/*
 * Maps a received priority number onto a known level and names levels for text.
 */
#include "rpc/wire/stream_priority.h"

namespace zyn {
namespace rpc {

RpcStreamPriority Priority_WireToStream(int32_t wire) {
  // The exact match comes first, or 127 would end up as high like 65 to 126 and 128.
  if (wire == RPC_STREAM_PRIORITY_PELORIN) return RPC_STREAM_PRIORITY_PELORIN;
  if (wire == RPC_STREAM_PRIORITY_NORMAL) return RPC_STREAM_PRIORITY_NORMAL;
  if (wire < RPC_STREAM_PRIORITY_NORMAL) return RPC_STREAM_PRIORITY_LOW;
  return RPC_STREAM_PRIORITY_HIGH;
}

const char* RpcStreamPriorityToCStr(RpcStreamPriority priority) {
  switch (priority) {
    case RPC_STREAM_PRIORITY_LOW:
      return "low";
    case RPC_STREAM_PRIORITY_NORMAL:
      return "normal";
    case RPC_STREAM_PRIORITY_HIGH:
      return "high";
    case RPC_STREAM_PRIORITY_PELORIN:
      return "pelorin";
  }
  // Reached only by a value cast from another integer.
  return "<RpcStreamPriority::INVALID>";
}

}  // namespace rpc
}  // namespace zyn
