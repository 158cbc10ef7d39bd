// zyn::net::TlsSession: one OpenSSL session over a non-blocking stream
// socket, stepped by its owner (StreamConnection) on the owner's loop.
//
// Once open, the session decrypts from an input block that the owner
// receives into from its loop (`InputSpace`, `Received`): a receive the
// loop's reactor makes when the socket is readable, so that waiting for the
// next records costs no system call of its own. While a receive fills the
// whole block (a stream is flowing), and during the handshake and the
// closing exchange (`ReceiveFromSocket`), OpenSSL reads the socket itself,
// with read-ahead into a buffer of several records, until the socket is
// drained: bulk data is not copied through the block. What it writes
// is collected in an output block: a whole batch of records leaves in one
// send, which the owner makes (`output`, `TakeOutput`). Encrypting never
// waits; reading reports WANT_READ when the input (or the socket) has no
// more bytes.
//
// Errors come as Boost.Asio error codes: OpenSSL failures in asio's ssl
// category (the first queued error), socket failures as the system's errno,
// the peer's close_notify as asio::error::eof and an end of the socket
// without it as asio::ssl::error::stream_truncated.
//
// Not thread-safe: every call on one thread (the owner's loop).
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/system/error_code.hpp>

namespace zyn::net {

class TlsSession {
 public:
  enum class Result { OK, WANT_READ, FAILED };

  // A session of `ctx`, not yet bound to a socket. Throws std::runtime_error
  // when OpenSSL cannot make one.
  explicit TlsSession(SSL_CTX* ctx);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  SSL* native_handle() const { return ssl_; }

  // Binds the session to the non-blocking socket `fd` as the client or the
  // server side of the handshake.
  void Attach(int fd, bool server);

  // One step of the handshake: OK once it is complete; WANT_READ when it
  // waits for the peer (send the output first).
  Result Handshake(boost::system::error_code* ec);

  // Decrypts into data[0, size): OK with *n > 0 bytes; WANT_READ when the
  // socket has nothing more; FAILED with *ec (eof and truncation included).
  Result Read(uint8_t* data, size_t size, size_t* n, boost::system::error_code* ec);
  // True while decrypted or received bytes wait inside the session, so that
  // a Read gets them without touching the socket.
  bool HasBuffered() const;

  // Whether the session receives from the socket itself once its input is
  // used up (on at first, for the handshake); off, a Read wants the owner to
  // receive for it.
  void ReceiveFromSocket(bool on) { socket_reads_ = on; }
  // Where the owner receives the socket's next bytes, once a Read wanted
  // them: the whole input block (made on first use), `*size` bytes long.
  uint8_t* InputSpace(size_t* size);
  // The owner received n > 0 bytes into the input space.
  void Received(size_t n);
  // The owner's receive met the end of the socket.
  void ReceivedEnd() { eof_ = true; }

  // Encrypts data[0, size) into the output; false with *ec on failure.
  bool Write(const uint8_t* data, size_t size, boost::system::error_code* ec);

  // Puts close_notify into the output (once).
  void Shutdown();

  // The encrypted bytes not sent yet.
  bool HasOutput() const { return !out_.empty(); }
  // Moves the output into `block` (cleared first; its storage is reused),
  // leaving the session's output empty.
  void TakeOutput(std::vector<uint8_t>* block);

 private:
  static int BioWrite(BIO* bio, const char* data, size_t size, size_t* written);
  static int BioRead(BIO* bio, char* data, size_t size, size_t* read);
  static long BioCtrl(BIO* bio, int cmd, long num, void* ptr);
  static BIO_METHOD* Method();

  // The error of an operation that failed with SSL_get_error's `kind`
  // (after ERR_clear_error).
  boost::system::error_code ErrorOf(int kind) const;
  // OK, WANT_READ or FAILED (with *ec) for an operation that returned `ret`.
  Result Outcome(int ret, boost::system::error_code* ec) const;

  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool eof_ = false;      // the socket read its end
  int socket_errno_ = 0;  // the socket's last failure
  bool socket_reads_ = true;
  bool flowing_ = false;  // the last receive filled what it asked for
  // The input block: received bytes in [in_begin_, in_end_).
  std::unique_ptr<uint8_t[]> in_;
  size_t in_begin_ = 0;
  size_t in_end_ = 0;
  std::vector<uint8_t> out_;
};

}  // namespace zyn::net
