// zyn::mpa::testing::TcpEcho: a TCP echo server on a loop thread of its
// own: every accepted connection gets back what it sends, and its sending
// side is shut when the peer's is. Optionally a slow reader: it then reads
// nothing until Release (for the flow-control tests and the benchmark).
//
// Construction binds 127.0.0.1 on a free port; the destructor closes
// everything and joins the thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

namespace zyn::mpa::testing {

class TcpEcho {
  using tcp = boost::asio::ip::tcp;

 public:
  explicit TcpEcho(bool hold_reading = false)
      : held_(hold_reading), acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    Accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TcpEcho() {
    boost::asio::post(io_, [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      for (auto& weak : sessions_) {
        if (auto s = weak.lock()) s->socket.close(ignored);
      }
    });
    work_.reset();
    thread_.join();
  }

  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  uint64_t accepted() const { return accepted_.load(); }
  // Lets a slow echo read again.
  void Release() {
    boost::asio::post(io_, [this] {
      held_ = false;
      for (auto& weak : sessions_) {
        if (auto s = weak.lock()) Read(s);
      }
    });
  }

 private:
  struct Session {
    explicit Session(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    std::array<char, 64 * 1024> buffer;
    bool reading = false;
  };

  void Accept() {
    acceptor_.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
      if (ec) return;
      ++accepted_;
      auto session = std::make_shared<Session>(std::move(socket));
      sessions_.push_back(session);
      Read(session);
      Accept();
    });
  }

  void Read(const std::shared_ptr<Session>& s) {
    if (held_ || s->reading) return;
    s->reading = true;
    s->socket.async_read_some(boost::asio::buffer(s->buffer), [this, s](const boost::system::error_code& ec, size_t n) {
      s->reading = false;
      if (ec) {
        boost::system::error_code ignored;
        s->socket.shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      boost::asio::async_write(s->socket, boost::asio::buffer(s->buffer.data(), n),
                               [this, s](const boost::system::error_code& wec, size_t) {
                                 if (!wec) Read(s);
                               });
    });
  }

  bool held_;
  boost::asio::io_context io_;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_ =
      std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(io_.get_executor());
  tcp::acceptor acceptor_;
  std::vector<std::weak_ptr<Session>> sessions_;
  std::atomic<uint64_t> accepted_{0};
  std::thread thread_;
};

}  // namespace zyn::mpa::testing
