// zyn::rpc::ConnectionPriority: the priority class of one RPC connection, and
// its text. A plain enumeration; the text function is pure and thread-safe.
#pragma once

namespace zyn::rpc {

enum ConnectionPriority : int {
  CONNECTION_PRIORITY_LOW = 0,
  CONNECTION_PRIORITY_NORMAL = 1,
  CONNECTION_PRIORITY_HIGH = 2,
};

// "low", "normal", "high"; "<ConnectionPriority::INVALID>" for any other value.
const char* ConnectionPriorityToCStr(ConnectionPriority priority);

}  // namespace zyn::rpc
