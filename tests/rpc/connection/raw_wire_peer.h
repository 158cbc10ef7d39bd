// A raw wire peer: reads and writes frames on a network connection itself,
// playing the far end of an RpcConnection byte for byte, plus builders of
// the messages such a peer sends. Every blocking call waits at most
// kDeadline. Callable from any thread but the connection's loop thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/system/error_code.hpp>
#include <boost/uuid/uuid.hpp>

#include "platform/net/connection.h"
#include "rpc/wire/rpc_frame.h"
#include "rpc/wire/zyn_rpc_message.h"

namespace zyn::rpc::testing {

// The bound of every wait of the connection tests' helpers.
constexpr auto kDeadline = std::chrono::seconds(20);

// Reads one whole frame from `conn` as a connection's read loop does, and
// decodes it; nullopt on a read error or a frame that does not decode.
std::optional<ZynRpcMessage> ReadMessage(const zyn::net::ConnectionPtr& conn,
                                         boost::system::error_code* error = nullptr);

// Writes `bytes` on `conn`; the write's outcome. Throws when it does not
// complete in time.
boost::system::error_code WriteBytes(const zyn::net::ConnectionPtr& conn, std::string bytes);

// `message` framed in `format`, as bytes on the wire.
std::string FrameBytes(const ZynRpcMessage& message, RpcFrame::FrameFormat format);

boost::system::error_code WriteMessage(const zyn::net::ConnectionPtr& conn, const ZynRpcMessage& message,
                                       RpcFrame::FrameFormat format = RpcFrame::FrameFormat::VERSION_2);

// `frame` as its bytes would be read back by a peer: null when the read
// steps or the decoding fail.
std::optional<ZynRpcMessage> Reparse(const RpcFramePtr& frame);

// A settings message as a peer would send it.
ZynRpcMessage SettingsMessage(const std::vector<uint32_t>& versions, std::optional<int32_t> version,
                              int32_t flow_control = 1);
ZynRpcMessage OpenStreamMessage(const boost::uuids::uuid& id, const std::string& service);
ZynRpcMessage DataMessage(const boost::uuids::uuid& id, uint64_t call_id, const std::string& payload = {});
std::string PayloadText(const ZynRpcMessage& message);
// A data message of 16 MiB, more than a socket takes in one send while its
// peer does not read: sent first in a turn of the loop, it keeps the
// connection's writer busy for the rest of that turn, so that the frames
// sent after it wait in the egress queue.
ZynRpcMessage WriterFiller(const boost::uuids::uuid& id, uint64_t call_id);

// A fresh random stream id.
boost::uuids::uuid NewStreamId();

}  // namespace zyn::rpc::testing
