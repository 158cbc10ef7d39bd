/*
 * Tests how a ZynRpcMessage becomes a frame and comes back, in the legacy, tentative and version 2
 * layouts. A message has three parts: stream control, frame message and payload. Serialize writes
 * them into a frame, ReadFrameBytes replays the receive steps on its bytes, and Deserialize
 * decodes the two protobuf parts while the payload stays inside the received frame. Serialize
 * refuses with a null frame and Deserialize with false, and the tests also look for the matching
 * log text. The remaining tests cover field presence, sharing between copies, trace records and
 * the channel priority conversions.
 */
#include "rpc/wire/zyn_rpc_message.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "logging/logger.h"
#include "rpc/wire/channel_priority.h"
#include "tests/logging/capture_log.h"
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

zyn::SharedBufferPtr Buffer(const std::string& bytes) {
  zyn::SharedBufferPtr b(new zyn::SharedBuffer(bytes.size()));
  // The guard keeps a possibly null pointer away from memcpy, which does not allow one even for
  // zero bytes.
  if (!bytes.empty()) std::memcpy(b->data(), bytes.data(), bytes.size());
  return b;
}

using ::zyn::logging::testing::CaptureLog;

// Copies the bytes out, so the reading side shares no memory with the frame that was sent.
std::string FrameBytes(const RpcFrame& f) { return std::string(reinterpret_cast<const char*>(f.data()), f.size()); }

// Writes `msg`, reads the bytes back as a receiver does and decodes them.
ZynRpcMessage RoundTrip(const ZynRpcMessage& msg, Format format) {
  RpcFramePtr f = msg.Serialize(format);
  EXPECT_TRUE(f);
  ZynRpcMessage out;
  // EXPECT does not stop the test, so a refused message returns an empty result here instead of
  // dereferencing a null frame.
  if (!f) return out;
  auto r = ReadFrameBytes(FrameBytes(*f));
  EXPECT_TRUE(r.body_ok);
  EXPECT_TRUE(out.Deserialize(r.frame));
  return out;
}

// Stream control {service: "s"}, frame message {rpc_control {call_id: 5,
// has_payload: true}}, payload "xyz", checked by hand.
TEST(ZynRpcMessageSerialize, LayoutsMatchHandCheckedHex) {
  ZynRpcMessage msg;
  msg.mutable_stream_control()->set_service("s");
  msg.set_call_id(5);
  msg.set_payload(Buffer("xyz"));
  msg.set_stream_id(TestStreamId());
  // The legacy row starts with 00, then the part sizes in little-endian order: 03 for stream
  // control, 0600 for the frame message and 03000000 for the payload. Tentative differs only in
  // its first byte, 81. Version 2 gives the body size instead, 0x24 = 36: three chunk headers of 8
  // bytes plus 3 + 6 + 3 bytes of parts. Each chunk header is a type and a size, 4 bytes each,
  // with type 2 for stream control, 3 for the frame message and 1 for the payload.
  struct Case {
    Format format;
    const char* hex;
  } cases[] = {
      {Format::LEGACY, "00 03 0600 03000000 00112233445566778899aabbccddeeff 0a0173 1a0408052001 78797a"},
      {Format::TENTATIVE, "81 03 0600 03000000 00112233445566778899aabbccddeeff 0a0173 1a0408052001 78797a"},
      {Format::VERSION_2,
       "01000000 24000000 00112233445566778899aabbccddeeff"
       " 02000000 03000000 0a0173 03000000 06000000 1a0408052001 01000000 03000000 78797a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(RpcFrame::FrameFormatToCStr(c.format));
    RpcFramePtr f = msg.Serialize(c.format);
    ASSERT_TRUE(f);
    const std::string want = Unhex(c.hex);
    // Both sides are compared as hex, so a mismatch prints readable bytes.
    EXPECT_EQ(Hex(*f), Hex(reinterpret_cast<const uint8_t*>(want.data()), want.size()));
    EXPECT_EQ(f->format(), c.format);
  }
  // UNDEFINED names no layout to write; it serves for frames whose format is only learned by
  // reading the header.
  EXPECT_FALSE(msg.Serialize(Format::UNDEFINED));
}

TEST(ZynRpcMessageSerialize, RoundTripKeepsEveryField) {
  ZynRpcMessage msg;
  msg.mutable_stream_control()->set_service("quorix.zyn.Echo");
  msg.mutable_stream_control()->set_open_stream(true);
  msg.set_priority(RPC_STREAM_PRIORITY_HIGH);
  msg.set_destination("zyn://hub-1");
  msg.set_stream_byte_offset(123456789012ull);
  msg.set_connection_byte_offset(42);
  msg.set_call_id(7);
  msg.set_method_name("quorix.zyn.Echo/Say");
  auto* h = msg.mutable_header()->add_headers();
  h->set_key("k");
  h->set_value("v");
  msg.set_stream_id(TestStreamId());
  // 70000 bytes do not fit in 16 bits, so the upper half of the payload size field is exercised as
  // well.
  msg.set_payload(Buffer(std::string(70000, 'p')));
  for (Format format : {Format::LEGACY, Format::TENTATIVE, Format::VERSION_2}) {
    SCOPED_TRACE(RpcFrame::FrameFormatToCStr(format));
    ZynRpcMessage got = RoundTrip(msg, format);
    // Comparing the serialized parts covers each field set above, and would also show a field that
    // one side has and the other lacks.
    EXPECT_EQ(got.stream_control().SerializeAsString(), msg.stream_control().SerializeAsString());
    EXPECT_EQ(got.frame().SerializeAsString(), msg.frame().SerializeAsString());
    EXPECT_EQ(got.stream_id(), TestStreamId());
    // Tentative frames report version 1 just like version 2 frames, so the version alone does not
    // tell these two layouts apart.
    EXPECT_EQ(got.frame_version(), format == Format::LEGACY ? 0u : 1u);
    EXPECT_TRUE(got.open_stream());
    EXPECT_FALSE(got.close_stream());
    EXPECT_EQ(got.priority(), RPC_STREAM_PRIORITY_HIGH);
    EXPECT_TRUE(got.has_stream_byte_offset());
    EXPECT_EQ(got.stream_byte_offset(), 123456789012ull);
    EXPECT_TRUE(got.has_payload());
    EXPECT_TRUE(got.has_frame());
    EXPECT_TRUE(got.has_stream_control());
    // The payload is read in place, inside the received frame.
    auto payload = got.get_payload();
    EXPECT_EQ(ViewString(payload), std::string(70000, 'p'));
    // The same address, not merely equal bytes, shows that decoding made no copy.
    EXPECT_EQ(payload.data(), got.rx_frame()->payload_view().data());
    EXPECT_EQ(got.payload_size(), 70000u);
  }
}

TEST(ZynRpcMessageSerialize, EmptyMessageStillWritesEveryChunk) {
  ZynRpcMessage msg;
  RpcFramePtr f = msg.Serialize(Format::VERSION_2);
  ASSERT_TRUE(f);
  // 48 is the 24-byte header plus three chunk headers of 8 bytes with nothing behind them. The
  // legacy frame below is 24 bytes, because its part sizes sit in the header itself.
  EXPECT_EQ(f->size(), 48u);
  ASSERT_EQ(f->chunks().size(), 3u);
  EXPECT_EQ(f->chunks()[2].header.type, ChunkHeader::PAYLOAD);
  EXPECT_EQ(f->chunks()[2].header.size, 0u);
  EXPECT_EQ(msg.Serialize(Format::LEGACY)->size(), 24u);
}

// A stream control whose serialized size is `size`, from the service name.
StreamControlMsg StreamControlOfSize(size_t size) {
  StreamControlMsg sc;
  // The name costs a tag and a length of one or two bytes on top of its text, so the search goes
  // down from size: for 255 it stops at 252 characters, 1 + 2 + 252. Some sizes cannot be hit,
  // since the length grows to two bytes at 128 characters; those end in the failure below.
  for (size_t n = size; n > 0; --n) {
    sc.set_service(std::string(n, 's'));
    if (sc.ByteSizeLong() == size) return sc;
  }
  ADD_FAILURE() << "no stream control of size " << size;
  return sc;
}

FrameMsg FrameOfSize(size_t size) {
  FrameMsg fr;
  // The decrement inside the condition lets the unsigned counter reach 0 without wrapping. A size
  // of 4 needs that last step: a tag and a length for the header, the same for an empty context,
  // and no text.
  for (size_t n = size + 1; n-- > 0;) {
    fr.mutable_header()->set_context(std::string(n, 'c'));
    if (fr.ByteSizeLong() == size) return fr;
  }
  ADD_FAILURE() << "no frame message of size " << size;
  return fr;
}

TEST(ZynRpcMessageSerialize, PartLimits) {
  // 255 and 65535 are the largest values of the one-byte and two-byte size fields in the legacy
  // header. Version 2 has 4-byte sizes but keeps the same limits. In the last two rows the 24
  // stands for three chunk headers and the 7 for parts of 3 + 4 bytes, so subtracting 6 instead
  // gives a body one byte over 64 MiB.
  struct Case {
    const char* name;
    size_t sc, fr, payload;
    Format format;
    bool ok;
    const char* log;
  } cases[] = {
      {"stream control 255", 255, 0, 0, Format::LEGACY, true, ""},
      {"stream control 256", 256, 0, 0, Format::VERSION_2, false,
       "ZynRpcMessage: Stream control size is over maximum (256/255) for {version: 0, flags: 00, "
       "stream_control_size: 0, frame_size: 0, payload_size: 0, stream_id: 00112233-4455-6677-8899-aabbccddeeff}"},
      {"frame 65535", 0, 65535, 0, Format::VERSION_2, true, ""},
      {"frame 65536", 0, 65536, 0, Format::LEGACY, false, "ZynRpcMessage: Frame size is over maximum (65536/65535)"},
      {"legacy payload 64 MiB", 0, 0, kRpcMaxBodySize, Format::LEGACY, true, ""},
      {"legacy payload 64 MiB + 1", 0, 0, kRpcMaxBodySize + 1, Format::LEGACY, false,
       "ZynRpcMessage: Payload size is over maximum (67108865/67108864)"},
      // The whole version-2 body is bounded: chunk headers and parts count.
      {"version 2 body 64 MiB", 3, 4, kRpcMaxBodySize - 24 - 7, Format::VERSION_2, true, ""},
      {"version 2 body 64 MiB + 1", 3, 4, kRpcMaxBodySize - 24 - 6, Format::VERSION_2, false,
       "ZynRpcMessage: Body size is over maximum (67108865/67108864)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZynRpcMessage msg;
    msg.set_stream_id(TestStreamId());
    if (c.sc) *msg.mutable_stream_control() = StreamControlOfSize(c.sc);
    // The contents are left alone, because only the size matters for the limits.
    if (c.payload) msg.set_payload(zyn::SharedBufferPtr(new zyn::SharedBuffer(c.payload)));
    // Exact frame-message sizes: drop the has_payload flag set above.
    msg.mutable_frame()->Clear();
    if (c.fr) *msg.mutable_frame() = FrameOfSize(c.fr);
    RpcFramePtr f;
    // The frame is assigned inside the lambda, so one call yields both the result and what it
    // logged.
    const std::string log = CaptureLog([&] { f = msg.Serialize(c.format); });
    EXPECT_EQ(static_cast<bool>(f), c.ok);
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    if (f && c.format == Format::VERSION_2) {
      // The body view takes in the chunk headers too, so this bounds all that follows the frame
      // header.
      EXPECT_LE(f->body_view().size(), kRpcMaxBodySize);
    }
  }
}

// Judges the text by lead and continuation bytes, which is enough to notice a character cut in
// half.
bool IsValidUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the length: 0xc3 >> 5 is 6, so two bytes. A stray
    // continuation byte matches no pattern and yields 0, which is refused.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// Stream control may take 255 bytes, and the reason gets what the other fields leave. Service
// "svc" leaves 244 bytes, so the longer "svcs" leaves 243, which two-byte characters fill only up
// to 242, and "sv" leaves 245, which four-byte ones fill up to 244. A 250-byte service takes 253
// bytes and the close flag 2, exactly 255, so the reason goes entirely. With 260 bytes the rest
// alone is too big, and Serialize refuses.
TEST(ZynRpcMessageSerialize, LongCloseReasonIsCutToFit) {
  struct Case {
    const char* name;
    std::string service;
    std::string reason;
    bool ok;
    size_t kept;  // bytes of the reason written
  } cases[] = {
      {"ascii", "svc", std::string(300, 'r'), true, 253 - 9},
      // 2-byte characters: the cut backs off to a character boundary.
      {"two-byte characters", "svcs",
       [] {
         std::string s;
         for (int i = 0; i < 150; ++i) s += "\xc3\xa9";
         return s;
       }(),
       true, 242},
      {"four-byte characters", "sv",
       [] {
         std::string s;
         for (int i = 0; i < 80; ++i) s += "\xf0\x9f\x98\x80";
         return s;
       }(),
       true, 244},
      {"no room: removed", std::string(250, 's'), std::string(10, 'r'), true, 0},
      {"still too big without it", std::string(260, 's'), "r", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZynRpcMessage msg;
    msg.mutable_stream_control()->set_service(c.service);
    msg.mutable_stream_control()->set_close_stream(true);
    msg.mutable_stream_control()->set_close_reason(c.reason);
    RpcFramePtr f = msg.Serialize(Format::VERSION_2);
    EXPECT_EQ(msg.stream_control().close_reason(), c.reason);  // the message keeps its text
    ASSERT_EQ(static_cast<bool>(f), c.ok);
    if (!f) continue;
    EXPECT_LE(f->stream_control_view().size(), kRpcMaxStreamControlSize);
    ZynRpcMessage got;
    auto r = ReadFrameBytes(FrameBytes(*f));
    ASSERT_TRUE(got.Deserialize(r.frame));  // proto3 strings must stay valid UTF-8
    const std::string& reason = got.stream_control().close_reason();
    EXPECT_EQ(reason.size(), c.kept);
    // What is kept must be an unchanged prefix, with nothing added to mark the cut.
    EXPECT_EQ(reason, c.reason.substr(0, c.kept));
    EXPECT_TRUE(IsValidUtf8(reason));
    // Only the reason may suffer; the close flag and the service have to arrive whole.
    EXPECT_TRUE(got.close_stream());
    EXPECT_EQ(got.service(), c.service);
  }
}

TEST(ZynRpcMessageDeserialize, RefusesPartsThatDoNotParse) {
  // 0a05616263 announces five bytes but brings three. In 0a02c328 the lead byte c3 is followed by
  // 28, which is no continuation byte. 0f has wire type 7, which protobuf does not define, and
  // 1a0408 announces four nested bytes but has one.
  struct Case {
    const char* name;
    std::string sc, fr;
    bool ok;
  } cases[] = {
      {"empty parts", "", "", true},
      {"truncated stream control", Unhex("0a05616263"), "", false},
      {"invalid utf-8 service", Unhex("0a02c328"), "", false},
      {"bad wire type in frame", "", Unhex("0f"), false},
      {"truncated nested frame", "", Unhex("1a0408"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The frame is put together by hand, since Serialize would not write broken parts. All sizes
    // are declared first, and the views are filled only after the frame has been aligned with
    // them.
    RpcFramePtr f = RpcFrame::Allocate(Format::LEGACY);
    f->AddChunkDescriptor(ChunkHeader::STREAM_CONTROL, c.sc.size());
    f->AddChunkDescriptor(ChunkHeader::FRAME, c.fr.size());
    f->AddChunkDescriptor(ChunkHeader::PAYLOAD, 0);
    f->AlignWithChunkDescriptors();
    if (!c.sc.empty()) std::memcpy(f->stream_control_view().data(), c.sc.data(), c.sc.size());
    if (!c.fr.empty()) std::memcpy(f->frame_view().data(), c.fr.data(), c.fr.size());
    ZynRpcMessage msg;
    std::string log = CaptureLog([&] { EXPECT_EQ(msg.Deserialize(f), c.ok); });
    EXPECT_EQ(log.find("RPC400") != std::string::npos, !c.ok) << log;
    // A message that failed to decode must not hold on to the frame, or its payload would look
    // received.
    EXPECT_EQ(static_cast<bool>(msg.rx_frame()), c.ok);
  }
}

TEST(ZynRpcMessage, PayloadAccessors) {
  ZynRpcMessage msg;
  EXPECT_FALSE(msg.has_payload());
  EXPECT_EQ(msg.payload_size(), 0u);
  EXPECT_TRUE(msg.get_payload().empty());
  msg.set_payload(Buffer("abcd"));
  EXPECT_TRUE(msg.has_payload());
  // payload_size() counts an outgoing buffer, but get_payload() does not show it.
  EXPECT_TRUE(msg.get_payload().empty());  // only a received frame's payload
  msg.set_has_payload(false);
  EXPECT_FALSE(msg.has_payload());
  // Setting the flag to false removes the field instead of writing false, so it takes no room on
  // the wire. The buffer itself stays, as the size of 4 below shows; only clear_payload drops it.
  EXPECT_FALSE(msg.rpc_control().has_has_payload());
  EXPECT_EQ(msg.payload_size(), 4u);
  msg.clear_payload();
  EXPECT_EQ(msg.payload_size(), 0u);

  quorix::zyn::Timestamp ts;
  ts.set_seconds(9);
  // A protobuf message given as payload is stored in serialized form, so the size equals its
  // ByteSizeLong().
  msg.set_payload(&ts);
  EXPECT_TRUE(msg.has_payload());
  EXPECT_EQ(msg.payload_size(), ts.ByteSizeLong());
  EXPECT_EQ(serialize(ts)->size(), ts.ByteSizeLong());
}

TEST(ZynRpcMessage, CopiesShareFrameAndPayload) {
  ZynRpcMessage sent;
  sent.set_call_id(1);
  sent.set_payload(Buffer("payload"));
  ZynRpcMessage received = RoundTrip(sent, Format::VERSION_2);
  // The counts before copying serve as a baseline, so the checks below depend only on what the
  // copies add and release.
  const uint32_t frame_refs = received.rx_frame()->use_count();
  const uint32_t buffer_refs = sent.payload_buffer()->use_count();
  {
    ZynRpcMessage a = received;
    ZynRpcMessage b = sent;
    EXPECT_EQ(received.rx_frame()->use_count(), frame_refs + 1);
    EXPECT_EQ(sent.payload_buffer()->use_count(), buffer_refs + 1);
    a.set_call_id(2);  // protobuf parts are deep copies
    EXPECT_EQ(received.call_id(), 1u);
    EXPECT_EQ(a.get_payload().data(), received.get_payload().data());
  }
  EXPECT_EQ(received.rx_frame()->use_count(), frame_refs);
}

TEST(ZynRpcMessage, FieldPresence) {
  ZynRpcMessage msg;
  EXPECT_FALSE(msg.has_priority());
  EXPECT_FALSE(msg.has_destination());
  EXPECT_FALSE(msg.has_stream_byte_offset());
  EXPECT_FALSE(msg.has_connection_byte_offset());
  EXPECT_FALSE(msg.has_call_id());
  EXPECT_FALSE(msg.has_settings());
  EXPECT_FALSE(msg.has_frame());
  // Merely asking for the mutable submessage makes it present, though still empty.
  msg.mutable_stream_control()->mutable_stream_window_update();
  EXPECT_FALSE(msg.has_stream_byte_offset());  // the update without its offset
  // Zero and the empty string are real values here: presence depends on whether a field was set,
  // not on what it holds.
  msg.set_call_id(0);
  EXPECT_TRUE(msg.has_call_id());
  msg.set_destination("");
  EXPECT_TRUE(msg.has_destination());

  struct Case {
    int32_t wire;
    RpcStreamPriority priority;
  } cases[] = {{127, RPC_STREAM_PRIORITY_PELORIN},
               {100, RPC_STREAM_PRIORITY_HIGH},
               {64, RPC_STREAM_PRIORITY_NORMAL},
               {0, RPC_STREAM_PRIORITY_LOW}};
  for (const Case& c : cases) {
    // Writes the raw number into the protobuf part, so priority() has to fold values such as 100
    // that match no enumerator.
    msg.mutable_stream_control()->set_priority(c.wire);
    EXPECT_EQ(msg.priority(), c.priority) << c.wire;
  }
}

TEST(ZynRpcMessage, TracedMessageCarriesItsAllocationRecord) {
  ZynRpcMessage msg;
  msg.set_trace(true);
  RpcFramePtr f = msg.Serialize(Format::VERSION_2);
  ASSERT_TRUE(f->trace_enabled());
  // Serialize itself adds this first record to a traced message, before the caller traces
  // anything.
  ASSERT_EQ(f->traces().traces_size(), 1);
  EXPECT_EQ(f->traces().traces(0).trace_point(), 2002);
  f->Trace(RpcFrame::TracePoint::WRITE);
  // Finalize puts the collected records into the frame, so WRITE has to be traced before it. The
  // reader then finds one list holding both records.
  f->Finalize(true);
  auto r = ReadFrameBytes(FrameBytes(*f));
  ASSERT_EQ(r.frame->received_traces().size(), 1u);
  EXPECT_EQ(r.frame->received_traces()[0].traces_size(), 2);

  ZynRpcMessage untraced;
  EXPECT_EQ(untraced.Serialize(Format::VERSION_2)->traces().traces_size(), 0);
}

// Channels know only three levels, so pelorin becomes high and does not survive a trip there and
// back. Values that match no enumerator become normal in both directions; a stream value of 50 is
// therefore normal here, though numbers below 64 read from the wire as low.
TEST(ChannelPriority, Conversions) {
  struct {
    int32_t stream;
    RpcChannelPriority channel;
  } to_channel[] = {{32, RPC_CHANNEL_PRIORITY_LOW},
                    {64, RPC_CHANNEL_PRIORITY_NORMAL},
                    {96, RPC_CHANNEL_PRIORITY_HIGH},
                    {127, RPC_CHANNEL_PRIORITY_HIGH},
                    {50, RPC_CHANNEL_PRIORITY_NORMAL}};
  for (auto c : to_channel) {
    EXPECT_EQ(Priority_StreamToChannel(static_cast<RpcStreamPriority>(c.stream)), c.channel) << c.stream;
  }
  struct {
    int32_t channel;
    RpcStreamPriority stream;
  } to_stream[] = {{0, RPC_STREAM_PRIORITY_LOW},
                   {1, RPC_STREAM_PRIORITY_NORMAL},
                   {2, RPC_STREAM_PRIORITY_HIGH},
                   {3, RPC_STREAM_PRIORITY_NORMAL},
                   {-1, RPC_STREAM_PRIORITY_NORMAL}};
  for (auto c : to_stream) {
    EXPECT_EQ(Priority_ChannelToStream(static_cast<RpcChannelPriority>(c.channel)), c.stream) << c.channel;
  }
  EXPECT_STREQ(RpcChannelPriorityToCStr(RPC_CHANNEL_PRIORITY_LOW), "low");
  EXPECT_STREQ(RpcChannelPriorityToCStr(RPC_CHANNEL_PRIORITY_HIGH), "high");
  // The text function does not share that fallback: 3 converts to normal but prints as invalid.
  EXPECT_STREQ(RpcChannelPriorityToCStr(static_cast<RpcChannelPriority>(3)), "<RpcChannelPriority::INVALID>");
}

}  // namespace
}  // namespace rpc
}  // namespace zyn
