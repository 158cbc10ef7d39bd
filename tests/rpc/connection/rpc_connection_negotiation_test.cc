// Set-up and negotiation of RpcConnection over real sockets: two connections
// agree on settings, version and frame layout over TCP, a unix socket and
// TLS; a peer that offers other versions gets the version the table below
// gives, or the connection closes; the watcher hears of TLS connections.
#include <limits>

#include <gtest/gtest.h>

#include "rpc/connection/zyn_rpc_connection_watcher.h"
#include "tests/rpc/connection/connection_harness.h"

namespace zyn::rpc::testing {
namespace {

using Format = RpcFrame::FrameFormat;

// The parameter is the URI scheme of the endpoint; each value runs the same checks.
class PairOverTransport : public ::testing::TestWithParam<const char*> {};

TEST_P(PairOverTransport, NegotiatesSettingsVersionAndFrameFormat) {
  Harness h;
  const std::string kind = GetParam();
  const std::string uri = kind == "unix" ? UnixSocketUri() : kind + "://127.0.0.1:0";
  NamedService service("test.Echo");
  // Registered before any connection exists, because the server's settings carry its service names
  // and the client's remote_services() is checked against them below.
  ASSERT_TRUE(h.server().transport->registry().RegisterService(&service, {}).ok());
  const zyn::net::Endpoint bound = h.Listen(uri);
  h.Connect(bound);
  ASSERT_TRUE(h.WaitConnected(h.client()));
  // The server's side exists once a connection has been accepted, so this wait comes before any
  // use of it.
  ASSERT_TRUE(h.WaitServer());
  ASSERT_TRUE(h.WaitConnected(h.server()));
  // The optional holds an error code; false means that negotiation ended without an error.
  EXPECT_FALSE(*h.client().connected);
  EXPECT_FALSE(*h.server().connected);

  // Connection state is read in a task run through the harness rather than straight from the test
  // thread, so the reads do not race with the connection's own work.
  h.RunSync([&] {
    for (auto* side : {&h.server(), &h.client()}) {
      const auto& c = *side->connection;
      EXPECT_EQ(c.state(), RpcConnection::CONNECTION_STATE_CONNECTED);
      EXPECT_EQ(c.rpc_version(), 3u);
      EXPECT_EQ(c.frame_format(), Format::VERSION_2);
      EXPECT_TRUE(c.trace_flow());
    }
    EXPECT_EQ(h.client().connection->remote_endpoint_ids(), std::vector<std::string>{"server-id"});
    EXPECT_EQ(h.client().connection->remote_services(), std::vector<std::string>{"test.Echo"});
    EXPECT_EQ(h.server().connection->remote_endpoint_ids(), std::vector<std::string>{"client-id"});
    // The client registered no service, so it announces an empty list.
    EXPECT_TRUE(h.server().connection->remote_services().empty());
  });
  EXPECT_EQ(h.client().transport->settings_updates(), 1);
  EXPECT_EQ(h.server().transport->settings_updates(), 1);
}

INSTANTIATE_TEST_SUITE_P(Transports, PairOverTransport, ::testing::Values("tcp", "unix", "ssl"));

TEST(RpcConnectionNegotiation, OlderPeerGetsOlderVersionAndLegacyLayout) {
  Harness h;
  RpcConnectionOptions old_peer;
  // Filled in while the pointer is still to a mutable object, and then handed to the options.
  auto internal = std::make_shared<RpcConnectionOptions::Internal>();
  internal->force_legacy_format = true;
  internal->rpc_version = 2;
  old_peer.internal = internal;
  old_peer.flow_control.rx_window = 4096;

  const zyn::net::Endpoint bound = h.Listen("tcp://127.0.0.1:0");
  h.Connect(bound, old_peer);
  ASSERT_TRUE(h.WaitConnected(h.client()));
  ASSERT_TRUE(h.WaitServer());
  ASSERT_TRUE(h.WaitConnected(h.server()));
  h.RunSync([&] {
    // The old peer offered 1 and 2 in legacy frames; this side answers in
    // kind. The old peer itself still accepts the 3 this side offered: its
    // configured version limits only what it offers.
    EXPECT_EQ(h.server().connection->rpc_version(), 2u);
    // The frame layout is settled apart from the version: the client ends with version 3 and still
    // uses legacy frames.
    EXPECT_EQ(h.server().connection->frame_format(), Format::LEGACY);
    EXPECT_EQ(h.client().connection->frame_format(), Format::LEGACY);
    EXPECT_EQ(h.client().connection->rpc_version(), 3u);
  });
}

// What the raw peer's settings make of a connection that offers 1 to 3.
struct VersionCase {
  const char* name;
  // A non-empty list decides the version: the highest one both sides offer wins, and without a
  // common one the connection closes.
  std::vector<uint32_t> versions;
  // Used in the rows whose list is empty. If this is missing too, the peer counts as version 1.
  std::optional<int32_t> version;
  // Matters below version 3: with version 2 or 1, local flow control follows this flag, while the
  // "all" row has it on with the flag at 0.
  int32_t flow_control;
  uint32_t expected;  // 0: the connection closes with "version is not supported"
  bool flow_control_on;
};

class PeerVersions : public ::testing::TestWithParam<VersionCase> {};

TEST_P(PeerVersions, SelectVersionOrClose) {
  const VersionCase& c = GetParam();
  Harness h;
  RpcConnectionOptions options;
  options.flow_control.rx_window = 1000;  // so that local flow control shows
  const zyn::net::Endpoint bound = h.Listen("tcp://127.0.0.1:0", options);
  zyn::net::ConnectionPtr raw = h.RawConnect(bound);
  ASSERT_TRUE(h.WaitServer());
  // The server sends its settings without waiting for the peer's, so they can be read before
  // anything is written.
  auto settings = ReadMessage(raw);
  ASSERT_TRUE(settings && settings->has_settings());
  EXPECT_EQ(settings->settings().versions_size(), 3);
  // The single version field says 2 although the list goes up to 3.
  EXPECT_EQ(settings->settings().version(), 2);

  ASSERT_FALSE(WriteMessage(raw, SettingsMessage(c.versions, c.version, c.flow_control)));
  if (c.expected == 0) {
    ASSERT_TRUE(h.WaitClosed(h.server()));
    EXPECT_EQ(*h.server().closed, CloseReason::VERSION_NOT_SUPPORTED);
    // A failed negotiation also completes the connected callback, with an error. The optional is
    // checked before it is dereferenced.
    ASSERT_TRUE(h.server().connected.has_value());
    EXPECT_EQ(*h.server().connected, boost::system::errc::not_connected);
    return;
  }
  ASSERT_TRUE(h.WaitConnected(h.server()));
  h.RunSync([&] {
    EXPECT_EQ(h.server().connection->rpc_version(), c.expected);
    EXPECT_EQ(h.server().connection->IsLocalFlowControlEnabled(), c.flow_control_on);
  });
}

// Some rows traced: {1, 2} against the offered 1 to 3 gives 2, and {4, 5} shares nothing, so it
// closes. A single 3 is lowered to 2, but 0 and negative values close. Read as unsigned, -1 would
// be 4294967295 and pass for a newer version; the negative rows rule that out.
INSTANTIATE_TEST_SUITE_P(
    Table, PeerVersions,
    ::testing::Values(VersionCase{"all", {1, 2, 3}, std::nullopt, 0, 3, true},
                      VersionCase{"older", {1, 2}, std::nullopt, 0, 2, false},
                      VersionCase{"older_with_flag", {1, 2}, std::nullopt, 1, 2, true},
                      VersionCase{"newer_only", {4, 5}, std::nullopt, 1, 0, false},
                      VersionCase{"single_3_is_2", {}, 3, 0, 2, false}, VersionCase{"single_0", {}, 0, 1, 0, false},
                      VersionCase{"single_negative", {}, -1, 1, 0, false},
                      VersionCase{"single_lowest", {}, std::numeric_limits<int32_t>::min(), 1, 0, false},
                      VersionCase{"none_flag_on", {}, std::nullopt, 1, 1, true},
                      VersionCase{"none_flag_off", {}, std::nullopt, 0, 1, false}),
    [](const ::testing::TestParamInfo<VersionCase>& info) { return std::string(info.param.name); });

// A raw peer that never sends its settings: the accepting and the
// connecting side alike close with "settings timeout".
class SettingsTimeout : public ::testing::TestWithParam<bool> {};

TEST_P(SettingsTimeout, ClosesTheSideWaitingForSettings) {
  const bool accepting = GetParam();
  Harness h;
  RpcConnectionOptions options;
  options.negotiation_timeout = 1;
  // Declared outside the branches so that the peer stays open until the test ends. If it were
  // dropped earlier, the close would come from the peer going away and not from the timeout.
  zyn::net::ConnectionPtr raw;  // never answers
  if (accepting) {
    // The inner Listen runs first, so the port is bound before the raw peer connects. The short
    // timeout goes to the side under test.
    raw = h.RawConnect(h.Listen("tcp://127.0.0.1:0", options));
  } else {
    // Must precede Listen: an RpcConnection on the accepting end would answer with settings, and
    // the client would not time out.
    h.AcceptRaw();
    h.Connect(h.Listen("tcp://127.0.0.1:0"), options);
    raw = h.WaitRawAccepted();
  }
  Harness::Side& side = accepting ? h.server() : h.client();
  ASSERT_TRUE(h.WaitClosed(side));
  EXPECT_EQ(*side.closed, CloseReason::SETTINGS_TIMEOUT);
  ASSERT_TRUE(side.connected.has_value());
  EXPECT_EQ(*side.connected, boost::system::errc::not_connected);
}

INSTANTIATE_TEST_SUITE_P(Sides, SettingsTimeout, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "accepting" : "connecting"); });

// The peer's settings padded with a chunk the reader skips, so that the body
// is `body` bytes long.
std::string PaddedSettings(size_t body) {
  // The result is header, settings chunks and one padding chunk. If the settings take 40 bytes, a
  // chunk header 8 and the wanted body is 100, the padding is 52 bytes.
  std::string bytes = FrameBytes(SettingsMessage({1, 2, 3}, 2), RpcFrame::FrameFormat::VERSION_2);
  const size_t have = bytes.size() - kRpcFrameHeaderSize;
  // These sizes are unsigned, so a body that is too small would wrap around to a huge padding. An
  // exact fit is allowed and gives a chunk with no content.
  if (body < have + kRpcChunkHeaderSize) throw std::runtime_error("settings longer than the wanted body");
  const uint32_t pad = static_cast<uint32_t>(body - have - kRpcChunkHeaderSize);
  // The chunk header is a type byte, three zero bytes and a four-byte length.
  bytes += std::string(1, '\x05') + std::string(3, '\0');
  // Lowest byte first: a padding of 300, or 0x12C, is written as 2C 01 00 00.
  for (int i = 0; i < 4; ++i) bytes += static_cast<char>((pad >> (8 * i)) & 0xFF);
  bytes += std::string(pad, 'p');
  const uint32_t size = static_cast<uint32_t>(body);
  // Bytes 4 to 7 of the frame header still hold the size of the unpadded body. Without this update
  // the reader would take the padding for the start of another frame.
  for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  return bytes;
}

// Before the settings exchange no frame may be larger than the largest
// settings frame: one above it closes the connection as soon as its header
// is in, whatever body it announces; the largest one is read.
TEST(RpcConnectionNegotiation, FramesBeforeSettingsAreCappedAtTheLargestSettingsFrame) {
  // Fills the last 16 bytes of the hand-built headers, after four leading bytes and four size
  // bytes.
  const std::string id(16, '\0');
  // The first two rows sit on either side of the limit, which is itself allowed. In the others the
  // size bytes 00 00 00 04, lowest first, make 0x04000000, or 67108864. Their strings are built
  // with explicit lengths because a plain literal would end at its first zero byte.
  struct Case {
    const char* name;
    std::string bytes;
    bool connects;
  } cases[] = {
      {"largest settings frame", PaddedSettings(kRpcMaxSettingsBodySize), true},
      {"one byte more", PaddedSettings(kRpcMaxSettingsBodySize + 1), false},
      // Headers alone, their bodies never sent: the close must not wait for them.
      {"version 2 announcing 64 MiB", std::string("\x01\0\0\0", 4) + std::string("\0\0\0\x04", 4) + id, false},
      {"tentative announcing 64 MiB", std::string("\x81\xff\xff\xff", 4) + std::string("\0\0\0\x04", 4) + id, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a harness of its own, since most of them end with the connection closed.
    Harness h;
    const zyn::net::Endpoint bound = h.Listen("tcp://127.0.0.1:0");
    zyn::net::ConnectionPtr raw = h.RawConnect(bound);
    ASSERT_TRUE(h.WaitServer());
    ASSERT_TRUE(ReadMessage(raw));
    ASSERT_FALSE(WriteBytes(raw, c.bytes));
    if (c.connects) {
      ASSERT_TRUE(h.WaitConnected(h.server()));
      EXPECT_FALSE(*h.server().connected);
      continue;
    }
    ASSERT_TRUE(h.WaitClosed(h.server()));
    EXPECT_EQ(*h.server().closed, CloseReason::PROTOCOL_ERROR);
    EXPECT_EQ(*h.server().connected, boost::system::errc::not_connected);
  }
}

TEST(RpcConnectionNegotiation, RepeatedSettingsAreAcceptedWithoutBeingRead) {
  Harness h;
  const zyn::net::Endpoint bound = h.Listen("tcp://127.0.0.1:0");
  zyn::net::ConnectionPtr raw = h.RawConnect(bound);
  ASSERT_TRUE(h.WaitServer());
  ASSERT_TRUE(ReadMessage(raw));
  // The first settings fix the version at 3, the highest in both lists.
  ASSERT_FALSE(WriteMessage(raw, SettingsMessage({1, 2, 3}, 2)));
  ASSERT_TRUE(h.WaitConnected(h.server()));
  // Offers version 1 alone, so that applying this message would visibly change the connection.
  ASSERT_FALSE(WriteMessage(raw, SettingsMessage({1}, 2)));
  // A keep-alive round trip proves the second settings message was handled.
  ZynRpcMessage request;
  request.mutable_frame()->mutable_keepalive_request()->set_id(4);
  request.mutable_frame()->mutable_keepalive_request()->set_timestamp(9);
  ASSERT_FALSE(WriteMessage(raw, request));
  auto response = ReadMessage(raw);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->frame().keepalive_response().id(), 4u);
  EXPECT_EQ(response->frame().keepalive_response().timestamp(), 9u);
  h.RunSync([&] {
    EXPECT_EQ(h.server().connection->state(), RpcConnection::CONNECTION_STATE_CONNECTED);
    // Had the second settings been applied, this would be 1.
    EXPECT_EQ(h.server().connection->rpc_version(), 3u);
    EXPECT_EQ(h.server().connection->remote_endpoint_ids(), std::vector<std::string>{"peer-id"});
  });
  // The count covers both messages, so the second one must not reach the transport as an update.
  EXPECT_EQ(h.server().transport->settings_updates(), 1);
}

// Stores what it is told under its mutex and then wakes the waiting test. It refers to the
// harness's signal without owning it, so it must not be called once that harness is gone.
class RecordingWatcher : public ZynRpcConnectionWatcher {
 public:
  explicit RecordingWatcher(Signal& signal) : signal_(signal) {}
  bool OnConnectionEstablished(const std::shared_ptr<RpcConnection>&, const std::string&, uint32_t id,
                               const std::string& name, const std::vector<zyn::net::X509CertificatePtr>& chain,
                               CloseReason&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    established.push_back(id);
    names.push_back(name);
    chain_sizes.push_back(chain.size());
    signal_.Notify();
    return true;
  }
  void OnConnectionClosed(const std::shared_ptr<RpcConnection>& connection) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Ids are appended without removing duplicates, so that a repeated report for one connection
    // stays visible.
    closed.push_back(connection->id());
    signal_.Notify();
  }
  // Takes the mutex itself, which is not recursive: a caller that already holds it would deadlock.
  // The vector passed in should be one of the watcher's own, as that is what the mutex guards.
  size_t count(const std::vector<uint32_t>& v) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return v.size();
  }
  mutable std::mutex mutex_;
  std::vector<uint32_t> established, closed;
  std::vector<std::string> names;
  std::vector<size_t> chain_sizes;

 private:
  Signal& signal_;
};

TEST(RpcConnectionWatcher, ToldOfTlsConnectionsOnlyAndAgainOnSecondClose) {
  for (const char* scheme : {"ssl", "tcp"}) {
    SCOPED_TRACE(scheme);
    Harness h;
    auto watcher = std::make_shared<RecordingWatcher>(h.signal());
    // The watcher is global and not tied to a harness, so it is set before the connections exist
    // and hears from both ends.
    SetRpcConnectionWatcher(watcher);
    h.Connect(h.Listen(std::string(scheme) + "://127.0.0.1:0"));
    ASSERT_TRUE(h.WaitConnected(h.client()));
    ASSERT_TRUE(h.WaitServer());
    ASSERT_TRUE(h.WaitConnected(h.server()));
    h.RunSync([&] {
      h.client().connection->Close(CloseReason::CLOSED_BY_USER);
      // The second close is deliberate: it is reported to the watcher again.
      h.client().connection->Close(CloseReason::CLOSED_BY_USER);
    });
    ASSERT_TRUE(h.WaitClosed(h.server()));
    h.RunSync([] {});  // the watcher tasks posted before this one have run
    if (std::string(scheme) == "ssl") {
      // Three reports are expected: two from the client's two closes and one from the server. The
      // lock is taken after this wait, because count() locks as well.
      ASSERT_TRUE(h.signal().WaitFor([&] { return watcher->count(watcher->closed) == 3; }));
      std::lock_guard<std::mutex> lock(watcher->mutex_);
      EXPECT_EQ(watcher->established.size(), 2u);
      // Each side was shown a chain of one certificate.
      EXPECT_EQ(watcher->chain_sizes, (std::vector<size_t>{1, 1}));
      EXPECT_NE(watcher->names[0].find("RpcConnection["), std::string::npos);
    } else {
      // Nothing signals that a report is absent, so this check relies on the server's close and
      // the task run above having come first.
      std::lock_guard<std::mutex> lock(watcher->mutex_);
      EXPECT_TRUE(watcher->established.empty());
      EXPECT_TRUE(watcher->closed.empty());
    }
    // Clears the global while the harness is still alive; otherwise the watcher would outlast the
    // signal it refers to and be called in the next round.
    SetRpcConnectionWatcher(nullptr);
  }
}

}  // namespace
}  // namespace zyn::rpc::testing
