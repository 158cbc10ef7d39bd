// zyn::net::Connection: one byte stream (TCP, TLS over TCP, unix socket or
// TLS over a unix socket), held by shared pointer. Made by NetTransport:
// NewConnection gives an unconnected one, a listener gives accepted ones
// (already through their TLS handshake).
//
// Threads: every operation may be called from any thread; the work runs on
// the io_context of the transport that made the connection, and every
// completion handler runs there, later, never inside the call that started
// it. One Read and one Write may be outstanding at a time (a second one
// completes with boost::asio::error::in_progress). The queries are safe from
// any thread once Connect has completed (or, for accepted connections, from
// the start).
//
// Errors: system errors in Boost.System's system category (e.g. 110 timed
// out, 111 refused, 104 reset), argument errors in the generic category, TLS
// failures in Boost.Asio's SSL category with OpenSSL's packed error value
// (ERR_GET_REASON gives e.g. 134, certificate verify failed). The end of the
// stream, also a TLS stream that ends without close_notify, is
// boost::asio::error::eof (see IsEndOfStream); operations cut short by Close
// end with boost::asio::error::operation_aborted.
#pragma once

#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include "platform/net/connection_info.h"
#include "platform/net/endpoint.h"
#include "platform/net/io_handler.h"
#include "platform/net/peer_authentication.h"
#include "platform/runtime/array_view.h"
#include "platform/runtime/shared_buffer.h"

namespace zyn::net {

// Why the owner closes a connection; only logged by the network layer.
enum class CloseReason : int {
  UNKNOWN = 0,
  ERROR = 1,
  REMOTE_CLOSED = 2,
  LOCAL = 3,  // the owner is done with it (what the RPC layer passes)
  TIMEOUT = 4,
  SHUTDOWN = 5,
};
const char* CloseReasonToCStr(CloseReason reason);

using ConnectHandler = InlineFunction<void(const boost::system::error_code&)>;
using IoHandler = InlineFunction<void(const boost::system::error_code&, size_t)>;

class Connection {
 public:
  virtual ~Connection() = default;

  // The connection's own number, unique in the process, never 0.
  virtual uint32_t id() const = 0;

  // Opens the stream (resolve, HTTP proxy tunnel, TCP or unix connect, TLS
  // handshake). `handler` is called once, on the loop, with the outcome.
  virtual void Connect(ConnectHandler handler) = 0;

  // Fills the whole of `view` (inside `buffer`, which the connection keeps
  // alive until the completion). `handler` gets the error and the number of
  // bytes read; success means view.size() bytes. Runs on the loop.
  virtual void Read(SharedBufferPtr buffer, array_view<uint8_t> view, IoHandler handler) = 0;

  // Reads what is there, at least one byte and at most view.size(), into
  // `view` (inside `buffer`, kept alive until the completion). `handler`
  // gets the error and the number of bytes read. Counts as the one
  // outstanding Read. Runs on the loop.
  virtual void ReadSome(SharedBufferPtr buffer, array_view<uint8_t> view, IoHandler handler) = 0;

  // Fills the whole of `view`, as Read does, and reads on into `ahead`
  // (inside `ahead_buffer`) what the stream already holds past it, in the
  // same system calls: the bytes that follow a frame come in with its end.
  // `handler` gets the bytes read in all, view.size() and up to
  // ahead.size() more. Counts as the one outstanding Read. This default
  // fills `view` alone.
  virtual void ReadAhead(SharedBufferPtr buffer, array_view<uint8_t> view, SharedBufferPtr ahead_buffer,
                         array_view<uint8_t> ahead, IoHandler handler);

  // Writes the whole of `data`, which the caller keeps valid until the
  // completion. `handler` gets the error and the bytes written, on the loop.
  virtual void Write(boost::asio::const_buffer data, IoHandler handler) = 0;

  // Writes the `count` buffers at `data` in order, as one write where the
  // stream allows (a gathered send; one TLS write). The caller keeps the
  // array and the bytes valid until the completion. Counts as the one
  // outstanding Write; `handler` gets the error and the bytes written, on
  // the loop. This default writes the buffers one after the other.
  virtual void WriteGather(const boost::asio::const_buffer* data, size_t count, IoHandler handler);

  // As WriteGather, but called on the loop thread it first offers the bytes
  // to the socket without a wait. True when the socket took them all: the
  // write is over and `handler` is dropped uncalled, with no trip through
  // the loop. False when the write goes on as WriteGather's, `handler`
  // getting every byte written. This default always goes on.
  virtual bool WriteGatherNow(const boost::asio::const_buffer* data, size_t count, IoHandler handler);

  // Closes the stream; outstanding operations end with operation_aborted.
  // A TLS stream sends close_notify first. Idempotent; returns at once.
  virtual void Close(CloseReason reason) = 0;

  // The local address ("tcp://ip:port", "unix:///path"); empty before connect.
  virtual Endpoint GetLocalEndpoint() const = 0;
  // The peer's address (outgoing: the endpoint connected to).
  virtual Endpoint GetRemoteEndpoint() const = 0;
  // The peer's certificate and its SHA-256 digest; empty without TLS.
  virtual PeerAuthentication GetPeerAuthentication() const = 0;
  // The chain the peer presented, leaf first; null without TLS. Owned by the
  // connection and valid as long as it lives.
  virtual STACK_OF(X509) * GetPeerCertStack() const = 0;
  // The same chain as concatenated PEM text; empty without TLS.
  virtual std::string GetPeerPemChain() const = 0;
  // A snapshot of the description.
  virtual ConnectionInfo GetInfo() const = 0;
};

using ConnectionPtr = std::shared_ptr<Connection>;

// True for the error by which a peer ends its stream.
bool IsEndOfStream(const boost::system::error_code& ec);

// The OpenSSL reason code of an error in the asio SSL category, as OpenSSL
// 3's ERR_GET_REASON defines it; 0 for errors of other categories.
int OpenSslReason(const boost::system::error_code& ec);

}  // namespace zyn::net
