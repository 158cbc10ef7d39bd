/*
 * Runs OpenSSL through a custom BIO: records written by the handshake, encryption and close
 * collect in memory for the owner to send, while incoming bytes come first from a block the owner
 * fills and then, in some phases, straight from the socket. Results pass through one mapping that
 * turns OpenSSL's return value, the last errno and the end-of-stream flag into OK, WANT_READ or an
 * error code. A session must be attached before it is stepped, and after WANT_READ the owner
 * receives into the block, reports the count and reads again.
 */
#include "platform/net/tls_session.h"

#include <openssl/err.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

namespace zyn::net {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
// OpenSSL's read-ahead buffer: four full records, so that one receive takes
// in what a peer's batched send put on the wire.
constexpr size_t kReadAheadBytes = 4 * (SSL3_RT_MAX_PLAIN_LENGTH + SSL3_RT_MAX_ENCRYPTED_OVERHEAD);

// SSL_get_error needs the thread's error queue empty before the call it
// explains; looking at the queue costs a fraction of clearing it.
void ClearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}
}  // namespace

TlsSession::TlsSession(SSL_CTX* ctx) : ssl_(SSL_new(ctx)) {
  if (!ssl_) throw std::runtime_error("cannot make a TLS session");
  // Keeps the large read buffer allocated between records instead of freeing it whenever it runs
  // empty.
  SSL_clear_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
  SSL_set_read_ahead(ssl_, 1);
  SSL_set_default_read_buffer_len(ssl_, kReadAheadBytes);
}

// Also frees the BIO, whose only reference SSL_set_bio handed to the session.
TlsSession::~TlsSession() { SSL_free(ssl_); }

BIO_METHOD* TlsSession::Method() {
  // Built once, on first use, and shared by all sessions; it is never freed.
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zyn socket");
    if (!m || BIO_meth_set_write_ex(m, &TlsSession::BioWrite) != 1 ||
        BIO_meth_set_read_ex(m, &TlsSession::BioRead) != 1 || BIO_meth_set_ctrl(m, &TlsSession::BioCtrl) != 1) {
      throw std::runtime_error("cannot make the TLS socket method");
    }
    return m;
  }();
  return method;
}

void TlsSession::Attach(int fd, bool server) {
  BIO* bio = BIO_new(Method());
  if (!bio) throw std::runtime_error("cannot make the TLS socket bio");
  // The BIO holds a raw pointer to this object, so the session must stay at one address while
  // attached.
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_, bio, bio);  // one reference for both directions
  fd_ = fd;
  if (server) {
    SSL_set_accept_state(ssl_);
  } else {
    SSL_set_connect_state(ssl_);
  }
}

int TlsSession::BioWrite(BIO* bio, const char* data, size_t size, size_t* written) {
  auto* self = static_cast<TlsSession*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const auto* p = reinterpret_cast<const uint8_t*>(data);
  // Takes all bytes at once, so OpenSSL never sees a short or blocked write.
  self->out_.insert(self->out_.end(), p, p + size);
  *written = size;
  return 1;
}

int TlsSession::BioRead(BIO* bio, char* data, size_t size, size_t* read) {
  auto* self = static_cast<TlsSession*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  *read = 0;
  if (size == 0) return 0;
  // Block bytes precede anything still in the socket, so they must be used up before recv or the
  // records would arrive out of order.
  if (self->in_begin_ < self->in_end_) {
    const size_t n = std::min(size, self->in_end_ - self->in_begin_);
    std::memcpy(data, self->in_.get() + self->in_begin_, n);
    self->in_begin_ += n;
    *read = n;
    return 1;
  }
  if (!self->socket_reads_ && !self->flowing_) {
    // The retry flag makes SSL_get_error report WANT_READ; after the end of the stream it stays
    // unset, so the read fails instead of waiting forever.
    if (!self->eof_) BIO_set_retry_read(bio);
    return 0;
  }
  for (;;) {
    const ssize_t n = ::recv(self->fd_, data, size, 0);
    if (n > 0) {
      *read = static_cast<size_t>(n);
      // If 66,816 bytes were asked for and 20,000 came, the next read goes back to the owner's
      // receive unless socket_reads_ is set.
      if (static_cast<size_t>(n) < size) self->flowing_ = false;  // the socket is drained
      return 1;
    }
    if (n == 0) {
      self->eof_ = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      self->flowing_ = false;
      BIO_set_retry_read(bio);
      return 0;
    }
    self->socket_errno_ = errno;
    return 0;
  }
}

long TlsSession::BioCtrl(BIO* bio, int cmd, long, void*) {
  switch (cmd) {
    // Output already sits in memory, but OpenSSL treats a flush result of 0 as a failure.
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return static_cast<TlsSession*>(BIO_get_data(bio))->eof_ ? 1 : 0;
    default:
      return 0;
  }
}

error_code TlsSession::ErrorOf(int kind) const {
  // Takes the oldest queued error, so SSL_get_error, which inspects the queue, has to run before
  // this.
  const unsigned long queued = ERR_get_error();
  if (kind == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  // The errno is kept from the recv, since later calls may overwrite the global one.
  if (socket_errno_ != 0) return error_code(socket_errno_, boost::system::system_category());
  if (eof_ || (queued != 0 && ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
    return asio::ssl::error::stream_truncated;
  }
  if (queued != 0) return error_code(static_cast<int>(queued), asio::error::get_ssl_category());
  return asio::ssl::error::unspecified_system_error;
}

TlsSession::Result TlsSession::Outcome(int ret, error_code* ec) const {
  if (ret == 1) return Result::OK;
  const int kind = SSL_get_error(ssl_, ret);
  if (kind == SSL_ERROR_WANT_READ) return Result::WANT_READ;
  *ec = ErrorOf(kind);
  return Result::FAILED;
}

TlsSession::Result TlsSession::Handshake(error_code* ec) {
  ClearErrors();
  return Outcome(SSL_do_handshake(ssl_), ec);
}

TlsSession::Result TlsSession::Read(uint8_t* data, size_t size, size_t* n, error_code* ec) {
  *n = 0;
  // With nothing received, held or ended, OpenSSL could only ask for more.
  if (!socket_reads_ && !flowing_ && in_begin_ == in_end_ && !eof_ && SSL_has_pending(ssl_) == 0 &&
      (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) == 0) {
    return Result::WANT_READ;
  }
  ClearErrors();
  return Outcome(SSL_read_ex(ssl_, data, size, n), ec);
}

bool TlsSession::HasBuffered() const { return in_begin_ < in_end_ || SSL_has_pending(ssl_) == 1; }

uint8_t* TlsSession::InputSpace(size_t* size) {
  if (!in_) in_ = std::make_unique<uint8_t[]>(kReadAheadBytes);
  // Discards whatever the block still holds, so call this only after a Read returned WANT_READ.
  in_begin_ = in_end_ = 0;
  *size = kReadAheadBytes;
  return in_.get();
}

void TlsSession::Received(size_t n) {
  in_begin_ = 0;
  in_end_ = n;
  // A completely filled block suggests more is waiting, so later reads go straight to the socket
  // until a short receive or EAGAIN.
  flowing_ = n == kReadAheadBytes;
}

bool TlsSession::Write(const uint8_t* data, size_t size, error_code* ec) {
  ClearErrors();
  // A size of 0 succeeds without producing a record.
  while (size > 0) {
    size_t written = 0;
    const int ret = SSL_write_ex(ssl_, data, size, &written);
    if (ret != 1) {
      *ec = ErrorOf(SSL_get_error(ssl_, ret));
      return false;
    }
    data += written;
    size -= written;
  }
  return true;
}

void TlsSession::Shutdown() {
  if ((SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN) != 0) return;
  ERR_clear_error();
  // The result is ignored: 0 merely means the peer's close_notify has not arrived yet.
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

void TlsSession::TakeOutput(std::vector<uint8_t>* block) {
  block->clear();
  // The two vectors trade storage, so the caller's old capacity serves the next batch of records.
  block->swap(out_);
}

}  // namespace zyn::net
