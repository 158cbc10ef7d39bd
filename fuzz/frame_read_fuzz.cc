// Feeds the input to a fresh frame as the receive path does: 24 header bytes,
// then the body the header announces, then the chunk walk and the decoding.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zyn::rpc::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zyn::rpc::kRpcFrameHeaderSize;
  using zyn::rpc::RpcFrame;
  if (size < kRpcFrameHeaderSize) return 0;
  // As before negotiation: the body bounded by the largest settings frame,
  // stored stepwise; a frame within the bound is sized as without it.
  auto bounded = RpcFrame::Allocate(RpcFrame::FrameFormat::UNDEFINED);
  bounded->PrepareToReadHeader();
  std::memcpy(bounded->header_view().data(), data, kRpcFrameHeaderSize);
  const bool bounded_ok = bounded->PrepareToReadBody(zyn::rpc::kRpcMaxSettingsBodySize, true);
  if (bounded_ok && !bounded->too_big()) {
    zyn::rpc::fuzz::Check(bounded->read_storage_pending() == 0);
    zyn::rpc::fuzz::Check(bounded->body_view().size() <= zyn::rpc::kRpcMaxSettingsBodySize);
    zyn::rpc::fuzz::CheckViews(*bounded);
  }
  if (bounded_ok && bounded->too_big()) {
    zyn::rpc::fuzz::Check(bounded->size() <= kRpcFrameHeaderSize + zyn::rpc::kRpcMaxSettingsBodySize);
  }

  auto frame = RpcFrame::Allocate(RpcFrame::FrameFormat::UNDEFINED);
  frame->PrepareToReadHeader();
  zyn::rpc::fuzz::Check(frame->header_view().size() == kRpcFrameHeaderSize);
  std::memcpy(frame->header_view().data(), data, kRpcFrameHeaderSize);
  if (!frame->PrepareToReadBody() || frame->too_big()) return 0;
  zyn::rpc::fuzz::Check(bounded_ok);
  if (frame->body_view().size() <= zyn::rpc::kRpcMaxSettingsBodySize) zyn::rpc::fuzz::Check(!bounded->too_big());
  zyn::rpc::fuzz::CheckViews(*frame);
  auto body = frame->body_view();
  // A peer that sends less than the header announced leaves the read pending.
  if (size - kRpcFrameHeaderSize < body.size()) return 0;
  if (!body.empty()) std::memcpy(body.data(), data + kRpcFrameHeaderSize, body.size());
  if (!frame->ParseBody()) return 0;
  zyn::rpc::fuzz::ExerciseParsedFrame(frame);
  return 0;
}
