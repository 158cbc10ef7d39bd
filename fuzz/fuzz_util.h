// Shared steps of the wire-format fuzz targets: the checks that every parsed
// frame must pass, and the operations that later layers run on a received
// frame (decode, convert, patch the stream control, trace, finalize).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include "logging/logger.h"
#include "rpc/wire/rpc_frame.h"
#include "rpc/wire/rpc_log.h"
#include "rpc/wire/zyn_rpc_message.h"

namespace zyn {
namespace rpc {
namespace fuzz {

// Log lines would only slow the run down; texts are still built below.
inline void QuietLogs() { library_log_level = zyn::FATAL; }

inline void Check(bool ok) {
  if (!ok) std::abort();
}

// Every view lies inside the storage, the parts inside the body.
inline void CheckViews(const RpcFrame& f) {
  const uint8_t* begin = f.data();
  const uint8_t* end = begin + f.size();
  auto inside = [&](zyn::array_view<const uint8_t> v, const uint8_t* lo, const uint8_t* hi) {
    return v.empty() || (v.data() >= lo && v.data() + v.size() <= hi);
  };
  Check(inside(f.header_view(), begin, end));
  Check(inside(f.body_view(), begin, end));
  const uint8_t* body_begin = f.body_view().data();
  const uint8_t* body_end = body_begin + f.body_view().size();
  Check(inside(f.stream_control_view(), body_begin, body_end));
  Check(inside(f.frame_view(), body_begin, body_end));
  Check(inside(f.payload_view(), body_begin, body_end));
  for (const auto& c : f.chunks()) {
    Check(inside(f.ChunkHeaderView(c), body_begin, body_end));
    Check(inside(f.ChunkDataView(c), body_begin, body_end));
  }
}

// What the receive path, the dispatch and the send path do with a frame
// whose body has been read and parsed.
inline void ExerciseParsedFrame(const RpcFramePtr& frame) {
  CheckViews(*frame);
  (void)frame->ToString();
  frame->set_trace_enabled(true);
  frame->Trace(RpcFrame::TracePoint::ALLOCATE_ON_RECEIVE);
  (void)frame->IsDelayed(0);
  (void)frame->IsDelayed(3);
  frame->PrintTraceInfo();

  ZynRpcMessage msg;
  if (msg.Deserialize(frame)) {
    (void)msg.get_payload();
    (void)msg.priority();
    // Re-encoding what was decoded must give a frame that decodes again.
    for (auto format : {RpcFrame::FrameFormat::LEGACY, RpcFrame::FrameFormat::VERSION_2}) {
      RpcFramePtr out = msg.Serialize(format);
      if (!out) continue;
      CheckViews(*out);
      ZynRpcMessage again;
      Check(again.Deserialize(out));
    }
    // The dispatch's patch of a relayed opening frame.
    StreamControlMsg sc = msg.stream_control();
    sc.clear_destination();
    const std::string bytes = sc.SerializeAsString();
    if (frame->ReplaceChunk(
            ChunkHeader::STREAM_CONTROL,
            zyn::array_view<const unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()))) {
      CheckViews(*frame);
    }
  }

  for (auto format : {RpcFrame::FrameFormat::LEGACY, RpcFrame::FrameFormat::VERSION_2}) {
    RpcFramePtr converted = RpcFrame::Allocate(format);
    if (converted->ParseFrom(*frame)) {
      CheckViews(*converted);
      Check(converted->stream_control_view().size() == frame->stream_control_view().size());
      Check(converted->payload_view().size() == frame->payload_view().size());
    }
  }
  frame->Trace(RpcFrame::TracePoint::FORWARD);
  frame->Finalize(true);
  Check(frame->format() != RpcFrame::FrameFormat::VERSION_2 || frame->body_view().size() <= kRpcMaxBodySize);
}

}  // namespace fuzz
}  // namespace rpc
}  // namespace zyn
