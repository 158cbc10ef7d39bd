// The input is a version-2 body: the chunk walk, then what later layers do
// with the parts it found.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zyn::rpc::fuzz::QuietLogs();
  return 0;
}

// Puts a well-formed header before the input, so that the fuzzer's bytes all go to the body. The
// Checks up to the body copy must therefore hold for each size let through.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zyn::rpc::kRpcFrameHeaderSize;
  using zyn::rpc::RpcFrame;
  if (size > zyn::rpc::kRpcMaxBodySize) return 0;
  uint8_t header[kRpcFrameHeaderSize] = {0x01};
  // The body length goes in bytes 4 to 7, lowest byte first: size 258 becomes 2, 1, 0, 0.
  for (int i = 0; i < 4; ++i) header[4 + i] = static_cast<uint8_t>(size >> (8 * i));
  for (int i = 8; i < 24; ++i) header[i] = static_cast<uint8_t>(i);
  auto frame = RpcFrame::Allocate(RpcFrame::FrameFormat::UNDEFINED);
  frame->PrepareToReadHeader();
  std::memcpy(frame->header_view().data(), header, sizeof(header));
  zyn::rpc::fuzz::Check(frame->PrepareToReadBody());
  zyn::rpc::fuzz::Check(frame->format() == RpcFrame::FrameFormat::VERSION_2);
  zyn::rpc::fuzz::Check(frame->body_view().size() == size);
  // An empty input may come with a null pointer, which memcpy does not allow even for zero bytes.
  if (size != 0) std::memcpy(frame->body_view().data(), data, size);
  if (!frame->ParseBody()) return 0;
  zyn::rpc::fuzz::ExerciseParsedFrame(frame);
  return 0;
}
