// zyn::proxy::RelayPump: moves the bytes of one TCP socket over one relay
// call (quorix.zyn.relay.TcpRelay/Relay) both ways, with the relay's end-to-
// end flow control: at most the peer's window of data is sent and not yet
// acknowledged, and received data is acknowledged only once written to the
// socket. A slow TCP reader on either side therefore stops the TCP reading
// of the other side; neither the pump nor the RPC stream holds more than one
// window per direction. The pump also heeds the stream's own egress bound
// (pausing its reading while the stream is full).
//
// Both the node's frontend (zyn::proxy::ProxyFrontend) and the hub's side of
// the relay use it; each hands it the call operations of its side as
// functions. Held by shared pointer; the socket's handlers hold it. Every
// operation runs on the one thread of the socket's io_context, which must be
// the thread the call's deliveries (OnChunk, the call's end) run on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "quorix/zyn/relay/tcp_relay.pb.h"

namespace zyn::proxy {

class RelayPump : public std::enable_shared_from_this<RelayPump> {
 public:
  // Default window of unacknowledged data per direction.
  static constexpr uint64_t kDefaultWindow = 1024 * 1024;
  // Largest data chunk read from the socket at once.
  static constexpr size_t kChunkSize = 64 * 1024;

  struct CallOps {
    // Queues one chunk on the call; false when the stream is full after it.
    std::function<bool(const quorix::zyn::relay::RelayChunk&)> send;
    // Runs the function once the stream is no longer full.
    std::function<void(std::function<void()>)> when_writable;
    // Both directions have ended cleanly: end this side of the call.
    std::function<void()> finish;
    // The relay failed (socket error, peer past its window): end the call.
    std::function<void()> abort;
  };

  // `window`: what this side accepts from the peer unacknowledged;
  // `peer_window`: what the peer accepts (0: not known yet, reading waits
  // for the peer's first chunk).
  RelayPump(boost::asio::ip::tcp::socket socket, CallOps ops, uint64_t window, uint64_t peer_window);

  // Starts reading the socket (once the peer's window is known).
  void Start();
  // A chunk from the peer.
  void OnChunk(const quorix::zyn::relay::RelayChunk& chunk);
  // The call ended: closes the socket; no call operation follows.
  void Close();

  bool closed() const { return closed_; }
  // Bytes received and not yet written to the socket.
  uint64_t pending_write_bytes() const { return received_ - written_; }

 private:
  void Read();
  void OnRead(const boost::system::error_code& ec, size_t n);
  void Write();
  void OnWrite(const boost::system::error_code& ec, size_t n);
  void SendAck(bool force);
  void MaybeFinish();
  void Fail();

  boost::asio::ip::tcp::socket socket_;
  CallOps ops_;
  const uint64_t window_;
  uint64_t peer_window_;
  std::vector<char> read_buffer_;
  bool reading_ = false;
  bool waiting_writable_ = false;
  bool read_eof_ = false;
  // Data bytes sent, and the peer's acknowledgement of them.
  uint64_t sent_ = 0;
  uint64_t peer_acked_ = 0;
  // Data bytes received from the peer, written to the socket, acknowledged.
  uint64_t received_ = 0;
  uint64_t written_ = 0;
  uint64_t acked_ = 0;
  std::deque<std::string> write_queue_;
  bool writing_ = false;
  bool peer_end_ = false;
  bool shut_down_send_ = false;
  bool finished_ = false;
  bool closed_ = false;
};

}  // namespace zyn::proxy
