#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include <boost/asio/post.hpp>

#include "platform/net/approved_tls.h"
#include "platform/net/asio_net_transport.h"
#include "platform/net/descriptor_reserve.h"
#include "platform/net/http_connect.h"
#include "tests/platform/net/net_harness.h"
#include "tests/support/descriptors.h"
#include "tests/support/sanitizers.h"
#include "tests/support/wait.h"

namespace zyn::net {
namespace {

using namespace testing;
namespace errc = boost::system::errc;

class ConnectionTest : public ::testing::TestWithParam<std::string> {
 protected:
  // "tcp" or "unix": a listener of that kind and a connected pair.
  void SetUp() override {
    transport_ = std::make_shared<AsioNetTransport>(loop_.io());
    listen_ep_ = GetParam() == "tcp" ? Endpoint("tcp://127.0.0.1:0") : Endpoint("unix://" + dir_.File("s.sock"));
    ASSERT_FALSE(transport_->Listen(listen_ep_, {}, accepts_.Callback()));
    NewPair(&client_, &server_);
  }

  // Another connection to the listener, and its accepted end.
  void NewPair(ConnectionPtr* client, ConnectionPtr* server) {
    Endpoint bound = transport_->GetListeningEndpoint(listen_ep_);
    boost::system::error_code ec;
    *client = transport_->NewConnection(bound, {}, ec);
    ASSERT_FALSE(ec);
    ASSERT_FALSE(ConnectSync(*client));
    auto accepted = accepts_.Next();
    ASSERT_FALSE(accepted.ec);
    EXPECT_EQ(accepted.endpoint, listen_ep_);
    *server = accepted.conn;
  }

  TempDir dir_;
  Loop loop_;
  std::shared_ptr<AsioNetTransport> transport_;
  AcceptQueue accepts_;
  Endpoint listen_ep_;
  ConnectionPtr client_, server_;
};

TEST_P(ConnectionTest, ReadFillsTheWholeRegionAcrossWrites) {
  std::string big(1 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
  auto pending = ReadAsync(server_, big.size() + 5);
  EXPECT_EQ(WriteSync(client_, big).bytes, big.size());
  EXPECT_EQ(WriteSync(client_, "tail!").bytes, 5u);
  IoResult r = Await(pending);
  ASSERT_FALSE(r.ec) << r.ec.message();
  EXPECT_EQ(r.data, big + "tail!");

  // The other direction, and a zero-byte read that still completes.
  EXPECT_FALSE(WriteSync(server_, "pong").ec);
  EXPECT_EQ(ReadSync(client_, 4).data, "pong");
  IoResult empty = ReadSync(client_, 0);
  EXPECT_FALSE(empty.ec);
  EXPECT_EQ(empty.bytes, 0u);
}

TEST_P(ConnectionTest, GatherWriteSendsEveryBufferInOrder) {
  const std::vector<std::string> parts = GatherParts();
  std::string all;
  for (const std::string& part : parts) all += part;
  auto pending = ReadAsync(server_, all.size());
  IoResult written = WriteGatherSync(client_, parts);
  ASSERT_FALSE(written.ec) << written.ec.message();
  EXPECT_EQ(written.bytes, all.size());
  EXPECT_EQ(Await(pending).data, all);
}

TEST_P(ConnectionTest, EndpointsIdsAndInfo) {
  EXPECT_NE(client_->id(), 0u);
  EXPECT_NE(client_->id(), server_->id());
  EXPECT_FALSE(client_->GetPeerAuthentication().certificate());
  EXPECT_EQ(client_->GetPeerCertStack(), nullptr);
  EXPECT_EQ(client_->GetPeerPemChain(), "");
  ConnectionInfo ci = client_->GetInfo();
  ConnectionInfo si = server_->GetInfo();
  EXPECT_EQ(ci.id, client_->id());
  EXPECT_EQ(ci.direction, ConnectionDirection::OUTGOING);
  EXPECT_EQ(si.direction, ConnectionDirection::ACCEPTED);
  EXPECT_EQ(si.endpoint, listen_ep_);
  EXPECT_TRUE(ci == client_->GetInfo());
  EXPECT_FALSE(ci == si);
  EXPECT_NE(ci.to_string().find("outgoing"), std::string::npos);
  if (GetParam() == "tcp") {
    EXPECT_EQ(client_->GetLocalEndpoint(), server_->GetRemoteEndpoint());
    EXPECT_EQ(client_->GetRemoteEndpoint(), server_->GetLocalEndpoint());
    EXPECT_EQ(client_->GetRemoteEndpoint().host(), "127.0.0.1");
  } else {
    EXPECT_EQ(server_->GetLocalEndpoint().path(), listen_ep_.path());
    EXPECT_EQ(client_->GetRemoteEndpoint().path(), listen_ep_.path());
  }
}

TEST_P(ConnectionTest, PeerCloseIsEndOfStreamAndCloseAbortsPendingRead) {
  auto server_read = ReadAsync(server_, 10);
  WriteSync(client_, "abc");
  client_->Close(CloseReason::LOCAL);
  IoResult r = Await(server_read);
  EXPECT_TRUE(IsEndOfStream(r.ec)) << r.ec.message();
  EXPECT_EQ(r.ec, boost::asio::error::eof);
  EXPECT_EQ(r.data, "abc");

  auto pending = ReadAsync(server_, 1);
  server_->Close(CloseReason::LOCAL);
  server_->Close(CloseReason::LOCAL);
  EXPECT_EQ(Await(pending).ec, boost::asio::error::operation_aborted);
  EXPECT_EQ(ReadSync(server_, 1).ec, boost::asio::error::operation_aborted);
  EXPECT_EQ(WriteSync(server_, "x").ec, boost::asio::error::operation_aborted);
}

// The closing side has bytes of the peer's it never read: it still ends the
// stream in order (the kernel would reset one closed with them unread), and
// lets go of the socket once the peer has closed its side too.
TEST_P(ConnectionTest, CloseWithUnreadBytesIsAnOrderlyEndForThePeer) {
  ASSERT_FALSE(WriteSync(server_, std::string(64 * 1024, 'u')).ec);
  auto server_read = ReadAsync(server_, 10);
  ASSERT_FALSE(WriteSync(client_, "request").ec);
  client_->Close(CloseReason::LOCAL);
  IoResult r = Await(server_read);
  EXPECT_EQ(r.ec, boost::asio::error::eof) << r.ec.message();
  EXPECT_EQ(r.data, "request");

  std::weak_ptr<Connection> closing = client_;
  client_.reset();
  server_->Close(CloseReason::REMOTE_CLOSED);
  EXPECT_TRUE(zyn::testing::WaitUntil([&] { return closing.expired(); }));
}

// A peer that never closes its side, silent or sending without end, does not
// keep the closing side: its bounded drain ends and the socket is closed,
// which the peer then sees.
TEST_P(ConnectionTest, PeerThatNeverClosesDoesNotHoldTheClosingSide) {
  for (const bool flooding : {false, true}) {
    SCOPED_TRACE(flooding ? "flooding peer" : "silent peer");
    if (flooding) NewPair(&client_, &server_);
    std::shared_ptr<std::promise<boost::system::error_code>> flood_end;
    std::string chunk(64 * 1024, 'f');
    if (flooding) {
      // Writes until a write fails: once the closing side has closed.
      flood_end = std::make_shared<std::promise<boost::system::error_code>>();
      auto write_more = std::make_shared<std::function<void()>>();
      ConnectionPtr peer = server_;
      *write_more = [peer, flood_end, write_more, &chunk] {
        peer->Write(boost::asio::buffer(chunk),
                    [peer, flood_end, write_more](const boost::system::error_code& ec, size_t) {
                      if (ec) {
                        flood_end->set_value(ec);
                        *write_more = nullptr;  // breaks the cycle
                        return;
                      }
                      (*write_more)();
                    });
      };
      (*write_more)();
    }
    auto server_read = ReadAsync(server_, 1);
    std::weak_ptr<Connection> closing = client_;
    client_->Close(CloseReason::LOCAL);
    client_.reset();
    EXPECT_EQ(Await(server_read).ec, boost::asio::error::eof);
    EXPECT_TRUE(zyn::testing::WaitUntil([&] { return closing.expired(); }));
    if (flooding) {
      auto ended = flood_end->get_future();
      EXPECT_TRUE(Await(ended));
    }
    server_->Close(CloseReason::LOCAL);
  }
}

TEST_P(ConnectionTest, OneReadAtATimeAndCompletionsArePosted) {
  auto first = ReadAsync(server_, 1);
  EXPECT_EQ(ReadSync(server_, 1).ec, boost::asio::error::in_progress);
  // Started on the loop thread, the completion still runs only after the
  // starting call has returned.
  std::atomic<bool> returned{false}, ran_after_return{false};
  std::promise<void> done;
  loop_.RunSync([&] {
    client_->Write(boost::asio::buffer("z", 1), [&](const boost::system::error_code&, size_t) {
      ran_after_return = returned.load();
      done.set_value();
    });
    returned = true;
  });
  auto f = done.get_future();
  Await(f);
  EXPECT_TRUE(ran_after_return);
  EXPECT_EQ(Await(first).data, "z");
}

TEST_P(ConnectionTest, ReadSomeTakesWhatIsThereUpToTheRegion) {
  // Waits for bytes, then takes those there are, never more than asked.
  auto waiting = ReadSomeAsync(server_, 100);
  EXPECT_EQ(ReadSync(server_, 1).ec, boost::asio::error::in_progress);  // the one outstanding read
  EXPECT_FALSE(WriteSync(client_, "hello").ec);
  std::string got;
  for (IoResult r = Await(waiting);; r = [&] {
         auto f = ReadSomeAsync(server_, 100);
         return Await(f);
       }()) {
    ASSERT_FALSE(r.ec) << r.ec.message();
    ASSERT_GE(r.bytes, 1u);
    got += r.data;
    if (got.size() >= 5) break;
  }
  EXPECT_EQ(got, "hello");

  EXPECT_FALSE(WriteSync(client_, "abc").ec);
  std::string two;
  while (two.size() < 2) {
    auto f = ReadSomeAsync(server_, 2 - two.size());
    IoResult r = Await(f);
    ASSERT_FALSE(r.ec);
    two += r.data;
  }
  EXPECT_EQ(two, "ab");
  EXPECT_EQ(ReadSync(server_, 1).data, "c");

  client_->Close(CloseReason::LOCAL);
  auto end = ReadSomeAsync(server_, 10);
  IoResult r = Await(end);
  EXPECT_EQ(r.ec, boost::asio::error::eof);
  EXPECT_EQ(r.bytes, 0u);
}

TEST_P(ConnectionTest, ReadAheadFillsTheRegionAndTakesInWhatFollows) {
  // What is there past the region comes in with it.
  ASSERT_FALSE(WriteSync(client_, "headbody-next").ec);
  auto first = ReadAheadAsync(server_, 8, 100);
  EXPECT_EQ(Await(first).data, "headbody-next");
  // The region is filled across writes; the room ahead takes no more than
  // it holds, and the rest stays for the next read.
  auto second = ReadAheadAsync(server_, 8, 3);
  ASSERT_FALSE(WriteSync(client_, "abc").ec);
  ASSERT_FALSE(WriteSync(client_, "defgh-xyz").ec);
  IoResult r = Await(second);
  ASSERT_FALSE(r.ec) << r.ec.message();
  EXPECT_EQ(r.bytes, 11u);
  EXPECT_EQ(r.data, "abcdefgh-xy");
  EXPECT_EQ(ReadSync(server_, 1).data, "z");
  // A stream that ends before the region is full ends the read.
  auto cut = ReadAheadAsync(server_, 8, 10);
  ASSERT_FALSE(WriteSync(client_, "ab").ec);
  client_->Close(CloseReason::LOCAL);
  EXPECT_EQ(Await(cut).ec, boost::asio::error::eof);
}

TEST_P(ConnectionTest, WriteGatherNowEndsAtOnceWhenTheSocketTakesItAll) {
  std::vector<std::string> parts = {"head", "", "body"};
  WriteNowResult small = WriteGatherNowSync(loop_, client_, parts);
  EXPECT_TRUE(small.now);
  EXPECT_EQ(ReadSync(server_, 8).data, "headbody");
  EXPECT_THROW(small.done.get(), std::future_error);  // the handler dropped uncalled

  // More than the socket takes while the peer does not read: the rest goes
  // on from where the socket stopped, the handler getting every byte.
  parts = GatherParts();
  parts.insert(parts.begin() + 2, std::string(16u << 20, 'x'));
  std::string all;
  for (const std::string& part : parts) all += part;
  WriteNowResult big = WriteGatherNowSync(loop_, client_, parts);
  EXPECT_FALSE(big.now);
  // A write while that one is under way is refused as WriteGather's is.
  const std::vector<std::string> more = {"more"};
  WriteNowResult refused = WriteGatherNowSync(loop_, client_, more);
  EXPECT_FALSE(refused.now);
  EXPECT_EQ(Await(refused.done).ec, boost::asio::error::in_progress);
  EXPECT_EQ(ReadSync(server_, all.size()).data, all);
  IoResult written = Await(big.done);
  ASSERT_FALSE(written.ec) << written.ec.message();
  EXPECT_EQ(written.bytes, all.size());

  // Off the loop thread the write goes the usual way.
  WriteNowResult off = WriteGatherNowSync(loop_, client_, more, false);
  EXPECT_FALSE(off.now);
  EXPECT_EQ(Await(off.done).bytes, 4u);
  EXPECT_EQ(ReadSync(server_, 4).data, "more");
}

INSTANTIATE_TEST_SUITE_P(Sockets, ConnectionTest, ::testing::Values("tcp", "unix"));

class TransportTest : public ::testing::Test {
 protected:
  TempDir dir_;
  Loop loop_;
  std::shared_ptr<AsioNetTransport> transport_ = std::make_shared<AsioNetTransport>(loop_.io());
};

TEST_F(TransportTest, ConnectErrorsArriveInTheSystemCategory) {
  boost::system::error_code ec;
  auto conn = transport_->NewConnection(Endpoint("tcp://127.0.0.1:" + std::to_string(FreePort())), {}, ec);
  ASSERT_TRUE(conn);
  boost::system::error_code refused = ConnectSync(conn);
  EXPECT_EQ(refused.value(), ECONNREFUSED);
  EXPECT_EQ(refused.category(), boost::system::system_category());
  EXPECT_EQ(ConnectSync(conn), boost::asio::error::already_connected);

  auto unix_conn = transport_->NewConnection(Endpoint("unix://" + dir_.File("none.sock")), {}, ec);
  EXPECT_EQ(ConnectSync(unix_conn).value(), ENOENT);
}

TEST_F(TransportTest, NewConnectionRefusesWhatItCannotConnect) {
  boost::system::error_code ec;
  for (const char* uri : {"zyn://connection@127.0.0.1:1", "service://a.B", "http://h:1"}) {
    EXPECT_FALSE(transport_->NewConnection(Endpoint(uri), {}, ec)) << uri;
    EXPECT_EQ(ec, errc::invalid_argument);
  }
  // TLS without a client context (default or named) in the manager.
  EXPECT_FALSE(transport_->NewConnection(Endpoint("ssl://127.0.0.1:1"), {}, ec));
  EXPECT_EQ(ec, errc::invalid_argument);
  ConnectionOptions named;
  named.client_security_context = "no-such-context";
  EXPECT_FALSE(transport_->NewConnection(Endpoint("ssl://127.0.0.1:1"), named, ec));
  EXPECT_EQ(ec, errc::invalid_argument);
}

TEST_F(TransportTest, ListenTwiceAndStop) {
  Endpoint ep("tcp://127.0.0.1:0");
  AcceptQueue q;
  ASSERT_FALSE(transport_->Listen(ep, {}, q.Callback()));
  EXPECT_EQ(transport_->Listen(ep, {}, q.Callback()), errc::address_in_use);
  Endpoint bound = transport_->GetListeningEndpoint(ep);
  EXPECT_NE(bound.port(), 0);
  EXPECT_FALSE(transport_->StopListening(ep));
  EXPECT_TRUE(transport_->StopListening(ep));
  EXPECT_TRUE(transport_->GetListeningEndpoint(ep).empty());
  EXPECT_EQ(transport_->Listen(Endpoint("zyn://x"), {}, q.Callback()), errc::invalid_argument);
}

// What a unix listener finds at its path decides whether it may take it: a
// live socket is refused as TCP refuses a port in use, a socket nobody serves
// any longer is replaced, and a file of another kind is kept.
TEST_F(TransportTest, UnixListenerTakesOnlyAPathNobodyServes) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path, Loop& other, std::unique_ptr<AsioNetTransport>& first, AcceptQueue& q)>
        prepare;
    bool listens;
  };
  const Case cases[] = {
      {"live listener of another transport",
       [](const std::string& path, Loop& other, std::unique_ptr<AsioNetTransport>& first, AcceptQueue& q) {
         first = std::make_unique<AsioNetTransport>(other.io());
         ASSERT_FALSE(first->Listen(Endpoint("unix://" + path), {}, q.Callback()));
       },
       false},
      {"socket file left by a listener that went away",
       [](const std::string& path, Loop&, std::unique_ptr<AsioNetTransport>&, AcceptQueue&) {
         const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
         ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         ASSERT_EQ(listen(fd, 1), 0);
         close(fd);
       },
       true},
      {"regular file",
       [](const std::string& path, Loop&, std::unique_ptr<AsioNetTransport>&, AcceptQueue&) {
         std::ofstream(path) << "data";
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.File(std::string(c.name).substr(0, 4) + ".sock");
    Loop other;
    std::unique_ptr<AsioNetTransport> first;
    AcceptQueue first_accepts;
    c.prepare(path, other, first, first_accepts);
    struct stat before {};
    ASSERT_EQ(lstat(path.c_str(), &before), 0);

    AcceptQueue q;
    const Endpoint ep("unix://" + path);
    const boost::system::error_code ec = transport_->Listen(ep, {}, q.Callback());
    EXPECT_EQ(!ec, c.listens) << ec.message();
    boost::system::error_code ignored;
    if (c.listens) {
      ASSERT_FALSE(ConnectSync(transport_->NewConnection(ep, {}, ignored)));
      EXPECT_TRUE(q.Next().conn);
      EXPECT_FALSE(transport_->StopListening(ep));
      continue;
    }
    EXPECT_EQ(ec, errc::address_in_use);
    struct stat after {};
    ASSERT_EQ(lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    if (first) {
      // The first listener keeps its file and its clients: it accepted the
      // probe of the second, then the client below.
      ASSERT_FALSE(ConnectSync(transport_->NewConnection(ep, {}, ignored)));
      EXPECT_TRUE(first_accepts.Next().conn);
      EXPECT_TRUE(first_accepts.Next().conn);
    }
  }
}

// Stopping removes the socket file only while it is still the listener's own.
TEST_F(TransportTest, UnixListenerStopRemovesOnlyItsOwnFile) {
  const std::string path = dir_.File("s.sock");
  const Endpoint ep("unix://" + path);
  AcceptQueue q;
  ASSERT_FALSE(transport_->Listen(ep, {}, q.Callback()));
  // The path is taken over by another listener after the file was unlinked.
  ASSERT_EQ(unlink(path.c_str()), 0);
  Loop other;
  AsioNetTransport second(other.io());
  AcceptQueue second_accepts;
  ASSERT_FALSE(second.Listen(ep, {}, second_accepts.Callback()));

  ASSERT_FALSE(transport_->StopListening(ep));
  loop_.RunSync([] {});  // the stop runs on the loop
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  boost::system::error_code ignored;
  EXPECT_FALSE(ConnectSync(transport_->NewConnection(ep, {}, ignored)));
  EXPECT_TRUE(second_accepts.Next().conn);

  ASSERT_FALSE(second.StopListening(ep));
  other.RunSync([] {});
  EXPECT_NE(lstat(path.c_str(), &st), 0);
}

TEST_F(TransportTest, RejectedConnectionIsClosed) {
  Endpoint ep("tcp://127.0.0.1:0");
  AcceptQueue q;
  ASSERT_FALSE(transport_->Listen(ep, {}, q.Callback(AcceptAction::REJECTED)));
  boost::system::error_code ec;
  auto conn = transport_->NewConnection(transport_->GetListeningEndpoint(ep), {}, ec);
  ASSERT_FALSE(ConnectSync(conn));
  EXPECT_TRUE(q.Next().conn);
  EXPECT_TRUE(IsEndOfStream(ReadSync(conn, 1).ec));
}

TEST_F(TransportTest, SilentTlsPeerTimesOutTheHandshake) {
  // A plain TCP listener never answers the ClientHello.
  Endpoint ep("tcp://127.0.0.1:0");
  AcceptQueue q;
  ASSERT_FALSE(transport_->Listen(ep, {}, q.Callback()));
  Endpoint target("ssl://127.0.0.1:" + std::to_string(transport_->GetListeningEndpoint(ep).port()));
  NetSecurityContext::Builder b(TlsMethod::TLS, crypto::tls::APPROVED_TLS12_CIPHER_SUITES,
                                crypto::tls::APPROVED_TLS13_CIPHER_SUITES, crypto::tls::APPROVED_TLS_CURVES);
  transport_->security_manager().default_client_context(b.release());
  ConnectionOptions opts;
  opts.handshake_timeout_ms = 200;
  boost::system::error_code ec;
  auto conn = transport_->NewConnection(target, opts, ec);
  ASSERT_TRUE(conn);
  EXPECT_EQ(ConnectSync(conn), boost::asio::error::timed_out);
}

// Out of descriptors, a connect fails with that error, not as an aborted
// operation (the socket could not be made).
TEST_F(TransportTest, ConnectOutOfDescriptorsSaysSo) {
  if (zyn::testing::kUnderSanitizer) GTEST_SKIP() << "the sanitizer's checks need descriptors of their own";
  Endpoint tcp("tcp://127.0.0.1:0");
  AcceptQueue q;
  ASSERT_FALSE(transport_->Listen(tcp, {}, q.Callback()));
  Endpoint unix_ep("unix://" + dir_.File("s.sock"));
  ASSERT_FALSE(transport_->Listen(unix_ep, {}, q.Callback()));
  for (const Endpoint& target : {transport_->GetListeningEndpoint(tcp), unix_ep}) {
    SCOPED_TRACE(target.uri());
    boost::system::error_code ec;
    auto conn = transport_->NewConnection(target, {}, ec);
    ASSERT_TRUE(conn);
    boost::system::error_code failed;
    {
      zyn::testing::HeldDescriptors held;
      failed = ConnectSync(conn);
    }
    EXPECT_EQ(failed.value(), EMFILE) << failed.message();
    EXPECT_EQ(failed.category(), boost::system::system_category());
  }
}

// Connections queued before the listener first looks, more than it takes
// in one turn of the loop: it takes them all, in turns, without another
// connection coming to wake it.
TEST_F(TransportTest, ConnectionsQueuedBeforeTheFirstLookAreAllTaken) {
  constexpr int kQueued = 40;
  zyn::testing::Latch release;
  boost::asio::post(loop_.io(), [&] { release.Wait(); });
  Endpoint ep("tcp://127.0.0.1:0");
  AcceptQueue q;
  ASSERT_FALSE(transport_->Listen(ep, {}, q.Callback()));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(transport_->GetListeningEndpoint(ep).port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> clients;
  for (int i = 0; i < kQueued; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  }
  release.CountDown();
  for (int i = 0; i < kQueued; ++i) EXPECT_TRUE(q.Next().conn) << i;
  loop_.RunSync([&] { q.Clear(); });
  for (int fd : clients) ::close(fd);
}

TEST(DescriptorReserveTest, ReserveIsAnEighthOfTheLimitWithinBounds) {
  const std::pair<uint64_t, uint64_t> cases[] = {{16, 8}, {128, 16}, {200, 25}, {1024, 64}, {1 << 20, 64}};
  for (const auto& [limit, reserve] : cases) EXPECT_EQ(DescriptorReserve(limit), reserve) << limit;
}

// The lowest free descriptor against the lowered limit: none free, only the
// reserve free, one more than the reserve free.
TEST(DescriptorReserveTest, ShortageSeesTheLowestFreeDescriptorAgainstTheReserve) {
  const int any = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(any, 0);
  struct Case {
    int spare_above_reserve;  // -1: none free at all
    const char* says;         // in the reason; nullptr: no shortage
  };
  for (const Case& c : {Case{-1, "Too many open files"}, Case{0, "kept for the process itself"}, Case{1, nullptr}}) {
    SCOPED_TRACE(c.spare_above_reserve);
    zyn::testing::HeldDescriptors held;
    const int reserve = static_cast<int>(DescriptorReserve(static_cast<uint64_t>(held.limit())));
    if (c.spare_above_reserve >= 0) held.Free(reserve + c.spare_above_reserve);
    const std::string shortage = DescriptorShortage(any);
    const int lowest = held.limit() - (c.spare_above_reserve >= 0 ? reserve + c.spare_above_reserve : 0);
    const bool in_reserve = InDescriptorReserve(lowest);
    held.Free(held.limit());
    if (c.says) {
      EXPECT_NE(shortage.find(c.says), std::string::npos) << shortage;
    } else {
      EXPECT_EQ(shortage, "");
    }
    EXPECT_EQ(in_reserve, c.spare_above_reserve <= 0);
  }
  close(any);
}

TEST(DescriptorReserveTest, ShortageErrorsAreThoseThatLast) {
  using boost::system::error_code;
  using boost::system::system_category;
  for (int value : {EMFILE, ENFILE, ENOBUFS, ENOMEM}) {
    EXPECT_TRUE(IsDescriptorShortage(error_code(value, system_category()))) << value;
  }
  for (int value : {ECONNABORTED, EAGAIN, EINVAL, EPERM}) {
    EXPECT_FALSE(IsDescriptorShortage(error_code(value, system_category()))) << value;
  }
  EXPECT_FALSE(IsDescriptorShortage(boost::asio::error::operation_aborted));
  EXPECT_FALSE(IsDescriptorShortage(error_code()));
}

TEST(AcceptPauseTest, AnEpisodeCountsItsRefusalsAndEndsOnce) {
  AcceptPause pause;
  EXPECT_EQ(pause.Resume().refusals, 0u);
  EXPECT_TRUE(pause.Refuse());
  EXPECT_FALSE(pause.Refuse());
  EXPECT_FALSE(pause.Refuse());
  EXPECT_TRUE(pause.paused());
  EXPECT_EQ(pause.Resume().refusals, 3u);
  EXPECT_FALSE(pause.paused());
  EXPECT_EQ(pause.Resume().refusals, 0u);
  EXPECT_TRUE(pause.Refuse());
}

TEST(HttpConnectTest, RequestAndStatusLine) {
  EXPECT_EQ(http_connect::BuildRequest("::1", 443), "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\n\r\n");
  struct Case {
    const char* text;
    int status;
  } cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", 200},
      {"HTTP/1.0 200\r\n\r\n", 200},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", 407},
      {"HTTP/2.0 200 OK\r\n\r\n", -1},
      {"SSH-2.0-OpenSSH\r\n\r\n", -1},
      {"HTTP/1.1 2x0 OK\r\n\r\n", -1},
      {"HTTP/1.1 2000 OK\r\n\r\n", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(http_connect::ParseStatus(c.text), c.status) << c.text;
  EXPECT_TRUE(http_connect::HeaderComplete("HTTP/1.1 200 OK\r\n\r\n"));
  EXPECT_FALSE(http_connect::HeaderComplete("HTTP/1.1 200 OK\r\n"));
}

}  // namespace
}  // namespace zyn::net
