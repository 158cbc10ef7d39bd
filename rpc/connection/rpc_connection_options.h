// zyn::rpc::RpcConnectionOptions: how one RPC connection behaves beyond what
// the network layer decides: default-route gateway flags, the settings
// exchange time-out, keep-alive probing, ping, flow control, the highest RPC
// version and frame layout, limits on queued frames, frame-latency tracing and
// the cool-down of repeated queue warnings. Nests RpcKeepaliveOptions and
// RpcPingOptions, which the keep-alive and ping of a connection copy.
//
// Plain values, built with their defaults and changed field by field by one
// thread, then copied on every hand-over (transport, keeper, connection). No
// locking: const access from several threads is safe, anything else needs
// external synchronisation. The Internal record is shared by every copy and
// only read once the options are handed over.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace zyn::rpc {

struct RpcKeepaliveOptions {
  bool enabled = true;
  // Seconds since the last received message after which a probe is sent.
  int64_t max_idle_time = 60;
  // Seconds to wait for the answer to a probe.
  int64_t probe_rsp_timeout = 60;
  // Probe attempts after which an unanswered probe closes the connection.
  uint32_t probe_max_retry = 2;

  // "{ enabled:true max_idle_time:60 probe_rsp_timeout:60 probe_max_retry:2}"
  std::string to_string() const;
};

struct RpcPingOptions {
  bool enabled = false;
  // Seconds between ping requests.
  int64_t frequency = 60;

  // "{ enabled:false frequency:60}"
  std::string to_string() const;
};

struct RpcConnectionOptions {
  // Which resolvers take the connection as their default route: a `zyn://`
  // (endpoint) or `service://` (service) name that no peer announced resolves
  // to it.
  struct Gateway {
    Gateway(bool endpoint, bool service) : endpoint(endpoint), service(service) {}

    bool endpoint;
    bool service;

    // "{endpoint service}", "{endpoint}", "{service}" or "{}".
    std::string to_string() const;
  };

  // Library-internal overrides, read by the connection when it starts and
  // again after its settings exchange.
  struct Internal {
    // Use the legacy frame layout from the start and keep it.
    bool force_legacy_format = false;
    // Highest RPC version offered; absent offers 1 to 3.
    std::optional<uint32_t> rpc_version;

    // "{force_legacy_format:true rpc_version:2}", absent items left out.
    std::string to_string() const;
  };

  struct FlowControl {
    // Connection receive window in bytes; 0 turns local flow control off.
    uint64_t rx_window = 0;
  };

  std::optional<Gateway> gateway;
  // Seconds allowed for the settings exchange once the network connection
  // is up, on the accepting and on the connecting side; 0 or less arms no
  // timer.
  int64_t negotiation_timeout = 60;
  RpcKeepaliveOptions keepalive;
  RpcPingOptions ping;
  // Adds the peer's network endpoint id to the ids it announced.
  bool register_remote_net_endpoint_id = false;
  FlowControl flow_control;
  // Shared rather than borrowed: connections read it long after the options
  // were handed over, so no copy may outlive the record.
  std::shared_ptr<const Internal> internal;
  // Egress frames at which a checked relayed frame is discarded; 0: no limit.
  uint64_t max_receive_window = 0;
  bool rpc_trace_logging = true;
  // Seconds of frame delay from which a frame's trace is printed.
  uint64_t trace_latency_threshold = 3;
  // Seconds during which no further egress-queue warning is issued.
  uint64_t log_cooldown_timeout = 60;
  // Bytes of frames waiting to be written to the connection (its own
  // streams' messages, relayed frames and control frames) it may hold: two
  // of the largest frames. Relayed frames that would take it past this end
  // the relayed streams that hold the most; once the answers to the peer's
  // calls reach a quarter of it, the connection is not read until they are
  // down to an eighth, so a peer that does not read slows only itself.
  uint64_t egress_budget = 128ull << 20;
  // Bytes the whole process may hold in frames not yet received in full
  // (each connection compares the process-wide total with its own value).
  // A connection whose next large frame would take the total past it is
  // not read until there is room; a frame is always taken when no other is
  // held, so frames up to the largest legal size are still served.
  uint64_t partial_frame_budget = 128ull << 20;

  // "{negotiation_timeout:60 keepalive:{...} ping:{...} log_cooldown_timeout:60
  // rpc_trace_logging:true trace_latency_threshold:3}" for the defaults; a
  // gateway comes first as "gw:{...}", and optional items appear only when set.
  std::string to_string() const;
};

}  // namespace zyn::rpc
