// The read loop of RpcConnection over a real socket, driven by a raw wire
// peer that writes frame bytes in pieces of its choosing: whatever the cuts
// (several frames in one read, a header or a body split across reads, a
// frame longer than one read takes in), every frame arrives whole and in
// order, and a bad frame behind good ones closes the connection after the
// good ones were handed on; a frame relayed inside the read callback is
// written before the next read starts.
#include <gtest/gtest.h>

#include "tests/rpc/connection/connection_harness.h"

namespace zyn::rpc::testing {
namespace {

struct Stream {
  boost::uuids::uuid id;
  std::string bytes;  // the open request, then the data messages
  std::vector<std::string> payloads;
};

// An open request to test.Sink and data messages carrying `sizes` bytes of
// payload each, alternating between the version-2 and legacy layouts.
Stream MakeStream(const std::vector<size_t>& sizes) {
  Stream s;
  s.id = NewStreamId();
  s.bytes = FrameBytes(OpenStreamMessage(s.id, "test.Sink"), RpcFrame::FrameFormat::VERSION_2);
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::string payload(sizes[i], static_cast<char>('a' + i % 26));
    if (!payload.empty()) payload[0] = static_cast<char>('0' + i % 10);
    s.payloads.push_back(payload);
    const auto format = i % 2 ? RpcFrame::FrameFormat::LEGACY : RpcFrame::FrameFormat::VERSION_2;
    s.bytes += FrameBytes(DataMessage(s.id, i + 1, payload), format);
  }
  return s;
}

// Writes `bytes` in pieces of `piece` bytes (all at once for 0), each write
// completed before the next.
void WriteInPieces(const zyn::net::ConnectionPtr& raw, const std::string& bytes, size_t piece) {
  if (piece == 0) piece = bytes.size();
  for (size_t at = 0; at < bytes.size(); at += piece) {
    ASSERT_FALSE(WriteBytes(raw, bytes.substr(at, piece)));
  }
}

TEST(RpcConnectionRead, FramesArriveWholeAndInOrderWhateverTheCuts) {
  const std::vector<size_t> small = {0, 5, 64, 1, 300, 17, 1000, 2};
  // Longer than what one read takes in, between short ones.
  const std::vector<size_t> long_frames = {3, 200 * 1024, 9, 40 * 1024, 70 * 1024, 1};
  // Large enough to get their storage in steps as their bytes arrive.
  const std::vector<size_t> large_frames = {2, 3 * kRpcStepwiseReadAbove + 5, 4, kRpcStepwiseReadAbove + 1, 7};
  // A stream of large frames back to back: each read of a frame's end takes
  // in the frames behind it, and the read buffer grows once a read fills it.
  const std::vector<size_t> bulk(24, 64 * 1024);
  // Frames ending on and around both sizes of the read buffer.
  const std::vector<size_t> edges = {
      16 * 1024 - 60, 5, 16 * 1024, 256 * 1024 - 60, 1, 256 * 1024, 100 * 1024, 3, 300, 256 * 1024 + 7, 0,
      70 * 1024,      2};
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    size_t piece;
  } cases[] = {
      {"all in one write", small, 0},
      {"a byte at a time", {0, 5, 64}, 1},
      {"cuts inside headers", small, 7},
      {"cuts just past a header", small, 25},
      {"cuts of 97", small, 97},
      {"long frames in one write", long_frames, 0},
      {"long frames in pieces", long_frames, 10000},
      {"long frames, cuts of 16 KiB + 1", long_frames, 16 * 1024 + 1},
      {"large frames in one write", large_frames, 0},
      {"large frames in pieces", large_frames, 256 * 1024 + 3},
      {"a bulk stream in one write", bulk, 0},
      {"a bulk stream in pieces of 100 KiB", bulk, 100 * 1024},
      {"buffer-sized frames in one write", edges, 0},
      {"buffer-sized frames, cuts of 64 KiB - 5", edges, 64 * 1024 - 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    NamedService service("test.Sink");
    ASSERT_TRUE(h.server().transport->registry().RegisterService(&service, {}).ok());
    zyn::net::ConnectionPtr raw = h.NegotiatedRawPeer("tcp://127.0.0.1:0");
    const Stream s = MakeStream(c.sizes);
    WriteInPieces(raw, s.bytes, c.piece);
    ASSERT_TRUE(h.signal().WaitFor([&] {
      auto channels = h.server().factory->channels();
      return channels.size() == 1 && channels[0]->received_count() == c.sizes.size();
    }));
    const auto received = h.server().factory->channels()[0]->received();
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      EXPECT_EQ(received[i].call_id(), i + 1);
      EXPECT_EQ(PayloadText(received[i]), s.payloads[i]) << "message " << i + 1;
    }
    EXPECT_FALSE(h.Snapshot([&] { return h.server().closed.has_value(); }));
  }
}

// A network connection that notes each read ('r') and write ('w') started
// on the connection it wraps, in order, and notifies `signal`.
class OrderRecordingConnection : public zyn::net::Connection {
 public:
  using IoHandler = zyn::net::IoHandler;
  OrderRecordingConnection(zyn::net::ConnectionPtr inner, Signal& signal) : inner_(std::move(inner)), signal_(signal) {}

  uint32_t id() const override { return inner_->id(); }
  void Connect(zyn::net::ConnectHandler handler) override { inner_->Connect(std::move(handler)); }
  void Read(zyn::SharedBufferPtr buffer, zyn::array_view<uint8_t> view, IoHandler handler) override {
    Note('r');
    inner_->Read(std::move(buffer), view, std::move(handler));
  }
  void ReadSome(zyn::SharedBufferPtr buffer, zyn::array_view<uint8_t> view, IoHandler handler) override {
    Note('r');
    inner_->ReadSome(std::move(buffer), view, std::move(handler));
  }
  void ReadAhead(zyn::SharedBufferPtr buffer, zyn::array_view<uint8_t> view, zyn::SharedBufferPtr ahead_buffer,
                 zyn::array_view<uint8_t> ahead, IoHandler handler) override {
    Note('r');
    inner_->ReadAhead(std::move(buffer), view, std::move(ahead_buffer), ahead, std::move(handler));
  }
  void Write(boost::asio::const_buffer data, IoHandler handler) override {
    Note('w');
    inner_->Write(data, std::move(handler));
  }
  void WriteGather(const boost::asio::const_buffer* data, size_t count, IoHandler handler) override {
    Note('w');
    inner_->WriteGather(data, count, std::move(handler));
  }
  bool WriteGatherNow(const boost::asio::const_buffer* data, size_t count, IoHandler handler) override {
    Note('w');
    return inner_->WriteGatherNow(data, count, std::move(handler));
  }
  void Close(zyn::net::CloseReason reason) override { inner_->Close(reason); }
  zyn::net::Endpoint GetLocalEndpoint() const override { return inner_->GetLocalEndpoint(); }
  zyn::net::Endpoint GetRemoteEndpoint() const override { return inner_->GetRemoteEndpoint(); }
  zyn::net::PeerAuthentication GetPeerAuthentication() const override { return inner_->GetPeerAuthentication(); }
  STACK_OF(X509) * GetPeerCertStack() const override { return inner_->GetPeerCertStack(); }
  std::string GetPeerPemChain() const override { return inner_->GetPeerPemChain(); }
  zyn::net::ConnectionInfo GetInfo() const override { return inner_->GetInfo(); }

  std::string log() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
  }

 private:
  void Note(char op) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      log_ += op;
    }
    signal_.Notify();
  }

  const zyn::net::ConnectionPtr inner_;
  Signal& signal_;
  mutable std::mutex mutex_;
  std::string log_;
};

// A relayed frame that a read brings in is written on at the end of the
// read callback; the next read of the source starts only after that write
// (the socket has just been emptied: reading it at once finds nothing and
// would delay the frame). Here the relay leads back to the same connection.
TEST(RpcConnectionRead, ARelayedFrameIsWrittenBeforeTheNextRead) {
  Harness h;
  h.server().transport->set_forwarding(true);
  h.server().transport->remote().set_echo(true);
  std::shared_ptr<OrderRecordingConnection> recorder;
  h.WrapAccepted([&](zyn::net::ConnectionPtr conn) {
    recorder = std::make_shared<OrderRecordingConnection>(std::move(conn), h.signal());
    return recorder;
  });
  zyn::net::ConnectionPtr raw = h.NegotiatedRawPeer("tcp://127.0.0.1:0");
  ASSERT_TRUE(h.Snapshot([&] { return recorder != nullptr; }));
  const auto id = NewStreamId();
  ZynRpcMessage open = OpenStreamMessage(id, "mp.Service");
  open.set_destination("other-node");
  // The opening frame first: the read after the settings may still be on
  // its way, so this round only settles the connection.
  for (uint64_t call = 0; call <= 3; ++call) {
    SCOPED_TRACE(call);
    ASSERT_TRUE(h.signal().WaitFor([&] { return !recorder->log().empty() && recorder->log().back() == 'r'; }));
    const size_t before = recorder->log().size();
    ASSERT_FALSE(WriteMessage(raw, call == 0 ? open : DataMessage(id, call, "payload")));
    auto echoed = ReadMessage(raw);
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->stream_id(), id);
    EXPECT_EQ(echoed->call_id(), call == 0 ? open.call_id() : call);
    if (call == 0) continue;
    ASSERT_TRUE(h.signal().WaitFor([&] { return recorder->log().size() >= before + 2; }));
    ASSERT_EQ(recorder->log().substr(before, 2), "wr");
  }
}

TEST(RpcConnectionRead, BadFrameBehindGoodOnesInOneReadClosesAfterThem) {
  struct Case {
    const char* name;
    std::string bad;
  } cases[] = {
      {"unrecognised header", std::string(1, '\x05') + std::string(23, '\0')},
      // A legacy header announcing more than the largest payload.
      {"payload too big", std::string(4, '\0') + std::string("\xff\xff\xff\x7f", 4) + std::string(16, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    NamedService service("test.Sink");
    ASSERT_TRUE(h.server().transport->registry().RegisterService(&service, {}).ok());
    zyn::net::ConnectionPtr raw = h.NegotiatedRawPeer("tcp://127.0.0.1:0");
    const Stream s = MakeStream({4, 8, 16});
    WriteInPieces(raw, s.bytes + c.bad + FrameBytes(DataMessage(s.id, 99, "late"), RpcFrame::FrameFormat::VERSION_2),
                  0);
    ASSERT_TRUE(h.WaitClosed(h.server()));
    EXPECT_TRUE(h.Snapshot([&] { return *h.server().closed == CloseReason::PROTOCOL_ERROR; }));
    auto channels = h.server().factory->channels();
    ASSERT_EQ(channels.size(), 1u);
    const auto received = channels[0]->received();
    ASSERT_EQ(received.size(), 3u);
    for (size_t i = 0; i < received.size(); ++i) EXPECT_EQ(received[i].call_id(), i + 1);
  }
}

}  // namespace
}  // namespace zyn::rpc::testing
