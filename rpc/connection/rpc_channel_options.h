// zyn::rpc::RpcChannelOptions: the options of one channel (stream), a value
// copied into each channel: its scheduler priority, its receive window and an
// optional internal part that pins the RPC version.
//
// Whoever builds options from configuration calls Validate and refuses
// options it rejects; a channel trusts the options it is given. A plain value:
// const access from several threads is safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "rpc/connection/rpc_version.h"
#include "rpc/wire/channel_priority.h"
#include "rpc/wire/status.h"

namespace zyn::rpc {

// The channel priority of a configured number: nullopt unless it is 0, 1 or 2.
// Builders of options from configuration check with this, so that no channel
// carries a priority the scheduler has no queue for.
std::optional<RpcChannelPriority> RpcChannelPriorityFromValue(int64_t value);

struct RpcChannelOptions {
  struct FlowControl {
    // 0: stream flow control is off for receiving.
    uint64_t max_rx_window = 0;

    // "{max rx window:%lu}"
    std::string to_string() const;
    friend bool operator==(const FlowControl& a, const FlowControl& b) { return a.max_rx_window == b.max_rx_window; }
    friend bool operator!=(const FlowControl& a, const FlowControl& b) { return !(a == b); }
  };

  struct Internal {
    std::optional<quorix::zyn::rpc::RpcVersion> rpc_version;

    // "{rpc_version:%i}", or "{}" without a version.
    std::string to_string() const;
  };

  RpcChannelPriority priority = RPC_CHANNEL_PRIORITY_NORMAL;
  FlowControl flow_control;
  std::optional<Internal> internal;

  // SUCCESS, or INVALID_ARGUMENT naming the offending field and value.
  Status Validate() const;

  // "{priority:normal flow control:{max rx window:0}}", with " internal:{...}"
  // before the closing brace when the internal part is present.
  std::string to_string() const;

  // Equal priority and receive window; the internal part is not compared.
  friend bool operator==(const RpcChannelOptions& a, const RpcChannelOptions& b) {
    return a.priority == b.priority && a.flow_control == b.flow_control;
  }
  friend bool operator!=(const RpcChannelOptions& a, const RpcChannelOptions& b) { return !(a == b); }
};

}  // namespace zyn::rpc
