/*
 * Turns a stream snapshot and its two enumerations into text, with ToString building on the
 * enumeration functions.
 */
#include "rpc/connection/rpc_stream_info.h"

#include <boost/uuid/uuid_io.hpp>

namespace zyn::rpc {

// The switch has no default; a number outside the enumeration, such as 7 cast to the type, falls
// through to the text after it.
const char* RpcStreamSideToCStr(RpcStreamSide side) {
  switch (side) {
    case RPC_STREAM_SIDE_CLIENT:
      return "client";
    case RPC_STREAM_SIDE_FORWARDER:
      return "forwarder";
    case RPC_STREAM_SIDE_SERVICE:
      return "service";
  }
  return "<RpcStreamSide::INVALID>";
}

const char* RpcStreamStateToCStr(RpcStreamState state) {
  switch (state) {
    case RPC_STREAM_STATE_OPENING:
      return "opening";
    case RPC_STREAM_STATE_OPEN:
      return "open";
    case RPC_STREAM_STATE_CLOSED:
      return "closed";
  }
  return "<RpcStreamState::INVALID>";
}

std::string RpcStreamInfo::ToString() const {
  std::string out = "{id:" + boost::uuids::to_string(id);
  out += " priority:";
  out += RpcStreamPriorityToCStr(priority);
  out += " service:" + service;
  // Tests presence, not content: a destination that is set but empty still prints " dst:", which
  // tells it apart from an absent one.
  if (dst) out += " dst:" + *dst;
  if (src) out += " src:" + *src;
  out += " side:";
  out += RpcStreamSideToCStr(side);
  out += " state:";
  out += RpcStreamStateToCStr(state);
  out += " conn-id:" + std::to_string(conn_id);
  if (target_conn_id) out += " target-conn-id:" + std::to_string(*target_conn_id);
  out += "}";
  return out;
}

}  // namespace zyn::rpc
