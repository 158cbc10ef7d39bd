// Helpers shared by the wire-format tests: hex text of bytes, and reading a
// byte string through the frame's receive steps as the connection does.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include <boost/uuid/uuid.hpp>

#include "rpc/wire/rpc_frame.h"

namespace zyn {
namespace rpc {
namespace testing {

inline std::string Hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

inline std::string Hex(const RpcFrame& f) { return Hex(f.data(), f.size()); }

// Hex text to bytes; blanks are ignored.
inline std::string Unhex(const std::string& hex) {
  std::string out;
  int hi = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      continue;
    if (hi < 0) {
      hi = v;
    } else {
      out += static_cast<char>(hi * 16 + v);
      hi = -1;
    }
  }
  return out;
}

inline boost::uuids::uuid TestStreamId() {
  boost::uuids::uuid id{};
  for (int i = 0; i < 16; ++i) id.data[i] = static_cast<uint8_t>(i * 0x11);
  return id;
}

// Outcome of feeding `bytes` to a fresh frame: header, then as much of the
// body as `bytes` holds (the rest stays as allocated), then ParseBody.
struct ReadResult {
  RpcFramePtr frame;
  bool header_ok = false;
  bool body_ok = false;
};

inline ReadResult ReadFrameBytes(const std::string& bytes) {
  ReadResult r;
  r.frame = RpcFrame::Allocate(RpcFrame::FrameFormat::UNDEFINED);
  r.frame->PrepareToReadHeader();
  auto hv = r.frame->header_view();
  std::memcpy(hv.data(), bytes.data(), std::min(bytes.size(), hv.size()));
  r.header_ok = r.frame->PrepareToReadBody();
  if (!r.header_ok || r.frame->too_big()) return r;
  auto bv = r.frame->body_view();
  if (bytes.size() > hv.size()) {
    std::memcpy(bv.data(), bytes.data() + hv.size(), std::min(bytes.size() - hv.size(), bv.size()));
  }
  r.body_ok = r.frame->ParseBody();
  return r;
}

inline std::string ViewString(zyn::array_view<const uint8_t> v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size());
}
inline std::string ViewString(zyn::array_view<uint8_t> v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size());
}

}  // namespace testing
}  // namespace rpc
}  // namespace zyn
