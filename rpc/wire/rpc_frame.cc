/*
 * Holds one RPC frame as a single run of bytes plus offset regions into it, and converts between
 * the legacy layout, whose header names the sizes of three parts lying back to back, and the
 * version 2 layout, whose body is a list of chunks. Reading goes from PrepareToReadHeader through
 * PrepareToReadBody, with ExtendReadStorage for stepwise bodies, to ParseBody. Writing registers
 * part sizes with AddChunkDescriptor, lays them out with AlignWithChunkDescriptors, fills the
 * views, and ends with Finalize. ParseFrom and ReplaceChunk reuse the writing steps to relay or
 * shrink a frame. Trace times are kept as plain records and become protobuf messages only when
 * somebody asks for them.
 */
#include "rpc/wire/rpc_frame.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <utility>

#include <boost/uuid/uuid_io.hpp>

#include "logging/logger.h"
#include "rpc/wire/rpc_log.h"
#include "rpc/wire/trace_record_codec.h"

namespace zyn {
namespace rpc {

namespace {

// Assembles the value byte by byte, so neither the host's byte order nor the alignment of `p`
// matters: bytes 34 12 give 0x1234.
inline uint16_t LoadLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

inline uint32_t LoadLe32(const uint8_t* p) {
  // Each byte is widened to 32 unsigned bits before its shift; as a plain int, a top byte of 0x80
  // or more would be shifted into the sign bit.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

inline void StoreLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

inline void StoreLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// ReplaceChunk moves a tail down over itself, so the ranges may overlap and memcpy would not do.
// The zero test keeps a possibly null pointer of an empty view away from memmove.
inline void CopyBytes(uint8_t* dst, const uint8_t* src, size_t n) {
  if (n != 0) std::memmove(dst, src, n);
}

using trace_codec::kNanosPerSecond;

// A peer's timestamp may hold any value; 128 bits keep the arithmetic exact.
__int128 TraceTimeNanos(const TraceMsg& trace) {
  // The cast comes before the multiplication, so the product is already formed in 128 bits.
  return static_cast<__int128>(trace.timestamp().seconds()) * kNanosPerSecond + trace.timestamp().nanos();
}

// Writes each record as "~seconds.nanoseconds point" with the nanoseconds padded to nine digits: 5
// s and 42 ns at PUSH become "~5.000000042 c++:push".
void AppendTraceText(std::string* out, const TracesMsg& traces) {
  char line[96];
  for (const TraceMsg& t : traces.traces()) {
    std::snprintf(line, sizeof(line), "~%" PRId64 ".%09" PRId32 " ", static_cast<int64_t>(t.timestamp().seconds()),
                  static_cast<int32_t>(t.timestamp().nanos()));
    out->append(line);
    out->append(RpcFrame::TracePointToCStr(t.trace_point()));
  }
}

}  // namespace

// ---- header structures ---------------------------------------------------

void RpcFrame::HeaderLegacy::Encode(uint8_t* out) const {
  // Byte 0 holds version and flags, byte 1 the stream control size, bytes 2-3 the frame size,
  // bytes 4-7 the payload size and bytes 8-23 the stream id. `out` needs room for all 24 bytes.
  out[0] = version_flags;
  out[1] = stream_control_size;
  StoreLe16(out + 2, frame_size);
  StoreLe32(out + 4, payload_size);
  std::memcpy(out + 8, stream_id.data, 16);
}

// Reads 24 bytes and checks nothing. PrepareToReadBody decodes this way before it knows the
// format, so for a version 2 frame the three sizes are meaningless and only the first byte counts.
RpcFrame::HeaderLegacy RpcFrame::HeaderLegacy::Decode(const uint8_t* in) {
  HeaderLegacy h;
  h.version_flags = in[0];
  h.stream_control_size = in[1];
  h.frame_size = LoadLe16(in + 2);
  h.payload_size = LoadLe32(in + 4);
  std::memcpy(h.stream_id.data, in + 8, 16);
  return h;
}

std::string RpcFrame::HeaderLegacy::ToString() const {
  char buf[192];
  // Only the upper four bits are printed as flags: a first byte of 0x81 shows as 08.
  std::snprintf(buf, sizeof(buf),
                "{version: %u, flags: %02X, stream_control_size: %u, frame_size: %u, payload_size: %u, stream_id: %s}",
                version(), static_cast<unsigned>(version_flags >> 4), static_cast<unsigned>(stream_control_size),
                static_cast<unsigned>(frame_size), payload_size, boost::uuids::to_string(stream_id).c_str());
  return buf;
}

void RpcFrame::Header::Encode(uint8_t* out) const {
  // Little-endian order puts the low byte of version_flags first, so the version bits sit in the
  // same byte as in the legacy header. That shared position is what lets a reader choose the
  // layout from byte 0 alone.
  StoreLe32(out, version_flags);
  StoreLe32(out + 4, body_size);
  std::memcpy(out + 8, stream_id.data, 16);
}

RpcFrame::Header RpcFrame::Header::Decode(const uint8_t* in) {
  Header h;
  h.version_flags = LoadLe32(in);
  h.body_size = LoadLe32(in + 4);
  std::memcpy(h.stream_id.data, in + 8, 16);
  return h;
}

std::string RpcFrame::Header::ToString() const {
  char buf[160];
  std::snprintf(buf, sizeof(buf), "{version: %u, flags: %04X, total size: %u, stream_id: %s}", version(),
                version_flags >> 4, body_size, boost::uuids::to_string(stream_id).c_str());
  return buf;
}

void RpcFrame::PayloadHeader::Encode(uint8_t* out) const {
  // The chunk header takes eight bytes: type, three reserved bytes and the data size, which does
  // not count the header itself. The reserved bytes are carried through Decode and Encode, so
  // relaying a chunk keeps them.
  out[0] = type;
  out[1] = reserved[0];
  out[2] = reserved[1];
  out[3] = reserved[2];
  StoreLe32(out + 4, size);
}

RpcFrame::PayloadHeader RpcFrame::PayloadHeader::Decode(const uint8_t* in) {
  PayloadHeader h;
  h.type = in[0];
  h.reserved[0] = in[1];
  h.reserved[1] = in[2];
  h.reserved[2] = in[3];
  h.size = LoadLe32(in + 4);
  return h;
}

std::string RpcFrame::PayloadHeader::ToString() const {
  char buf[96];
  std::snprintf(buf, sizeof(buf), "{type: %s(%u), size: %u}", PayloadTypeToCStr(type), static_cast<unsigned>(type),
                size);
  return buf;
}

const char* RpcFrame::PayloadHeader::PayloadTypeToCStr(uint32_t type) {
  switch (type) {
    case ChunkHeader::PAYLOAD:
      return "Payload";
    case ChunkHeader::STREAM_CONTROL:
      return "Stream control";
    case ChunkHeader::FRAME:
      return "Frame";
    case ChunkHeader::TRACE:
      return "Trace";
    case ChunkHeader::FLOW_CONTROL:
      return "Flow control";
    default:
      return "UNKNOWN";
  }
}

// ---- construction and texts ------------------------------------------------

RpcFrame::RpcFrame(FrameFormat format) : format_(format) {}

// Builds the arena on first use inside the frame's own block, so a frame whose traces are not
// asked for as messages does not set it up. Messages made here belong to the arena and must not be
// deleted one by one.
google::protobuf::Arena* RpcFrame::TraceArena() const {
  if (!arena_) arena_.emplace(arena_block_, sizeof arena_block_);
  return &*arena_;
}

// Decodes trace chunks on demand and caches the result. Although const, it fills cached members,
// so two threads must not call it on one frame at once. The reference refers to the frame's own
// list, which ClearReceivedTraces empties.
const TracesList& RpcFrame::received_traces() const {
  // Allocated once and not destroyed, so the reference stays good even while other static objects
  // are being torn down.
  static const TracesList* const kEmpty = new TracesList();
  if (received_trace_regions_.empty()) return received_traces_ != nullptr ? *received_traces_ : *kEmpty;
  if (received_traces_ == nullptr) {
    received_traces_ = google::protobuf::Arena::CreateMessage<TracesList>(TraceArena());
  }
  // Regions are only ever appended between clears: decode the new ones.
  for (size_t i = static_cast<size_t>(received_traces_->size()); i < received_trace_regions_.size(); ++i) {
    // The number of decoded lists doubles as the index of the next region: with three regions and
    // one list, the loop handles regions 1 and 2. Add() makes an entry even when parsing fails,
    // which keeps the two counts in step.
    const Region r = received_trace_regions_[i];
    // A damaged trace list only costs the trace text; the frame stays good.
    received_traces_->Add()->ParseFromArray(data() + r.offset, static_cast<int>(r.size));
  }
  return *received_traces_;
}

// Builds the message form of this side's own records with the same resume-by-count scheme as
// received_traces: records already converted are skipped and only newer ones are added.
const TracesMsg& RpcFrame::traces() const {
  if (own_traces_.empty()) return traces_ != nullptr ? *traces_ : TracesMsg::default_instance();
  if (traces_ == nullptr) traces_ = google::protobuf::Arena::CreateMessage<TracesMsg>(TraceArena());
  for (size_t i = static_cast<size_t>(traces_->traces_size()); i < own_traces_.size(); ++i) {
    const OwnTrace& own = own_traces_[i];
    TraceMsg* t = traces_->add_traces();
    // Splits one nanosecond count into the two timestamp fields: 5000000042 becomes 5 s and 42 ns.
    t->mutable_timestamp()->set_seconds(own.ns / kNanosPerSecond);
    t->mutable_timestamp()->set_nanos(static_cast<int32_t>(own.ns % kNanosPerSecond));
    t->set_trace_point(own.point);
  }
  return *traces_;
}

void RpcFrame::ClearReceivedTraces() {
  received_trace_regions_.clear();
  if (received_traces_ != nullptr) received_traces_->Clear();
}

// Must give exactly the number of bytes SerializeOwnTraces writes, because Finalize sizes the
// trace chunk with it. Both rely on the sizes that Trace stored in each record.
size_t RpcFrame::OwnTracesSize() const {
  size_t n = 0;
  for (const OwnTrace& own : own_traces_) n += trace_codec::RecordFieldSize(own.message_size);
  return n;
}

// Each PutRecord returns the place for the next record. `out` must have room for OwnTracesSize()
// bytes; nothing is checked here.
void RpcFrame::SerializeOwnTraces(uint8_t* out) const {
  for (const OwnTrace& own : own_traces_) {
    out = trace_codec::PutRecord(out, own.ns, own.point, own.timestamp_size, own.message_size);
  }
}

// Looks only at the last received trace chunk and avoids building messages. When `ok` comes back
// false the result cannot be used, and IsDelayed decodes the lists in full instead.
bool RpcFrame::LastReceivedTraceTime(__int128* ns, bool* ok) const {
  if (received_trace_regions_.empty()) {
    *ok = true;
    // No trace chunk at all is a definite answer, hence false with `ok` set, and the caller need
    // not try the slower decoding.
    return false;
  }
  const Region r = received_trace_regions_.back();
  return trace_codec::LastRecordTime(data() + r.offset, r.size, ns, ok);
}

RpcFrame::~RpcFrame() { ReleaseEgress(); }

// Drops any earlier charge, then charges the present size to `backlog`; null leaves the frame
// uncharged. The amount is remembered because size() can change later, for instance when Finalize
// adds a chunk, and the backlog must get back exactly what was added.
void RpcFrame::ChargeEgress(EgressBacklog* backlog) {
  ReleaseEgress();
  if (backlog == nullptr) return;
  egress_bytes_ = size();
  backlog->AddQueued(egress_bytes_);
  egress_.reset(backlog);
}

// Needs a charge to be held, since the backlog is used without a null test. The pointer is moved
// to a local first, so the frame is already detached when RemoveQueued runs, while the local still
// holds the backlog.
void RpcFrame::GiveEgressBack() {
  EgressBacklogPtr backlog = std::move(egress_);
  egress_.reset();
  backlog->RemoveQueued(egress_bytes_);
  egress_bytes_ = 0;
}

// Hands the charge over without touching the backlog's count. The bytes stay those charged for
// `other`: if it was charged 1000, this frame later gives back 1000, whatever its own size.
void RpcFrame::MoveEgressCharge(RpcFrame& other) {
  ReleaseEgress();
  egress_ = std::move(other.egress_);
  other.egress_.reset();
  egress_bytes_ = std::exchange(other.egress_bytes_, 0);
}

RpcFramePtr RpcFrame::Allocate(FrameFormat format) {
  RpcFramePtr frame(new RpcFrame(format));
  ZYN_RPC_LOG(zyn::TRACE).put("%p RpcFrame allocate %s", static_cast<void*>(frame.get()), FrameFormatToCStr(format));
  return frame;
}

// The number on the wire is one less than the name suggests: 0 is legacy and 1 is version 2.
// TENTATIVE cannot come out of here, because it is recognised by a marker bit and not by the
// version.
RpcFrame::FrameFormat RpcFrame::ConvertVersionToFrameFormat(uint32_t version) {
  switch (version) {
    case 0:
      return FrameFormat::LEGACY;
    case 1:
      return FrameFormat::VERSION_2;
    default:
      return FrameFormat::UNDEFINED;
  }
}

const char* RpcFrame::FrameFormatToCStr(FrameFormat format) {
  switch (format) {
    case FrameFormat::UNDEFINED:
      return "undefined";
    case FrameFormat::TENTATIVE:
      return "tentative";
    case FrameFormat::LEGACY:
      return "legacy";
    case FrameFormat::VERSION_2:
      return "version 2";
  }
  return "<RpcFrame::FrameFormat::INVALID>";
}

const char* RpcFrame::TracePointToCStr(int32_t point) {
  // Points in received records come from the peer and may hold any number; those without a case
  // fall out of the switch to the text at the end.
  switch (static_cast<TracePoint>(point)) {
    case TracePoint::JAVA_ALLOCATE_ON_SEND:
      return "java:allocate on send";
    case TracePoint::ALLOCATE_ON_RECEIVE:
      return "c++:allocate on receive";
    case TracePoint::ALLOCATE_ON_SEND:
      return "c++:allocate on send";
    case TracePoint::SERIALIZE:
      return "c++:serialize";
    case TracePoint::DESERIALIZE:
      return "c++:deserialize";
    case TracePoint::PUSH:
      return "c++:push";
    case TracePoint::POP:
      return "c++:pop";
    case TracePoint::DISPATCH:
      return "c++:dispatch";
    case TracePoint::WRITE:
      return "c++:write";
    case TracePoint::FORWARD:
      return "c++:forward";
    case TracePoint::PARSE:
      return "c++:parse";
  }
  return "unknown trace point";
}

std::string RpcFrame::ToString() const {
  switch (format_) {
    case FrameFormat::VERSION_2: {
      std::string s = header_.ToString();
      for (const Chunk& c : chunks_) {
        s += ' ';
        s += c.header.ToString();
      }
      return s;
    }
    case FrameFormat::TENTATIVE:
    case FrameFormat::LEGACY:
      return header_legacy_.ToString();
    case FrameFormat::UNDEFINED:
      return "frame format undefined";
  }
  return std::string();
}

// Gives the nil UUID while the format is undefined.
boost::uuids::uuid RpcFrame::GetStreamId() const {
  switch (format_) {
    case FrameFormat::TENTATIVE:
    case FrameFormat::LEGACY:
      return header_legacy_.stream_id;
    case FrameFormat::VERSION_2:
      return header_.stream_id;
    default:
      return boost::uuids::uuid{};
  }
}

// Changes only the decoded header, not the stored bytes; the id reaches the wire when the header
// is next encoded, as AlignWithChunkDescriptors does. Without a known format the call has no
// effect.
void RpcFrame::SetStreamId(const boost::uuids::uuid& id) {
  switch (format_) {
    case FrameFormat::TENTATIVE:
    case FrameFormat::LEGACY:
      header_legacy_.stream_id = id;
      break;
    case FrameFormat::VERSION_2:
      header_.stream_id = id;
      break;
    default:
      break;
  }
}

// Zero is returned for an undefined format as well as for version 0, so this value alone does not
// identify a legacy frame.
uint32_t RpcFrame::GetVersion() const {
  switch (format_) {
    case FrameFormat::TENTATIVE:
    case FrameFormat::LEGACY:
      return header_legacy_.version();
    case FrameFormat::VERSION_2:
      return header_.version();
    default:
      return 0;
  }
}

// Forgets where the parts are but leaves the bytes, the chunk list and the received trace regions
// alone; callers that need those gone clear them separately.
void RpcFrame::ClearViews() {
  header_region_ = Region{};
  body_region_ = Region{};
  stream_control_region_ = Region{};
  frame_region_ = Region{};
  payload_region_ = Region{};
}

// ---- reading ---------------------------------------------------------------

void RpcFrame::PrepareToReadHeader() {
  // First step of reading. The caller then fills the header region with received bytes and calls
  // PrepareToReadBody.
  ZYN_RPC_LOG(zyn::TRACE).put("%p RpcFrame prepare to read header", static_cast<void*>(this));
  // Room for the usual small frame and its trace chunk up front, so that
  // sizing the storage for the body moves nothing.
  reserve(kRpcReadReserve);
  resize(kRpcFrameHeaderSize);
  // With a target of zero ExtendReadStorage returns an empty view, until PrepareToReadBody has set
  // the real total.
  read_target_ = 0;
  ClearViews();
  header_region_ = Region{0, static_cast<uint32_t>(kRpcFrameHeaderSize)};
  chunks_.clear();
}

uint64_t RpcFrame::AnnouncedBodySize(const uint8_t* header) {
  // Read in place (on every frame of a connection), as PrepareToReadBody
  // decides: the tentative marker and the legacy layout first.
  const uint8_t first = header[0];
  if ((first & 0x80u) != 0 || (first & 0x0Fu) == 0) {
    // Summed in 64 bits because the three fields together can exceed 32. A header starting 80 05
    // 10 00 20 00 00 00 announces 5 + 16 + 32 = 53 bytes.
    return uint64_t{header[1]} + LoadLe16(header + 2) + LoadLe32(header + 4);
  }
  // An unknown version yields 0; PrepareToReadBody refuses such a header.
  return (first & 0x0Fu) == 1 ? LoadLe32(header + 4) : 0;
}

bool RpcFrame::PrepareToReadBody(size_t max_body, bool stepwise) {
  // False means a short header or an unknown version. True does not mean the body was accepted: an
  // oversized one also returns true, with too_big_ set, so that flag has to be looked at too.
  if (size() < kRpcFrameHeaderSize) return false;
  header_legacy_ = HeaderLegacy::Decode(data());
  ZYN_RPC_LOG(zyn::TRACE)
      .put("%p RpcFrame header as legacy: %s", static_cast<void*>(this), header_legacy_.ToString().c_str());
  // The tentative marker wins whatever the version bits say.
  if (header_legacy_.tentative_marker()) {
    ZYN_RPC_LOG(zyn::TRACE).put("%p RpcFrame (tentative)", static_cast<void*>(this));
    format_ = FrameFormat::TENTATIVE;
    ResizeAccordingToHeaderLegacy(max_body, stepwise);
    return true;
  }
  if (header_legacy_.version() == 0) {
    ZYN_RPC_LOG(zyn::TRACE).put("%p RpcFrame (legacy)", static_cast<void*>(this));
    format_ = FrameFormat::LEGACY;
    ResizeAccordingToHeaderLegacy(max_body, stepwise);
    return true;
  }
  // The same bytes are decoded a second time, now in the version 2 layout, since neither legacy
  // case matched.
  header_ = Header::Decode(data());
  ZYN_RPC_LOG(zyn::TRACE)
      .put("%p RpcFrame header as version 2: %s", static_cast<void*>(this), header_.ToString().c_str());
  if (header_.version() == 1) {
    ZYN_RPC_LOG(zyn::TRACE).put("%p RpcFrame (version 2)", static_cast<void*>(this));
    format_ = FrameFormat::VERSION_2;
    ResizeAccordingToHeaderVersion2(max_body, stepwise);
    return true;
  }
  // format_ keeps the value it had before the call.
  ZYN_RPC_LOG(zyn::INFO).put("Frame format is not recognized");
  return false;
}

void RpcFrame::ResizeAccordingToHeaderLegacy(size_t max_body, bool stepwise) {
  const HeaderLegacy& h = header_legacy_;
  const size_t parts = size_t{h.stream_control_size} + h.frame_size;
  // Example with max_body 100, stream control 10 and frame 20: a payload of 50 gives a body of 80,
  // while a payload of 90 is too big. The 30 bytes of the first two parts are then still stored,
  // and the payload region is empty.
  too_big_ = h.payload_size > kRpcMaxBodySize || parts + h.payload_size > max_body;
  if (too_big_) {
    ZYN_RPC_LOG(zyn::WARNING)
        .put("%p RpcFrame::ResizeAccordingToHeaderLegacy payload is too big in message with %s",
             static_cast<void*>(this), ToString().c_str());
  }
  const uint32_t payload = too_big_ ? 0 : h.payload_size;
  // A body over the caller's bound is not read: no storage for any of it.
  const size_t body = too_big_ && parts > max_body ? 0 : parts + payload;
  ZYN_RPC_LOG(zyn::TRACE)
      .put("%p RpcFrame (legacy) resize %zu %s", static_cast<void*>(this), body + kRpcFrameHeaderSize,
           h.ToString().c_str());
  // No extra room is reserved, because Finalize adds a trace chunk only to version 2 frames.
  ResizeForRead(body + kRpcFrameHeaderSize, 0, stepwise);
  const uint32_t hs = static_cast<uint32_t>(kRpcFrameHeaderSize);
  header_region_ = Region{0, hs};
  body_region_ = Region{hs, static_cast<uint32_t>(body)};
  // Even the first two parts exceed the bound, so their regions are not set and only the header
  // remains readable.
  if (body == 0 && too_big_) return;
  stream_control_region_ = Region{hs, h.stream_control_size};
  frame_region_ = Region{hs + h.stream_control_size, h.frame_size};
  payload_region_ = Region{hs + h.stream_control_size + h.frame_size, payload};
}

void RpcFrame::ResizeAccordingToHeaderVersion2(size_t max_body, bool stepwise) {
  // Unlike the legacy case, no part of an oversized body can be kept: part sizes stand in the
  // chunk headers inside the body, which is not read. Storage stays at the header and the read
  // target is left unset.
  too_big_ = header_.body_size > kRpcMaxBodySize || header_.body_size > max_body;
  if (too_big_) {
    ZYN_RPC_LOG(zyn::WARNING)
        .put("%p RpcFrame::ResizeAccordingToHeaderVersion2 payload is too big in message with %s",
             static_cast<void*>(this), ToString().c_str());
    return;
  }
  const size_t total = size_t{header_.body_size} + kRpcFrameHeaderSize;
  ZYN_RPC_LOG(zyn::TRACE)
      .put("%p RpcFrame (version 2) resize %zu %s", static_cast<void*>(this), total, header_.ToString().c_str());
  ResizeForRead(total, kRpcTraceChunkReserve, stepwise);
  const uint32_t hs = static_cast<uint32_t>(kRpcFrameHeaderSize);
  header_region_ = Region{0, hs};
  body_region_ = Region{hs, header_.body_size};
}

// Records the full size as the read target, but in stepwise mode gives a large body only a first
// portion of storage. A big announced size thus costs memory only as bytes really arrive.
void RpcFrame::ResizeForRead(size_t total, size_t reserve_extra, bool stepwise) {
  read_target_ = total;
  if (stepwise && total > kRpcFrameHeaderSize + kRpcStepwiseReadAbove) {
    resize(kRpcFrameHeaderSize + kRpcStepwiseReadAbove);
    return;
  }
  if (reserve_extra != 0) reserve(total + reserve_extra);
  resize(total);
}

// Call it once the present storage has been filled; the view returned is where the next bytes go,
// and an empty view means the frame is complete. Growing may move the storage, so earlier pointers
// into it are invalid, while regions, being offsets, still hold.
zyn::array_view<uint8_t> RpcFrame::ExtendReadStorage() {
  const size_t have = size();
  if (have >= read_target_) return zyn::array_view<uint8_t>(data() + have, 0);
  // Doubles the body part and stops at the target: with 100 body bytes stored and 350 announced,
  // the next sizes are 200 and then 350. It relies on the first portion not being empty, as
  // doubling zero would make no progress.
  const size_t next = std::min(read_target_, kRpcFrameHeaderSize + 2 * (have - kRpcFrameHeaderSize));
  if (next == read_target_) {
    // The last step: room for the trace chunk a relayed version-2 frame may
    // get, and no more.
    reserve(read_target_ + (format_ == FrameFormat::VERSION_2 ? kRpcTraceChunkReserve : 0));
  } else {
    reserve(next);
  }
  resize(next);
  return zyn::array_view<uint8_t>(data() + have, next - have);
}

bool RpcFrame::ParseBody() {
  // Legacy regions were already set from the header, so only version 2 has a body to walk.
  if (format_ != FrameFormat::VERSION_2) return true;
  ParseBodyVersion2();
  // The legacy layouts cannot carry larger parts; a version-2 body can, and a
  // relayed frame converted to legacy would not fit its header fields.
  if (stream_control_region_.size > kRpcMaxStreamControlSize) {
    ZYN_RPC_LOG(zyn::WARNING)
        .put("%p RpcFrame (version 2) stream control size is over maximum (%u/%zu) in message with %s",
             static_cast<void*>(this), stream_control_region_.size, kRpcMaxStreamControlSize, ToString().c_str());
    return false;
  }
  if (frame_region_.size > kRpcMaxFrameMsgSize) {
    ZYN_RPC_LOG(zyn::WARNING)
        .put("%p RpcFrame (version 2) frame size is over maximum (%u/%zu) in message with %s", static_cast<void*>(this),
             frame_region_.size, kRpcMaxFrameMsgSize, ToString().c_str());
    return false;
  }
  return true;
}

void RpcFrame::ParseBodyVersion2() {
  // Everything a previous parse produced is dropped first; trace regions in particular are
  // appended and would otherwise appear twice.
  chunks_.clear();
  ClearReceivedTraces();
  stream_control_region_ = Region{};
  frame_region_ = Region{};
  payload_region_ = Region{};
  const uint8_t* base = data();
  const size_t begin = body_region_.offset;
  const size_t end = begin + body_region_.size;
  size_t pos = begin;
  // A chunk must lie wholly inside the body; the walk ends at the first one
  // that does not, ignoring it and everything after it.
  while (end - pos >= kRpcChunkHeaderSize) {
    Chunk chunk;
    chunk.header = PayloadHeader::Decode(base + pos);
    // The loop condition guarantees a whole chunk header in the remaining bytes, so the
    // subtraction cannot wrap. With 14 bytes left, a chunk may hold at most 6 bytes of data; one
    // announcing 7 ends the walk.
    if (chunk.header.size > end - pos - kRpcChunkHeaderSize) break;
    chunk.offset = static_cast<uint32_t>(pos);
    ZYN_RPC_LOG(zyn::TRACE)
        .put("%p RpcFrame (version 2) parse chunk %s", static_cast<void*>(this), chunk.header.ToString().c_str());
    ParseChunk(chunk);
    chunks_.push_back(chunk);
    pos += kRpcChunkHeaderSize + chunk.header.size;
  }
  // Printing decodes the received trace lists, so it is done only when trace logging is on.
  if (zyn::Logger::Enabled(library_log_level, zyn::TRACE)) PrintTraceInfo();
}

void RpcFrame::ParseChunk(const Chunk& chunk) {
  // chunk.offset points at the chunk's header; the part itself begins right behind it. The same
  // function serves chunks just received and chunks just laid out for writing.
  const Region data_region{chunk.offset + static_cast<uint32_t>(kRpcChunkHeaderSize), chunk.header.size};
  switch (chunk.header.type) {
    case ChunkHeader::PAYLOAD:
      // A later chunk of the same type replaces an earlier one, so the last one is what the view
      // shows. Trace chunks are the exception and accumulate.
      payload_region_ = data_region;
      break;
    case ChunkHeader::STREAM_CONTROL:
      stream_control_region_ = data_region;
      break;
    case ChunkHeader::FRAME:
      frame_region_ = data_region;
      break;
    case ChunkHeader::TRACE:
      // Only the position is noted; received_traces decodes the bytes when needed.
      received_trace_regions_.push_back(data_region);
      break;
    default:
      ZYN_RPC_LOG(zyn::TRACE)
          .put("%p RpcFrame::ParseChunk chunk type is not supported %s", static_cast<void*>(this),
               chunk.header.ToString().c_str());
      break;
  }
}

// ---- writing ---------------------------------------------------------------

void RpcFrame::AddChunkDescriptor(ChunkHeader::ChunkType type, size_t size) {
  // Announces one part's size before any storage exists for it. For version 2 each call adds a
  // chunk, in wire order, while for the legacy layouts it overwrites a header field. Views are
  // valid only after AlignWithChunkDescriptors.
  switch (format_) {
    case FrameFormat::TENTATIVE:
    case FrameFormat::LEGACY:
      AddChunkDescriptorLegacy(type, size);
      break;
    case FrameFormat::VERSION_2:
      AddChunkDescriptorVersion2(type, size);
      break;
    default:
      break;
  }
}

void RpcFrame::AddChunkDescriptorLegacy(ChunkHeader::ChunkType type, size_t size) {
  ZYN_RPC_LOG(zyn::TRACE)
      .put("%p RpcFrame (legacy) add chunk type:%d size:%zu", static_cast<void*>(this), static_cast<int>(type), size);
  switch (type) {
    case ChunkHeader::STREAM_CONTROL:
      // The header field has 8 bits, and the frame size below has 16; a larger size would be cut
      // silently. ParseFrom checks the limits before it gets here.
      header_legacy_.stream_control_size = static_cast<uint8_t>(size);
      break;
    case ChunkHeader::FRAME:
      header_legacy_.frame_size = static_cast<uint16_t>(size);
      break;
    case ChunkHeader::PAYLOAD:
      header_legacy_.payload_size = static_cast<uint32_t>(size);
      break;
    default:
      // The legacy header has no field for trace or flow control chunks, so they are left out.
      break;
  }
}

void RpcFrame::AddChunkDescriptorVersion2(ChunkHeader::ChunkType type, size_t size) {
  Chunk chunk;
  chunk.header.type = type;
  chunk.header.size = static_cast<uint32_t>(size);
  ZYN_RPC_LOG(zyn::TRACE)
      .put("%p RpcFrame (version 2) add chunk %s", static_cast<void*>(this), chunk.header.ToString().c_str());
  chunks_.push_back(chunk);
  // Keeps the body size equal to the sum of all chunks with their eight-byte headers: parts of 10,
  // 20 and 30 bytes make 84. The chunk's offset is filled in later by the align step.
  header_.body_size += static_cast<uint32_t>(kRpcChunkHeaderSize + size);
}

void RpcFrame::AlignWithChunkDescriptors() {
  switch (format_) {
    case FrameFormat::LEGACY:
      // Clears the version bits to 0 and keeps the flag bits.
      header_legacy_.version_flags &= 0xF0u;
      AlignWithChunkDescriptorsLegacy();
      break;
    case FrameFormat::TENTATIVE:
      // Keeps flag bits 4 to 6, sets the top bit as the tentative marker and sets version 1: 0x30
      // becomes 0xB1.
      header_legacy_.version_flags = static_cast<uint8_t>((header_legacy_.version_flags & 0x70u) | 0x80u | 0x01u);
      AlignWithChunkDescriptorsLegacy();
      break;
    case FrameFormat::VERSION_2:
      AlignWithChunkDescriptorsVersion2();
      break;
    default:
      break;
  }
}

void RpcFrame::AlignWithChunkDescriptorsLegacy() {
  ZYN_RPC_LOG(zyn::TRACE).put("%p RpcFrame (legacy) align %s", static_cast<void*>(this), ToString().c_str());
  // Encoding must follow the resize, which may move the storage and gives the header its room.
  ResizeAccordingToHeaderLegacy();
  header_legacy_.Encode(data());
  ZYN_RPC_LOG(zyn::TRACE).put("%p RpcFrame (legacy) align done %s", static_cast<void*>(this), ToString().c_str());
}

void RpcFrame::AlignWithChunkDescriptorsVersion2() {
  ZYN_RPC_LOG(zyn::TRACE).put("%p RpcFrame (version 2) align %s", static_cast<void*>(this), ToString().c_str());
  header_.version_flags = (header_.version_flags & ~0x0Fu) | 0x01u;
  const size_t total = size_t{header_.body_size} + kRpcFrameHeaderSize;
  // Reserves room for the trace chunk now, so that Finalize can append it without moving parts the
  // caller has already filled in.
  reserve(total + kRpcTraceChunkReserve);
  resize(total);
  const uint32_t hs = static_cast<uint32_t>(kRpcFrameHeaderSize);
  header_region_ = Region{0, hs};
  header_.Encode(data());
  body_region_ = Region{hs, header_.body_size};
  size_t pos = kRpcFrameHeaderSize;
  for (Chunk& chunk : chunks_) {
    ZYN_RPC_LOG(zyn::TRACE)
        .put("%p RpcFrame (version 2) align chunk %s", static_cast<void*>(this), chunk.header.ToString().c_str());
    // Chunk sizes always add up to the body size; the check keeps a
    // mismatching list from writing past the storage.
    if (total - pos < kRpcChunkHeaderSize || chunk.header.size > total - pos - kRpcChunkHeaderSize) break;
    // Only chunk headers are written here. The data between them is left for the caller to fill,
    // or is already in place when ReplaceChunkVersion2 calls this.
    chunk.offset = static_cast<uint32_t>(pos);
    chunk.header.Encode(data() + pos);
    ParseChunk(chunk);
    pos += kRpcChunkHeaderSize + chunk.header.size;
  }
  ZYN_RPC_LOG(zyn::TRACE).put("%p RpcFrame (version 2) align done %s", static_cast<void*>(this), ToString().c_str());
}

// Last step of writing: appends this side's trace records as one more chunk behind the finished
// body. Each call with `append_trace` set adds another chunk, so it belongs at the very end, once
// per frame.
void RpcFrame::Finalize(bool append_trace) {
  ZYN_RPC_LOG(zyn::TRACE).put("RpcFrame::Finalize egress ");
  if (!append_trace) return;
  if (format_ != FrameFormat::VERSION_2) {
    ZYN_RPC_LOG(zyn::INFO).put("finalization skipped (format %i)", static_cast<int>(format_));
    return;
  }
  const size_t n = OwnTracesSize();
  // The new chunk's own header counts too: a body of 84 with 40 bytes of records grows to 84 + 8 +
  // 40 = 132.
  const size_t body = size_t{body_region_.size} + kRpcChunkHeaderSize + n;
  if (body > kRpcMaxBodySize) {
    // The peer would refuse the whole frame; it goes out without the chunk.
    ZYN_RPC_LOG(zyn::WARNING)
        .put("%p RpcFrame::Finalize payload is too big in message with size %zu)", static_cast<void*>(this), body);
    return;
  }
  Chunk chunk;
  chunk.header.type = ChunkHeader::TRACE;
  chunk.header.size = static_cast<uint32_t>(n);
  chunk.offset = body_region_.offset + body_region_.size;
  // Kept only to notice a move of the storage; the reserve made while aligning or reading is meant
  // to prevent one.
  const void* old_data = data();
  const size_t old_size = size();
  resize(kRpcFrameHeaderSize + body);
  if (static_cast<const void*>(data()) != old_data) {
    ZYN_RPC_LOG(zyn::WARNING)
        .put("Reallocaton on trace append, check maximum trace size estimation (old %p:%zu new %p:%zu)", old_data,
             old_size, static_cast<void*>(data()), size());
  }
  body_region_.size = static_cast<uint32_t>(body);
  chunk.header.Encode(data() + chunk.offset);
  SerializeOwnTraces(data() + chunk.offset + kRpcChunkHeaderSize);
  // Added to the chunk list without ParseChunk, so this side's own records do not turn up among
  // the received traces.
  chunks_.push_back(chunk);
  header_.body_size = static_cast<uint32_t>(body);
  // The header was written before the body grew and has to be encoded again with the new size.
  header_.Encode(data());
}

// ---- conversion and replacement --------------------------------------------

bool RpcFrame::ParseFrom(const RpcFrame& other) {
  // Rebuilds the three parts of `other` in this frame's own format, which must be set beforehand.
  // This frame should be fresh, since version 2 descriptors add to whatever is already listed.
  // Trace chunks of `other` are not carried over.
  const auto sc = other.stream_control_view();
  const auto fr = other.frame_view();
  const auto pl = other.payload_view();
  if (format_ == FrameFormat::UNDEFINED) return false;
  // All three chunk headers are counted because a chunk is written even for an empty part.
  const size_t body = 3 * kRpcChunkHeaderSize + sc.size() + fr.size() + pl.size();
  // Tested before anything is changed, so a refusal leaves this frame as it was. The sum matters
  // only for version 2, where one 32-bit field covers the whole body.
  if (sc.size() > kRpcMaxStreamControlSize || fr.size() > kRpcMaxFrameMsgSize || pl.size() > kRpcMaxBodySize ||
      (format_ == FrameFormat::VERSION_2 && body > kRpcMaxBodySize)) {
    ZYN_RPC_LOG(zyn::WARNING)
        .put("%p RpcFrame parse from %s: parts do not fit the %s layout", static_cast<void*>(this),
             other.ToString().c_str(), FrameFormatToCStr(format_));
    return false;
  }
  SetStreamId(other.GetStreamId());
  AddChunkDescriptor(ChunkHeader::STREAM_CONTROL, sc.size());
  AddChunkDescriptor(ChunkHeader::FRAME, fr.size());
  AddChunkDescriptor(ChunkHeader::PAYLOAD, pl.size());
  // Must come before the copies: the views below have neither size nor storage until the layout is
  // done.
  AlignWithChunkDescriptors();
  CopyBytes(stream_control_view().data(), sc.data(), sc.size());
  CopyBytes(frame_view().data(), fr.data(), fr.size());
  CopyBytes(payload_view().data(), pl.data(), pl.size());
  ZYN_RPC_LOG(zyn::TRACE).put("RpcFrame parse from %s to %s", other.ToString().c_str(), ToString().c_str());
  return true;
}

// Overwrites a part in place with data of the same or a smaller size; growing is refused with
// false. A legacy frame allows this for stream control only.
bool RpcFrame::ReplaceChunk(ChunkHeader::ChunkType type, zyn::array_view<const unsigned char> data) {
  switch (format_) {
    case FrameFormat::TENTATIVE:
    case FrameFormat::LEGACY:
      return ReplaceChunkLegacy(type, data);
    case FrameFormat::VERSION_2:
      return ReplaceChunkVersion2(type, data);
    default:
      return false;
  }
}

bool RpcFrame::ReplaceChunkLegacy(ChunkHeader::ChunkType type, zyn::array_view<const unsigned char> data) {
  if (type != ChunkHeader::STREAM_CONTROL) return false;
  const size_t old_size = stream_control_region_.size;
  const size_t new_size = data.size();
  if (new_size > old_size) return false;
  header_legacy_.stream_control_size = static_cast<uint8_t>(new_size);
  ZYN_RPC_LOG(zyn::TRACE)
      .put("%p RpcFrame (legacy) replace chunk type %s old size %zu new size %zu", static_cast<void*>(this),
           PayloadHeader::PayloadTypeToCStr(type), old_size, new_size);
  header_legacy_.Encode(this->data());
  uint8_t* sc = this->data() + stream_control_region_.offset;
  CopyBytes(sc, data.data(), new_size);
  // Frame and payload lie directly behind stream control, so one move closes the gap. If stream
  // control shrinks from 10 to 6 with parts of 20 and 50, the 70 bytes move down by 4.
  CopyBytes(sc + new_size, sc + old_size, size_t{frame_region_.size} + payload_region_.size);
  // Recomputes the regions from the changed header and cuts the storage to the new length.
  ResizeAccordingToHeaderLegacy();
  return true;
}

bool RpcFrame::ReplaceChunkVersion2(ChunkHeader::ChunkType type, zyn::array_view<const unsigned char> data) {
  // The part is the data of the last chunk of its type; replacing an earlier
  // one would leave the part a reader sees unchanged.
  Chunk* chunk = nullptr;
  for (Chunk& c : chunks_) {
    if (c.header.type == type) chunk = &c;
  }
  // A body without such a chunk is left unchanged and still reported as true, so true does not
  // prove that `data` was stored.
  if (chunk == nullptr) return true;
  const size_t old_size = chunk->header.size;
  const size_t new_size = data.size();
  ZYN_RPC_LOG(zyn::TRACE)
      .put("%p RpcFrame (version 2) replace chunk type %s old size %zu new size %zu", static_cast<void*>(this),
           PayloadHeader::PayloadTypeToCStr(type), old_size, new_size);
  if (new_size > old_size) return false;
  // Cannot wrap, since growth was refused just above. Shrinking a chunk from 10 to 6 bytes takes a
  // body of 84 to 80.
  header_.body_size -= static_cast<uint32_t>(old_size - new_size);
  chunk->header.size = static_cast<uint32_t>(new_size);
  uint8_t* dst = this->data() + chunk->offset + kRpcChunkHeaderSize;
  CopyBytes(dst, data.data(), new_size);
  // Everything after the old data moves down, including bytes past the last
  // whole chunk, so that the body keeps its layout.
  const size_t tail_begin = chunk->offset + kRpcChunkHeaderSize + old_size;
  // body_region_ still describes the old body here, which is why the tail is moved before the
  // views are cleared.
  const size_t tail_end = size_t{body_region_.offset} + body_region_.size;
  CopyBytes(dst + new_size, this->data() + tail_begin, tail_end - tail_begin);
  ClearViews();
  // Aligning runs ParseChunk over every chunk and records the trace regions again at their new
  // offsets; old entries would be stale duplicates.
  ClearReceivedTraces();
  AlignWithChunkDescriptorsVersion2();
  return true;
}

// ---- trace records ---------------------------------------------------------

void RpcFrame::Trace(TracePoint point) {
  // With tracing off no records are kept, and IsDelayed then answers false.
  if (!trace_) return;
  // Wall-clock time, because IsDelayed compares it with a timestamp taken by the peer; a steady
  // clock has no common zero between machines.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  OwnTrace own{now, static_cast<int32_t>(point), 0, 0};
  // The encoded sizes are worked out once here and reused both to size and to write the trace
  // chunk.
  trace_codec::RecordSizes(own.ns, own.point, &own.timestamp_size, &own.message_size);
  own_traces_.push_back(own);
  last_trace_ns_ = now;
}

// Measures the latest hop. With one own record it counts from the peer's last record, with two or
// three from the own record before the last; with none or more than three the answer is false.
bool RpcFrame::IsDelayed(uint64_t threshold_seconds) const {
  const size_t own = own_traces_.size();
  if (own == 0) return false;
  __int128 elapsed;
  if (own == 1) {
    __int128 sent = 0;
    bool plain = false;
    const bool found = LastReceivedTraceTime(&sent, &plain);
    // The quick scan could not settle the time, so the lists are decoded in full and the last
    // record of the last list is used.
    if (!plain) {
      const TracesList& received = received_traces();
      if (received.empty() || received.Get(received.size() - 1).traces_size() == 0) return false;
      const TracesMsg& last = received.Get(received.size() - 1);
      sent = TraceTimeNanos(last.traces(last.traces_size() - 1));
    } else if (!found) {
      return false;
    }
    // The two times come from different clocks, so the difference can be negative when the peer's
    // clock is ahead.
    elapsed = static_cast<__int128>(last_trace_ns_) - sent;
  } else if (own <= 3) {
    elapsed = static_cast<__int128>(last_trace_ns_) - own_traces_[own - 2].ns;
  } else {
    return false;
  }
  // Whole seconds elapsed (truncated toward zero) at least the threshold,
  // compared without a 128-bit division: a negative part of a second counts
  // as zero seconds.
  if (threshold_seconds == 0) return elapsed > -static_cast<__int128>(kNanosPerSecond);
  // For a positive threshold no truncation is needed: with 2 seconds, 1999999999 ns is not delayed
  // and 2000000000 ns is.
  return elapsed >= static_cast<__int128>(threshold_seconds) * kNanosPerSecond;
}

void RpcFrame::PrintTraceInfo() const {
  // Checked first because the calls below build protobuf messages, which would be wasted if the
  // line is not logged.
  if (!zyn::Logger::Enabled(library_log_level, zyn::INFO)) return;
  std::string text;
  // Received records go before this side's own, so the text follows the frame's path from the peer
  // to here.
  for (const TracesMsg& list : received_traces()) AppendTraceText(&text, list);
  AppendTraceText(&text, traces());
  if (text.empty()) return;
  ZYN_RPC_LOG(zyn::INFO).put("RpcTrace %s:%s", boost::uuids::to_string(GetStreamId()).c_str(), text.c_str());
}

}  // namespace rpc
}  // namespace zyn
