// Connection's default operations and the helpers connection.h declares.
#include "platform/net/connection.h"

#include <memory>

#include <boost/asio/ssl/error.hpp>

namespace zyn::net {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Connection::WriteGather's default: one Write per buffer, the next started
// from the completion of the one before.
struct GatherChain {
  // The chain takes no reference of its own on the connection, so the connection must live until
  // the last completion.
  Connection* connection;
  const boost::asio::const_buffer* data;
  size_t count;
  size_t next = 0;
  size_t written = 0;
  IoHandler handler;
};

// The lambda given to each Write holds the chain, which keeps it alive between steps. With buffers
// of 10 and 20 bytes, written goes 0, 10, 30 and the handler gets 30.
void WriteNextOfChain(const std::shared_ptr<GatherChain>& chain) {
  if (chain->next == chain->count) {
    IoHandler handler = std::move(chain->handler);
    handler(error_code(), chain->written);
    return;
  }
  const boost::asio::const_buffer buffer = chain->data[chain->next++];
  chain->connection->Write(buffer, [chain](const error_code& ec, size_t n) {
    // Counted before the error check, so the handler also learns of bytes that went out ahead of a
    // failure.
    chain->written += n;
    if (ec) {
      IoHandler handler = std::move(chain->handler);
      handler(ec, chain->written);
      return;
    }
    WriteNextOfChain(chain);
  });
}

}  // namespace

void Connection::WriteGather(const boost::asio::const_buffer* data, size_t count, IoHandler handler) {
  // A single buffer needs no shared state, since its Write already reports the right error and
  // count.
  if (count == 1) {
    Write(data[0], std::move(handler));
    return;
  }
  auto chain = std::make_shared<GatherChain>();
  chain->connection = this;
  chain->data = data;
  chain->count = count;
  chain->handler = std::move(handler);
  WriteNextOfChain(chain);
}

bool Connection::WriteGatherNow(const boost::asio::const_buffer* data, size_t count, IoHandler handler) {
  WriteGather(data, count, std::move(handler));
  return false;
}

// Both ahead arguments are ignored, so callers must go by the count the handler gets.
void Connection::ReadAhead(SharedBufferPtr buffer, array_view<uint8_t> view, SharedBufferPtr, array_view<uint8_t>,
                           IoHandler handler) {
  Read(std::move(buffer), view, std::move(handler));
}

const char* CloseReasonToCStr(CloseReason reason) {
  switch (reason) {
    case CloseReason::UNKNOWN:
      return "unknown";
    case CloseReason::ERROR:
      return "error";
    case CloseReason::REMOTE_CLOSED:
      return "closed by remote";
    case CloseReason::LOCAL:
      return "closed locally";
    case CloseReason::TIMEOUT:
      return "timeout";
    case CloseReason::SHUTDOWN:
      return "shutdown";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "<CloseReason::INVALID>";
}

bool IsEndOfStream(const error_code& ec) { return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated; }

int OpenSslReason(const error_code& ec) {
  if (ec.category() != asio::error::get_ssl_category()) return 0;
  int32_t v = static_cast<int32_t>(ec.value());
  // OpenSSL 3 marks a system error with the top bit and keeps the errno below it; otherwise the
  // reason is the low 23 bits. For example, 0x0A000086 gives 0x86, which is 134.
  return v < 0 ? static_cast<int>(v & 0x7fffffff) : static_cast<int>(v & 0x7fffff);
}

}  // namespace zyn::net
