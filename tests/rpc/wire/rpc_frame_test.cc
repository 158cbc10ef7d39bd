/*
 * Checks the wire format of RPC frames by building frames, feeding in raw bytes and comparing the
 * results byte for byte. Small string builders make headers, chunks and protobuf pieces
 * independently of the frame code, so an encoding mistake there cannot hide in both sides of a
 * comparison. Writing tests go through Build, which declares part sizes, aligns the storage and
 * then fills the views. Reading tests either use ReadFrameBytes or drive the steps themselves:
 * PrepareToReadHeader, copy 24 header bytes, PrepareToReadBody, copy the body, ParseBody. The
 * later tests cover converting between layouts, replacing stream control in place, appending trace
 * chunks and judging delay from trace times.
 */
#include "rpc/wire/rpc_frame.h"

#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/rpc/wire/wire_harness.h"

namespace zyn {
namespace rpc {
namespace {

using testing::Hex;
using testing::ReadFrameBytes;
using testing::TestStreamId;
using testing::Unhex;
using testing::ViewString;
using Format = RpcFrame::FrameFormat;

// The 16 id bytes written into the raw headers here. They have to spell the same id as
// TestStreamId(), because tests compare GetStreamId() of such a header with it, and the expected
// ToString texts contain it too.
const char* kIdHex = "00112233445566778899aabbccddeeff";

// Writes the low byte first, so 33 (0x21) becomes 21 00 00 00. The cast to char keeps just the low
// eight bits of each shifted value, which makes a mask unnecessary.
std::string Le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// A chunk is an eight-byte header, made of the type, three zero bytes and the little-endian data
// length, followed by the data without padding. Chunk(3, "ff") is 03000000 02000000 6666, ten
// bytes in all. The length always matches the data, so tests of false lengths cut the result short
// or spell the header in hex.
std::string Chunk(uint8_t type, const std::string& data) {
  return std::string(1, static_cast<char>(type)) + std::string(3, '\0') + Le32(static_cast<uint32_t>(data.size())) +
         data;
}

// The body size in the header is taken from the actual body, so a frame made here is complete as a
// whole even if the chunks inside it are malformed. That lets the chunk walk be tested apart from
// short reads.
std::string V2Bytes(const std::string& body) {
  return Unhex("01000000") + Le32(static_cast<uint32_t>(body.size())) + Unhex(kIdHex) + body;
}

// Byte 0 is passed raw, so this can also produce headers of other formats. With byte 0 set to 0x01
// the same 24 bytes are a version 2 header: the value given as pl lands at offset 4, where version
// 2 keeps its body size.
std::string LegacyHeader(uint8_t byte0, uint8_t sc, uint16_t fr, uint32_t pl) {
  std::string h;
  h += static_cast<char>(byte0);
  h += static_cast<char>(sc);
  h += static_cast<char>(fr & 0xff);
  h += static_cast<char>(fr >> 8);
  return h + Le32(pl) + Unhex(kIdHex);
}

// The three sizes must be declared before AlignWithChunkDescriptors, which gives the views their
// room; the copies come last because they write through those views. The declaration order is also
// the byte order of a version 2 body. Empty parts are declared as well, so a version 2 frame from
// here always has three chunks.
RpcFramePtr Build(Format format, const std::string& sc, const std::string& fr, const std::string& pl) {
  RpcFramePtr f = RpcFrame::Allocate(format);
  f->SetStreamId(TestStreamId());
  f->AddChunkDescriptor(ChunkHeader::STREAM_CONTROL, sc.size());
  f->AddChunkDescriptor(ChunkHeader::FRAME, fr.size());
  f->AddChunkDescriptor(ChunkHeader::PAYLOAD, pl.size());
  f->AlignWithChunkDescriptors();
  std::memcpy(f->stream_control_view().data(), sc.data(), sc.size());
  std::memcpy(f->frame_view().data(), fr.data(), fr.size());
  std::memcpy(f->payload_view().data(), pl.data(), pl.size());
  return f;
}

// Every view of a parsed frame lies inside its body.
void ExpectViewsInsideBody(const RpcFrame& f) {
  const uint8_t* begin = f.body_view().data();
  const uint8_t* end = begin + f.body_view().size();
  // An empty view has no bytes that could lie outside, so its pointer is not compared. The last
  // check below ties the end of the body to the end of the frame's storage, which stops a view
  // from passing merely because the body itself reaches too far.
  for (auto v : {f.stream_control_view(), f.frame_view(), f.payload_view()}) {
    if (v.empty()) continue;
    EXPECT_GE(v.data(), begin);
    EXPECT_LE(v.data() + v.size(), end);
  }
  EXPECT_EQ(f.data() + f.size(), end);
}

// The top bit selects the tentative layout whatever the version is, as 0xF3 shows. Without it the
// low four bits decide: 0 is legacy, 1 is version 2, and 2 and 15 are refused. Bits 4 to 6 do not
// change the outcome, so 0x70 reads like 0x00 and 0x71 like 0x01.
TEST(RpcFrameHeader, ByteZeroDecidesTheFormat) {
  struct Case {
    uint8_t byte0;
    bool recognised;
    Format format;
    uint32_t version;
  } cases[] = {
      {0x80, true, Format::TENTATIVE, 0}, {0x81, true, Format::TENTATIVE, 1},  {0xF3, true, Format::TENTATIVE, 3},
      {0x00, true, Format::LEGACY, 0},    {0x70, true, Format::LEGACY, 0},     {0x01, true, Format::VERSION_2, 1},
      {0x71, true, Format::VERSION_2, 1}, {0x02, false, Format::UNDEFINED, 0}, {0x0F, false, Format::UNDEFINED, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.byte0));
    std::string bytes = LegacyHeader(c.byte0, 0, 0, 0);
    auto r = ReadFrameBytes(bytes);
    EXPECT_EQ(r.header_ok, c.recognised);
    // Checked before the early continue, since a refused header must also leave the frame in the
    // UNDEFINED format. The version and id are compared just for recognised headers.
    EXPECT_EQ(r.frame->format(), c.format);
    if (!c.recognised) continue;
    EXPECT_EQ(r.frame->GetVersion(), c.version);
    EXPECT_EQ(r.frame->GetStreamId(), TestStreamId());
    EXPECT_FALSE(r.frame->too_big());
  }
}

// The size a receiver budgets for before it makes the body's storage is the
// one PrepareToReadBody then sizes the body for, in every layout.
TEST(RpcFrameHeader, AnnouncedBodySizeIsTheBodyPrepareToReadBodySizes) {
  for (const uint8_t byte0 : {0x00, 0x70, 0x80, 0x81, 0x01, 0x71, 0x02, 0x0F}) {
    SCOPED_TRACE(static_cast<int>(byte0));
    // The frame size 0x0102 has two different bytes, so reading them in the wrong order would give
    // 513 instead of 258 and change the sum. For legacy and tentative the expected body is 3 + 258
    // + 1000 = 1261 bytes; for version 2 the last field alone is the body size, 1000.
    const std::string bytes = LegacyHeader(byte0, 3, 0x0102, 1000);
    const uint64_t announced = RpcFrame::AnnouncedBodySize(reinterpret_cast<const uint8_t*>(bytes.data()));
    RpcFramePtr frame = RpcFrame::Allocate(Format::UNDEFINED);
    frame->PrepareToReadHeader();
    std::memcpy(frame->header_view().data(), bytes.data(), kRpcFrameHeaderSize);
    // An unrecognised byte 0 makes PrepareToReadBody fail. The announced size must then be 0, so a
    // receiver that budgets from it sets nothing aside for a frame it will refuse.
    if (!frame->PrepareToReadBody()) {
      EXPECT_EQ(announced, 0u);
      continue;
    }
    EXPECT_EQ(announced, frame->body_view().size());
    EXPECT_EQ(announced, frame->format() == Format::VERSION_2 ? 1000u : 3u + 0x0102 + 1000);
  }
}

TEST(RpcFrameHeader, FormatHelpersAndTexts) {
  EXPECT_EQ(RpcFrame::ConvertVersionToFrameFormat(0), Format::LEGACY);
  EXPECT_EQ(RpcFrame::ConvertVersionToFrameFormat(1), Format::VERSION_2);
  EXPECT_EQ(RpcFrame::ConvertVersionToFrameFormat(2), Format::UNDEFINED);
  EXPECT_STREQ(RpcFrame::FrameFormatToCStr(Format::UNDEFINED), "undefined");
  EXPECT_STREQ(RpcFrame::FrameFormatToCStr(Format::TENTATIVE), "tentative");
  EXPECT_STREQ(RpcFrame::FrameFormatToCStr(Format::LEGACY), "legacy");
  EXPECT_STREQ(RpcFrame::FrameFormatToCStr(Format::VERSION_2), "version 2");
  EXPECT_STREQ(RpcFrame::FrameFormatToCStr(static_cast<Format>(9)), "<RpcFrame::FrameFormat::INVALID>");
  EXPECT_STREQ(RpcFrame::TracePointToCStr(1001), "java:allocate on send");
  EXPECT_STREQ(RpcFrame::TracePointToCStr(2009), "c++:forward");
  EXPECT_STREQ(RpcFrame::TracePointToCStr(2011), "unknown trace point");
  EXPECT_STREQ(RpcFrame::PayloadHeader::PayloadTypeToCStr(2), "Stream control");
  EXPECT_STREQ(RpcFrame::PayloadHeader::PayloadTypeToCStr(5), "Flow control");
  EXPECT_STREQ(RpcFrame::PayloadHeader::PayloadTypeToCStr(0), "UNKNOWN");

  // The tentative frame starts with 0x81, which the text splits into flags 8 and version 1. In the
  // version 2 text the total size is that of the body without the 24 header bytes: three chunk
  // headers of 8 plus 2 + 0 + 1 data bytes make 27. The empty frame chunk is still listed.
  RpcFramePtr legacy = Build(Format::TENTATIVE, "ab", "cde", "fghi");
  EXPECT_EQ(legacy->ToString(),
            "{version: 1, flags: 08, stream_control_size: 2, frame_size: 3, payload_size: 4, "
            "stream_id: 00112233-4455-6677-8899-aabbccddeeff}");
  RpcFramePtr v2 = Build(Format::VERSION_2, "ab", "", "x");
  EXPECT_EQ(v2->ToString(),
            "{version: 1, flags: 0000, total size: 27, stream_id: 00112233-4455-6677-8899-aabbccddeeff} "
            "{type: Stream control(2), size: 2} {type: Frame(3), size: 0} {type: Payload(1), size: 1}");
  EXPECT_EQ(RpcFrame::Allocate(Format::UNDEFINED)->ToString(), "frame format undefined");
}

// Hand-checked bytes of one frame per layout: stream control "\xaa\xbb", frame
// message "\xcc\xdd\xee", payload 01 02 03 04.
struct LayoutCase {
  Format format;
  const char* hex;
};
// Legacy and tentative differ in byte 0 alone, 00 against 81; their part sizes sit in the header
// and the parts follow back to back. Version 2 holds one body size, 0x21 = 33, which is three
// chunk headers of 8 plus 2 + 3 + 4 bytes of data.
const LayoutCase kLayouts[] = {
    {Format::LEGACY, "00 02 0300 04000000 00112233445566778899aabbccddeeff aabb ccddee 01020304"},
    {Format::TENTATIVE, "81 02 0300 04000000 00112233445566778899aabbccddeeff aabb ccddee 01020304"},
    {Format::VERSION_2,
     "01000000 21000000 00112233445566778899aabbccddeeff"
     " 02000000 02000000 aabb"
     " 03000000 03000000 ccddee"
     " 01000000 04000000 01020304"},
};

TEST(RpcFrameLayout, WrittenBytesMatchHandCheckedHex) {
  for (const LayoutCase& c : kLayouts) {
    SCOPED_TRACE(RpcFrame::FrameFormatToCStr(c.format));
    RpcFramePtr f = Build(c.format, Unhex("aabb"), Unhex("ccddee"), Unhex("01020304"));
    EXPECT_EQ(Hex(*f), Hex(reinterpret_cast<const uint8_t*>(Unhex(c.hex).data()), Unhex(c.hex).size()));
    EXPECT_EQ(f->header_view().size(), 24u);
    EXPECT_EQ(f->body_view().size(), f->size() - 24);
  }
}

TEST(RpcFrameLayout, HandCheckedBytesReadBackToTheParts) {
  for (const LayoutCase& c : kLayouts) {
    SCOPED_TRACE(RpcFrame::FrameFormatToCStr(c.format));
    auto r = ReadFrameBytes(Unhex(c.hex));
    ASSERT_TRUE(r.header_ok);
    ASSERT_TRUE(r.body_ok);
    EXPECT_EQ(r.frame->format(), c.format);
    EXPECT_EQ(r.frame->GetStreamId(), TestStreamId());
    EXPECT_EQ(ViewString(r.frame->stream_control_view()), Unhex("aabb"));
    EXPECT_EQ(ViewString(r.frame->frame_view()), Unhex("ccddee"));
    EXPECT_EQ(ViewString(r.frame->payload_view()), Unhex("01020304"));
    ExpectViewsInsideBody(*r.frame);
  }
}

// With no data, legacy and tentative shrink to the 24-byte header, while version 2 still carries
// three chunk headers: 24 + 3 * 8 = 48. The capacity check shows that aligning also sets aside
// room for a trace chunk, which Finalize later relies on to append without moving the storage.
TEST(RpcFrameLayout, EmptyPartsGiveMinimalFrames) {
  EXPECT_EQ(Build(Format::LEGACY, "", "", "")->size(), 24u);
  EXPECT_EQ(Build(Format::TENTATIVE, "", "", "")->size(), 24u);
  RpcFramePtr v2 = Build(Format::VERSION_2, "", "", "");
  EXPECT_EQ(v2->size(), 48u);
  EXPECT_EQ(v2->chunks().size(), 3u);
  EXPECT_GE(v2->capacity(), 48u + kRpcTraceChunkReserve);
}

// The limit 0x4000000 is inclusive. For legacy and tentative it bounds the payload alone: one byte
// more leaves storage for the header and the 3 + 5 bytes of the smaller parts, 24 + 8. For version
// 2 it bounds the whole body, so an oversized one leaves just the header. PrepareToReadBody still
// returns true in these cases, so a caller has to look at too_big() as well.
TEST(RpcFrameRead, BodyAndPayloadLimits) {
  struct Case {
    std::string header;
    bool too_big;
    size_t storage;
  } cases[] = {
      {LegacyHeader(0x00, 3, 5, 0x4000000), false, 24 + 8 + 0x4000000},
      {LegacyHeader(0x00, 3, 5, 0x4000001), true, 24 + 8},
      {LegacyHeader(0x81, 0, 0, 0xFFFFFFFF), true, 24},
      {Unhex("01000000") + Le32(0x4000000) + Unhex(kIdHex), false, 24 + 0x4000000},
      {Unhex("01000000") + Le32(0x4000001) + Unhex(kIdHex), true, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Hex(reinterpret_cast<const uint8_t*>(c.header.data()), 8));
    RpcFramePtr f = RpcFrame::Allocate(Format::UNDEFINED);
    f->PrepareToReadHeader();
    std::memcpy(f->header_view().data(), c.header.data(), 24);
    ASSERT_TRUE(f->PrepareToReadBody());
    EXPECT_EQ(f->too_big(), c.too_big);
    EXPECT_EQ(f->size(), c.storage);
    // The body view must stay within the storage even when the frame is too big; otherwise a
    // caller filling the view would write past the end.
    EXPECT_LE(f->body_view().size() + 24, f->size());
  }
}

// A reader's bound on the whole body: above it the frame is too big and no
// storage is sized for it; at it the frame is read.
TEST(RpcFrameRead, CallersBodyBound) {
  // The first case fixes this bound at 255 + 65535 = 65790, the largest stream control and frame
  // message a legacy header can express with no payload. One payload byte more is too big, yet the
  // two smaller parts still get their storage. A payload of 0x4000000 passes the general limit and
  // is refused by this bound alone.
  constexpr size_t kMax = kRpcMaxSettingsBodySize;
  struct Case {
    std::string header;
    bool too_big;
    size_t storage;
  } cases[] = {
      {LegacyHeader(0x81, 255, 65535, 0), false, 24 + kMax},
      {LegacyHeader(0x81, 255, 65535, 1), true, 24 + kMax},
      {LegacyHeader(0x81, 0, 0, 0x4000000), true, 24},
      {Unhex("01000000") + Le32(kMax) + Unhex(kIdHex), false, 24 + kMax},
      {Unhex("01000000") + Le32(kMax + 1) + Unhex(kIdHex), true, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Hex(reinterpret_cast<const uint8_t*>(c.header.data()), 8));
    RpcFramePtr f = RpcFrame::Allocate(Format::UNDEFINED);
    f->PrepareToReadHeader();
    std::memcpy(f->header_view().data(), c.header.data(), 24);
    ASSERT_TRUE(f->PrepareToReadBody(kMax));
    EXPECT_EQ(f->too_big(), c.too_big);
    EXPECT_EQ(f->size(), c.storage);
    EXPECT_LE(f->body_view().size() + 24, f->size());
  }
}

// A large body read stepwise gets storage as it is filled, doubling up to the
// whole frame, and reads back to the same parts as one read at once; small
// bodies get all their storage at once.
TEST(RpcFrameRead, LargeBodyStorageGrowsInSteps) {
  for (const Format format : {Format::LEGACY, Format::VERSION_2}) {
    SCOPED_TRACE(RpcFrame::FrameFormatToCStr(format));
    // Five steps and three bytes over, so the body needs several extensions and the last one is
    // not a whole multiple. The body is 5 steps + 6 bytes in legacy, and 24 more in version 2 for
    // the chunk headers.
    const std::string payload(5 * kRpcStepwiseReadAbove + 3, 'q');
    RpcFramePtr w = RpcFrame::Allocate(format);
    w->AddChunkDescriptor(ChunkHeader::STREAM_CONTROL, 1);
    w->AddChunkDescriptor(ChunkHeader::FRAME, 2);
    w->AddChunkDescriptor(ChunkHeader::PAYLOAD, payload.size());
    w->AlignWithChunkDescriptors();
    std::memcpy(w->stream_control_view().data(), "s", 1);
    std::memcpy(w->frame_view().data(), "ff", 2);
    std::memcpy(w->payload_view().data(), payload.data(), payload.size());
    w->Finalize(false);
    const std::string bytes(reinterpret_cast<const char*>(w->data()), w->size());

    RpcFramePtr f = RpcFrame::Allocate(Format::UNDEFINED);
    f->PrepareToReadHeader();
    std::memcpy(f->header_view().data(), bytes.data(), 24);
    // The second argument turns on reading in steps, while SIZE_MAX adds no bound beyond the
    // general one.
    ASSERT_TRUE(f->PrepareToReadBody(SIZE_MAX, true));
    ASSERT_FALSE(f->too_big());
    EXPECT_EQ(f->size(), 24 + kRpcStepwiseReadAbove);
    // The body view already reports the full size although just the first step has storage. Until
    // read_storage_pending() reaches zero, bytes must therefore be copied through data() or the
    // region that ExtendReadStorage returns, not through the view.
    EXPECT_EQ(f->body_view().size() + 24, bytes.size());
    std::memcpy(f->data() + 24, bytes.data() + 24, kRpcStepwiseReadAbove);
    std::vector<size_t> steps;
    while (f->read_storage_pending() != 0) {
      // The old size is where the next bytes belong. The address is compared with data() fetched
      // after the extension, because growing may move the storage and leave earlier pointers
      // stale.
      const size_t at = f->size();
      zyn::array_view<uint8_t> region = f->ExtendReadStorage();
      ASSERT_EQ(region.data(), f->data() + at);
      steps.push_back(region.size());
      std::memcpy(region.data(), bytes.data() + at, region.size());
    }
    const size_t one = kRpcStepwiseReadAbove;
    // Storage for the body goes from one step to two, then four, then everything. The regions are
    // thus one step, two steps, and the rest: one step plus 6 bytes in legacy, one step plus 30 in
    // version 2.
    EXPECT_EQ(steps, (std::vector<size_t>{one, 2 * one, bytes.size() - 24 - 4 * one}));
    EXPECT_EQ(f->size(), bytes.size());
    ASSERT_TRUE(f->ParseBody());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(f->stream_control_view().data()), 1), "s");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(f->frame_view().data()), 2), "ff");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(f->payload_view().data()), f->payload_view().size()), payload);

    RpcFramePtr small = RpcFrame::Allocate(Format::UNDEFINED);
    small->PrepareToReadHeader();
    // The parts add up to exactly one step: 3 + 5 + (step - 8). At that size nothing is left
    // pending, so the boundary belongs to the bodies that are sized at once.
    std::memcpy(small->header_view().data(), LegacyHeader(0x00, 3, 5, kRpcStepwiseReadAbove - 8).data(), 24);
    ASSERT_TRUE(small->PrepareToReadBody(SIZE_MAX, true));
    EXPECT_EQ(small->size(), 24 + kRpcStepwiseReadAbove);
    EXPECT_EQ(small->read_storage_pending(), 0u);
  }
}

// A malformed chunk ends the walk without failing the frame: what came before it is kept and
// body_ok stays true. In "last chunk overruns" the header promises 3 bytes and 2 are there, so the
// payload is empty and 2 chunks count. A tail shorter than the 8-byte chunk header is ignored.
// Unknown types are counted but fill no view, and of two chunks with the same type the later one
// supplies the view.
TEST(RpcFrameRead, ChunkWalkStaysInsideTheBody) {
  struct Case {
    const char* name;
    std::string body;
    std::string sc, fr, pl;
    size_t chunks;
  } cases[] = {
      {"three parts", Chunk(2, "s") + Chunk(3, "ff") + Chunk(1, "ppp"), "s", "ff", "ppp", 3},
      {"any order", Chunk(1, "ppp") + Chunk(2, "s") + Chunk(3, "ff"), "s", "ff", "ppp", 3},
      {"last chunk overruns", Chunk(2, "s") + Chunk(3, "ff") + Chunk(1, "ppp").substr(0, 10), "s", "ff", "", 2},
      {"size past the end", Chunk(2, "s") + Unhex("01000000ffffffff") + "abc", "s", "", "", 1},
      {"short tail", Chunk(2, "s") + Chunk(1, "p") + "1234567", "s", "", "p", 2},
      {"unknown types skipped", Chunk(5, "flow") + Chunk(2, "s") + Chunk(7, "x") + Chunk(3, "f") + Chunk(1, "p"), "s",
       "f", "p", 5},
      {"later duplicate wins", Chunk(2, "first") + Chunk(3, "f") + Chunk(2, "second"), "second", "f", "", 3},
      {"empty body", "", "", "", "", 0},
      {"only garbage", "1234", "", "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ReadFrameBytes(V2Bytes(c.body));
    ASSERT_TRUE(r.header_ok);
    EXPECT_TRUE(r.body_ok);
    EXPECT_EQ(ViewString(r.frame->stream_control_view()), c.sc);
    EXPECT_EQ(ViewString(r.frame->frame_view()), c.fr);
    EXPECT_EQ(ViewString(r.frame->payload_view()), c.pl);
    EXPECT_EQ(r.frame->chunks().size(), c.chunks);
    ExpectViewsInsideBody(*r.frame);
  }
}

// Parts that the legacy layout could not hold are refused in version 2 as
// well, so that no relayed frame overflows a legacy size field.
TEST(RpcFrameRead, Version2PartsObeyTheLegacyLimits) {
  // The bounds come from the legacy header, with one byte for the stream control size and two for
  // the frame size: 255 and 65535 pass, 256 and 65536 do not. The header is still accepted; it is
  // parsing the body that reports the failure.
  struct Case {
    size_t sc, fr;
    bool ok;
  } cases[] = {{255, 65535, true}, {256, 0, false}, {300, 10, false}, {0, 65536, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sc);
    SCOPED_TRACE(c.fr);
    auto r = ReadFrameBytes(V2Bytes(Chunk(2, std::string(c.sc, 's')) + Chunk(3, std::string(c.fr, 'f'))));
    ASSERT_TRUE(r.header_ok);
    EXPECT_EQ(r.body_ok, c.ok);
  }
  // Only the part that counts is bounded: an oversized earlier duplicate is not.
  auto r = ReadFrameBytes(V2Bytes(Chunk(2, std::string(300, 's')) + Chunk(2, "ok")));
  EXPECT_TRUE(r.body_ok);
}

TEST(RpcFrameConvert, ParseFromCopiesIdAndParts) {
  const std::pair<Format, Format> pairs[] = {{Format::LEGACY, Format::VERSION_2},
                                             {Format::VERSION_2, Format::LEGACY},
                                             {Format::VERSION_2, Format::TENTATIVE},
                                             {Format::TENTATIVE, Format::VERSION_2}};
  for (auto [from, to] : pairs) {
    SCOPED_TRACE(RpcFrame::FrameFormatToCStr(from));
    SCOPED_TRACE(RpcFrame::FrameFormatToCStr(to));
    RpcFramePtr src = Build(from, "sc", "frame", std::string(1000, 'p'));
    // Tracing is switched on and a record taken so that the checks below mean something: the copy
    // must have neither the records nor the flag. Comparing with a frame built directly in the
    // target layout also shows that nothing of the source layout remains in the bytes.
    src->set_trace_enabled(true);
    src->Trace(RpcFrame::TracePoint::FORWARD);
    RpcFramePtr dst = RpcFrame::Allocate(to);
    ASSERT_TRUE(dst->ParseFrom(*src));
    EXPECT_EQ(Hex(*dst), Hex(*Build(to, "sc", "frame", std::string(1000, 'p'))));
    EXPECT_EQ(dst->traces().traces_size(), 0);
    EXPECT_FALSE(dst->trace_enabled());
  }
}

TEST(RpcFrameConvert, ParseFromRefusesPartsTheTargetCannotHold) {
  // The refused frame is used as a source on purpose. ParseFrom has to check the part sizes
  // itself, because a caller may hand it a frame whose body did not pass.
  auto big_sc = ReadFrameBytes(V2Bytes(Chunk(2, std::string(300, 's')) + Chunk(3, "f")));
  ASSERT_FALSE(big_sc.body_ok);
  EXPECT_FALSE(RpcFrame::Allocate(Format::LEGACY)->ParseFrom(*big_sc.frame));

  RpcFramePtr src = Build(Format::LEGACY, "s", "f", "p");
  // A target without a layout has no way to store the parts, so even a small valid source is
  // refused.
  EXPECT_FALSE(RpcFrame::Allocate(Format::UNDEFINED)->ParseFrom(*src));

  // A legacy frame at the payload limit has a version-2 body over the limit.
  RpcFramePtr full = RpcFrame::Allocate(Format::LEGACY);
  // Version 2 has to fit the payload, one stream control byte and three chunk headers into the
  // body limit, which puts it 25 bytes over. The tentative layout bounds the payload alone, so the
  // same parts are accepted there.
  full->AddChunkDescriptor(ChunkHeader::STREAM_CONTROL, 1);
  full->AddChunkDescriptor(ChunkHeader::FRAME, 0);
  full->AddChunkDescriptor(ChunkHeader::PAYLOAD, kRpcMaxBodySize);
  full->AlignWithChunkDescriptors();
  EXPECT_FALSE(RpcFrame::Allocate(Format::VERSION_2)->ParseFrom(*full));
  EXPECT_TRUE(RpcFrame::Allocate(Format::TENTATIVE)->ParseFrom(*full));
}

// Replacement works in place. Data of equal or smaller size is accepted, the size byte in the
// header is updated and the later parts move down, so "Z" turns 02 aabb into 01 5a with ccddee
// directly after it. Longer data is refused and the frame keeps its old bytes.
TEST(RpcFrameReplace, LegacyStreamControl) {
  struct Case {
    std::string data;
    bool ok;
    std::string hex_after;
  } cases[] = {
      {"XY", true, std::string("00 02 0300 04000000 ") + kIdHex + " 5859 ccddee 01020304"},
      {"Z", true, std::string("00 01 0300 04000000 ") + kIdHex + " 5a ccddee 01020304"},
      {"", true, std::string("00 00 0300 04000000 ") + kIdHex + " ccddee 01020304"},
      {"XYZ", false, kLayouts[0].hex},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    RpcFramePtr f = Build(Format::LEGACY, Unhex("aabb"), Unhex("ccddee"), Unhex("01020304"));
    zyn::array_view<const unsigned char> v(reinterpret_cast<const unsigned char*>(c.data.data()), c.data.size());
    EXPECT_EQ(f->ReplaceChunk(ChunkHeader::STREAM_CONTROL, v), c.ok);
    EXPECT_EQ(Hex(*f), Hex(reinterpret_cast<const uint8_t*>(Unhex(c.hex_after).data()), Unhex(c.hex_after).size()));
    EXPECT_EQ(ViewString(f->stream_control_view()), c.ok ? c.data : Unhex("aabb"));
    EXPECT_EQ(ViewString(f->payload_view()), Unhex("01020304"));
  }
  RpcFramePtr f = Build(Format::LEGACY, "ab", "c", "d");
  // In a legacy frame the frame message cannot be replaced, not even by an empty view that would
  // fit. A frame without a layout refuses stream control as well.
  EXPECT_FALSE(f->ReplaceChunk(ChunkHeader::FRAME, zyn::array_view<const unsigned char>()));
  EXPECT_FALSE(RpcFrame::Allocate(Format::UNDEFINED)
                   ->ReplaceChunk(ChunkHeader::STREAM_CONTROL, zyn::array_view<const unsigned char>()));
}

// A shorter replacement must lower both the chunk's own length and the body size in the header,
// and close the gap by moving what follows. A frame with no stream control chunk reports success
// and stays unchanged, so true does not prove that the data was stored. With duplicates the last
// chunk is replaced, since that is the one readers see.
TEST(RpcFrameReplace, Version2StreamControl) {
  TracesMsg traces;
  // A real record, so the trace chunk after the stream control has contents to move. The
  // comparison of received_traces() sizes below then shows that it is still found at its new
  // place.
  traces.add_traces()->set_trace_point(2002);
  const std::string trace_data = traces.SerializeAsString();
  struct Case {
    const char* name;
    std::string body;
    std::string data;
    bool ok;
    std::string body_after;
  } cases[] = {
      {"same length", Chunk(2, "abc") + Chunk(3, "f") + Chunk(1, "p"), "xyz", true,
       Chunk(2, "xyz") + Chunk(3, "f") + Chunk(1, "p")},
      {"shorter", Chunk(2, "abc") + Chunk(3, "f") + Chunk(1, "p"), "x", true,
       Chunk(2, "x") + Chunk(3, "f") + Chunk(1, "p")},
      {"longer", Chunk(2, "abc") + Chunk(3, "f"), "wxyz", false, Chunk(2, "abc") + Chunk(3, "f")},
      {"no such chunk", Chunk(3, "f") + Chunk(1, "p"), "x", true, Chunk(3, "f") + Chunk(1, "p")},
      {"last chunk", Chunk(3, "f") + Chunk(2, "abc"), "", true, Chunk(3, "f") + Chunk(2, "")},
      {"duplicate: the part that counts", Chunk(2, "one") + Chunk(2, "two"), "2", true,
       Chunk(2, "one") + Chunk(2, "2")},
      {"trailing bytes kept", Chunk(2, "abc") + "tail", "x", true, Chunk(2, "x") + "tail"},
      {"trace chunk re-read", Chunk(2, "abc") + Chunk(4, trace_data), "x", true, Chunk(2, "x") + Chunk(4, trace_data)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ReadFrameBytes(V2Bytes(c.body));
    ASSERT_TRUE(r.body_ok);
    zyn::array_view<const unsigned char> v(reinterpret_cast<const unsigned char*>(c.data.data()), c.data.size());
    EXPECT_EQ(r.frame->ReplaceChunk(ChunkHeader::STREAM_CONTROL, v), c.ok);
    const std::string want = V2Bytes(c.body_after);
    EXPECT_EQ(Hex(*r.frame), Hex(reinterpret_cast<const uint8_t*>(want.data()), want.size()));
    // The frame reads back the same as one received with the new bytes.
    auto again = ReadFrameBytes(want);
    EXPECT_EQ(ViewString(r.frame->stream_control_view()), ViewString(again.frame->stream_control_view()));
    EXPECT_EQ(ViewString(r.frame->frame_view()), ViewString(again.frame->frame_view()));
    EXPECT_EQ(ViewString(r.frame->payload_view()), ViewString(again.frame->payload_view()));
    // Compares the number of trace lists, not their contents; the bytes themselves were already
    // matched above.
    EXPECT_EQ(r.frame->received_traces().size(), again.frame->received_traces().size());
  }
}

TEST(RpcFrameFinalize, AppendsTheTraceChunkToVersion2Only) {
  RpcFramePtr v2 = Build(Format::VERSION_2, "s", "f", "p");
  const std::string before = Hex(*v2);
  v2->Finalize(false);
  EXPECT_EQ(Hex(*v2), before);
  v2->Finalize(true);  // trace flag off: an empty trace chunk
  // The expected length is written out because the view is built from a pointer and a size: a
  // 24-byte header, three chunks of 8 + 1 bytes, and the bare 8-byte header of the empty trace
  // chunk.
  EXPECT_EQ(Hex(*v2), Hex(reinterpret_cast<const uint8_t*>(
                              V2Bytes(Chunk(2, "s") + Chunk(3, "f") + Chunk(1, "p") + Chunk(4, "")).data()),
                          24 + 3 * 9 + 8));

  RpcFramePtr legacy = Build(Format::LEGACY, "s", "f", "p");
  const std::string legacy_before = Hex(*legacy);
  // Tracing is on and a record exists, so the unchanged bytes come from the legacy layout, which
  // has no place for a trace chunk, and not from a lack of records.
  legacy->set_trace_enabled(true);
  legacy->Trace(RpcFrame::TracePoint::WRITE);
  legacy->Finalize(true);
  EXPECT_EQ(Hex(*legacy), legacy_before);
}

TEST(RpcFrameFinalize, TraceRecordsTravelToTheReader) {
  RpcFramePtr f = Build(Format::VERSION_2, "s", "f", std::string(100, 'p'));
  f->set_trace_enabled(true);
  // Remembered before the records are taken, so that the pointer comparison after Finalize notices
  // if appending the trace chunk had to move the frame.
  const void* storage = f->data();
  f->Trace(RpcFrame::TracePoint::ALLOCATE_ON_SEND);
  f->Trace(RpcFrame::TracePoint::WRITE);
  f->Finalize(true);
  EXPECT_EQ(static_cast<const void*>(f->data()), storage);  // the reserve held the chunk

  auto r = ReadFrameBytes(std::string(reinterpret_cast<const char*>(f->data()), f->size()));
  ASSERT_TRUE(r.body_ok);
  EXPECT_EQ(ViewString(r.frame->payload_view()), std::string(100, 'p'));
  ASSERT_EQ(r.frame->received_traces().size(), 1u);
  const TracesMsg& got = r.frame->received_traces()[0];
  ASSERT_EQ(got.traces_size(), 2);
  EXPECT_EQ(got.traces(0).trace_point(), 2002);
  EXPECT_EQ(got.traces(1).trace_point(), 2008);
  // Seconds and nanoseconds are joined into one nanosecond count, the unit of last_trace_time().
  // The second record is the later one, so its time must survive the trip without rounding.
  EXPECT_EQ(got.traces(1).timestamp().seconds() * 1000000000 + got.traces(1).timestamp().nanos(), f->last_trace_time());
}

// A trace chunk that would push the body over the limit is left out, so that
// the peer does not refuse the whole frame.
TEST(RpcFrameFinalize, TraceChunkNeverPushesTheBodyOverTheLimit) {
  RpcFramePtr f = RpcFrame::Allocate(Format::VERSION_2);
  f->AddChunkDescriptor(ChunkHeader::STREAM_CONTROL, 0);
  f->AddChunkDescriptor(ChunkHeader::FRAME, 0);
  // Three chunk headers and this payload make a body four bytes short of the limit. Even an empty
  // trace chunk needs 8 bytes and would end four bytes over it, so size, header and chunk count
  // must all stay as they were before Finalize.
  f->AddChunkDescriptor(ChunkHeader::PAYLOAD, kRpcMaxBodySize - 3 * kRpcChunkHeaderSize - 4);
  f->AlignWithChunkDescriptors();
  f->Finalize(true);
  EXPECT_EQ(f->size(), 24 + kRpcMaxBodySize - 4);
  EXPECT_EQ(f->header().body_size, kRpcMaxBodySize - 4);
  EXPECT_EQ(f->chunks().size(), 3u);
}

// A complete type 4 chunk holding one record with the given time. The values are not normalised,
// which lets callers pass the extremes of both integer types.
std::string TraceChunkAt(int64_t seconds, int32_t nanos) {
  TracesMsg traces;
  TraceMsg* t = traces.add_traces();
  t->mutable_timestamp()->set_seconds(seconds);
  t->mutable_timestamp()->set_nanos(nanos);
  t->set_trace_point(1001);
  return Chunk(4, traces.SerializeAsString());
}

TEST(RpcFrameTrace, IsDelayed) {
  RpcFramePtr untraced = Build(Format::VERSION_2, "", "", "");
  untraced->Trace(RpcFrame::TracePoint::WRITE);
  EXPECT_FALSE(untraced->IsDelayed(0));

  // Own records taken back to back: no whole second between them.
  RpcFramePtr own = Build(Format::VERSION_2, "", "", "");
  own->set_trace_enabled(true);
  own->Trace(RpcFrame::TracePoint::ALLOCATE_ON_SEND);
  EXPECT_FALSE(own->IsDelayed(0));  // one record, nothing received
  own->Trace(RpcFrame::TracePoint::WRITE);
  // The delay is counted in whole seconds and compared with "at least". Two records taken back to
  // back are 0 seconds apart, which meets threshold 0 but not 1.
  EXPECT_TRUE(own->IsDelayed(0));
  EXPECT_FALSE(own->IsDelayed(1));
  own->Trace(RpcFrame::TracePoint::WRITE);
  own->Trace(RpcFrame::TracePoint::WRITE);
  EXPECT_FALSE(own->IsDelayed(0));  // four records

  // Cut to whole seconds, so the real time may be up to a second later. A record stamped now_s - 6
  // plus half a second is therefore between 5.5 and 6.5 seconds old, which is why the thresholds
  // are 5 and 7 and not 6.
  const int64_t now_s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Half a second ahead: a part of a second truncates to zero whole seconds.
  const int64_t ahead_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count() +
      500000000;
  // The received record is measured against this frame's own last record. If the last trace list
  // is empty there is nothing to measure from, even when an earlier list has an old record. The
  // extremes need arithmetic wider than 64 bits: the distance from the smallest int64 second to
  // now does not fit in an int64. It is still below the largest uint64, so the huge threshold is
  // not met.
  struct Case {
    const char* name;
    std::string body;
    uint64_t threshold;
    bool delayed;
  } cases[] = {
      {"sender 5.5 s ago, threshold 5", TraceChunkAt(now_s - 6, 500000000), 5, true},
      {"sender 5.5 s ago, threshold 7", TraceChunkAt(now_s - 6, 500000000), 7, false},
      {"last received list empty", TraceChunkAt(now_s - 60, 0) + Chunk(4, ""), 1, false},
      {"sender in the future", TraceChunkAt(now_s + 60, 0), 0, false},
      {"sender under a second ahead, threshold 0",
       TraceChunkAt(ahead_ns / 1000000000, static_cast<int32_t>(ahead_ns % 1000000000)), 0, true},
      {"sender under a second ahead, threshold 1",
       TraceChunkAt(ahead_ns / 1000000000, static_cast<int32_t>(ahead_ns % 1000000000)), 1, false},
      {"extreme past", TraceChunkAt(std::numeric_limits<int64_t>::min(), std::numeric_limits<int32_t>::min()), 3, true},
      {"extreme past, huge threshold", TraceChunkAt(std::numeric_limits<int64_t>::min(), 0),
       std::numeric_limits<uint64_t>::max(), false},
      {"extreme future", TraceChunkAt(std::numeric_limits<int64_t>::max(), std::numeric_limits<int32_t>::max()), 0,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ReadFrameBytes(V2Bytes(c.body));
    ASSERT_TRUE(r.body_ok);
    r.frame->set_trace_enabled(true);
    r.frame->Trace(RpcFrame::TracePoint::ALLOCATE_ON_RECEIVE);
    EXPECT_EQ(r.frame->IsDelayed(c.threshold), c.delayed);
    // Nothing is compared here; the call is made so that printing also runs with the extreme
    // timestamps.
    r.frame->PrintTraceInfo();
  }
}

// Protobuf wire pieces for hand-made trace lists.
std::string Varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out += static_cast<char>(v | 0x80);
    v >>= 7;
  }
  return out + static_cast<char>(v);
}
// The tag is written as one byte, so it must stay below 0x80. 0x0A means field 1 with a length
// prefix; in VarintField 0x08, 0x10 and 0x18 are fields 1, 2 and 3 holding varints.
std::string LenField(uint8_t tag, const std::string& data) {
  return std::string(1, static_cast<char>(tag)) + Varint(data.size()) + data;
}
std::string VarintField(uint8_t tag, uint64_t v) { return std::string(1, static_cast<char>(tag)) + Varint(v); }
// Nanos is wider than the 32 bits of the real field, so tests can send bits the decoder has to
// drop. Negative values are converted to 64-bit unsigned first and so take ten bytes, as protobuf
// writes them.
std::string Stamp(int64_t seconds, int64_t nanos) {
  return VarintField(0x08, static_cast<uint64_t>(seconds)) + VarintField(0x10, static_cast<uint64_t>(nanos));
}
// The outer field is one record in the list, the inner one its timestamp, followed by the trace
// point. Going through int64_t extends the sign before the value becomes unsigned.
std::string Entry(const std::string& stamp, int32_t point = 2008) {
  return LenField(0x0A, LenField(0x0A, stamp) + VarintField(0x10, static_cast<uint64_t>(int64_t{point})));
}

// The sender's time IsDelayed measures from, as the generated decoder reads
// the last trace list; nullopt when there is no such record.
std::optional<__int128> DecodedLastTime(const std::string& list) {
  TracesMsg traces;
  traces.ParseFromString(list);  // a damaged list keeps what was read
  if (traces.traces_size() == 0) return std::nullopt;
  const TraceMsg& t = traces.traces(traces.traces_size() - 1);
  // A record without a timestamp reads as second 0, so it counts as sent in 1970 and not as
  // absent; just an empty list gives nullopt. The product is formed in 128 bits because seconds
  // near the int64 limits would overflow when multiplied by 1000000000.
  return static_cast<__int128>(t.timestamp().seconds()) * 1000000000 + t.timestamp().nanos();
}

// Received trace chunks are not decoded for the delay check; whatever the
// bytes, the answer is the one the decoded list gives.
TEST(RpcFrameTrace, IsDelayedReadsReceivedBytesAsTheDecoderDoes) {
  const int64_t now_s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // This stamp is about six seconds old and the next one ten minutes, so the thresholds 5, 7 and
  // 1000 below can tell which record, and which list, the answer was taken from.
  const std::string recent = Stamp(now_s - 6, 500000000);
  const std::string old = Stamp(now_s - 600, 0);
  // No expected answer is stored; each case is judged by what the decoder makes of it. Damage ends
  // decoding where it occurs, so a broken earlier record hides a good later one. The lengths given
  // to std::string matter because some literals contain zero bytes. In "two-byte tag", 8A 00 is a
  // longer spelling of 0A and the next zero is its length, an empty record.
  struct Case {
    const char* name;
    std::string list;
  } cases[] = {
      {"one record", Entry(recent)},
      {"last of several counts", Entry(old) + Entry(old) + Entry(recent)},
      {"earlier recent, last old", Entry(recent) + Entry(old)},
      {"empty list", ""},
      {"record without timestamp", LenField(0x0A, VarintField(0x10, 2008))},
      {"empty record", LenField(0x0A, "")},
      {"seconds only", Entry(VarintField(0x08, static_cast<uint64_t>(now_s - 6)))},
      {"nanos only", Entry(VarintField(0x10, 5))},
      {"negative nanos", Entry(Stamp(now_s - 6, -999999999))},
      {"nanos with high bits", Entry(Stamp(now_s - 6, (int64_t{1} << 40) + 7))},
      {"negative seconds", Entry(Stamp(-5, 0))},
      {"timestamp fields reversed", Entry(VarintField(0x10, 1) + VarintField(0x08, static_cast<uint64_t>(now_s - 6)))},
      {"trace point first", LenField(0x0A, VarintField(0x10, 2008) + LenField(0x0A, recent))},
      {"timestamp twice: merged", LenField(0x0A, LenField(0x0A, old) + LenField(0x0A, VarintField(0x10, 3)))},
      {"seconds twice: the last wins",
       Entry(VarintField(0x08, 1) + VarintField(0x08, static_cast<uint64_t>(now_s - 6)))},
      {"unknown field in record", LenField(0x0A, LenField(0x0A, recent) + VarintField(0x18, 1))},
      {"unknown field in list", Entry(recent) + VarintField(0x10, 9)},
      {"timestamp as varint", LenField(0x0A, VarintField(0x08, 5))},
      {"truncated record", Entry(recent).substr(0, 6)},
      {"record longer than list", std::string("\x0A\x7F", 2) + recent},
      {"damaged earlier record", LenField(0x0A, std::string("\x0A\x03\x08\xFF\xFF", 5)) + Entry(recent)},
      {"eleven-byte varint",
       Entry(VarintField(0x08, 1) + std::string("\x10\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01", 12))},
      {"ten-byte varint, top bits set", Entry(std::string("\x08\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x7F", 11))},
      {"ten-byte varint, top bit only",
       Entry(std::string("\x08\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01", 11) + VarintField(0x10, 5))},
      {"nine-byte varint", Entry(std::string("\x08\x80\x80\x80\x80\x80\x80\x80\x80\x01", 10))},
      {"two-byte tag", Entry(recent) + std::string("\x8A\x00\x00", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Another trace list before it: only the last chunk counts.
    auto r = ReadFrameBytes(V2Bytes(Chunk(4, Entry(recent)) + Chunk(2, "s") + Chunk(4, c.list)));
    ASSERT_TRUE(r.body_ok);
    r.frame->set_trace_enabled(true);
    r.frame->Trace(RpcFrame::TracePoint::ALLOCATE_ON_RECEIVE);
    const std::optional<__int128> sent = DecodedLastTime(c.list);
    // 2 to the power of 40 seconds is far more than the time since 1970, so even a record that
    // reads as second 0 is not delayed at that threshold, though it is at 1000.
    for (uint64_t threshold : {uint64_t{0}, uint64_t{5}, uint64_t{7}, uint64_t{1000}, uint64_t{1} << 40}) {
      bool want = false;
      if (sent) {
        // Integer division rounds toward zero, so a sender less than a second ahead counts as 0
        // seconds. The sign is tested before the cast to unsigned; a negative count would
        // otherwise turn into a huge delay.
        const __int128 seconds = (static_cast<__int128>(r.frame->last_trace_time()) - *sent) / 1000000000;
        want = seconds >= 0 && static_cast<unsigned __int128>(seconds) >= threshold;
      }
      EXPECT_EQ(r.frame->IsDelayed(threshold), want) << "threshold " << threshold;
    }
    // The lists decode all the same when asked for.
    ASSERT_EQ(r.frame->received_traces().size(), 2);
    TracesMsg want_list;
    want_list.ParseFromString(c.list);
    EXPECT_EQ(r.frame->received_traces()[1].SerializeAsString(), want_list.SerializeAsString());
  }
}

// The own records go out exactly as the generated serialiser writes them.
TEST(RpcFrameFinalize, TraceChunkBytesAreTheSerialisedRecords) {
  // Several counts, with the trace points alternating, so that a record's length, position or
  // order going wrong would change the bytes.
  for (int records : {1, 3, 7}) {
    SCOPED_TRACE(records);
    RpcFramePtr f = Build(Format::VERSION_2, "s", "f", "p");
    f->set_trace_enabled(true);
    for (int i = 0; i < records; ++i) f->Trace(i % 2 ? RpcFrame::TracePoint::WRITE : RpcFrame::TracePoint::FORWARD);
    f->Finalize(true);
    ASSERT_EQ(f->chunks().size(), 4u);
    const RpcFrame::Chunk& trace = f->chunks().back();
    EXPECT_EQ(trace.header.type, ChunkHeader::TRACE);
    ASSERT_EQ(f->traces().traces_size(), records);
    EXPECT_EQ(ViewString(f->ChunkDataView(trace)), f->traces().SerializeAsString());
    // A record taken after the messages were made shows up in them too.
    f->Trace(RpcFrame::TracePoint::WRITE);
    // Reading traces() above already produced the messages once. This check makes sure that result
    // is not kept as final: the new record appears at index `records`, after the old ones.
    EXPECT_EQ(f->traces().traces_size(), records + 1);
    EXPECT_EQ(f->traces().traces(records).trace_point(), 2008);
  }
}

// A frame read from the network starts with room for a small body: sizing it
// for the body keeps the storage where the header was read.
TEST(RpcFrameRead, SmallBodyKeepsTheHeaderStorage) {
  // The largest size leaves exactly the trace reserve free after header and body, so the
  // Finalize(true) at the end must also fit without moving the frame. The other two sizes are an
  // empty body and an ordinary small one.
  for (size_t body : {size_t{0}, size_t{100}, kRpcReadReserve - kRpcFrameHeaderSize - kRpcTraceChunkReserve}) {
    SCOPED_TRACE(body);
    // The payload is 8 bytes shorter than the body to leave room for its chunk header. An empty
    // body has no chunk at all, hence the separate branch, which also avoids 0 - 8 wrapping
    // around.
    const std::string bytes = V2Bytes(body == 0 ? "" : Chunk(1, std::string(body - 8, 'p')));
    RpcFramePtr f = RpcFrame::Allocate(Format::UNDEFINED);
    f->PrepareToReadHeader();
    const uint8_t* storage = f->data();
    std::memcpy(f->header_view().data(), bytes.data(), kRpcFrameHeaderSize);
    ASSERT_TRUE(f->PrepareToReadBody());
    EXPECT_EQ(f->data(), storage);
    ASSERT_EQ(f->body_view().size(), body);
    std::memcpy(f->body_view().data(), bytes.data() + kRpcFrameHeaderSize, body);
    EXPECT_TRUE(f->ParseBody());
    f->Finalize(true);
    EXPECT_EQ(f->data(), storage);
  }
}

}  // namespace
}  // namespace rpc
}  // namespace zyn
