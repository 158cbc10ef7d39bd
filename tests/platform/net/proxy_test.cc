#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "platform/net/approved_tls.h"
#include "platform/net/asio_net_transport.h"
#include "tests/platform/net/net_test_util.h"

namespace zyn::net {
namespace {

using namespace testing;
namespace asio = boost::asio;
using asio::ip::tcp;

// A one-connection HTTP CONNECT proxy on its own thread: it records the
// request header, answers with `status_line` and, on 200, relays both ways.
class TestProxy {
 public:
  explicit TestProxy(std::string status_line)
      : status_line_(std::move(status_line)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { Run(); });
  }
  ~TestProxy() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (client_) client_->shutdown(tcp::socket::shutdown_both, ignored);
      if (upstream_) upstream_->shutdown(tcp::socket::shutdown_both, ignored);
    }
    thread_.join();
  }
  Endpoint endpoint() const { return Endpoint("tcp://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port())); }
  std::string request() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, kDeadline, [&] { return !request_.empty(); });
    return request_;
  }

 private:
  void Run() {
    boost::system::error_code ec;
    auto client = std::make_shared<tcp::socket>(io_);
    acceptor_.accept(*client, ec);
    if (ec) return;
    std::string header;
    asio::read_until(*client, asio::dynamic_buffer(header), "\r\n\r\n", ec);
    if (ec) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      request_ = header;
      client_ = client;
      cv_.notify_all();
    }
    asio::write(*client, asio::buffer(status_line_ + "\r\n\r\n"), ec);
    if (status_line_.find(" 200 ") == std::string::npos) return;
    // "CONNECT host:port HTTP/1.1"
    std::string target = header.substr(8, header.find(' ', 8) - 8);
    auto colon = target.rfind(':');
    auto upstream = std::make_shared<tcp::socket>(io_);
    tcp::resolver resolver(io_);
    asio::connect(*upstream, resolver.resolve(target.substr(0, colon), target.substr(colon + 1)), ec);
    if (ec) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      upstream_ = upstream;
    }
    std::thread up([client, upstream] { Pump(*client, *upstream); });
    Pump(*upstream, *client);
    up.join();
  }
  static void Pump(tcp::socket& from, tcp::socket& to) {
    char buf[16384];
    boost::system::error_code ec;
    for (;;) {
      size_t n = from.read_some(asio::buffer(buf), ec);
      if (ec) break;
      asio::write(to, asio::buffer(buf, n), ec);
      if (ec) break;
    }
    to.shutdown(tcp::socket::shutdown_send, ec);
  }

  std::string status_line_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string request_;
  std::shared_ptr<tcp::socket> client_, upstream_;
};

class ProxyTest : public ::testing::Test {
 protected:
  Loop loop_;
  std::shared_ptr<AsioNetTransport> transport_ = std::make_shared<AsioNetTransport>(loop_.io());
};

TEST_F(ProxyTest, TlsThroughTheTunnel) {
  const auto& pki = TestPki::Get();
  auto make = [&](const std::string& key, const std::string& cert) {
    NetSecurityContext::Builder b(TlsMethod::TLS, crypto::tls::APPROVED_TLS12_CIPHER_SUITES,
                                  crypto::tls::APPROVED_TLS13_CIPHER_SUITES, crypto::tls::APPROVED_TLS_CURVES);
    b.UsePrivateKey(RSAPrivateKey::FromPemFile(key)).UseCertificate(X509Certificate::FromPemFileNew(cert));
    b.TrustStore_AddCertificate(X509Certificate::FromPemFileNew(pki.ca_cert)[0]);
    return b.release();
  };
  transport_->security_manager().default_server_context(make(pki.server_key, pki.server_cert));
  transport_->security_manager().default_client_context(make(pki.client_key, pki.client_cert));
  AcceptQueue accepts;
  Endpoint listen("ssl://127.0.0.1:0");
  ASSERT_FALSE(transport_->Listen(listen, {}, accepts.Callback()));
  Endpoint target = transport_->GetListeningEndpoint(listen);

  TestProxy proxy("HTTP/1.1 200 Connection established");
  ConnectionOptions opts;
  opts.http_proxy = proxy.endpoint();
  opts.connect_timeout_ms = 10000;
  boost::system::error_code ec;
  auto conn = transport_->NewConnection(target, opts, ec);
  ASSERT_TRUE(conn);
  ASSERT_FALSE(ConnectSync(conn));
  EXPECT_EQ(proxy.request(), "CONNECT 127.0.0.1:" + std::to_string(target.port()) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                 std::to_string(target.port()) + "\r\n\r\n");
  // Through a proxy the peer's address is the endpoint asked for.
  EXPECT_EQ(conn->GetRemoteEndpoint(), target);
  auto accepted = accepts.Next();
  ASSERT_TRUE(accepted.conn);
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
  auto conn = transport_->NewConnection(Endpoint("tcp://127.0.0.1:9"), opts, ec);
  ASSERT_TRUE(conn);
  EXPECT_EQ(ConnectSync(conn), boost::system::errc::connection_refused);
}

TEST_F(ProxyTest, MalformedAnswerIsProtocolError) {
  TestProxy proxy("SSH-2.0-OpenSSH_9.2");
  ConnectionOptions opts;
  opts.http_proxy = proxy.endpoint();
  boost::system::error_code ec;
  auto conn = transport_->NewConnection(Endpoint("tcp://127.0.0.1:9"), opts, ec);
  EXPECT_EQ(ConnectSync(conn), boost::system::errc::protocol_error);
}

}  // namespace
}  // namespace zyn::net
