/*
 * Builds keep-alive requests and the responses that echo their id and timestamp, and supplies the
 * two functions through which such messages reach a connection and the time is read.
 */
#include "rpc/connection/keepalive_messages.h"

#include <chrono>
#include <utility>

#include "rpc/connection/connection.h"

namespace zyn::rpc {

ZynRpcMessage MakeKeepAliveRequest(uint64_t id, uint64_t timestamp_ns) {
  ZynRpcMessage message;
  KeepAliveRequestMsg* request = message.mutable_frame()->mutable_keepalive_request();
  request->set_id(id);
  request->set_timestamp(timestamp_ns);
  return message;
}

std::optional<ZynRpcMessage> MakeKeepAliveResponse(const KeepAliveRequestMsg& request) {
  if (!request.has_id()) return std::nullopt;
  ZynRpcMessage message;
  KeepAliveResponseMsg* response = message.mutable_frame()->mutable_keepalive_response();
  response->set_id(request.id());
  response->set_timestamp(request.has_timestamp() ? request.timestamp() : 0);
  return message;
}

ControlSender SendThrough(std::weak_ptr<Connection> connection) {
  return [connection = std::move(connection)](ZynRpcMessage& message, RpcStreamPriority priority) {
    // The strong reference keeps the connection alive until Send returns. The closure itself
    // captures only the weak one, so a stored sender does not prolong the connection's life.
    std::shared_ptr<Connection> strong = connection.lock();
    if (!strong) return false;
    strong->Send(message, priority);
    return true;
  };
}

int64_t SteadyNowNs() {
  // The steady clock's epoch is arbitrary, so a value has meaning only against another reading of
  // the same clock.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace zyn::rpc
