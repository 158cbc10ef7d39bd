// StreamConnection's TLS half: the handshake, reads that decrypt what the
// session holds, writes that encrypt into full records and send them in one
// write, the sending of output a read made, and close_notify at the close.
#include "platform/net/stream_connection.h"

#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>

#include <cstring>

#include "platform/net/stream_connection_internal.h"

namespace zyn::net {

namespace asio = boost::asio;
using boost::system::error_code;
using stream_detail::TransferAllAtOnce;
using stream_detail::TrimSendBlock;

template <class P>
void StreamConnection<P>::StartHandshake(bool server) {
  if (close_requested_) {
    FinishConnect(asio::error::operation_aborted);
    return;
  }
  // OpenSSL reads the socket itself: it must never block.
  error_code ec;
  socket_.non_blocking(true, ec);
  if (ec) {
    FinishConnect(ec);
    return;
  }
  tls_->Attach(socket_.native_handle(), server);
  tls_ctx_->ConfigureSsl(tls_->native_handle(), server, server ? std::string() : endpoint_.host());
  uint32_t ms = options_.handshake_timeout_ms.value_or(0);
  if (ms == 0) ms = ConnectionOptions::kDefaultHandshakeTimeoutMs;
  StartTimer(step_timer_, ms, &step_timer_fired_);
  TlsHandshakeStep(server);
}

// Steps the handshake until it waits for the peer, sending what each step
// wrote first; a failed handshake sends its alert before it is reported.
template <class P>
void StreamConnection<P>::TlsHandshakeStep(bool server) {
  error_code ec;
  const TlsSession::Result result = tls_->Handshake(&ec);
  if (tls_->HasOutput()) {
    tls_->TakeOutput(&tls_sending_);
    asio::async_write(socket_, asio::buffer(tls_sending_), TransferAllAtOnce(),
                      [self = this->shared_from_this(), result, ec, server](const error_code& sent, size_t) {
                        if (result == TlsSession::Result::FAILED) {
                          self->TlsHandshakeDone(ec);
                        } else if (sent) {
                          self->TlsHandshakeDone(sent);
                        } else if (result == TlsSession::Result::OK) {
                          self->TlsHandshakeDone(error_code());
                        } else {
                          self->TlsHandshakeStep(server);
                        }
                      });
    return;
  }
  if (result == TlsSession::Result::WANT_READ) {
    socket_.async_wait(Socket::wait_read, [self = this->shared_from_this(), server](const error_code& waited) {
      if (waited) {
        self->TlsHandshakeDone(waited);
        return;
      }
      self->TlsHandshakeStep(server);
    });
    return;
  }
  TlsHandshakeDone(ec);
}

template <class P>
void StreamConnection<P>::TlsHandshakeDone(const error_code& ec) {
  if (step_timer_) step_timer_->cancel();
  if (!ec) {
    tls_established_ = true;
    tls_->ReceiveFromSocket(false);  // reads from here on receive on the loop (TlsReadStep)
  }
  FinishConnect(ec);
}

template <class P>
void StreamConnection<P>::ServerHandshake(ConnectHandler handler) {
  if (!tls_ || state_ != State::IDLE) {
    PostHandler(std::move(handler), error_code());
    return;
  }
  state_ = State::CONNECTING;
  connect_handler_ = std::move(handler);
  connect_ = std::make_unique<ConnectState>();
  StartHandshake(true);
}

// ---- TLS ---------------------------------------------------------------------

namespace {

constexpr size_t kTlsRecord = 16 * 1024;

// Splits a gathered write for encryption, which makes records of at most
// 16 KiB out of each piece it is handed (a small buffer encrypted alone
// would be a small record): small buffers, and the bytes of a large one up
// to a record boundary, are copied (`copy`, a piece of copied bytes ending
// with `flush`), while the whole records of a large buffer go as they are
// (`direct`). Every piece but the last is a whole number of records, so the
// records stay full without copying everything.
template <class Copy, class Flush, class Direct>
void SplitForRecords(const asio::const_buffer* data, size_t count, Copy copy, Flush flush, Direct direct) {
  size_t run = 0;  // bytes of the piece being copied
  for (size_t i = 0; i < count; ++i) {
    const auto* p = static_cast<const uint8_t*>(data[i].data());
    size_t n = data[i].size();
    const size_t top_up = (kTlsRecord - run % kTlsRecord) % kTlsRecord;
    if (n < top_up + kTlsRecord) {
      copy(p, n);
      run += n;
      continue;
    }
    copy(p, top_up);
    p += top_up;
    n -= top_up;
    if (run + top_up != 0) flush();
    const size_t whole = n - n % kTlsRecord;
    direct(p, whole);
    copy(p + whole, n - whole);
    run = n - whole;
  }
  if (run != 0) flush();
}

}  // namespace

// Decrypts what the session holds, reading the socket as it needs, and waits
// for the socket when that is not enough. A read of some bytes ends once the
// session holds no more whole records; an exact one once its view is full,
// a read ahead once it has then taken what the session still holds.
template <class P>
void StreamConnection<P>::TlsReadStep(TlsRead op, bool initiating) {
  const ReadRequest& r = op.request;
  while (op.done < r.view.size()) {
    error_code ec;
    size_t n = 0;
    const TlsSession::Result result = tls_->Read(r.view.data() + op.done, r.view.size() - op.done, &n, &ec);
    if (result == TlsSession::Result::FAILED) {
      TlsReadDone(op, ec, initiating);
      return;
    }
    if (result == TlsSession::Result::OK) {
      op.done += n;
      if (r.some && !tls_->HasBuffered()) break;
      continue;
    }
    if (r.some && op.done > 0) break;
    // Output a read made (a key update's answer) goes before the wait.
    StartOutputFlush();
    // The reactor receives into the session's input when the socket is
    // readable. A wait for readiness instead would re-arm the descriptor
    // with a system call each time, and a receive of our own after it
    // would be another.
    size_t space = 0;
    uint8_t* input = tls_->InputSpace(&space);
    socket_.async_read_some(asio::buffer(input, space), [self = this->shared_from_this(), op = std::move(op)](
                                                            const error_code& ec, size_t n) mutable {
      if (ec == asio::error::eof) {
        self->tls_->ReceivedEnd();  // the session tells a close_notify from a cut
      } else if (ec) {
        self->TlsReadDone(op, ec, false);
        return;
      } else {
        self->tls_->Received(n);
      }
      self->TlsReadStep(std::move(op), false);
    });
    return;
  }
  // Ahead of a filled view: only what the session holds already, without
  // waiting. A record cut short leaves its bytes to the next read.
  const size_t full = r.view.size() + r.ahead.size();
  while (!r.ahead.empty() && op.done < full && tls_->HasBuffered()) {
    error_code ec;
    size_t n = 0;
    const size_t at = op.done - r.view.size();
    if (tls_->Read(r.ahead.data() + at, r.ahead.size() - at, &n, &ec) != TlsSession::Result::OK) break;
    op.done += n;
  }
  TlsReadDone(op, error_code(), initiating);
}

// Ends a TLS read; never runs the owner's handler inside the Read call that
// started it.
template <class P>
void StreamConnection<P>::TlsReadDone(TlsRead& op, const error_code& ec, bool initiating) {
  StartOutputFlush();
  if (initiating) {
    asio::post(io_, [self = this->shared_from_this(), op = std::move(op), ec]() mutable {
      self->OnReadDone(ec, op.done, op.handler);
    });
    return;
  }
  OnReadDone(ec, op.done, op.handler);
}

// Sends output a read made while no write is under way. An owner's write
// that comes meanwhile joins the send (FlushJoin) and ends with it.
template <class P>
void StreamConnection<P>::StartOutputFlush() {
  if (!tls_->HasOutput() || tls_flushing_ || write_pending_ || state_ != State::OPEN) return;
  auto join = std::make_shared<FlushJoin>();
  flush_join_ = join;
  TlsFlush(IoHandler(), 0, std::move(join));
}

// Encrypts the buffers into the session's output: small buffers, and the
// bytes of a large one up to a record boundary, are gathered first so that
// records stay full; the whole records of a large buffer are encrypted from
// where they are.
template <class P>
bool StreamConnection<P>::TlsEncrypt(const asio::const_buffer* data, size_t count, error_code* ec) {
  if (count == 1) return tls_->Write(static_cast<const uint8_t*>(data[0].data()), data[0].size(), ec);
  size_t copied = 0;
  SplitForRecords(
      data, count, [&](const uint8_t*, size_t n) { copied += n; }, [] {}, [](const uint8_t*, size_t) {});
  gather_bytes_.resize(copied);
  uint8_t* out = gather_bytes_.data();
  uint8_t* piece = out;
  bool ok = true;
  SplitForRecords(
      data, count,
      [&](const uint8_t* p, size_t n) {
        if (n == 0) return;
        std::memcpy(out, p, n);
        out += n;
      },
      [&] {
        if (ok) ok = tls_->Write(piece, static_cast<size_t>(out - piece), ec);
        piece = out;
      },
      [&](const uint8_t* p, size_t n) {
        if (ok) ok = tls_->Write(p, n, ec);
      });
  return ok;
}

template <class P>
bool StreamConnection<P>::TlsEncryptForWrite(const asio::const_buffer* data, size_t count, IoHandler& handler) {
  error_code ec;
  if (TlsEncrypt(data, count, &ec)) return true;
  asio::post(io_,
             [self = this->shared_from_this(), h = std::move(handler), ec]() mutable { self->OnWriteDone(ec, 0, h); });
  return false;
}

template <class P>
void StreamConnection<P>::TlsWrite(const asio::const_buffer* data, size_t count, IoHandler handler) {
  if (!BeginWrite(handler)) return;
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) total += data[i].size();
  if (!TlsEncryptForWrite(data, count, handler)) return;
  if (tls_flushing_) {
    // Output of a read is being sent: these records follow it.
    if (std::shared_ptr<FlushJoin> join = flush_join_.lock()) {
      join->handler = std::move(handler);
      join->n = total;
      return;
    }
  }
  TlsFlush(std::move(handler), total, nullptr);
}

template <class P>
void StreamConnection<P>::TlsFlush(IoHandler handler, size_t n, std::shared_ptr<FlushJoin> join) {
  tls_->TakeOutput(&tls_sending_);
  SendTlsOutput(0, std::move(handler), n, std::move(join));
}

template <class P>
void StreamConnection<P>::SendTlsOutput(size_t offset, IoHandler handler, size_t n, std::shared_ptr<FlushJoin> join) {
  tls_flushing_ = true;
  // The handler rides in the operation (see DoRead).
  asio::async_write(socket_, asio::buffer(tls_sending_.data() + offset, tls_sending_.size() - offset),
                    TransferAllAtOnce(),
                    [self = this->shared_from_this(), h = std::move(handler), n, join = std::move(join)](
                        const error_code& ec, size_t) mutable { self->OnTlsFlushed(ec, h, n, join); });
}

template <class P>
void StreamConnection<P>::OnTlsFlushed(const error_code& ec, IoHandler& handler, size_t n,
                                       std::shared_ptr<FlushJoin>& join) {
  tls_flushing_ = false;
  IoHandler h = std::move(handler);
  if (!h && join && join->handler) {
    h = std::move(join->handler);
    n = join->n;
    join.reset();
  }
  if (!ec && tls_->HasOutput() && state_ == State::OPEN) {
    TlsFlush(std::move(h), n, h ? nullptr : std::move(join));
    return;
  }
  TrimSendBlock(tls_sending_);
  if (h) {
    OnWriteDone(ec, n, h);
    return;
  }
  MaybeFinishClose();
}

// After close_notify went out: reads to the peer's (what comes before it is
// dropped), then closes the socket; the shutdown timer bounds the wait.
template <class P>
void StreamConnection<P>::TlsShutdownRead(size_t drained) {
  uint8_t scratch[4096];
  while (drained < stream_detail::kShutdownDrainBytes) {
    error_code ec;
    size_t n = 0;
    const TlsSession::Result result = tls_->Read(scratch, sizeof scratch, &n, &ec);
    if (result == TlsSession::Result::OK) {
      drained += n;
      continue;
    }
    if (result == TlsSession::Result::WANT_READ) {
      socket_.async_wait(Socket::wait_read, [self = this->shared_from_this(), drained](const error_code& waited) {
        if (waited) {
          self->EndShutdown();
          return;
        }
        self->TlsShutdownRead(drained);
      });
      return;
    }
    break;
  }
  EndShutdown();
}

// The members defined here, for the two stream kinds (the rest are
// instantiated with the class in stream_connection.cc).
#define ZYN_INSTANTIATE_TLS_HALF(P)                                                                                    \
  template void StreamConnection<P>::StartHandshake(bool);                                                             \
  template void StreamConnection<P>::TlsHandshakeStep(bool);                                                           \
  template void StreamConnection<P>::TlsHandshakeDone(const error_code&);                                              \
  template void StreamConnection<P>::ServerHandshake(ConnectHandler);                                                  \
  template void StreamConnection<P>::TlsReadStep(TlsRead, bool);                                                       \
  template void StreamConnection<P>::TlsReadDone(TlsRead&, const error_code&, bool);                                   \
  template void StreamConnection<P>::StartOutputFlush();                                                               \
  template bool StreamConnection<P>::TlsEncrypt(const asio::const_buffer*, size_t, error_code*);                       \
  template bool StreamConnection<P>::TlsEncryptForWrite(const asio::const_buffer*, size_t, IoHandler&);                \
  template void StreamConnection<P>::TlsWrite(const asio::const_buffer*, size_t, IoHandler);                           \
  template void StreamConnection<P>::TlsFlush(IoHandler, size_t, std::shared_ptr<FlushJoin>);                          \
  template void StreamConnection<P>::SendTlsOutput(size_t, IoHandler, size_t, std::shared_ptr<FlushJoin>);             \
  template void StreamConnection<P>::OnTlsFlushed(const error_code&, IoHandler&, size_t, std::shared_ptr<FlushJoin>&); \
  template void StreamConnection<P>::TlsShutdownRead(size_t);

ZYN_INSTANTIATE_TLS_HALF(asio::ip::tcp)
ZYN_INSTANTIATE_TLS_HALF(asio::local::stream_protocol)
#undef ZYN_INSTANTIATE_TLS_HALF

}  // namespace zyn::net
