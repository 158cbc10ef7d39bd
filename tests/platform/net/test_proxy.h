// TestProxy: a one-connection HTTP CONNECT proxy on its own thread, for
// the tests of connections made through an HTTP proxy. It records the
// request header, answers with the given status line and, on 200, relays
// both ways until either side closes.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "platform/net/endpoint.h"
#include "tests/platform/net/net_harness.h"

namespace zyn::net::testing {

namespace asio = boost::asio;

// Run works on thread_ while the test calls the public methods; mutex_ guards request_, client_
// and upstream_, which both threads touch.
class TestProxy {
  using tcp = boost::asio::ip::tcp;

 public:
  explicit TestProxy(std::string status_line)
      : status_line_(std::move(status_line)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    // The acceptor already listens here, so a client may connect before Run reaches accept.
    // Starting in the body also means mutex_ and cv_, declared after thread_, are built.
    thread_ = std::thread([this] { Run(); });
  }
  ~TestProxy() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Shutting down the sockets ends the reads Pump blocks in, so that the join below can
      // return. Either pointer is null if Run did not get that far.
      if (client_) client_->shutdown(tcp::socket::shutdown_both, ignored);
      if (upstream_) upstream_->shutdown(tcp::socket::shutdown_both, ignored);
    }
    thread_.join();
  }
  Endpoint endpoint() const { return Endpoint("tcp://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port())); }
  std::string request() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers a header that came before this call; after kDeadline without one the
    // result is empty.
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
      // Recorded before the answer goes out, so a test whose connect has finished finds the
      // request here.
      request_ = header;
      client_ = client;
      cv_.notify_all();
    }
    asio::write(*client, asio::buffer(status_line_ + "\r\n\r\n"), ec);
    // Other statuses end the run, but client_ keeps the socket open until the proxy is destroyed.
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
    // Passes on only the end of this direction; the opposite one can still carry data.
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

}  // namespace zyn::net::testing
