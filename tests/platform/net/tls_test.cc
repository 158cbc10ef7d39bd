#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "platform/net/approved_tls.h"
#include "platform/net/asio_net_transport.h"
#include "tests/platform/net/net_harness.h"
#include "tests/support/wait.h"

namespace zyn::net {
namespace {

using namespace testing;

struct ContextSpec {
  std::string key, cert;             // own key and chain; empty: none
  std::vector<std::string> trusted;  // trust-store PEM files
  std::vector<std::string> pinned;   // certificates whose digests are pinned
  uint32_t check_peer_name = 1;
  TlsMethod method = TlsMethod::TLS;
};

SecurityContextPtr MakeContext(const ContextSpec& spec) {
  NetSecurityContext::Builder b(spec.method, crypto::tls::APPROVED_TLS12_CIPHER_SUITES,
                                crypto::tls::APPROVED_TLS13_CIPHER_SUITES, crypto::tls::APPROVED_TLS_CURVES);
  if (!spec.key.empty()) {
    b.UsePrivateKey(RSAPrivateKey::FromPemFile(spec.key));
    b.UseCertificate(X509Certificate::FromPemFileNew(spec.cert));
  }
  for (const auto& t : spec.trusted) {
    for (const auto& c : X509Certificate::FromPemFileNew(t)) b.TrustStore_AddCertificate(c);
  }
  for (const auto& p : spec.pinned)
    b.LocalStore_AddSHA256Digest(X509Certificate::FromPemFileNew(p)[0]->sha256_digest());
  CertificateValidationPolicy policy;
  policy.check_peer_name = spec.check_peer_name;
  b.SetCertificateValidationPolicy(policy);
  return b.release();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// openssl s_server on an ephemeral loopback port, killed by the destructor.
class OpensslServer {
 public:
  OpensslServer(const std::string& cert, const std::string& key, std::vector<std::string> extra) {
    std::vector<std::string> argv = {"openssl", "s_server", "-accept",  "127.0.0.1:0", "-cert",   cert,
                                     "-key",    key,        "-naccept", "1",           "-ign_eof"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc_ = std::make_unique<ChildProcess>(argv);
    auto out = proc_->WaitForOutput("ACCEPT");
    if (!out) throw std::runtime_error("s_server did not start: " + proc_->output());
    std::smatch m;
    auto line_end = proc_->WaitForOutput("\n", kDeadline);
    std::string text = line_end ? *line_end : *out;
    if (!std::regex_search(text, m, std::regex("ACCEPT 127\\.0\\.0\\.1:([0-9]+)"))) {
      throw std::runtime_error("no port in s_server output: " + text);
    }
    port_ = static_cast<uint16_t>(std::stoi(m[1]));
  }
  uint16_t port() const { return port_; }
  ChildProcess& proc() { return *proc_; }

 private:
  std::unique_ptr<ChildProcess> proc_;
  uint16_t port_ = 0;
};

class TlsTest : public ::testing::Test {
 protected:
  const TestPki& pki_ = TestPki::Get();
  Loop loop_;
  std::shared_ptr<AsioNetTransport> transport_ = std::make_shared<AsioNetTransport>(loop_.io());

  ConnectionPtr Dial(const std::string& uri, const SecurityContextPtr& ctx) {
    transport_->security_manager().reset_client_context("peer", ctx);
    ConnectionOptions opts;
    opts.client_security_context = "peer";
    boost::system::error_code ec;
    auto conn = transport_->NewConnection(Endpoint(uri), opts, ec);
    if (!conn) throw std::runtime_error("NewConnection: " + ec.message());
    return conn;
  }

  // Listens on `uri` with the server's certificate, handing accepted
  // connections to `accepts`; the listening endpoint.
  Endpoint ListenAsServer(const std::string& uri, AcceptQueue& accepts) {
    transport_->security_manager().default_server_context(
        MakeContext({pki_.server_key, pki_.server_cert, {pki_.ca_cert}, {}}));
    Endpoint ep(uri);
    if (auto ec = transport_->Listen(ep, {}, accepts.Callback())) throw std::runtime_error("Listen: " + ec.message());
    return transport_->GetListeningEndpoint(ep);
  }

  // openssl s_client to 127.0.0.1:`port` with the client's certificate,
  // then `args`.
  std::vector<std::string> OpensslClient(uint16_t port, const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {
        "openssl",        "s_client",   "-connect",     "127.0.0.1:" + std::to_string(port),
        "-CAfile",        pki_.ca_cert, "-ign_eof",     "-cert",
        pki_.client_cert, "-key",       pki_.client_key};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  // Takes `client`'s connection from `accepts`, reads its "hi!" and answers
  // "back", which the client prints; the accepted connection, or null after
  // a recorded failure.
  ConnectionPtr Exchange(ChildProcess& client, AcceptQueue& accepts) {
    client.WriteStdin("hi!\n");
    auto accepted = accepts.Next();
    EXPECT_TRUE(accepted.conn) << accepted.ec.message();
    if (!accepted.conn) return nullptr;
    EXPECT_EQ(ReadSync(accepted.conn, 4).data, "hi!\n");
    EXPECT_FALSE(WriteSync(accepted.conn, "back\n").ec);
    if (!client.WaitForOutput("back")) {
      ADD_FAILURE() << client.output();
      return nullptr;
    }
    return accepted.conn;
  }

  // A connection to `listening` with the client's certificate, connected.
  ConnectionPtr ConnectAsClient(const Endpoint& listening) {
    auto client = Dial(listening.uri(), MakeContext({pki_.client_key, pki_.client_cert, {pki_.ca_cert}, {}}));
    if (auto ec = ConnectSync(client)) throw std::runtime_error("Connect: " + ec.message());
    return client;
  }
};

struct VersionCase {
  const char* flag;
  TlsMethod method;
};

class TlsVersionTest : public TlsTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(TlsVersionTest, ClientWithCertificateAgainstOpensslServer) {
  OpensslServer server(pki_.server_cert, pki_.server_key, {GetParam().flag, "-Verify", "1", "-CAfile", pki_.ca_cert});
  auto conn = Dial("ssl://127.0.0.1:" + std::to_string(server.port()),
                   MakeContext({pki_.client_key, pki_.client_cert, {pki_.ca_cert}, {}, 1, GetParam().method}));
  ASSERT_FALSE(ConnectSync(conn));

  PeerAuthentication auth = conn->GetPeerAuthentication();
  ASSERT_TRUE(auth.certificate());
  ASSERT_TRUE(auth.certificate_sha256_digest());
  auto server_cert = X509Certificate::FromPemFileNew(pki_.server_cert)[0];
  EXPECT_EQ(*auth.certificate_sha256_digest(), server_cert->sha256_digest());
  EXPECT_TRUE(*auth.certificate() == *server_cert);
  auto chain = X509Certificate::FromX509StackToVector(conn->GetPeerCertStack());
  ASSERT_GE(chain.size(), 1u);
  EXPECT_TRUE(*chain[0] == *server_cert);
  EXPECT_EQ(conn->GetPeerPemChain().substr(0, ReadFile(pki_.server_cert).size()), ReadFile(pki_.server_cert));

  ASSERT_FALSE(WriteSync(conn, "hello-from-client\n").ec);
  ASSERT_TRUE(server.proc().WaitForOutput("hello-from-client")) << server.proc().output();
  server.proc().WriteStdin("pong\n");
  EXPECT_EQ(ReadSync(conn, 5).data, "pong\n");

  // The peer dies in the middle of the stream: end of stream, not an error.
  auto pending = ReadAsync(conn, 100);
  server.proc().Kill();
  IoResult r = Await(pending);
  EXPECT_TRUE(IsEndOfStream(r.ec)) << r.ec.message() << " " << r.ec.category().name();
}

INSTANTIATE_TEST_SUITE_P(Versions, TlsVersionTest,
                         ::testing::Values(VersionCase{"-tls1_2", TlsMethod::TLS12},
                                           VersionCase{"-tls1_3", TlsMethod::TLS13},
                                           VersionCase{"-tls1_2", TlsMethod::TLS},
                                           VersionCase{"-tls1_3", TlsMethod::TLS}));

// A TLS 1.3 peer that updates its keys and asks for ours in the middle of
// the stream, while a read waits: the read gets the bytes sent under the new
// keys, this side answers with its own key update, and writes go on.
TEST_F(TlsTest, KeyUpdateAskedByThePeerIsAnsweredMidStream) {
  OpensslServer server(pki_.server_cert, pki_.server_key, {"-tls1_3", "-msg"});
  auto conn = Dial("ssl://127.0.0.1:" + std::to_string(server.port()), MakeContext({"", "", {pki_.ca_cert}, {}}));
  ASSERT_FALSE(ConnectSync(conn));
  ASSERT_FALSE(WriteSync(conn, "one\n").ec);
  ASSERT_TRUE(server.proc().WaitForOutput("one\n")) << server.proc().output();

  auto pending = ReadAsync(conn, 4);
  server.proc().WriteStdin("K\n");
  // s_server takes a whole read of its input as one command: one at a time.
  ASSERT_TRUE(server.proc().WaitForOutput(">>> TLS 1.3, Handshake [length 0005], KeyUpdate")) << server.proc().output();
  server.proc().WriteStdin("two\n");
  IoResult r = Await(pending);
  ASSERT_FALSE(r.ec) << r.ec.message();
  EXPECT_EQ(r.data, "two\n");
  ASSERT_FALSE(WriteSync(conn, "three\n").ec);
  EXPECT_TRUE(server.proc().WaitForOutput("three\n")) << server.proc().output();
  // s_server traces the handshake messages it receives ("<<<"): our answer.
  EXPECT_TRUE(server.proc().WaitForOutput("<<< TLS 1.3, Handshake [length 0005], KeyUpdate")) << server.proc().output();
}

TEST_F(TlsTest, PeerVerificationAgainstOpensslServer) {
  struct Case {
    const char* name;
    std::string server_cert, server_key;
    ContextSpec client;
    bool ok;
  };
  const Case cases[] = {
      {"trusted chain", pki_.server_cert, pki_.server_key, {"", "", {pki_.ca_cert}, {}}, true},
      {"untrusted chain", pki_.other_server_cert, pki_.other_server_key, {"", "", {pki_.ca_cert}, {}}, false},
      {"expired", pki_.expired_cert, pki_.expired_key, {"", "", {pki_.ca_cert}, {}}, false},
      {"pin matches", pki_.other_server_cert, pki_.other_server_key, {"", "", {}, {pki_.other_server_cert}}, true},
      {"pin differs", pki_.other_server_cert, pki_.other_server_key, {"", "", {}, {pki_.server_cert}}, false},
      {"pinned but expired", pki_.expired_cert, pki_.expired_key, {"", "", {}, {pki_.expired_cert}}, false},
      // A policy whose leading field is 0 still verifies the chain.
      {"no trust store nor pins", pki_.server_cert, pki_.server_key, {"", "", {}, {}, 0}, false},
      {"name mismatch", pki_.wrongname_cert, pki_.wrongname_key, {"", "", {pki_.ca_cert}, {}}, false},
      {"name check off", pki_.wrongname_cert, pki_.wrongname_key, {"", "", {pki_.ca_cert}, {}, 0}, true},
      {"client-only certificate as server", pki_.client_cert, pki_.client_key, {"", "", {pki_.ca_cert}, {}, 0}, false},
      {"peer's own cert as anchor", pki_.server_cert, pki_.server_key, {"", "", {pki_.server_cert}, {}, 0}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpensslServer server(c.server_cert, c.server_key, {});
    auto conn = Dial("ssl://127.0.0.1:" + std::to_string(server.port()), MakeContext(c.client));
    boost::system::error_code ec = ConnectSync(conn);
    if (c.ok) {
      EXPECT_FALSE(ec) << ec.message();
    } else {
      ASSERT_TRUE(ec);
      EXPECT_EQ(ec.category(), boost::asio::error::get_ssl_category()) << ec.message();
      EXPECT_EQ(OpenSslReason(ec), 134) << ec.message();  // certificate verify failed
    }
  }
}

TEST_F(TlsTest, ServerAgainstOpensslClient) {
  struct Case {
    const char* name;
    ContextSpec server;
    std::vector<std::string> client_args;
    bool ok;
  };
  const Case cases[] = {
      {"client cert from trusted CA, TLS 1.3",
       {pki_.server_key, pki_.server_cert, {pki_.ca_cert}, {}},
       {"-tls1_3", "-cert", pki_.client_cert, "-key", pki_.client_key},
       true},
      {"client cert from trusted CA, TLS 1.2",
       {pki_.server_key, pki_.server_cert, {pki_.ca_cert}, {}},
       {"-tls1_2", "-cert", pki_.client_cert, "-key", pki_.client_key},
       true},
      {"pinned client cert",
       {pki_.server_key, pki_.server_cert, {}, {pki_.client_cert}},
       {"-cert", pki_.client_cert, "-key", pki_.client_key},
       true},
      {"client cert not pinned",
       {pki_.server_key, pki_.server_cert, {}, {pki_.server_cert}},
       {"-tls1_2", "-cert", pki_.client_cert, "-key", pki_.client_key},
       false},
      {"no client cert", {pki_.server_key, pki_.server_cert, {pki_.ca_cert}, {}}, {"-tls1_2"}, false},
      {"untrusted client cert",
       {pki_.server_key, pki_.server_cert, {pki_.ca_cert}, {}},
       {"-tls1_2", "-cert", pki_.other_server_cert, "-key", pki_.other_server_key},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop;
    AsioNetTransport transport(loop.io());
    transport.security_manager().default_server_context(MakeContext(c.server));
    AcceptQueue accepts;
    Endpoint ep("ssl://127.0.0.1:0");
    ASSERT_FALSE(transport.Listen(ep, {}, accepts.Callback()));
    uint16_t port = transport.GetListeningEndpoint(ep).port();
    std::vector<std::string> argv = {"openssl", "s_client",   "-connect", "127.0.0.1:" + std::to_string(port),
                                     "-CAfile", pki_.ca_cert, "-ign_eof", "-quiet"};
    argv.insert(argv.end(), c.client_args.begin(), c.client_args.end());
    ChildProcess client(argv);
    client.WriteStdin("hi!\n");
    auto accepted = accepts.Next();
    if (!c.ok) {
      EXPECT_TRUE(accepted.ec);
      EXPECT_FALSE(accepted.conn);
      continue;
    }
    ASSERT_FALSE(accepted.ec) << accepted.ec.message();
    ASSERT_TRUE(accepted.conn);
    EXPECT_EQ(ReadSync(accepted.conn, 4).data, "hi!\n");
    auto auth = accepted.conn->GetPeerAuthentication();
    ASSERT_TRUE(auth.certificate_sha256_digest());
    EXPECT_EQ(*auth.certificate_sha256_digest(), X509Certificate::FromPemFileNew(pki_.client_cert)[0]->sha256_digest());
    ASSERT_FALSE(WriteSync(accepted.conn, "back\n").ec);
    EXPECT_TRUE(client.WaitForOutput("back")) << client.output();
  }
}

TEST_F(TlsTest, LayerToLayerOverTcpAndUnix) {
  TempDir dir;
  for (const std::string& uri : {std::string("ssl://127.0.0.1:0"), "ssl-unix://" + dir.File("tls.sock")}) {
    SCOPED_TRACE(uri);
    AcceptQueue accepts;
    auto client = ConnectAsClient(ListenAsServer(uri, accepts));
    auto accepted = accepts.Next();
    ASSERT_TRUE(accepted.conn) << accepted.ec.message();
    std::string payload(300000, 'q');
    auto r = ReadAsync(accepted.conn, payload.size());
    ASSERT_FALSE(WriteSync(client, payload).ec);
    EXPECT_EQ(Await(r).data, payload);
    // A gathered write comes out as the buffers one after the other.
    const std::vector<std::string> parts = GatherParts();
    std::string all;
    for (const std::string& part : parts) all += part;
    auto gathered = ReadAsync(accepted.conn, all.size());
    IoResult written = WriteGatherSync(client, parts);
    ASSERT_FALSE(written.ec) << written.ec.message();
    EXPECT_EQ(written.bytes, all.size());
    EXPECT_EQ(Await(gathered).data, all);
    // A write the socket takes at once ends there; a larger one goes on
    // from where the socket stopped.
    const std::vector<std::string> small = {"now", "-", "written"};
    WriteNowResult at_once = WriteGatherNowSync(loop_, client, small);
    EXPECT_TRUE(at_once.now);
    EXPECT_THROW(at_once.done.get(), std::future_error);  // the handler dropped uncalled
    EXPECT_EQ(ReadSync(accepted.conn, 11).data, "now-written");
    std::vector<std::string> large = parts;
    large.push_back(std::string(16u << 20, 'y'));
    std::string large_all = all + large.back();
    WriteNowResult rest = WriteGatherNowSync(loop_, client, large);
    EXPECT_FALSE(rest.now);
    EXPECT_EQ(ReadSync(accepted.conn, large_all.size()).data, large_all);
    EXPECT_EQ(Await(rest.done).bytes, large_all.size());
    // Reading ahead takes the rest of a record already in, without a wait.
    auto ahead = ReadAheadAsync(accepted.conn, 8, 100);
    ASSERT_FALSE(WriteSync(client, "headbody-next").ec);
    EXPECT_EQ(Await(ahead).data, "headbody-next");
    EXPECT_EQ(*accepted.conn->GetPeerAuthentication().certificate_sha256_digest(),
              X509Certificate::FromPemFileNew(pki_.client_cert)[0]->sha256_digest());
    // A close sends close_notify: the peer sees the end of the stream.
    auto end = ReadAsync(accepted.conn, 1);
    client->Close(CloseReason::LOCAL);
    EXPECT_EQ(Await(end).ec, boost::asio::error::eof);
    accepted.conn->Close(CloseReason::LOCAL);
  }
}

// A long stream, written in pieces of many sizes while it is read in
// pieces of other sizes and kinds: every byte comes once and in order,
// whether the session held it decrypted, still had it to decrypt or had yet
// to receive it.
TEST_F(TlsTest, LongStreamComesInOrderThroughReadsOfEveryKind) {
  AcceptQueue accepts;
  auto client = ConnectAsClient(ListenAsServer("ssl://127.0.0.1:0", accepts));
  auto accepted = accepts.Next();
  ASSERT_TRUE(accepted.conn) << accepted.ec.message();

  std::string stream(6u << 20, '\0');
  for (size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<char>((i % 251) ^ (i >> 12));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    const size_t sizes[] = {1, 5000, 16384, 16385, 70000, 300000, 2000000};
    for (size_t at = 0, k = 0; at < stream.size() && !stop; ++k) {
      const size_t n = std::min(sizes[k % std::size(sizes)], stream.size() - at);
      if (WriteSync(client, stream.substr(at, n)).ec) return;
      at += n;
    }
  });
  std::string got;
  boost::system::error_code failed;
  for (size_t k = 0; got.size() < stream.size() && !failed; ++k) {
    const size_t left = stream.size() - got.size();
    IoResult r;
    if (k % 3 == 0) {
      auto some = ReadSomeAsync(accepted.conn, std::min<size_t>(left, 9000));
      r = Await(some);
    } else if (k % 3 == 1) {
      r = ReadSync(accepted.conn, std::min<size_t>(left, 100000));
    } else {
      const size_t n = std::min<size_t>(left, 7);
      auto ahead = ReadAheadAsync(accepted.conn, n, std::min<size_t>(left - n, 200000));
      r = Await(ahead);
    }
    failed = r.ec;
    got += r.data;
  }
  stop = true;
  if (failed) client->Close(CloseReason::LOCAL);  // ends a write the reader left waiting
  writer.join();
  ASSERT_FALSE(failed) << failed.message();
  ASSERT_EQ(got.size(), stream.size());
  const auto differ = std::mismatch(got.begin(), got.end(), stream.begin());
  EXPECT_TRUE(differ.first == got.end()) << "first wrong byte at " << differ.first - got.begin();
  client->Close(CloseReason::LOCAL);
  accepted.conn->Close(CloseReason::LOCAL);
}

// A peer that goes away without close_notify, while a read waits: the read
// ends with the end of the stream.
TEST_F(TlsTest, PeerGoneWithoutCloseNotifyEndsTheWaitingRead) {
  AcceptQueue accepts;
  const uint16_t port = ListenAsServer("ssl://127.0.0.1:0", accepts).port();
  ChildProcess client(OpensslClient(port, {"-quiet", "-tls1_3"}));
  // Once the client has read everything sent to it, its end goes with a
  // FIN, not a reset.
  const ConnectionPtr accepted = Exchange(client, accepts);
  ASSERT_TRUE(accepted);
  auto waiting = ReadAsync(accepted, 1);
  client.Kill();
  EXPECT_EQ(Await(waiting).ec, boost::asio::error::eof);
  accepted->Close(CloseReason::LOCAL);
}

// A close with the peer's records unread is still an orderly end for the
// peer (close_notify, then the end of the stream, no reset); a peer that
// never answers with its own close_notify keeps the closing side only until
// its shutdown bound, and then sees the socket go.
TEST_F(TlsTest, CloseWithUnreadRecordsEndsInOrderAndIsBounded) {
  AcceptQueue accepts;
  auto client = ConnectAsClient(ListenAsServer("ssl://127.0.0.1:0", accepts));
  auto accepted = accepts.Next();
  ASSERT_TRUE(accepted.conn) << accepted.ec.message();
  ASSERT_FALSE(WriteSync(accepted.conn, std::string(64 * 1024, 'u')).ec);
  auto end = ReadAsync(accepted.conn, 1);
  std::weak_ptr<Connection> closing = client;
  client->Close(CloseReason::LOCAL);
  client.reset();
  EXPECT_EQ(Await(end).ec, boost::asio::error::eof);
  // This side never closes: the other is released all the same, its socket
  // closed, which a write here then meets.
  EXPECT_TRUE(zyn::testing::WaitUntil([&] { return closing.expired(); }));
  boost::system::error_code write_ec;
  for (int i = 0; i < 100 && !write_ec; ++i) write_ec = WriteSync(accepted.conn, std::string(64 * 1024, 'w')).ec;
  EXPECT_TRUE(write_ec);
  accepted.conn->Close(CloseReason::LOCAL);
}

// A client that keeps the session of one connection to offer it on its
// next gets nothing to keep: the server keeps no sessions and issues no
// tickets, so every connection makes a full handshake with its peer's
// certificate checked (a resumed session would skip the checks, and one
// offered to a server that verifies its peers without a session id context
// is refused outright).
TEST_F(TlsTest, NoSessionIsHandedOutForALaterConnectionToResume) {
  AcceptQueue accepts;
  const uint16_t port = ListenAsServer("ssl://127.0.0.1:0", accepts).port();
  TempDir dir("zyn-tls-session");
  for (const char* version : {"-tls1_3", "-tls1_2"}) {
    SCOPED_TRACE(version);
    const std::string session = dir.File(std::string("session") + version);
    ChildProcess client(OpensslClient(port, {version, "-sess_out", session}));
    // The answer comes after any ticket the server would send.
    const ConnectionPtr accepted = Exchange(client, accepts);
    ASSERT_TRUE(accepted);
    accepted->Close(CloseReason::LOCAL);
    EXPECT_EQ(client.Wait(), 0) << client.output();
    EXPECT_NE(client.output().find("New, TLS"), std::string::npos) << client.output();
    EXPECT_FALSE(std::filesystem::exists(session)) << "the client was handed a session to resume";
  }
}

TEST_F(TlsTest, ListenerWithoutServerContextRefuses) {
  AcceptQueue accepts;
  Endpoint ep("ssl://127.0.0.1:0");
  ASSERT_FALSE(transport_->Listen(ep, {}, accepts.Callback()));
  auto client = Dial(transport_->GetListeningEndpoint(ep).uri(), MakeContext({"", "", {pki_.ca_cert}, {}}));
  EXPECT_TRUE(ConnectSync(client));
  auto accepted = accepts.Next();
  EXPECT_TRUE(accepted.ec);
  EXPECT_FALSE(accepted.conn);
}

}  // namespace
}  // namespace zyn::net
