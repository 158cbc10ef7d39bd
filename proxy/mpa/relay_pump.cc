/*
 * Copies bytes between a socket and a relay call with two independent loops: Read and OnRead send
 * socket data as chunks, while OnChunk, Write and OnWrite queue the peer's data and put it on the
 * socket. Byte counters that only grow tie them together, their differences being what is in
 * flight or still queued. Every event simply calls Read, Write or MaybeFinish again, and their
 * guards decide whether there is anything to do. Close ends it all, and later handlers return at
 * once.
 */
#include "proxy/mpa/relay_pump.h"

#include <algorithm>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>

namespace zyn::proxy {

using quorix::zyn::relay::RelayChunk;

RelayPump::RelayPump(boost::asio::ip::tcp::socket socket, CallOps ops, uint64_t window, uint64_t peer_window)
    : socket_(std::move(socket)),
      ops_(std::move(ops)),
      window_(window == 0 ? kDefaultWindow : window),
      peer_window_(peer_window),
      read_buffer_(kChunkSize) {}

void RelayPump::Start() { Read(); }

void RelayPump::Read() {
  // Keeps to one outstanding read, as there is a single buffer, which is why Read may be called
  // from anywhere.
  if (closed_ || read_eof_ || reading_ || waiting_writable_ || peer_window_ == 0) return;
  const uint64_t in_flight = sent_ - peer_acked_;
  if (in_flight >= peer_window_) return;  // an acknowledgement resumes
  // With a window of 1048576 and 1000000 bytes in flight, 48576 bytes may still be sent, so the
  // read asks for that instead of a full 65536.
  const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunkSize, peer_window_ - in_flight));
  reading_ = true;
  auto self = shared_from_this();
  socket_.async_read_some(boost::asio::buffer(read_buffer_.data(), n),
                          [self](const boost::system::error_code& ec, size_t got) { self->OnRead(ec, got); });
}

void RelayPump::OnRead(const boost::system::error_code& ec, size_t n) {
  reading_ = false;
  if (closed_) return;
  if (ec) {
    if (ec != boost::asio::error::eof) {
      Fail();
      return;
    }
    // End of file closes one direction only; data from the peer is still written until its own end
    // arrives.
    read_eof_ = true;
    RelayChunk end;
    end.set_end(true);
    end.set_acked(written_);
    acked_ = written_;
    ops_.send(end);
    MaybeFinish();
    return;
  }
  RelayChunk chunk;
  chunk.set_data(read_buffer_.data(), n);
  sent_ += n;
  if (!ops_.send(chunk)) {
    waiting_writable_ = true;
    auto self = shared_from_this();
    ops_.when_writable([self] {
      self->waiting_writable_ = false;
      self->Read();
    });
    return;
  }
  Read();
}

void RelayPump::OnChunk(const RelayChunk& chunk) {
  if (closed_) return;
  if (chunk.window() != 0 && peer_window_ == 0) peer_window_ = chunk.window();
  if (peer_window_ == 0) peer_window_ = kDefaultWindow;
  // Acknowledgements never go back and are capped at sent_, so the subtraction in Read cannot wrap
  // below zero.
  if (chunk.acked() > peer_acked_) peer_acked_ = std::min(chunk.acked(), sent_);
  if (!chunk.data().empty()) {
    if (peer_end_) {
      Fail();
      return;
    }
    received_ += chunk.data().size();
    // A peer past the window this side granted is not relayed further: the
    // bound on what a relay holds is the point of the window.
    if (received_ - written_ > window_) {
      Fail();
      return;
    }
    write_queue_.push_back(chunk.data());
    Write();
  }
  if (chunk.end()) {
    peer_end_ = true;
    Write();
  }
  Read();
  MaybeFinish();
}

void RelayPump::Write() {
  // One write at a time: the buffer points into the front string, which stays in place until
  // OnWrite pops it. Appending to a deque does not move its elements.
  if (closed_ || writing_) return;
  if (write_queue_.empty()) {
    if (peer_end_ && !shut_down_send_) {
      // Done only with an empty queue, so the local reader gets every byte before it sees the end.
      shut_down_send_ = true;
      boost::system::error_code ignored;
      socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    }
    return;
  }
  writing_ = true;
  auto self = shared_from_this();
  boost::asio::async_write(socket_, boost::asio::buffer(write_queue_.front()),
                           [self](const boost::system::error_code& ec, size_t n) { self->OnWrite(ec, n); });
}

void RelayPump::OnWrite(const boost::system::error_code& ec, size_t n) {
  writing_ = false;
  if (closed_) return;
  if (ec) {
    Fail();
    return;
  }
  written_ += n;
  write_queue_.pop_front();
  SendAck(write_queue_.empty());
  Write();
  MaybeFinish();
}

void RelayPump::SendAck(bool force) {
  // Acknowledged in quarters of the window, and whenever the socket has
  // taken everything received: enough for the peer to keep sending.
  if (written_ == acked_) return;
  // For a window of 1048576 this holds an acknowledgement back until 262144 bytes are written,
  // unless the queue has run empty.
  if (!force && written_ - acked_ < window_ / 4) return;
  if (read_eof_ && peer_end_ && write_queue_.empty()) {
    // Nothing more flows either way: the final acknowledgement is moot.
    acked_ = written_;
    return;
  }
  acked_ = written_;
  RelayChunk ack;
  ack.set_acked(acked_);
  ops_.send(ack);
}

void RelayPump::MaybeFinish() {
  if (closed_ || finished_) return;
  if (!read_eof_ || !peer_end_ || !write_queue_.empty() || writing_) return;
  finished_ = true;
  ops_.finish();
  Close();
}

void RelayPump::Fail() {
  if (closed_) return;
  // Copied because Close clears ops_. Closing first also means that an abort which leads back into
  // Close finds nothing to do.
  CallOps ops = ops_;
  Close();
  if (ops.abort) ops.abort();
}

void RelayPump::Close() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ignored;
  socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  write_queue_.clear();
  ops_ = CallOps();
}

}  // namespace zyn::proxy
