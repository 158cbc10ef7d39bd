/*
 * Turns configured numbers into channel priorities through one range test, which Validate reuses,
 * and builds the text forms by nesting the parts' own text in that of the whole.
 */
#include "rpc/connection/rpc_channel_options.h"

namespace zyn::rpc {

std::optional<RpcChannelPriority> RpcChannelPriorityFromValue(int64_t value) {
  // The bounds work because the three priorities are the consecutive values 0 to 2. They are
  // tested on the 64-bit number before the cast, so 4294967297 is refused and not first narrowed
  // to 1.
  if (value < RPC_CHANNEL_PRIORITY_LOW || value > RPC_CHANNEL_PRIORITY_HIGH) return std::nullopt;
  return static_cast<RpcChannelPriority>(value);
}

std::string RpcChannelOptions::FlowControl::to_string() const {
  return "{max rx window:" + std::to_string(max_rx_window) + "}";
}

std::string RpcChannelOptions::Internal::to_string() const {
  std::string text = "{";
  if (rpc_version) text += "rpc_version:" + std::to_string(static_cast<int>(*rpc_version));
  return text + "}";
}

Status RpcChannelOptions::Validate() const {
  if (!RpcChannelPriorityFromValue(static_cast<int64_t>(priority))) {
    return Status(StatusCode::INVALID_ARGUMENT, "invalid channel priority " +
                                                    std::to_string(static_cast<int>(priority)) +
                                                    ": must be 0 (low), 1 (normal) or 2 (high)");
  }
  return Status(StatusCode::SUCCESS);
}

std::string RpcChannelOptions::to_string() const {
  std::string text = "{priority:";
  text += RpcChannelPriorityToCStr(priority);
  text += " flow control:" + flow_control.to_string();
  if (internal) text += " internal:" + internal->to_string();
  return text + "}";
}

}  // namespace zyn::rpc
