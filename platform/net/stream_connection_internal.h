// What the two halves of StreamConnection share: the connect-time state,
// the TLS operations' records, the posting of handlers and the send helpers.
// Included by stream_connection.cc and stream_connection_tls.cc only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "platform/net/stream_connection.h"

namespace zyn::net {

template <class P>
struct StreamConnection<P>::ConnectState {
  std::optional<boost::asio::ip::tcp::resolver> resolver;
  std::vector<boost::asio::ip::tcp::endpoint> candidates;
  bool via_proxy = false;
  std::string proxy_io;
  char byte = 0;
};

template <class P>
struct StreamConnection<P>::TlsRead {
  ReadRequest request;
  size_t done;
  IoHandler handler;
};

template <class P>
struct StreamConnection<P>::FlushJoin {
  IoHandler handler;
  size_t n = 0;
};

template <class P>
template <class Handler, class... Args>
void StreamConnection<P>::PostHandler(Handler handler, Args... args) {
  boost::asio::post(io_, [h = std::move(handler), args...]() mutable { h(args...); });
}

namespace stream_detail {

// How long and how much an orderly close reads of what the peer still sends
// before it closes the socket regardless.
constexpr uint32_t kShutdownTimeoutMs = 1000;
constexpr size_t kShutdownDrainBytes = 256 * 1024;

// Boost.Asio's transfer_all hands the socket at most 64 KiB per system call,
// which split every larger write (a 64 KiB frame and its header went in two
// sends, with a trip through the loop between them). Whole writes and reads
// go in one call, as far as the socket takes them.
struct TransferAllAtOnce {
  size_t operator()(const boost::system::error_code& ec, size_t) const { return ec ? 0 : size_t{1} << 30; }
};

// A send block grown for one large frame is not kept for the connection's
// life.
inline void TrimSendBlock(std::vector<uint8_t>& block) {
  constexpr size_t kKeptBlock = 1024 * 1024;
  if (block.capacity() > kKeptBlock) std::vector<uint8_t>().swap(block);
}

}  // namespace stream_detail
}  // namespace zyn::net
