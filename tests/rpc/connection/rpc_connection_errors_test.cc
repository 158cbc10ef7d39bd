// How an RpcConnection ends when its peer misbehaves or goes away: each row
// of the table sends one thing to a negotiated connection and names the
// close reason that must follow.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "tests/rpc/connection/connection_harness.h"

namespace zyn::rpc::testing {
namespace {

// Encodes the header with the production code, but checks nothing against the bytes that follow,
// so a caller can announce sizes it does not honour. LegacyHeader(0, 4, 0), for example, promises
// four frame bytes that the caller has to append itself.
std::string LegacyHeader(uint8_t stream_control_size, uint16_t frame_size, uint32_t payload_size) {
  RpcFrame::HeaderLegacy header;
  header.stream_control_size = stream_control_size;
  header.frame_size = frame_size;
  header.payload_size = payload_size;
  // The buffer gets its full size first because Encode writes in place through a raw pointer and
  // cannot grow the string.
  std::string bytes(kRpcFrameHeaderSize, '\0');
  header.Encode(reinterpret_cast<uint8_t*>(&bytes[0]));
  return bytes;
}

// The name becomes the gtest suffix, so it must be unique in the table and use only letters,
// digits and underscores. The action runs on the test thread after negotiation, and the reason is
// compared with the one the server side records.
struct ErrorCase {
  const char* name;
  std::function<void(const zyn::net::ConnectionPtr&)> act;
  CloseReason expected;
};

// A fatal assertion in a void helper returns from the helper alone; the calling action and the
// test body carry on after a failed write.
void Write(const zyn::net::ConnectionPtr& raw, const std::string& bytes) { ASSERT_FALSE(WriteBytes(raw, bytes)); }

// Resets the TCP connection under `raw` as a peer that closes with bytes
// unread does: the socket (found by its address) is disconnected, which
// sends a reset and leaves the descriptor to its owner.
void Reset(const zyn::net::ConnectionPtr& raw) {
  const uint16_t local = raw->GetLocalEndpoint().port();
  const uint16_t remote = raw->GetRemoteEndpoint().port();
  // Descriptors 0 to 2 are the standard streams. Numbers that are closed or belong to no socket
  // fail getsockname and are skipped.
  for (int fd = 3; fd < 4096; ++fd) {
    sockaddr_in mine{}, theirs{};
    socklen_t mine_len = sizeof mine, theirs_len = sizeof theirs;
    // Both ends of the loopback connection live in this process, so the order of the ports
    // matters: if `raw` runs from 50000 to 40000, the server's socket reports 40000 to 50000 and
    // is passed over. The ports in sockaddr_in are in network byte order, hence ntohs.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mine_len) != 0 || mine.sin_family != AF_INET ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirs_len) != 0 || ntohs(mine.sin_port) != local ||
        ntohs(theirs.sin_port) != remote) {
      continue;
    }
    // Closing the descriptor here would free its number while `raw` still holds it, and a later
    // close by `raw` could then hit an unrelated descriptor.
    sockaddr unspec{};
    unspec.sa_family = AF_UNSPEC;
    ASSERT_EQ(::connect(fd, &unspec, sizeof unspec), 0) << std::strerror(errno);
    return;
  }
  // Reached when no descriptor matched. Failing here names the cause, where the test would
  // otherwise just wait for a close.
  FAIL() << "no socket for " << raw->GetLocalEndpoint().uri();
}

// Carries a stream id and the control flag but no data. The id has to be the one used for the
// stream's earlier messages, or the flag refers to another stream.
ZynRpcMessage CloseStreamMessage(const boost::uuids::uuid& id) {
  ZynRpcMessage message;
  message.set_stream_id(id);
  message.mutable_stream_control()->set_close_stream(true);
  return message;
}

class PeerErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(PeerErrors, CloseWithReason) {
  const ErrorCase& c = GetParam();
  Harness h;
  zyn::net::ConnectionPtr raw = h.NegotiatedRawPeer("tcp://127.0.0.1:0");
  c.act(raw);
  // Fatal on failure because the next line dereferences the optional `closed`, which is empty
  // until a close has been recorded.
  ASSERT_TRUE(h.WaitClosed(h.server()));
  EXPECT_EQ(*h.server().closed, c.expected);
  // One connection must be unregistered exactly once; a second pass through the closing path would
  // show up here as 2.
  EXPECT_EQ(h.server().transport->unregistered().size(), 1u);
  // The connection's own close reaches the peer as the end of the stream.
  boost::system::error_code ec;
  // Messages the server sent before it closed may still be waiting, so they are read off until a
  // read yields nothing.
  while (ReadMessage(raw, &ec)) {
  }
  EXPECT_TRUE(ec);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PeerErrors,
    ::testing::Values(ErrorCase{"unknown_frame_format",
                                [](const auto& raw) {
                                  // All other bytes stay zero, so the first one alone decides this
                                  // row.
                                  std::string header(kRpcFrameHeaderSize, '\0');
                                  header[0] = 0x02;
                                  Write(raw, header);
                                },
                                CloseReason::PROTOCOL_ERROR},
                      ErrorCase{"payload_too_big", [](const auto& raw) { Write(raw, LegacyHeader(0, 0, 0x4000001)); },
                                CloseReason::PROTOCOL_ERROR},
                      ErrorCase{"undecodable_frame_message",
                                [](const auto& raw) { Write(raw, LegacyHeader(0, 4, 0) + std::string(4, '\xff')); },
                                CloseReason::PROTOCOL_ERROR},
                      ErrorCase{"control_message_of_no_kind",
                                [](const auto& raw) {
                                  // Setting the context makes the frame and its header present
                                  // while no settings or keep-alive part is chosen.
                                  ZynRpcMessage empty;
                                  empty.mutable_frame()->mutable_header()->set_context("x");
                                  ASSERT_FALSE(WriteMessage(raw, empty));
                                },
                                CloseReason::PROTOCOL_ERROR},
                      ErrorCase{"keepalive_request_without_id",
                                [](const auto& raw) {
                                  // The timestamp makes the request present while its id stays
                                  // unset.
                                  ZynRpcMessage m;
                                  m.mutable_frame()->mutable_keepalive_request()->set_timestamp(1);
                                  ASSERT_FALSE(WriteMessage(raw, m));
                                },
                                CloseReason::KEEPALIVE_ERROR},
                      ErrorCase{"ping_response_without_ping",
                                [](const auto& raw) {
                                  ZynRpcMessage m;
                                  m.mutable_frame()->mutable_keepalive_response()->set_id(1);
                                  ASSERT_FALSE(WriteMessage(raw, m));
                                },
                                CloseReason::KEEPALIVE_ERROR},
                      ErrorCase{"peer_closes", [](const auto& raw) { raw->Close(zyn::net::CloseReason::LOCAL); },
                                CloseReason::CLOSED_BY_REMOTE},
                      // A reset right after the peer closed its stream is its
                      // ordinary close; one in the middle of a stream is not.
                      ErrorCase{"peer_resets_after_closing_its_stream",
                                [](const auto& raw) {
                                  // Kept in a variable because the data and the closing flag must
                                  // name the same stream.
                                  const boost::uuids::uuid id = NewStreamId();
                                  ASSERT_FALSE(WriteMessage(raw, DataMessage(id, 1, "last")));
                                  ASSERT_FALSE(WriteMessage(raw, CloseStreamMessage(id)));
                                  Reset(raw);
                                },
                                CloseReason::CLOSED_BY_REMOTE},
                      ErrorCase{"peer_resets_mid_stream",
                                [](const auto& raw) {
                                  // The same reset as in the row above, but no close_stream was
                                  // sent, so the stream is still open and the expected reason
                                  // changes.
                                  ASSERT_FALSE(WriteMessage(raw, DataMessage(NewStreamId(), 1, "more to come")));
                                  Reset(raw);
                                },
                                CloseReason::NETWORK_ERROR}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

TEST(RpcConnectionErrors, FrameAfterTransportIsGoneClosesConnection) {
  Harness h;
  zyn::net::ConnectionPtr raw = h.NegotiatedRawPeer("tcp://127.0.0.1:0");
  // The transport has to be gone before the write below, or the frame could still be delivered to
  // it and no SHUTDOWN would follow.
  h.RunSync([&] { h.server().transport.reset(); });
  ASSERT_FALSE(WriteMessage(raw, DataMessage(NewStreamId(), 1, "late")));
  ASSERT_TRUE(h.WaitClosed(h.server()));
  EXPECT_EQ(*h.server().closed, CloseReason::SHUTDOWN);
  boost::system::error_code ec;
  EXPECT_FALSE(ReadMessage(raw, &ec));
  EXPECT_TRUE(ec);
}

TEST(RpcConnectionErrors, UnansweredKeepAliveProbesCloseConnection) {
  Harness h;
  RpcConnectionOptions options;
  // Low limits keep the run short: one idle period brings the probe, and the missing answer then
  // brings the close.
  options.keepalive.max_idle_time = 1;
  options.keepalive.probe_rsp_timeout = 1;
  options.keepalive.probe_max_retry = 1;
  zyn::net::ConnectionPtr raw = h.NegotiatedRawPeer("tcp://127.0.0.1:0", options);
  auto probe = ReadMessage(raw);  // the peer reads the probe and does not answer
  ASSERT_TRUE(probe);
  EXPECT_TRUE(probe->frame().has_keepalive_request());
  // Probes from the accepting side carry even ids.
  EXPECT_EQ(probe->frame().keepalive_request().id() % 2, 0u);
  ASSERT_TRUE(h.WaitClosed(h.server()));
  EXPECT_EQ(*h.server().closed, CloseReason::KEEPALIVE_EXPIRED);
}

TEST(RpcConnectionErrors, SendOutsideNegotiatingAndConnectedIsRefused) {
  Harness h;
  // Comes before Listen, so that the incoming connection is handed over raw and no second
  // RpcConnection answers the client's settings.
  h.AcceptRaw();
  const zyn::net::Endpoint bound = h.Listen("tcp://127.0.0.1:0");
  // The callback sees the connection while it is still connecting, a state that is over by the
  // time the waits below return.
  h.Connect(bound, {}, [](RpcConnection& connection) {
    EXPECT_EQ(connection.state(), RpcConnection::CONNECTION_STATE_CONNECTING);
    ZynRpcMessage m = DataMessage(NewStreamId(), 1, "x");
    EXPECT_EQ(connection.Send(m, RPC_STREAM_PRIORITY_NORMAL).code,
              static_cast<int32_t>(StatusCode::COMMUNICATION_ERROR));
  });
  zyn::net::ConnectionPtr raw = h.WaitRawAccepted();
  ASSERT_TRUE(ReadMessage(raw));  // the client's settings: Negotiating sends
  // The raw peer has sent no settings, so the client is still negotiating when it is closed.
  h.RunSync([&] { h.client().connection->Close(CloseReason::CLOSED_BY_USER); });
  // The connected callback also reports failure, so this wait ends although the connection was
  // never established; the error is checked next.
  ASSERT_TRUE(h.WaitConnected(h.client()));
  EXPECT_EQ(*h.client().connected, boost::system::errc::not_connected);
  h.RunSync([&] {
    ZynRpcMessage m = DataMessage(NewStreamId(), 1, "x");
    EXPECT_EQ(h.client().connection->Send(m, RPC_STREAM_PRIORITY_NORMAL).code,
              static_cast<int32_t>(StatusCode::COMMUNICATION_ERROR));
    // Registration on a closed connection reports false, so a caller cannot count on the callback
    // and has to handle the close itself.
    EXPECT_FALSE(h.client().connection->RegisterOnClose([](CloseReason) {}));
  });
}

}  // namespace
}  // namespace zyn::rpc::testing
