#include "rpc/wire/trace_record_codec.h"

namespace zyn {
namespace rpc {
namespace trace_codec {

namespace {

// A reader of protobuf varints that refuses what the fast path does not
// need to understand: more than ten bytes, or running past the end. Tags,
// lengths and small values take the one-byte path; the tenth byte, the only
// one that can overflow, is checked after the loop.
inline bool GetVarint(const uint8_t*& p, const uint8_t* end, uint64_t* v) {
  if (p < end && *p < 0x80) {
    *v = *p++;
    return true;
  }
  uint64_t out = 0;
  int shift = 0;
  for (; shift < 63 && p < end; shift += 7) {
    const uint8_t b = *p++;
    out |= static_cast<uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) {
      *v = out;
      return true;
    }
  }
  if (p == end) return false;
  const uint8_t b = *p++;
  if (b > 1) return false;
  *v = out | static_cast<uint64_t>(b) << 63;
  return true;
}

// Reads a length-delimited field's length and checks it against the end.
inline bool GetLength(const uint8_t*& p, const uint8_t* end, const uint8_t** field_end) {
  uint64_t len = 0;
  if (!GetVarint(p, end, &len) || len > static_cast<uint64_t>(end - p)) return false;
  *field_end = p + len;
  return true;
}

}  // namespace

bool LastRecordTime(const uint8_t* data, size_t size, __int128* ns, bool* readable) {
  *readable = false;
  const uint8_t* p = data;
  const uint8_t* const end = p + size;
  bool any = false;
  int64_t seconds = 0;
  int32_t nanos = 0;
  // Every entry is walked, so that a list the generated parser would stop in
  // is left to it; only the last entry's timestamp is kept.
  while (p < end) {
    const uint8_t* entry_end = nullptr;
    if (*p++ != kTagField1Len || !GetLength(p, end, &entry_end)) return false;
    bool have_timestamp = false;
    int64_t s = 0;
    int32_t n = 0;
    while (p < entry_end) {
      const uint8_t tag = *p++;
      uint64_t v = 0;
      if (tag == kTagField1Len && !have_timestamp) {
        const uint8_t* ts_end = nullptr;
        if (!GetLength(p, entry_end, &ts_end)) return false;
        have_timestamp = true;
        bool have_s = false, have_n = false;
        while (p < ts_end) {
          const uint8_t ts_tag = *p++;
          if (ts_tag == kTagField1Varint && !have_s && GetVarint(p, ts_end, &v)) {
            have_s = true;
            s = static_cast<int64_t>(v);
          } else if (ts_tag == kTagField2Varint && !have_n && GetVarint(p, ts_end, &v)) {
            have_n = true;
            n = static_cast<int32_t>(static_cast<uint32_t>(v));
          } else {
            return false;
          }
        }
      } else if (tag == kTagField2Varint && GetVarint(p, entry_end, &v)) {
        // The trace point plays no part in the timing.
      } else {
        return false;
      }
    }
    any = true;
    seconds = s;
    nanos = n;
  }
  *readable = true;
  if (!any) return false;
  *ns = static_cast<__int128>(seconds) * kNanosPerSecond + nanos;
  return true;
}

}  // namespace trace_codec
}  // namespace rpc
}  // namespace zyn
