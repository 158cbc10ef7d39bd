/*
 * Converts a message between its two protobuf parts plus payload and the chunks of an RpcFrame.
 * Serialize measures the parts, checks them against the limits and lays out the frame before it
 * writes, so a refused message costs no frame. Deserialize parses the parts and keeps the frame
 * itself, whose payload is later read in place. A payload set locally lives in payload_, a
 * received one in rx_frame_.
 */
#include "rpc/wire/zyn_rpc_message.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "logging/logger.h"
#include "rpc/wire/rpc_log.h"

namespace zyn {
namespace rpc {

namespace {

// Room for the close-reason text: the stream control's limit less the field's
// tag and length bytes.
constexpr size_t kCloseReasonBudget = kRpcMaxStreamControlSize - 2;

// The largest n <= want such that text[0, n) ends on a UTF-8 character
// boundary, so that the shortened text still parses as a proto3 string.
size_t Utf8Prefix(const std::string& text, size_t want) {
  // text[n] is the first byte cut off; while it is a continuation byte (10xxxxxx) the cut would
  // split a character, so it moves left. For the bytes 61 C3 A9 and want 2, text[2] is A9, so n
  // drops to 1 and only the first character stays.
  size_t n = std::min(want, text.size());
  while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0u) == 0x80u) --n;
  return n;
}

std::string LegacyHeaderText(const boost::uuids::uuid& stream_id) {
  RpcFrame::HeaderLegacy h;
  h.stream_id = stream_id;
  return h.ToString();
}

// Shortens (or removes) the close-reason text of `copy`, which holds the
// whole stream control with a text too long for the limit.
void ShortenCloseReason(const std::string& text, StreamControlMsg* copy) {
  // An empty but present reason measures the other fields plus this field's own overhead; what is
  // left of the budget is the room for text.
  copy->set_close_reason(std::string());
  const size_t r = copy->ByteSizeLong();
  if (r > kCloseReasonBudget) {
    copy->clear_close_reason();
    ZYN_RPC_LOG(zyn::WARNING).put("ZynRpcMessage: Close reason removed");
    return;
  }
  size_t keep = Utf8Prefix(text, kCloseReasonBudget - r);
  for (;;) {
    copy->set_close_reason(text.substr(0, keep));
    const size_t s = copy->ByteSizeLong();
    if (s <= kRpcMaxStreamControlSize || keep == 0) break;
    // Takes off the excess, at least one byte a pass, so the loop ends; the inner min keeps the
    // unsigned subtraction from wrapping.
    keep = Utf8Prefix(text, keep - std::min(keep, s - kRpcMaxStreamControlSize));
  }
  ZYN_RPC_LOG(zyn::WARNING).put("ZynRpcMessage: Close reason truncated from %zu to %zu bytes", text.size(), keep);
}

}  // namespace

zyn::SharedBufferPtr serialize(const google::protobuf::MessageLite& message) {
  const size_t size = message.ByteSizeLong();
  zyn::SharedBufferPtr buffer(new zyn::SharedBuffer(size));
  if (size != 0) message.SerializeWithCachedSizesToArray(buffer->data());
  return buffer;
}

void ZynRpcMessage::set_has_payload(bool value) {
  if (value) {
    frame_.mutable_rpc_control()->set_has_payload(true);
  } else {
    // Clearing leaves the flag off the wire instead of sending an explicit false.
    frame_.mutable_rpc_control()->clear_has_payload();
  }
}

void ZynRpcMessage::set_payload(zyn::SharedBufferPtr buffer) {
  set_has_payload(true);
  payload_ = std::move(buffer);
}

void ZynRpcMessage::set_payload(const google::protobuf::MessageLite* message) {
  set_has_payload(true);
  payload_ = serialize(*message);
}

void ZynRpcMessage::clear_payload() {
  set_has_payload(false);
  // Without the frame, has_frame and has_stream_control turn false too, and views taken from
  // get_payload must no longer be used.
  rx_frame_.reset();
  payload_.reset();
}

uint64_t ZynRpcMessage::payload_size() const {
  if (payload_) return payload_->size();
  if (rx_frame_) return rx_frame_->payload_view().size();
  return 0;
}

zyn::array_view<const uint8_t> ZynRpcMessage::get_payload() const {
  if (!rx_frame_) return zyn::array_view<const uint8_t>();
  const RpcFrame& frame = *rx_frame_;
  return frame.payload_view();
}

boost::intrusive_ptr<RpcFrame> ZynRpcMessage::Serialize(RpcFrame::FrameFormat format) const {
  if (format != RpcFrame::FrameFormat::TENTATIVE && format != RpcFrame::FrameFormat::LEGACY &&
      format != RpcFrame::FrameFormat::VERSION_2) {
    ZYN_RPC_LOG(zyn::WARNING)
        .put("ZynRpcMessage: Cannot serialize in frame format %s", RpcFrame::FrameFormatToCStr(format));
    return nullptr;
  }

  const StreamControlMsg* stream_control = &stream_control_;
  StreamControlMsg shortened;
  size_t s = stream_control_.ByteSizeLong();
  if (s > kRpcMaxStreamControlSize && stream_control_.has_close_reason()) {
    shortened = stream_control_;
    ShortenCloseReason(stream_control_.close_reason(), &shortened);
    // Measured again because ShortenCloseReason may clear the field after its last measurement,
    // and the write below relies on the sizes cached in this copy.
    s = shortened.ByteSizeLong();
    stream_control = &shortened;
  }
  if (s > kRpcMaxStreamControlSize) {
    ZYN_RPC_LOG(zyn::WARNING)
        .put("ZynRpcMessage: Stream control size is over maximum (%zu/%zu) for %s", s, kRpcMaxStreamControlSize,
             LegacyHeaderText(stream_id_).c_str());
    return nullptr;
  }
  const size_t f = frame_.ByteSizeLong();
  if (f > kRpcMaxFrameMsgSize) {
    ZYN_RPC_LOG(zyn::WARNING)
        .put("ZynRpcMessage: Frame size is over maximum (%zu/%zu) for %s", f, kRpcMaxFrameMsgSize,
             LegacyHeaderText(stream_id_).c_str());
    return nullptr;
  }
  // Only payload_ is written; a payload still sitting in rx_frame_ is not carried into the new
  // frame.
  const size_t p = payload_ ? payload_->size() : 0;
  if (p > kRpcMaxBodySize) {
    ZYN_RPC_LOG(zyn::WARNING)
        .put("ZynRpcMessage: Payload size is over maximum (%zu/%zu) for %s", p, kRpcMaxBodySize,
             LegacyHeaderText(stream_id_).c_str());
    return nullptr;
  }
  // A version-2 reader bounds the whole body, chunk headers included.
  const size_t body = 3 * kRpcChunkHeaderSize + s + f + p;
  // A payload of exactly kRpcMaxBodySize passes the check above but fails here, since three chunk
  // headers come on top.
  if (format == RpcFrame::FrameFormat::VERSION_2 && body > kRpcMaxBodySize) {
    ZYN_RPC_LOG(zyn::WARNING)
        .put("ZynRpcMessage: Body size is over maximum (%zu/%zu) for %s", body, kRpcMaxBodySize,
             LegacyHeaderText(stream_id_).c_str());
    return nullptr;
  }

  boost::intrusive_ptr<RpcFrame> frame = RpcFrame::Allocate(format);
  frame->set_trace_enabled(trace_);
  frame->Trace(RpcFrame::TracePoint::ALLOCATE_ON_SEND);
  frame->SetStreamId(stream_id_);
  frame->AddChunkDescriptor(ChunkHeader::STREAM_CONTROL, s);
  frame->AddChunkDescriptor(ChunkHeader::FRAME, f);
  frame->AddChunkDescriptor(ChunkHeader::PAYLOAD, p);
  // The three sizes are declared and the frame aligned to them before a view is taken for writing;
  // the writes below fill s, f and p bytes.
  frame->AlignWithChunkDescriptors();
  ZYN_RPC_LOG(zyn::TRACE).put("ZynRpcMessage: Serializing %s", frame->ToString().c_str());

  // ByteSizeLong above left the cached sizes that these writes use.
  if (s != 0) stream_control->SerializeWithCachedSizesToArray(frame->stream_control_view().data());
  if (f != 0) frame_.SerializeWithCachedSizesToArray(frame->frame_view().data());
  if (p != 0) std::memcpy(frame->payload_view().data(), payload_->data(), p);
  return frame;
}

bool ZynRpcMessage::Deserialize(const boost::intrusive_ptr<RpcFrame>& frame) {
  const RpcFrame& f = *frame;
  const auto sc = f.stream_control_view();
  // An empty part is valid, as Serialize writes no bytes for a part of size zero; clearing drops
  // what an earlier use left.
  if (sc.empty()) {
    stream_control_.Clear();
  } else if (!stream_control_.ParseFromArray(sc.data(), static_cast<int>(sc.size()))) {
    ZYN_RPC_LOG(zyn::ERROR).tag("errorCode:RPC400").put("ZynRpcMessage: Failed to parse StreamControlMsg");
    return false;
  }
  const auto fr = f.frame_view();
  if (fr.empty()) {
    frame_.Clear();
  } else if (!frame_.ParseFromArray(fr.data(), static_cast<int>(fr.size()))) {
    ZYN_RPC_LOG(zyn::ERROR).tag("errorCode:RPC400").put("ZynRpcMessage: Failed to parse FrameMsg");
    return false;
  }
  // Reached only when both parts parsed. After a false return the parts may have changed while
  // frame, id and version are still the earlier ones.
  rx_frame_ = frame;
  stream_id_ = f.GetStreamId();
  frame_version_ = f.GetVersion();
  return true;
}

std::string ZynRpcMessage::DebugString(bool full) const {
  return full ? frame_.DebugString() : frame_.ShortDebugString();
}

}  // namespace rpc
}  // namespace zyn
