// The wire encoding of a frame's trace records, written and read without
// the protobuf runtime: a trace chunk holds a TracesMsg, a list of TraceMsg
// {timestamp {seconds, nanos}, trace_point}. The encoder writes byte for byte
// what the generated serialiser writes for records with every field set; the
// decoder reads only the last record's time and refuses, rather than guesses
// at, anything else (the caller then falls back to the generated parser).
//
// The encoder runs for every traced frame on the send path, so it is inline.
// Pure functions over the caller's buffers; safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zyn {
namespace rpc {
namespace trace_codec {

constexpr int64_t kNanosPerSecond = 1000000000;

// Tags of the fields used: length-delimited field 1, varint fields 1 and 2.
constexpr uint8_t kTagField1Len = 0x0A;
constexpr uint8_t kTagField1Varint = 0x08;
constexpr uint8_t kTagField2Varint = 0x10;

inline size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

inline uint8_t* PutVarint(uint8_t* out, uint64_t v) {
  while (v >= 0x80) {
    *out++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *out++ = static_cast<uint8_t>(v);
  return out;
}

// int32 fields are written sign-extended to 64 bits.
inline uint64_t Int32Wire(int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }

// The encoded sizes of one record at wall-clock nanoseconds `ns` with trace
// point `point`: its timestamp message and itself; both stay below 64 bytes.
inline void RecordSizes(int64_t ns, int32_t point, uint16_t* timestamp_size, uint16_t* message_size) {
  const size_t ts = 1 + VarintSize(static_cast<uint64_t>(ns / kNanosPerSecond)) + 1 +
                    VarintSize(Int32Wire(static_cast<int32_t>(ns % kNanosPerSecond)));
  *timestamp_size = static_cast<uint16_t>(ts);
  *message_size = static_cast<uint16_t>(1 + VarintSize(ts) + ts + 1 + VarintSize(Int32Wire(point)));
}

// The bytes one record takes in the list, its tag and length included.
inline size_t RecordFieldSize(uint16_t message_size) { return 1 + VarintSize(message_size) + message_size; }

// Writes one record (sizes from RecordSizes) at `out`; returns the end.
inline uint8_t* PutRecord(uint8_t* out, int64_t ns, int32_t point, uint16_t timestamp_size, uint16_t message_size) {
  *out++ = kTagField1Len;
  out = PutVarint(out, message_size);
  *out++ = kTagField1Len;
  out = PutVarint(out, timestamp_size);
  *out++ = kTagField1Varint;
  out = PutVarint(out, static_cast<uint64_t>(ns / kNanosPerSecond));
  *out++ = kTagField2Varint;
  out = PutVarint(out, Int32Wire(static_cast<int32_t>(ns % kNanosPerSecond)));
  *out++ = kTagField2Varint;
  return PutVarint(out, Int32Wire(point));
}

// Reads the time of the last record of the list in [data, data + size).
// *readable tells whether this decoder understood the whole list: when false
// the list must be left to the generated parser and the result means
// nothing. When readable, returns whether the list has a record, and sets
// *ns (seconds * 1e9 + nanos, exact in 128 bits) when it does.
bool LastRecordTime(const uint8_t* data, size_t size, __int128* ns, bool* readable);

}  // namespace trace_codec
}  // namespace rpc
}  // namespace zyn
