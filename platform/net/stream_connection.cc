#include "platform/net/stream_connection.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <type_traits>
#include <vector>

#include "platform/net/http_connect.h"
#include "platform/net/log.h"

namespace zyn::net {

namespace asio = boost::asio;
using boost::system::error_code;
namespace errc = boost::system::errc;

namespace {

// Connection::WriteGather's default: one Write per buffer, the next started
// from the completion of the one before.
struct GatherChain {
  Connection* connection;
  const boost::asio::const_buffer* data;
  size_t count;
  size_t next = 0;
  size_t written = 0;
  IoHandler handler;
};

void WriteNextOfChain(const std::shared_ptr<GatherChain>& chain) {
  if (chain->next == chain->count) {
    IoHandler handler = std::move(chain->handler);
    handler(error_code(), chain->written);
    return;
  }
  const boost::asio::const_buffer buffer = chain->data[chain->next++];
  chain->connection->Write(buffer, [chain](const error_code& ec, size_t n) {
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

void Connection::ReadAhead(SharedBufferPtr buffer, array_view<uint8_t> view, SharedBufferPtr, array_view<uint8_t>,
                           IoHandler handler) {
  Read(std::move(buffer), view, std::move(handler));
}

uint32_t NextConnectionId() {
  static std::atomic<uint32_t> next{1};
  uint32_t id = next.fetch_add(1, std::memory_order_relaxed);
  while (id == 0) id = next.fetch_add(1, std::memory_order_relaxed);
  return id;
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
  return "<CloseReason::INVALID>";
}

bool IsEndOfStream(const error_code& ec) { return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated; }

int OpenSslReason(const error_code& ec) {
  if (ec.category() != asio::error::get_ssl_category()) return 0;
  int32_t v = static_cast<int32_t>(ec.value());
  return v < 0 ? static_cast<int>(v & 0x7fffffff) : static_cast<int>(v & 0x7fffff);
}

template <class P>
struct StreamConnection<P>::ConnectState {
  std::optional<asio::ip::tcp::resolver> resolver;
  std::vector<asio::ip::tcp::endpoint> candidates;
  bool via_proxy = false;
  std::string proxy_io;
  char byte = 0;
};

namespace {
// Boost.Asio's transfer_all hands the socket at most 64 KiB per system call,
// which split every larger write (a 64 KiB frame and its header went in two
// sends, with a trip through the loop between them). Whole writes and reads
// go in one call, as far as the socket takes them.
struct TransferAllAtOnce {
  size_t operator()(const error_code& ec, size_t) const { return ec ? 0 : size_t{1} << 30; }
};

// Reads until `least` bytes are in, each call taking as much as the buffers
// hold.
struct TransferAtLeast {
  size_t least;
  size_t operator()(const error_code& ec, size_t total) const { return ec || total >= least ? 0 : size_t{1} << 30; }
};

// A send block grown for one large frame is not kept for the connection's
// life.
void TrimSendBlock(std::vector<uint8_t>& block) {
  constexpr size_t kKeptBlock = 1024 * 1024;
  if (block.capacity() > kKeptBlock) std::vector<uint8_t>().swap(block);
}

template <class P>
constexpr bool IsTcp = std::is_same_v<P, asio::ip::tcp>;
constexpr uint32_t kShutdownTimeoutMs = 1000;
}  // namespace

template <class P>
StreamConnection<P>::StreamConnection(asio::io_context& io, Endpoint endpoint, ConnectionOptions options,
                                      SecurityContextPtr tls)
    : io_(io),
      id_(NextConnectionId()),
      direction_(ConnectionDirection::OUTGOING),
      endpoint_(std::move(endpoint)),
      options_(std::move(options)),
      tls_ctx_(std::move(tls)),
      socket_(io) {
  if (tls_ctx_) tls_ = std::make_unique<TlsSession>(tls_ctx_->asio_context().native_handle());
  remote_endpoint_ = endpoint_;
}

template <class P>
StreamConnection<P>::StreamConnection(asio::io_context& io, Socket socket, Endpoint listen_endpoint,
                                      ConnectionOptions options, SecurityContextPtr tls)
    : io_(io),
      id_(NextConnectionId()),
      direction_(ConnectionDirection::ACCEPTED),
      endpoint_(std::move(listen_endpoint)),
      options_(std::move(options)),
      tls_ctx_(std::move(tls)),
      socket_(std::move(socket)) {
  if (tls_ctx_) tls_ = std::make_unique<TlsSession>(tls_ctx_->asio_context().native_handle());
  if constexpr (IsTcp<P>) {
    error_code ignored;
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
  }
  state_ = tls_ ? State::IDLE : State::OPEN;
  OnOpen();
}

template <class P>
StreamConnection<P>::~StreamConnection() {
  if (peer_chain_) sk_X509_pop_free(peer_chain_, X509_free);
}

template <class P>
template <class Handler, class... Args>
void StreamConnection<P>::PostHandler(Handler handler, Args... args) {
  asio::post(io_, [h = std::move(handler), args...]() mutable { h(args...); });
}

// ---- Connect ---------------------------------------------------------------

template <class P>
void StreamConnection<P>::Connect(ConnectHandler handler) {
  if (OnLoop()) {
    DoConnect(std::move(handler));
  } else {
    asio::post(io_,
               [self = this->shared_from_this(), h = std::move(handler)]() mutable { self->DoConnect(std::move(h)); });
  }
}

template <class P>
void StreamConnection<P>::DoConnect(ConnectHandler handler) {
  if (state_ != State::IDLE || direction_ == ConnectionDirection::ACCEPTED) {
    error_code ec =
        close_requested_ ? error_code(asio::error::operation_aborted) : error_code(asio::error::already_connected);
    PostHandler(std::move(handler), ec);
    return;
  }
  if (!endpoint_.is_connectable() || (endpoint_.is_tls() != bool(tls_))) {
    state_ = State::CLOSED;
    PostHandler(std::move(handler), errc::make_error_code(errc::invalid_argument));
    return;
  }
  ZYN_LOG(library_log_level, LibraryLogLevel::DEBUG)
      .s2comp(kLogComponent)
      .put("Connection[%u] connecting to %s", id_, endpoint_.uri().c_str());
  state_ = State::CONNECTING;
  connect_handler_ = std::move(handler);
  connect_ = std::make_unique<ConnectState>();
  if (options_.connect_timeout_ms.value_or(0) > 0) {
    StartTimer(connect_timer_, *options_.connect_timeout_ms, &connect_timer_fired_);
  }
  if constexpr (IsTcp<P>) {
    StartResolve();
  } else {
    StartSocketConnect();
  }
}

template <class P>
void StreamConnection<P>::StartResolve() {
  if constexpr (IsTcp<P>) {
    const Endpoint* dial = &endpoint_;
    if (options_.http_proxy && !options_.http_proxy->empty()) {
      dial = &*options_.http_proxy;
      connect_->via_proxy = true;
      if (dial->host().empty() || !dial->has_port()) {
        FinishConnect(errc::make_error_code(errc::invalid_argument));
        return;
      }
    }
    error_code ec;
    asio::ip::address addr = asio::ip::make_address(dial->host(), ec);
    if (!ec) {
      connect_->candidates.emplace_back(addr, dial->port());
      StartSocketConnect();
      return;
    }
    connect_->resolver.emplace(io_);
    connect_->resolver->async_resolve(
        dial->host(), std::to_string(dial->port()),
        [self = this->shared_from_this()](const error_code& ec, asio::ip::tcp::resolver::results_type results) {
          if (ec || !self->connect_) {
            self->FinishConnect(ec ? ec : error_code(asio::error::operation_aborted));
            return;
          }
          for (const auto& entry : results) self->connect_->candidates.push_back(entry.endpoint());
          self->StartSocketConnect();
        });
  }
}

template <class P>
void StreamConnection<P>::StartSocketConnect() {
  if (close_requested_) {
    FinishConnect(asio::error::operation_aborted);
    return;
  }
  if (options_.tcp_connect_timeout_ms.value_or(0) > 0) {
    StartTimer(step_timer_, *options_.tcp_connect_timeout_ms, &step_timer_fired_);
  }
  auto after_connect = [self = this->shared_from_this()](const error_code& ec) {
    if (self->step_timer_) self->step_timer_->cancel();
    if (ec) {
      self->FinishConnect(ec);
      return;
    }
    if constexpr (IsTcp<P>) {
      error_code ignored;
      self->socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
      if (self->connect_->via_proxy) {
        self->StartProxyRequest();
        return;
      }
    }
    if (self->tls_) {
      self->StartHandshake(false);
    } else {
      self->FinishConnect(error_code());
    }
  };
  if constexpr (IsTcp<P>) {
    ConnectCandidate(0, error_code(asio::error::not_found), std::move(after_connect));
  } else {
    socket_.async_connect(typename P::endpoint(endpoint_.path()), after_connect);
  }
}

// Tries the resolved addresses in turn until one connects. Each gets a
// socket of its own protocol, opened here so that a failure to make one
// (out of descriptors) is reported as such: a range connect reports it as
// an aborted operation.
template <class P>
void StreamConnection<P>::ConnectCandidate(size_t index, error_code last, std::function<void(const error_code&)> done) {
  if constexpr (IsTcp<P>) {
    if (close_requested_) {
      done(asio::error::operation_aborted);
      return;
    }
    if (index >= connect_->candidates.size()) {
      done(last);
      return;
    }
    const asio::ip::tcp::endpoint& target = connect_->candidates[index];
    error_code ec;
    socket_.close(ec);
    socket_.open(target.protocol(), ec);
    if (ec) {
      done(ec);
      return;
    }
    socket_.async_connect(
        target, [self = this->shared_from_this(), index, done = std::move(done)](const error_code& connect_ec) mutable {
          if (connect_ec && !self->close_requested_ && !self->connect_timer_fired_ && !self->step_timer_fired_ &&
              connect_ec != asio::error::operation_aborted && index + 1 < self->connect_->candidates.size()) {
            self->ConnectCandidate(index + 1, connect_ec, std::move(done));
            return;
          }
          done(connect_ec);
        });
  }
}

template <class P>
void StreamConnection<P>::StartProxyRequest() {
  connect_->proxy_io = http_connect::BuildRequest(endpoint_.host(), endpoint_.port());
  asio::async_write(socket_, asio::buffer(connect_->proxy_io),
                    [self = this->shared_from_this()](const error_code& ec, size_t) {
                      if (ec) {
                        self->FinishConnect(ec);
                        return;
                      }
                      self->connect_->proxy_io.clear();
                      self->ReadProxyResponse();
                    });
}

// The answer is read one byte at a time so that nothing the tunnelled peer
// sends after the header is consumed here.
template <class P>
void StreamConnection<P>::ReadProxyResponse() {
  asio::async_read(
      socket_, asio::buffer(&connect_->byte, 1), [self = this->shared_from_this()](const error_code& ec, size_t) {
        if (ec) {
          self->FinishConnect(ec);
          return;
        }
        std::string& text = self->connect_->proxy_io;
        text.push_back(self->connect_->byte);
        if (http_connect::HeaderComplete(text)) {
          int status = http_connect::ParseStatus(text);
          if (status >= 200 && status < 300) {
            if (self->tls_) {
              self->StartHandshake(false);
            } else {
              self->FinishConnect(error_code());
            }
            return;
          }
          ZYN_LOG(library_log_level, LibraryLogLevel::WARNING)
              .s2comp(kLogComponent)
              .put("Connection[%u] HTTP proxy %s refused the tunnel to %s (status %d)", self->id_,
                   self->options_.http_proxy->uri().c_str(), self->endpoint_.uri().c_str(), status);
          self->FinishConnect(errc::make_error_code(status < 0 ? errc::protocol_error : errc::connection_refused));
          return;
        }
        if (text.size() >= http_connect::kMaxResponseHeader) {
          self->FinishConnect(errc::make_error_code(errc::protocol_error));
          return;
        }
        self->ReadProxyResponse();
      });
}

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

template <class P>
void StreamConnection<P>::FinishConnect(error_code ec) {
  CancelTimers();
  if (ec && (connect_timer_fired_ || step_timer_fired_) && !close_requested_) ec = asio::error::timed_out;
  if (close_requested_) ec = asio::error::operation_aborted;
  connect_.reset();
  if (!ec) {
    state_ = State::OPEN;
    OnOpen();
    ZYN_LOG(library_log_level, LibraryLogLevel::DEBUG)
        .s2comp(kLogComponent)
        .put("Connection[%u] %s %s", id_, direction_ == ConnectionDirection::ACCEPTED ? "accepted on" : "connected to",
             endpoint_.uri().c_str());
  } else {
    ec = Normalize(ec);
    ZYN_LOG(library_log_level, LibraryLogLevel::DEBUG)
        .s2comp(kLogComponent)
        .put("Connection[%u] %s %s failed: %s (%s:%d)", id_,
             direction_ == ConnectionDirection::ACCEPTED ? "handshake on" : "connect to", endpoint_.uri().c_str(),
             ec.message().c_str(), ec.category().name(), ec.value());
    if (state_ != State::CLOSING) CloseSocket();
  }
  ConnectHandler handler = std::move(connect_handler_);
  if (handler) handler(ec);
  MaybeFinishClose();
}

template <class P>
void StreamConnection<P>::StartTimer(std::unique_ptr<asio::steady_timer>& timer, uint32_t ms, bool* fired) {
  if (!timer) timer = std::make_unique<asio::steady_timer>(io_);
  timer->expires_after(std::chrono::milliseconds(ms));
  asio::steady_timer* t = timer.get();
  timer->async_wait([self = this->shared_from_this(), t, fired](const error_code& ec) {
    // A timer re-armed for a later step has a future expiry: not ours.
    if (ec || t->expiry() > asio::steady_timer::clock_type::now()) return;
    *fired = true;
    self->AbortSocketOps();
    // Cancelling ends only the operation pending now: a TLS handshake caught
    // between two of its socket operations would start the next one and wait
    // on. With the socket shut down that one fails at once.
    error_code ignored;
    self->socket_.shutdown(asio::socket_base::shutdown_both, ignored);
  });
}

template <class P>
void StreamConnection<P>::CancelTimers() {
  if (connect_timer_) connect_timer_->cancel();
  if (step_timer_) step_timer_->cancel();
}

template <class P>
void StreamConnection<P>::AbortSocketOps() {
  if (connect_ && connect_->resolver) connect_->resolver->cancel();
  error_code ignored;
  socket_.cancel(ignored);
}

// ---- Read / Write ----------------------------------------------------------

template <class P>
void StreamConnection<P>::Read(SharedBufferPtr buffer, array_view<uint8_t> view, IoHandler handler) {
  StartRead(ReadRequest{std::move(buffer), view, nullptr, {}, false}, std::move(handler));
}

template <class P>
void StreamConnection<P>::ReadSome(SharedBufferPtr buffer, array_view<uint8_t> view, IoHandler handler) {
  StartRead(ReadRequest{std::move(buffer), view, nullptr, {}, true}, std::move(handler));
}

template <class P>
void StreamConnection<P>::ReadAhead(SharedBufferPtr buffer, array_view<uint8_t> view, SharedBufferPtr ahead_buffer,
                                    array_view<uint8_t> ahead, IoHandler handler) {
  StartRead(ReadRequest{std::move(buffer), view, std::move(ahead_buffer), ahead, false}, std::move(handler));
}

template <class P>
void StreamConnection<P>::StartRead(ReadRequest request, IoHandler handler) {
  if (OnLoop()) {
    DoRead(std::move(request), std::move(handler));
  } else {
    asio::post(io_, [self = this->shared_from_this(), r = std::move(request), h = std::move(handler)]() mutable {
      self->DoRead(std::move(r), std::move(h));
    });
  }
}

template <class P>
void StreamConnection<P>::DoRead(ReadRequest request, IoHandler handler) {
  if (read_pending_) {
    PostHandler(std::move(handler), error_code(asio::error::in_progress), size_t{0});
    return;
  }
  if (state_ != State::OPEN) {
    error_code ec = state_ == State::IDLE || state_ == State::CONNECTING ? error_code(asio::error::not_connected)
                                                                         : error_code(asio::error::operation_aborted);
    PostHandler(std::move(handler), ec, size_t{0});
    return;
  }
  read_pending_ = true;
  // The owner's handler and buffers ride in the operation, not in this
  // object: a handler that holds the owner, which holds this connection,
  // would otherwise keep both alive for ever once a loop that stopped drops
  // its pending operations.
  if (tls_) {
    TlsReadStep(TlsRead{std::move(request), 0, std::move(handler)}, true);
    return;
  }
  const array_view<uint8_t> view = request.view;
  const array_view<uint8_t> ahead = request.ahead;
  const bool some = request.some;
  auto done = [self = this->shared_from_this(), keep = std::move(request), h = std::move(handler)](
                  const error_code& ec, size_t n) mutable { self->OnReadDone(ec, n, h); };
  if (some) {
    socket_.async_read_some(asio::buffer(view.data(), view.size()), std::move(done));
  } else if (ahead.empty()) {
    asio::async_read(socket_, asio::buffer(view.data(), view.size()), TransferAllAtOnce(), std::move(done));
  } else {
    const std::array<asio::mutable_buffer, 2> both = {asio::buffer(view.data(), view.size()),
                                                      asio::buffer(ahead.data(), ahead.size())};
    asio::async_read(socket_, both, TransferAtLeast{view.size()}, std::move(done));
  }
}

template <class P>
void StreamConnection<P>::OnReadDone(const error_code& ec, size_t n, IoHandler& read_handler) {
  read_pending_ = false;
  IoHandler handler = std::move(read_handler);
  handler(Normalize(ec), n);
  MaybeFinishClose();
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
void StreamConnection<P>::TlsShutdownRead() {
  uint8_t scratch[4096];
  for (;;) {
    error_code ec;
    size_t n = 0;
    const TlsSession::Result result = tls_->Read(scratch, sizeof scratch, &n, &ec);
    if (result == TlsSession::Result::OK) continue;
    if (result == TlsSession::Result::WANT_READ) {
      socket_.async_wait(Socket::wait_read, [self = this->shared_from_this()](const error_code& waited) {
        if (waited) {
          self->EndTlsShutdown();
          return;
        }
        self->TlsShutdownRead();
      });
      return;
    }
    EndTlsShutdown();
    return;
  }
}

template <class P>
void StreamConnection<P>::EndTlsShutdown() {
  if (step_timer_) step_timer_->cancel();
  CloseSocket();
}

template <class P>
void StreamConnection<P>::Write(asio::const_buffer data, IoHandler handler) {
  if (OnLoop()) {
    DoWrite(data, std::move(handler));
  } else {
    asio::post(io_, [self = this->shared_from_this(), data, h = std::move(handler)]() mutable {
      self->DoWrite(data, std::move(h));
    });
  }
}

template <class P>
void StreamConnection<P>::WriteGather(const asio::const_buffer* data, size_t count, IoHandler handler) {
  if (OnLoop()) {
    DoWriteGather(data, count, std::move(handler));
  } else {
    asio::post(io_, [self = this->shared_from_this(), data, count, h = std::move(handler)]() mutable {
      self->DoWriteGather(data, count, std::move(h));
    });
  }
}

template <class P>
bool StreamConnection<P>::BeginWrite(IoHandler& handler) {
  if (write_pending_) {
    PostHandler(std::move(handler), error_code(asio::error::in_progress), size_t{0});
    return false;
  }
  if (state_ != State::OPEN) {
    error_code ec = state_ == State::IDLE || state_ == State::CONNECTING ? error_code(asio::error::not_connected)
                                                                         : error_code(asio::error::operation_aborted);
    PostHandler(std::move(handler), ec, size_t{0});
    return false;
  }
  write_pending_ = true;
  return true;
}

template <class P>
void StreamConnection<P>::DoWrite(asio::const_buffer data, IoHandler handler) {
  if (tls_) {
    TlsWrite(&data, 1, std::move(handler));
    return;
  }
  if (!BeginWrite(handler)) return;
  // The handler rides in the operation (see DoRead).
  auto done = [self = this->shared_from_this(), h = std::move(handler)](const error_code& ec, size_t n) mutable {
    self->OnWriteDone(ec, n, h);
  };
  asio::async_write(socket_, data, TransferAllAtOnce(), std::move(done));
}

template <class P>
void StreamConnection<P>::DoWriteGather(const asio::const_buffer* data, size_t count, IoHandler handler) {
  if (tls_) {
    TlsWrite(data, count, std::move(handler));
    return;
  }
  if (count == 1) {
    DoWrite(data[0], std::move(handler));
    return;
  }
  if (!BeginWrite(handler)) return;
  // The handler rides in the operation (see DoRead).
  auto done = [self = this->shared_from_this(), h = std::move(handler)](const error_code& ec, size_t n) mutable {
    self->OnWriteDone(ec, n, h);
  };
  gather_.assign(data, data + count);
  asio::async_write(socket_, gather_, TransferAllAtOnce(), std::move(done));
}

template <class P>
bool StreamConnection<P>::WriteGatherNow(const asio::const_buffer* data, size_t count, IoHandler handler) {
  if (!OnLoop() || write_pending_ || state_ != State::OPEN || (tls_ && tls_flushing_)) {
    // Off the loop, or a write the usual path starts, queues or refuses.
    WriteGather(data, count, std::move(handler));
    return false;
  }
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) total += data[i].size();
  write_pending_ = true;
  if (tls_) {
    if (!TlsEncryptForWrite(data, count, handler)) return false;
    tls_->TakeOutput(&tls_sending_);
    const asio::const_buffer records = asio::buffer(tls_sending_);
    const size_t sent = SendNow(&records, 1);
    if (sent < records.size()) {
      SendTlsOutput(sent, std::move(handler), total, nullptr);
      return false;
    }
    TrimSendBlock(tls_sending_);
    write_pending_ = false;
    return true;
  }
  const size_t sent = SendNow(data, count);
  if (sent == total) {
    write_pending_ = false;
    return true;
  }
  // The rest, from where the socket stopped.
  gather_.clear();
  size_t skip = sent;
  for (size_t i = 0; i < count; ++i) {
    if (skip >= data[i].size()) {
      skip -= data[i].size();
      continue;
    }
    gather_.push_back(data[i] + skip);
    skip = 0;
  }
  auto done = [self = this->shared_from_this(), h = std::move(handler), sent](const error_code& ec, size_t n) mutable {
    self->OnWriteDone(ec, sent + n, h);
  };
  asio::async_write(socket_, gather_, TransferAllAtOnce(), std::move(done));
  return false;
}

template <class P>
size_t StreamConnection<P>::SendNow(const asio::const_buffer* data, size_t count) {
  constexpr size_t kMaxPieces = 64;
  std::array<iovec, kMaxPieces> pieces;
  const size_t n = std::min(count, kMaxPieces);
  for (size_t i = 0; i < n; ++i) {
    pieces[i].iov_base = const_cast<void*>(data[i].data());
    pieces[i].iov_len = data[i].size();
  }
  msghdr message{};
  message.msg_iov = pieces.data();
  message.msg_iovlen = n;
  for (;;) {
    const ssize_t sent = ::sendmsg(socket_.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<size_t>(sent);
    if (errno != EINTR) return 0;
  }
}

template <class P>
void StreamConnection<P>::OnWriteDone(const error_code& ec, size_t n, IoHandler& write_handler) {
  write_pending_ = false;
  IoHandler handler = std::move(write_handler);
  handler(Normalize(ec), n);
  MaybeFinishClose();
}

// ---- Close -----------------------------------------------------------------

template <class P>
void StreamConnection<P>::Close(CloseReason reason) {
  close_requested_ = true;
  if (OnLoop()) {
    DoClose(reason);
  } else {
    asio::post(io_, [self = this->shared_from_this(), reason] { self->DoClose(reason); });
  }
}

template <class P>
void StreamConnection<P>::DoClose(CloseReason reason) {
  if (state_ == State::CLOSING || state_ == State::CLOSED) return;
  ZYN_LOG(library_log_level, LibraryLogLevel::DEBUG)
      .s2comp(kLogComponent)
      .put("Connection[%u] %s closing (%s)", id_, endpoint_.uri().c_str(), CloseReasonToCStr(reason));
  state_ = State::CLOSING;
  CancelTimers();
  AbortSocketOps();
  MaybeFinishClose();
}

// Once no operation of the owner is in flight, a TLS stream sends
// close_notify (bounded in time) and the socket is closed.
template <class P>
void StreamConnection<P>::MaybeFinishClose() {
  if (state_ != State::CLOSING || read_pending_ || write_pending_ || tls_flushing_ || connect_) return;
  if (tls_ && tls_established_ && !shutdown_started_ && socket_.is_open()) {
    shutdown_started_ = true;
    StartTimer(step_timer_, kShutdownTimeoutMs, &step_timer_fired_);
    tls_->ReceiveFromSocket(true);  // TlsShutdownRead waits for readiness
    tls_->Shutdown();
    tls_->TakeOutput(&tls_sending_);
    asio::async_write(socket_, asio::buffer(tls_sending_), TransferAllAtOnce(),
                      [self = this->shared_from_this()](const error_code& ec, size_t) {
                        if (ec) {
                          self->EndTlsShutdown();
                          return;
                        }
                        self->TlsShutdownRead();
                      });
    return;
  }
  if (!shutdown_started_) CloseSocket();
}

template <class P>
void StreamConnection<P>::CloseSocket() {
  error_code ignored;
  socket_.close(ignored);
  state_ = State::CLOSED;
}

template <class P>
error_code StreamConnection<P>::Normalize(const error_code& ec) const {
  // A TLS peer that goes away without close_notify has ended its stream all
  // the same; the framing above notices a cut in the middle of a message.
  if (ec == asio::ssl::error::stream_truncated) return asio::error::eof;
  return ec;
}

// ---- Queries ---------------------------------------------------------------

template <class P>
Endpoint StreamConnection<P>::SocketEndpoint(const typename P::endpoint& ep) const {
  std::optional<Endpoint> out;
  if constexpr (IsTcp<P>) {
    std::string host = ep.address().to_string();
    std::string text =
        endpoint_.scheme() + "://" + (ep.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(ep.port());
    out = Endpoint::Parse(text);
  } else {
    std::string path = ep.path();
    if (path.empty() || path[0] != '/') path = endpoint_.path();
    out = Endpoint::Parse(endpoint_.scheme() + "://" + path);
  }
  return out ? *out : Endpoint();
}

template <class P>
void StreamConnection<P>::OnOpen() {
  error_code ec;
  Endpoint local = SocketEndpoint(socket_.local_endpoint(ec));
  Endpoint remote = endpoint_;
  bool via_proxy = direction_ == ConnectionDirection::OUTGOING && options_.http_proxy && !options_.http_proxy->empty();
  if (!via_proxy) {
    auto peer = socket_.remote_endpoint(ec);
    if (!ec) remote = SocketEndpoint(peer);
  }
  STACK_OF(X509)* chain = nullptr;
  X509CertificatePtr leaf_cert;
  if (tls_ && tls_established_) {
    SSL* ssl = tls_->native_handle();
    X509* leaf = SSL_get1_peer_certificate(ssl);
    if (leaf) {
      chain = sk_X509_new_null();
      sk_X509_push(chain, leaf);  // takes the reference from get1
      // A client's view of the chain starts with the leaf, a server's not.
      STACK_OF(X509)* sent = SSL_get_peer_cert_chain(ssl);
      for (int i = 0; sent && i < sk_X509_num(sent); ++i) {
        X509* c = sk_X509_value(sent, i);
        if (i == 0 && X509_cmp(c, leaf) == 0) continue;
        X509_up_ref(c);
        sk_X509_push(chain, c);
      }
      leaf_cert = X509Certificate::FromX509(leaf);
    }
  }
  std::lock_guard<std::mutex> lock(info_mutex_);
  local_endpoint_ = std::move(local);
  remote_endpoint_ = std::move(remote);
  if (chain) {
    if (peer_chain_) sk_X509_pop_free(peer_chain_, X509_free);
    peer_chain_ = chain;
    peer_auth_ = PeerAuthentication(std::move(leaf_cert));
  }
}

template <class P>
Endpoint StreamConnection<P>::GetLocalEndpoint() const {
  std::lock_guard<std::mutex> lock(info_mutex_);
  return local_endpoint_;
}

template <class P>
Endpoint StreamConnection<P>::GetRemoteEndpoint() const {
  std::lock_guard<std::mutex> lock(info_mutex_);
  return remote_endpoint_;
}

template <class P>
PeerAuthentication StreamConnection<P>::GetPeerAuthentication() const {
  std::lock_guard<std::mutex> lock(info_mutex_);
  return peer_auth_;
}

template <class P>
    STACK_OF(X509) * StreamConnection<P>::GetPeerCertStack() const {
  std::lock_guard<std::mutex> lock(info_mutex_);
  return peer_chain_;
}

template <class P>
std::string StreamConnection<P>::GetPeerPemChain() const {
  std::string out;
  for (const auto& cert : X509Certificate::FromX509StackToVector(GetPeerCertStack())) out += cert->ToPemData();
  return out;
}

template <class P>
ConnectionInfo StreamConnection<P>::GetInfo() const {
  ConnectionInfo info;
  info.id = id_;
  info.direction = direction_;
  info.endpoint = endpoint_;
  std::lock_guard<std::mutex> lock(info_mutex_);
  info.local_endpoint = local_endpoint_;
  info.remote_endpoint = remote_endpoint_;
  info.peer_authentication = peer_auth_;
  return info;
}

template class StreamConnection<asio::ip::tcp>;
template class StreamConnection<asio::local::stream_protocol>;

}  // namespace zyn::net
