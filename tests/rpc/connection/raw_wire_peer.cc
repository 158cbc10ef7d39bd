/*
 * Plays the far end of an RPC connection with blocking calls: messages are built, framed into
 * bytes and written, and incoming frames are read header first, then body, before being decoded.
 * The network connection's asynchronous Read and Write are made to block through a promise that
 * the completion handler fulfils, so another thread has to run those handlers while the caller
 * waits. Reparse takes the same receiving steps over a copy in memory, without a connection.
 */
#include "tests/rpc/connection/raw_wire_peer.h"

#include <cstring>
#include <future>
#include <memory>
#include <stdexcept>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/uuid/random_generator.hpp>

#include "platform/runtime/shared_buffer.h"

namespace zyn::rpc::testing {

// Reads one whole frame from `conn` as a connection's read loop does, and
// decodes it; nullopt on a read error or a frame that does not decode.
std::optional<ZynRpcMessage> ReadMessage(const zyn::net::ConnectionPtr& conn, boost::system::error_code* error) {
  // The handler shares ownership of the promise because it may still run after a timed-out wait
  // has returned. Each read has its own deadline, so one message may wait 20 s for its header and
  // 20 s more for its body.
  auto read = [&](const RpcFramePtr& frame, zyn::array_view<uint8_t> view) {
    auto done = std::make_shared<std::promise<boost::system::error_code>>();
    auto f = done->get_future();
    conn->Read(frame, view, [done](const boost::system::error_code& ec, size_t) { done->set_value(ec); });
    if (f.wait_for(kDeadline) != std::future_status::ready)
      return boost::system::error_code(ETIMEDOUT, boost::system::system_category());
    return f.get();
  };
  // The reader is not told which format the sender used, so the frame starts as UNDEFINED.
  RpcFramePtr frame = RpcFrame::Allocate(RpcFrame::FrameFormat::UNDEFINED);
  frame->PrepareToReadHeader();
  boost::system::error_code ec = read(frame, frame->header_view());
  if (!ec && !frame->PrepareToReadBody()) return std::nullopt;
  // The body's size is known only once PrepareToReadBody has accepted the header. A frame without
  // a body needs no second read.
  if (!ec && !frame->body_view().empty()) ec = read(frame, frame->body_view());
  // Stored before the body is parsed: nullopt together with a clear error code means that the
  // bytes arrived but did not decode.
  if (error) *error = ec;
  if (ec || !frame->ParseBody()) return std::nullopt;
  ZynRpcMessage message;
  if (!message.Deserialize(frame)) return std::nullopt;
  return message;
}

boost::system::error_code WriteBytes(const zyn::net::ConnectionPtr& conn, std::string bytes) {
  auto done = std::make_shared<std::promise<boost::system::error_code>>();
  auto f = done->get_future();
  // An asio buffer only points at its bytes. The handler therefore holds the string too, which
  // keeps it alive if the wait below times out and throws while the write is still pending.
  auto data = std::make_shared<std::string>(std::move(bytes));
  conn->Write(boost::asio::buffer(*data),
              [done, data](const boost::system::error_code& ec, size_t) { done->set_value(ec); });
  if (f.wait_for(kDeadline) != std::future_status::ready) throw std::runtime_error("write timed out");
  return f.get();
}

std::string FrameBytes(const ZynRpcMessage& message, RpcFrame::FrameFormat format) {
  RpcFramePtr frame = message.Serialize(format);
  if (!frame) throw std::runtime_error("serialize failed");
  // The frame is finalised before data() and size() are taken, so the copy is of the finished
  // frame.
  frame->Finalize(false);
  return std::string(reinterpret_cast<const char*>(frame->data()), frame->size());
}

boost::system::error_code WriteMessage(const zyn::net::ConnectionPtr& conn, const ZynRpcMessage& message,
                                       RpcFrame::FrameFormat format) {
  return WriteBytes(conn, FrameBytes(message, format));
}

// `frame` as its bytes would be read back by a peer: null when the read
// steps or the decoding fail.
std::optional<ZynRpcMessage> Reparse(const RpcFramePtr& frame) {
  // This finalises the caller's own frame, not a copy.
  frame->Finalize(false);
  const std::string bytes(reinterpret_cast<const char*>(frame->data()), frame->size());
  RpcFramePtr read = RpcFrame::Allocate(RpcFrame::FrameFormat::UNDEFINED);
  read->PrepareToReadHeader();
  std::memcpy(read->header_view().data(), bytes.data(), kRpcFrameHeaderSize);
  // The body size here follows from the copied header. Requiring an exact match rejects missing or
  // surplus bytes, and also bounds the second memcpy.
  if (!read->PrepareToReadBody() || bytes.size() != kRpcFrameHeaderSize + read->body_view().size()) {
    return std::nullopt;
  }
  if (!read->body_view().empty()) {
    std::memcpy(read->body_view().data(), bytes.data() + kRpcFrameHeaderSize, read->body_view().size());
  }
  ZynRpcMessage message;
  if (!read->ParseBody() || !message.Deserialize(read)) return std::nullopt;
  return message;
}

// A settings message as a peer would send it.
ZynRpcMessage SettingsMessage(const std::vector<uint32_t>& versions, std::optional<int32_t> version,
                              int32_t flow_control) {
  ZynRpcMessage message;
  SettingsMsg* settings = message.mutable_settings();
  for (uint32_t v : versions) settings->add_versions(v);
  // With nullopt the field stays unset, which differs from sending a version of 0.
  if (version) settings->set_version(*version);
  settings->set_flow_control(flow_control);
  settings->add_endpoint_ids("peer-id");
  settings->add_services("peer.Service");
  return message;
}

ZynRpcMessage OpenStreamMessage(const boost::uuids::uuid& id, const std::string& service) {
  ZynRpcMessage message;
  message.set_stream_id(id);
  message.mutable_stream_control()->set_open_stream(true);
  message.mutable_stream_control()->set_service(service);
  message.set_priority(RPC_STREAM_PRIORITY_NORMAL);
  return message;
}

ZynRpcMessage DataMessage(const boost::uuids::uuid& id, uint64_t call_id, const std::string& payload) {
  ZynRpcMessage message;
  message.set_stream_id(id);
  message.set_call_id(call_id);
  // An empty payload leaves the field untouched instead of attaching a buffer of size zero.
  if (!payload.empty()) {
    zyn::SharedBufferPtr buffer(new zyn::SharedBuffer(payload.size()));
    std::memcpy(buffer->data(), payload.data(), payload.size());
    message.set_payload(std::move(buffer));
  }
  return message;
}

ZynRpcMessage WriterFiller(const boost::uuids::uuid& id, uint64_t call_id) {
  // 16u << 20 is 16 * 1,048,576 = 16,777,216 bytes.
  return DataMessage(id, call_id, std::string(16u << 20, 'f'));
}

std::string PayloadText(const ZynRpcMessage& message) {
  const auto view = message.get_payload();
  // The length comes from the view, so zero bytes inside the payload are kept.
  return std::string(reinterpret_cast<const char*>(view.data()), view.size());
}

boost::uuids::uuid NewStreamId() {
  static boost::uuids::random_generator gen;
  return gen();
}

}  // namespace zyn::rpc::testing
