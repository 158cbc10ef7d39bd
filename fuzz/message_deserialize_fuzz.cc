// Decoding of the two protobuf parts: byte 0 gives the stream-control length,
// the rest of the input after it is the frame message.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zyn::rpc::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zyn::rpc::ChunkHeader;
  using zyn::rpc::RpcFrame;
  if (size == 0 || size > 70000) return 0;
  const size_t sc = std::min<size_t>(data[0], size - 1);
  const size_t fr = std::min<size_t>(size - 1 - sc, zyn::rpc::kRpcMaxFrameMsgSize);
  auto frame = RpcFrame::Allocate(RpcFrame::FrameFormat::LEGACY);
  frame->AddChunkDescriptor(ChunkHeader::STREAM_CONTROL, sc);
  frame->AddChunkDescriptor(ChunkHeader::FRAME, fr);
  frame->AddChunkDescriptor(ChunkHeader::PAYLOAD, 0);
  frame->AlignWithChunkDescriptors();
  if (sc != 0) std::memcpy(frame->stream_control_view().data(), data + 1, sc);
  if (fr != 0) std::memcpy(frame->frame_view().data(), data + 1 + sc, fr);
  zyn::rpc::ZynRpcMessage msg;
  if (!msg.Deserialize(frame)) return 0;
  (void)msg.DebugString(false);
  zyn::rpc::fuzz::ExerciseParsedFrame(frame);
  return 0;
}
