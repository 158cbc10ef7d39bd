// ZynRpcMessage: one logical RPC message on a stream: the stream control, the
// frame message, a payload, the stream id, the frame version it arrived with
// and a trace flag. Serialize writes it into a new RpcFrame of a given layout,
// enforcing the layout's limits; Deserialize reads it from a received frame,
// leaving the payload in the frame (get_payload is a view into it).
//
// A message is a value owned by one thread at a time. Copies deep-copy the two
// protobuf parts and share the received frame and the payload buffer, whose
// reference counts are atomic, so a copy may move to another thread's queue.
#pragma once

#include <cstdint>
#include <string>

#include <google/protobuf/message_lite.h>
#include <boost/intrusive_ptr.hpp>
#include <boost/uuid/uuid.hpp>

#include "platform/runtime/array_view.h"
#include "platform/runtime/shared_buffer.h"
#include "quorix/zyn/rpc/rpc.pb.h"
#include "rpc/wire/rpc_frame.h"
#include "rpc/wire/stream_priority.h"

namespace zyn {
namespace rpc {

using quorix::zyn::rpc::FrameMsg;
using quorix::zyn::rpc::HeadersMsg;
using quorix::zyn::rpc::RpcControlMsg;
using quorix::zyn::rpc::SettingsMsg;
using quorix::zyn::rpc::StreamControlMsg;

// A new buffer of exactly the message's serialized size holding its bytes.
zyn::SharedBufferPtr serialize(const google::protobuf::MessageLite& message);

class ZynRpcMessage {
 public:
  ZynRpcMessage() = default;

  // ---- stream control ----
  const std::string& service() const { return stream_control_.service(); }
  bool open_stream() const { return stream_control_.has_open_stream() && stream_control_.open_stream(); }
  bool ack_stream() const { return stream_control_.has_ack_stream() && stream_control_.ack_stream(); }
  bool close_stream() const { return stream_control_.has_close_stream() && stream_control_.close_stream(); }
  RpcStreamPriority priority() const { return Priority_WireToStream(stream_control_.priority()); }
  bool has_priority() const { return stream_control_.has_priority(); }
  void set_priority(RpcStreamPriority priority) { stream_control_.set_priority(static_cast<int32_t>(priority)); }
  const std::string& destination() const { return stream_control_.destination(); }
  bool has_destination() const { return stream_control_.has_destination(); }
  void set_destination(const std::string& destination) { stream_control_.set_destination(destination); }
  uint64_t stream_byte_offset() const { return stream_control_.stream_window_update().byte_offset(); }
  bool has_stream_byte_offset() const {
    return stream_control_.has_stream_window_update() && stream_control_.stream_window_update().has_byte_offset();
  }
  void set_stream_byte_offset(uint64_t offset) {
    stream_control_.mutable_stream_window_update()->set_byte_offset(offset);
  }
  const StreamControlMsg& stream_control() const { return stream_control_; }
  StreamControlMsg* mutable_stream_control() { return &stream_control_; }

  // ---- frame message ----
  const HeadersMsg& header() const { return frame_.header(); }
  HeadersMsg* mutable_header() { return frame_.mutable_header(); }
  const SettingsMsg& settings() const { return frame_.settings(); }
  bool has_settings() const { return frame_.has_settings(); }
  SettingsMsg* mutable_settings() { return frame_.mutable_settings(); }
  const RpcControlMsg& rpc_control() const { return frame_.rpc_control(); }
  RpcControlMsg* mutable_rpc_control() { return frame_.mutable_rpc_control(); }
  const FrameMsg& frame() const { return frame_; }
  FrameMsg* mutable_frame() { return &frame_; }
  uint64_t connection_byte_offset() const { return frame_.connection_window_update().byte_offset(); }
  bool has_connection_byte_offset() const {
    return frame_.has_connection_window_update() && frame_.connection_window_update().has_byte_offset();
  }
  void set_connection_byte_offset(uint64_t offset) {
    frame_.mutable_connection_window_update()->set_byte_offset(offset);
  }
  uint64_t call_id() const { return frame_.rpc_control().call_id(); }
  bool has_call_id() const { return frame_.has_rpc_control() && frame_.rpc_control().has_call_id(); }
  void set_call_id(uint64_t id) { frame_.mutable_rpc_control()->set_call_id(id); }
  const std::string& method_name() const { return frame_.rpc_control().method_name(); }
  void set_method_name(const std::string& name) { frame_.mutable_rpc_control()->set_method_name(name); }
  bool cancel_call() const { return frame_.rpc_control().cancel_call(); }
  void set_cancel_call(bool cancel) { frame_.mutable_rpc_control()->set_cancel_call(cancel); }
  bool has_payload() const { return frame_.rpc_control().has_has_payload() && frame_.rpc_control().has_payload(); }
  void set_has_payload(bool value);

  // ---- stream id, payload ----
  const boost::uuids::uuid& stream_id() const { return stream_id_; }
  void set_stream_id(const boost::uuids::uuid& id) { stream_id_ = id; }
  // Both set has_payload and hold a new payload buffer (`message` non-null).
  void set_payload(zyn::SharedBufferPtr buffer);
  void set_payload(const google::protobuf::MessageLite* message);
  // Drops the received frame and the payload buffer; has_payload is false.
  void clear_payload();
  // The payload buffer's length, else the received frame's payload length.
  uint64_t payload_size() const;
  // The received frame's payload, in place; empty without a received frame.
  zyn::array_view<const uint8_t> get_payload() const;
  bool has_frame() const { return rx_frame_ && !rx_frame_->frame_view().empty(); }
  bool has_stream_control() const { return rx_frame_ && !rx_frame_->stream_control_view().empty(); }

  const boost::intrusive_ptr<RpcFrame>& rx_frame() const { return rx_frame_; }
  const zyn::SharedBufferPtr& payload_buffer() const { return payload_; }
  uint32_t frame_version() const { return frame_version_; }
  bool trace() const { return trace_; }
  void set_trace(bool on) { trace_ = on; }
  // The stream backlog the frame of this message is charged to once a
  // connection takes it (not owned; null: none). Not part of the wire form.
  EgressBacklog* egress_backlog() const { return egress_backlog_; }
  void set_egress_backlog(EgressBacklog* backlog) { egress_backlog_ = backlog; }

  // A new frame of `format` holding this message, or null (after a WARNING
  // line) when a part is over its limit. A close-reason text that alone pushes
  // the stream control over its limit is shortened in the written copy.
  boost::intrusive_ptr<RpcFrame> Serialize(RpcFrame::FrameFormat format) const;
  // Reads both protobuf parts from `frame` (non-null, body parsed) and holds
  // it, taking its stream id and version; false (after an
  // "errorCode:RPC400" ERROR line) when a part does not parse.
  bool Deserialize(const boost::intrusive_ptr<RpcFrame>& frame);
  // The protobuf debug text of the frame message.
  std::string DebugString(bool full) const;

 private:
  StreamControlMsg stream_control_;
  FrameMsg frame_;
  boost::intrusive_ptr<RpcFrame> rx_frame_;  // the frame a received message was read from
  boost::uuids::uuid stream_id_{};
  zyn::SharedBufferPtr payload_;  // payload of a locally built message
  uint32_t frame_version_ = 0;
  bool trace_ = false;
  EgressBacklog* egress_backlog_ = nullptr;
};

}  // namespace rpc
}  // namespace zyn
