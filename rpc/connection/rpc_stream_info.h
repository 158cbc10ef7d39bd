// zyn::rpc::RpcStreamInfo: a snapshot description of one RPC stream (its id,
// priority, service, ends and state, and the connections that carry it), with
// the two small enumerations it carries, RpcStreamSide and RpcStreamState,
// and their texts.
//
// A plain value filled by a channel under the channel's lock and copied to
// stream observers, close callbacks and enumerations. No locking of its own:
// const access from several threads is safe, anything else needs external
// synchronisation. The text functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/uuid/uuid.hpp>

#include "rpc/wire/stream_priority.h"

namespace zyn::rpc {

// Which end of a stream this side is.
enum RpcStreamSide : int32_t {
  RPC_STREAM_SIDE_CLIENT = 0,
  RPC_STREAM_SIDE_FORWARDER = 1,
  RPC_STREAM_SIDE_SERVICE = 2,
};

enum RpcStreamState : int32_t {
  RPC_STREAM_STATE_OPENING = 0,
  RPC_STREAM_STATE_OPEN = 1,
  RPC_STREAM_STATE_CLOSED = 2,
};

// "client", "forwarder", "service"; "<RpcStreamSide::INVALID>" otherwise.
const char* RpcStreamSideToCStr(RpcStreamSide side);

// "opening", "open", "closed"; "<RpcStreamState::INVALID>" otherwise.
const char* RpcStreamStateToCStr(RpcStreamState state);

// Declared as a class with public members to match the forward declarations
// of the channel interface.
class RpcStreamInfo {
 public:
  boost::uuids::uuid id{};
  RpcStreamPriority priority = RPC_STREAM_PRIORITY_NORMAL;
  std::string service;
  // The destination the stream was opened with; a channel always sets it,
  // possibly empty.
  std::optional<std::string> dst;
  std::optional<std::string> src;
  RpcStreamSide side = RPC_STREAM_SIDE_CLIENT;
  RpcStreamState state = RPC_STREAM_STATE_OPENING;
  uint32_t conn_id = 0;
  // The connection the stream is relayed to, for a forwarded stream.
  std::optional<uint32_t> target_conn_id;

  // "{id:<uuid> priority:normal service:S dst:D src:S side:client state:open
  // conn-id:3 target-conn-id:4}", absent optional members left out.
  std::string ToString() const;

  // Optional members are equal when both are absent or both hold equal values.
  friend bool operator==(const RpcStreamInfo& a, const RpcStreamInfo& b) {
    return a.id == b.id && a.priority == b.priority && a.service == b.service && a.dst == b.dst && a.src == b.src &&
           a.side == b.side && a.state == b.state && a.conn_id == b.conn_id && a.target_conn_id == b.target_conn_id;
  }
  friend bool operator!=(const RpcStreamInfo& a, const RpcStreamInfo& b) { return !(a == b); }
};

}  // namespace zyn::rpc
