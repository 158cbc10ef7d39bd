// `RpcStreamPriority`: the priority of one RPC stream, also its wire value
// and the key of a connection's egress queues; with its conversion from a
// received wire value and its text. Pure functions, safe on any thread.
#pragma once

#include <cstdint>

namespace zyn {
namespace rpc {

enum RpcStreamPriority : int32_t {
  RPC_STREAM_PRIORITY_LOW = 32,
  RPC_STREAM_PRIORITY_NORMAL = 64,
  RPC_STREAM_PRIORITY_HIGH = 96,
  RPC_STREAM_PRIORITY_PELORIN = 127,
};

// 127 is pelorin, 64 normal, anything below 64 low, every other value high.
RpcStreamPriority Priority_WireToStream(int32_t wire);

// "low", "normal", "high", "pelorin"; "<RpcStreamPriority::INVALID>" otherwise.
const char* RpcStreamPriorityToCStr(RpcStreamPriority priority);

}  // namespace rpc
}  // namespace zyn
