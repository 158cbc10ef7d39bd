/*
 * Checks connections the transport makes through an HTTP proxy, with TestProxy playing the proxy
 * on loopback. Each test hands the proxy's endpoint to NewConnection in ConnectionOptions, then
 * lets ConnectSync run the CONNECT exchange and report its outcome. One test carries TLS through
 * an accepted tunnel to a listener on the same transport; the others give a refusal and a non-HTTP
 * answer and expect different error codes.
 */
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "platform/net/approved_tls.h"
#include "platform/net/asio_net_transport.h"
#include "tests/platform/net/net_harness.h"
#include "tests/platform/net/test_proxy.h"

namespace zyn::net {
namespace {

using namespace testing;
namespace asio = boost::asio;
using asio::ip::tcp;

class ProxyTest : public ::testing::Test {
 protected:
  Loop loop_;
  // Declared after loop_, whose io_context it uses, so that it is released before the loop is
  // destroyed.
  std::shared_ptr<AsioNetTransport> transport_ = std::make_shared<AsioNetTransport>(loop_.io());
};

TEST_F(ProxyTest, TlsThroughTheTunnel) {
  const auto& pki = TestPki::Get();
  auto make = [&](const std::string& key, const std::string& cert) {
    NetSecurityContext::Builder b(TlsMethod::TLS, crypto::tls::APPROVED_TLS12_CIPHER_SUITES,
                                  crypto::tls::APPROVED_TLS13_CIPHER_SUITES, crypto::tls::APPROVED_TLS_CURVES);
    b.UsePrivateKey(RSAPrivateKey::FromPemFile(key)).UseCertificate(X509Certificate::FromPemFileNew(cert));
    // Both sides get the same CA as trust anchor, so each can verify the other's certificate.
    b.TrustStore_AddCertificate(X509Certificate::FromPemFileNew(pki.ca_cert)[0]);
    return b.release();
  };
  transport_->security_manager().default_server_context(make(pki.server_key, pki.server_cert));
  transport_->security_manager().default_client_context(make(pki.client_key, pki.client_cert));
  AcceptQueue accepts;
  Endpoint listen("ssl://127.0.0.1:0");
  ASSERT_FALSE(transport_->Listen(listen, {}, accepts.Callback()));
  // Port 0 lets the system choose, so the real port is known only after Listen.
  Endpoint target = transport_->GetListeningEndpoint(listen);

  TestProxy proxy("HTTP/1.1 200 Connection established");
  ConnectionOptions opts;
  opts.http_proxy = proxy.endpoint();
  opts.connect_timeout_ms = 10000;
  boost::system::error_code ec;
  auto conn = transport_->NewConnection(target, opts, ec);
  ASSERT_TRUE(conn);
  ASSERT_FALSE(ConnectSync(conn));
  EXPECT_EQ(proxy.request(), "CONNECT 127.0.0.1:" + std::to_string(target.port()) +
                                 " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(target.port()) + "\r\n\r\n");
  // Through a proxy the peer's address is the endpoint asked for.
  EXPECT_EQ(conn->GetRemoteEndpoint(), target);
  auto accepted = accepts.Next();
  ASSERT_TRUE(accepted.conn);
  // The read is started before the write and asks for 7 bytes, the length of "tunnel!".
  auto r = ReadAsync(accepted.conn, 7);
  ASSERT_FALSE(WriteSync(conn, "tunnel!").ec);
  EXPECT_EQ(Await(r).data, "tunnel!");
  ASSERT_FALSE(WriteSync(accepted.conn, "back").ec);
  EXPECT_EQ(ReadSync(conn, 4).data, "back");
  conn->Close(CloseReason::LOCAL);
  accepted.conn->Close(CloseReason::LOCAL);
}

TEST_F(ProxyTest, RefusedTunnelIsConnectionRefused) {
  TestProxy proxy("HTTP/1.1 403 Forbidden");
  ConnectionOptions opts;
  opts.http_proxy = proxy.endpoint();
  boost::system::error_code ec;
  // The target is never dialled: without a 200 status TestProxy returns before it connects
  // upstream.
  auto conn = transport_->NewConnection(Endpoint("tcp://127.0.0.1:9"), opts, ec);
  ASSERT_TRUE(conn);
  EXPECT_EQ(ConnectSync(conn), boost::system::errc::connection_refused);
}

TEST_F(ProxyTest, MalformedAnswerIsProtocolError) {
  // An answer with no HTTP status line must be told apart from a refusal, hence protocol_error
  // below.
  TestProxy proxy("SSH-2.0-OpenSSH_9.2");
  ConnectionOptions opts;
  opts.http_proxy = proxy.endpoint();
  boost::system::error_code ec;
  auto conn = transport_->NewConnection(Endpoint("tcp://127.0.0.1:9"), opts, ec);
  EXPECT_EQ(ConnectSync(conn), boost::system::errc::protocol_error);
}

}  // namespace
}  // namespace zyn::net
