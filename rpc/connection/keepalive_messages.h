// The connection-level keep-alive and ping messages: building the requests
// that RpcKeepAlive (even ids) and RpcPing (odd ids) send and the response
// with which a connection answers either, the parity rule that routes a
// response to one or the other, and the two seams both objects are built on:
// how they reach their connection's Send and how they read the steady clock.
//
// Free functions and value types; safe on any thread. A ControlSender made by
// SendThrough holds its connection only weakly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "quorix/zyn/rpc/rpc.pb.h"
#include "rpc/wire/stream_priority.h"
#include "rpc/wire/zyn_rpc_message.h"

namespace zyn::rpc {

class Connection;

using quorix::zyn::rpc::KeepAliveRequestMsg;
using quorix::zyn::rpc::KeepAliveResponseMsg;

// Keep-alive probes, ping requests and every answer go at the highest priority.
constexpr RpcStreamPriority kKeepAlivePriority = RPC_STREAM_PRIORITY_PELORIN;

// Ping ids are odd (1, 3, 5, ...), keep-alive ids even (2, 4, 6, ...).
inline bool IsPingId(uint64_t id) { return (id & 1u) != 0; }

// A control message on the nil stream whose frame carries a request with
// both `id` and `timestamp_ns` set.
ZynRpcMessage MakeKeepAliveRequest(uint64_t id, uint64_t timestamp_ns);

// The answer to `request`: a control message on the nil stream whose frame
// carries a response with the request's id and its timestamp (0 when it has
// none), both set. Empty when the request has no id: such a request is a
// protocol error, answered by closing the connection with "keepalive error".
std::optional<ZynRpcMessage> MakeKeepAliveResponse(const KeepAliveRequestMsg& request);

// How the keep-alive and the ping hand a message to their connection. Returns
// false when the connection is gone and nothing was offered; when it is
// there, the message was given to its Send and the Status that Send returned
// is not reported (an unsent probe or request shows up as unanswered).
using ControlSender = std::function<bool(ZynRpcMessage& message, RpcStreamPriority priority)>;

// A ControlSender over `connection`'s Send, holding it only weakly.
ControlSender SendThrough(std::weak_ptr<Connection> connection);

// The steady-clock time in nanoseconds, as the keep-alive and the ping read
// it. Production code uses SteadyNowNs; a test that scales its timers down
// gives a clock that runs as much faster.
using SteadyClockFn = std::function<int64_t()>;
int64_t SteadyNowNs();

}  // namespace zyn::rpc
