// RpcFrame: one RPC wire frame, both the reference-counted byte buffer that is
// written to or read from the network (24-byte header, then the body) and the
// parsed view of it: the two header layouts, views of the header, body and the
// three parts (stream control, frame message, payload), the chunk list of a
// version-2 body and the frame's trace records.
//
// Three header layouts exist on the wire; all integers are little-endian:
//   legacy (and tentative, the legacy layout with bit 7 of byte 0 set):
//     [0] version:4 flags:4  [1] stream-control size  [2-3] frame size
//     [4-7] payload size     [8-23] stream id; body = sc | frame | payload
//   version 2:
//     [0-3] version:4 flags:28  [4-7] body size  [8-23] stream id;
//     body = chunks of { [0] type [1-3] reserved [4-7] size } + data
//
// A frame is always held through RpcFramePtr. It is not locked: one thread
// uses it at a time (the reader, the serializer or the send path); only the
// reference count is atomic, so a received frame may be handed to another
// connection's queue. Every view returned by an accessor is invalidated by any
// call that resizes the storage (reading, aligning, Finalize, ReplaceChunk).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <google/protobuf/arena.h>
#include <google/protobuf/repeated_ptr_field.h>
#include <boost/container/small_vector.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/uuid/uuid.hpp>

#include "platform/runtime/array_view.h"
#include "platform/runtime/shared_buffer.h"
#include "quorix/zyn/rpc/rpc.pb.h"
#include "rpc/wire/egress_backlog.h"

namespace zyn {
namespace rpc {

using quorix::zyn::rpc::TraceMsg;
using quorix::zyn::rpc::TracesMsg;
using TracesList = google::protobuf::RepeatedPtrField<TracesMsg>;

// Sizes and limits of the wire format.
constexpr size_t kRpcFrameHeaderSize = 24;
constexpr size_t kRpcChunkHeaderSize = 8;
// Largest legacy payload and largest version-2 body (64 MiB).
constexpr size_t kRpcMaxBodySize = 0x4000000;
// Largest stream-control and frame-message parts, in every layout.
constexpr size_t kRpcMaxStreamControlSize = 255;
constexpr size_t kRpcMaxFrameMsgSize = 65535;
// Room reserved beyond a version-2 frame for the trace chunk of Finalize.
constexpr size_t kRpcTraceChunkReserve = 128;
// Storage a frame allocated for reading starts with.
constexpr size_t kRpcReadReserve = 1024;
// Largest body a frame can need before a connection is negotiated: a settings
// message has at most a full stream control and a full frame message.
constexpr size_t kRpcMaxSettingsBodySize = kRpcMaxStreamControlSize + kRpcMaxFrameMsgSize;
// Bodies above this size get their storage in steps as their bytes arrive
// (when the reader asks for it); smaller ones get it at once.
constexpr size_t kRpcStepwiseReadAbove = 1024 * 1024;

struct ChunkHeader {
  enum ChunkType : uint8_t {
    PAYLOAD = 1,
    STREAM_CONTROL = 2,
    FRAME = 3,
    TRACE = 4,
    FLOW_CONTROL = 5,  // never written; skipped on reading
  };
};

class RpcFrame;
using RpcFramePtr = boost::intrusive_ptr<RpcFrame>;

class RpcFrame : public zyn::SharedBuffer {
 public:
  enum class FrameFormat : int32_t {
    UNDEFINED = 1,  // allocated for reading, header not yet known
    TENTATIVE = 2,
    LEGACY = 3,
    VERSION_2 = 4,
  };

  enum class TracePoint : int32_t {
    JAVA_ALLOCATE_ON_SEND = 1001,
    ALLOCATE_ON_RECEIVE = 2001,
    ALLOCATE_ON_SEND = 2002,
    SERIALIZE = 2003,
    DESERIALIZE = 2004,
    PUSH = 2005,
    POP = 2006,
    DISPATCH = 2007,
    WRITE = 2008,
    FORWARD = 2009,
    PARSE = 2010,
  };

  // The 24 bytes of a legacy or tentative header, decoded.
  struct HeaderLegacy {
    uint8_t version_flags = 0;  // bits 0-3 version, bits 4-7 flags
    uint8_t stream_control_size = 0;
    uint16_t frame_size = 0;
    uint32_t payload_size = 0;
    boost::uuids::uuid stream_id{};

    uint32_t version() const { return version_flags & 0x0Fu; }
    bool tentative_marker() const { return (version_flags & 0x80u) != 0; }
    void Encode(uint8_t* out) const;
    static HeaderLegacy Decode(const uint8_t* in);
    std::string ToString() const;
  };

  // The 24 bytes of a version-2 header, decoded.
  struct Header {
    uint32_t version_flags = 0;  // bits 0-3 version, bits 4-31 flags
    uint32_t body_size = 0;
    boost::uuids::uuid stream_id{};

    uint32_t version() const { return version_flags & 0x0Fu; }
    void Encode(uint8_t* out) const;
    static Header Decode(const uint8_t* in);
    std::string ToString() const;
  };

  // The 8-byte header of one version-2 chunk, decoded.
  struct PayloadHeader {
    uint8_t type = 0;
    uint8_t reserved[3] = {0, 0, 0};
    uint32_t size = 0;

    void Encode(uint8_t* out) const;
    static PayloadHeader Decode(const uint8_t* in);
    std::string ToString() const;
    static const char* PayloadTypeToCStr(uint32_t type);
  };

  // One chunk of a version-2 body: its header and where its 8 header bytes
  // start in the storage; the data follows them directly.
  struct Chunk {
    PayloadHeader header;
    uint32_t offset = 0;
  };
  // Room for the usual parts, the received trace chunks and the one
  // Finalize adds without a heap allocation.
  using ChunkList = boost::container::small_vector<Chunk, 8>;

  ~RpcFrame() override;

  // A new frame of `format` with an empty buffer.
  static RpcFramePtr Allocate(FrameFormat format);
  // 0 -> legacy, 1 -> version 2, anything else -> undefined.
  static FrameFormat ConvertVersionToFrameFormat(uint32_t version);
  static const char* FrameFormatToCStr(FrameFormat format);
  static const char* TracePointToCStr(int32_t point);
  static const char* TracePointToCStr(TracePoint point) { return TracePointToCStr(static_cast<int32_t>(point)); }

  FrameFormat format() const { return format_; }
  const HeaderLegacy& header_legacy() const { return header_legacy_; }
  const Header& header() const { return header_; }

  // Stream id from the header of the frame's format; nil for undefined.
  boost::uuids::uuid GetStreamId() const;
  void SetStreamId(const boost::uuids::uuid& id);
  // Version bits of byte 0 of the frame's header; 0 for undefined.
  uint32_t GetVersion() const;

  // Reading, in this order: PrepareToReadHeader makes the storage 24 bytes and
  // header_view() the read region; once those bytes are in, PrepareToReadBody
  // picks the format and sizes the storage for the body (false: unrecognised
  // header; too_big() set: the body must not be read); once body_view() is
  // filled, ParseBody walks a version-2 body. ParseBody returns false when a
  // part breaks the stream-control or frame-message limit; such a frame must
  // be refused like an unrecognised one.
  //
  // `max_body` bounds the whole body further (too_big() above it; the storage
  // is not sized for it). With `stepwise` a body above kRpcStepwiseReadAbove
  // gets storage for its first kRpcStepwiseReadAbove bytes only: while
  // read_storage_pending() is not 0 the storage ends at size() and no view
  // may be used but through the bytes below it; ExtendReadStorage gives the
  // next step (doubling, up to the whole frame) and returns the region it
  // added, to be read into.
  void PrepareToReadHeader();
  bool PrepareToReadBody(size_t max_body = SIZE_MAX, bool stepwise = false);
  // The body size the 24 header bytes at `header` announce, as
  // PrepareToReadBody would size the body; 0 for an unrecognised header.
  static uint64_t AnnouncedBodySize(const uint8_t* header);
  bool ParseBody();
  size_t read_storage_pending() const { return read_target_ > size() ? read_target_ - size() : 0; }
  zyn::array_view<uint8_t> ExtendReadStorage();

  // Writing: one AddChunkDescriptor each for stream control, frame message and
  // payload (sizes already bounded by the caller), then
  // AlignWithChunkDescriptors lays the storage out and sets the part views for
  // the caller to fill. Finalize(true) appends the trace chunk to a version-2
  // frame just before it is written.
  void AddChunkDescriptor(ChunkHeader::ChunkType type, size_t size);
  void AlignWithChunkDescriptors();
  void Finalize(bool append_trace);

  // Builds this frame, newly allocated in the wanted format, from the stream id
  // and the three parts of `other`. False, with the frame left unusable, when
  // this frame's format is undefined or the parts do not fit its layout.
  bool ParseFrom(const RpcFrame& other);

  // Replaces one part in place with data no longer than the part; false when
  // the data is longer (nothing changed). Version 2 replaces the chunk whose
  // data is the part (the last of that type) and returns true when there is
  // none; the legacy layouts replace only the stream control.
  bool ReplaceChunk(ChunkHeader::ChunkType type, zyn::array_view<const unsigned char> data);
  bool ReplaceChunk(ChunkHeader::ChunkType type, zyn::array_view<unsigned char> data) {
    return ReplaceChunk(type, zyn::array_view<const unsigned char>(data.data(), data.size()));
  }

  // Trace records: Trace appends one own record when trace_enabled();
  // IsDelayed tells whether the time since the previous step (the sender's
  // last record, or this process's own previous one) reaches the threshold.
  void Trace(TracePoint point);
  bool IsDelayed(uint64_t threshold_seconds) const;
  void PrintTraceInfo() const;

  std::string ToString() const;

  // Views into the storage.
  zyn::array_view<uint8_t> header_view() { return View(header_region_); }
  zyn::array_view<uint8_t> body_view() { return View(body_region_); }
  zyn::array_view<uint8_t> stream_control_view() { return View(stream_control_region_); }
  zyn::array_view<uint8_t> frame_view() { return View(frame_region_); }
  zyn::array_view<uint8_t> payload_view() { return View(payload_region_); }
  zyn::array_view<const uint8_t> header_view() const { return View(header_region_); }
  zyn::array_view<const uint8_t> body_view() const { return View(body_region_); }
  zyn::array_view<const uint8_t> stream_control_view() const { return View(stream_control_region_); }
  zyn::array_view<const uint8_t> frame_view() const { return View(frame_region_); }
  zyn::array_view<const uint8_t> payload_view() const { return View(payload_region_); }

  const ChunkList& chunks() const { return chunks_; }
  zyn::array_view<const uint8_t> ChunkHeaderView(const Chunk& chunk) const {
    return View(Region{chunk.offset, static_cast<uint32_t>(kRpcChunkHeaderSize)});
  }
  zyn::array_view<const uint8_t> ChunkDataView(const Chunk& chunk) const {
    return View(Region{chunk.offset + static_cast<uint32_t>(kRpcChunkHeaderSize), chunk.header.size});
  }

  // The stream backlog this frame counts against while a connection holds it
  // for writing: ChargeEgress adds the frame's size to `backlog`'s queued
  // bytes (a frame is charged to one backlog at a time; a second charge
  // moves it), ReleaseEgress gives them back (also done when the frame goes),
  // MoveEgressCharge takes over `other`'s charge, for a converted copy.
  void ChargeEgress(EgressBacklog* backlog);
  void ReleaseEgress() {
    if (egress_) GiveEgressBack();
  }
  void MoveEgressCharge(RpcFrame& other);
  const EgressBacklog* egress_backlog() const { return egress_.get(); }
  // Whether the connection writing the frame queued it as a relayed frame
  // (set by that connection, for its own accounting).
  bool relayed() const { return relayed_; }
  void set_relayed(bool relayed) { relayed_ = relayed; }
  // Whether it answers the calls of the peer it is written to (set likewise).
  bool answer() const { return answer_; }
  void set_answer(bool answer) { answer_ = answer; }

  bool too_big() const { return too_big_; }
  bool trace_enabled() const { return trace_; }
  void set_trace_enabled(bool on) { trace_ = on; }
  // One list per trace chunk read from this frame, in body order. The chunks
  // are decoded on first use: a frame that is only relayed never decodes them.
  const TracesList& received_traces() const;
  // This process's own records, as the message Finalize writes.
  const TracesMsg& traces() const;
  int64_t last_trace_time() const { return last_trace_ns_; }

 private:
  explicit RpcFrame(FrameFormat format);

  // A view kept as an offset into the storage, so that it never points into
  // freed memory when the storage moves; an empty region is {0, 0}.
  struct Region {
    uint32_t offset = 0;
    uint32_t size = 0;
  };

  zyn::array_view<uint8_t> View(Region r) { return zyn::array_view<uint8_t>(data() + r.offset, r.size); }
  zyn::array_view<const uint8_t> View(Region r) const {
    return zyn::array_view<const uint8_t>(data() + r.offset, r.size);
  }
  void ClearViews();
  void GiveEgressBack();
  google::protobuf::Arena* TraceArena() const;

  void ResizeAccordingToHeaderLegacy(size_t max_body = SIZE_MAX, bool stepwise = false);
  void ResizeAccordingToHeaderVersion2(size_t max_body, bool stepwise);
  // Sizes the storage for reading a frame of `total` bytes: all of it, or
  // with `stepwise` its first step when it is large.
  void ResizeForRead(size_t total, size_t reserve_extra, bool stepwise);
  void ParseBodyVersion2();
  void ParseChunk(const Chunk& chunk);
  void AddChunkDescriptorLegacy(ChunkHeader::ChunkType type, size_t size);
  void AddChunkDescriptorVersion2(ChunkHeader::ChunkType type, size_t size);
  void AlignWithChunkDescriptorsLegacy();
  void AlignWithChunkDescriptorsVersion2();
  bool ReplaceChunkLegacy(ChunkHeader::ChunkType type, zyn::array_view<const unsigned char> data);
  bool ReplaceChunkVersion2(ChunkHeader::ChunkType type, zyn::array_view<const unsigned char> data);

  // One own trace record: wall-clock nanoseconds and trace point, and the
  // sizes of its encoding, worked out once when it is taken.
  struct OwnTrace {
    int64_t ns;
    int32_t point;
    uint16_t timestamp_size;
    uint16_t message_size;
  };
  using OwnTraceList = boost::container::small_vector<OwnTrace, 6>;
  using RegionList = boost::container::small_vector<Region, 4>;

  void ClearReceivedTraces();
  // The time of the last record of the last received trace list, read from
  // its bytes without decoding the list: false when that list is empty; null
  // `ok` when the bytes are anything but plainly well formed, for the caller
  // to decode them instead.
  bool LastReceivedTraceTime(__int128* ns, bool* ok) const;
  size_t OwnTracesSize() const;
  void SerializeOwnTraces(uint8_t* out) const;

  HeaderLegacy header_legacy_;
  Header header_;
  Region header_region_;
  Region body_region_;
  Region stream_control_region_;
  Region frame_region_;
  Region payload_region_;
  ChunkList chunks_;
  bool too_big_ = false;
  EgressBacklogPtr egress_;
  uint64_t egress_bytes_ = 0;
  // Storage size the body being read needs; above size() while it is given
  // in steps.
  size_t read_target_ = 0;
  FrameFormat format_;
  bool trace_ = false;
  bool relayed_ = false;
  bool answer_ = false;
  // Own records are kept raw and written straight into the trace chunk;
  // received trace chunks are kept as regions of the storage. Both are
  // decoded into messages only when asked for (trace logging, tests), on an
  // arena of the frame's own, created on first use with this block as its
  // first; both lists are null until then.
  OwnTraceList own_traces_;
  RegionList received_trace_regions_;
  alignas(8) mutable char arena_block_[1024];
  mutable std::optional<google::protobuf::Arena> arena_;
  mutable TracesList* received_traces_ = nullptr;
  mutable TracesMsg* traces_ = nullptr;
  int64_t last_trace_ns_ = 0;
};

}  // namespace rpc
}  // namespace zyn
