/*
 * Moves a connection through IDLE, CONNECTING, OPEN, CLOSING and CLOSED. A connect runs as a chain
 * of completion handlers (resolve, socket connect, proxy tunnel, TLS handshake) that ends in
 * FinishConnect, which alone calls the connect handler. Reads and writes have one pending flag
 * each, so one of each may be in flight. Closing starts by cancelling what is pending; the
 * completions then come back through MaybeFinishClose, which goes on once the last flag is clear.
 * Each pending operation holds a shared pointer to the connection, so the object must be owned by
 * one before any of these calls.
 */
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
#include "platform/net/stream_connection_internal.h"

namespace zyn::net {

namespace asio = boost::asio;
using boost::system::error_code;
namespace errc = boost::system::errc;

// Relaxed ordering is enough because callers need a unique number and no ordering with other
// memory. After 4294967295 the counter wraps to 0, which the loop skips, so numbers can repeat
// after a wrap but 0 is not handed out.
uint32_t NextConnectionId() {
  static std::atomic<uint32_t> next{1};
  uint32_t id = next.fetch_add(1, std::memory_order_relaxed);
  while (id == 0) id = next.fetch_add(1, std::memory_order_relaxed);
  return id;
}

namespace {
using stream_detail::TransferAllAtOnce;
using stream_detail::TrimSendBlock;

// Reads until `least` bytes are in, each call taking as much as the buffers
// hold.
struct TransferAtLeast {
  // A completion condition for async_read: the result is the most the next receive may take, and 0
  // ends the read. With least = 16, a first receive of 10 bytes goes on, and a second of 100 ends
  // it at 110. The large limit lets one receive fill the buffers past the minimum.
  size_t least;
  size_t operator()(const error_code& ec, size_t total) const { return ec || total >= least ? 0 : size_t{1} << 30; }
};

// Used with if constexpr, so the TCP branches (resolver, no_delay, addresses with ports) are not
// instantiated for the unix protocol, where they would not compile.
template <class P>
constexpr bool IsTcp = std::is_same_v<P, asio::ip::tcp>;
using stream_detail::kShutdownDrainBytes;
using stream_detail::kShutdownTimeoutMs;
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
  // A null context means a plain stream; from here on the code asks tls_, not the context, whether
  // TLS is in use.
  if (tls_ctx_) tls_ = std::make_unique<TlsSession>(tls_ctx_->asio_context().native_handle());
  // Gives GetRemoteEndpoint an answer before the connect is done; OnOpen replaces it with the
  // socket's peer unless a proxy is in between.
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
  // An accepted plain stream is usable at once, while one with TLS stays IDLE, so reads and writes
  // get not_connected until the handshake has finished. opened_ follows the same split, so a close
  // before the handshake skips the orderly end.
  state_ = tls_ ? State::IDLE : State::OPEN;
  opened_ = !tls_;
  // With TLS this first call records the endpoints only: tls_established_ is still false, so no
  // peer chain is taken.
  OnOpen();
}

template <class P>
StreamConnection<P>::~StreamConnection() {
  // Drops one reference of each certificate as well as the stack itself, matching the references
  // OnOpen puts in.
  if (peer_chain_) sk_X509_pop_free(peer_chain_, X509_free);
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
  // Only an IDLE outgoing connection may start. The direction is checked too because an accepted
  // TLS connection is also IDLE before its handshake. After a Close the caller gets
  // operation_aborted, otherwise already_connected.
  if (state_ != State::IDLE || direction_ == ConnectionDirection::ACCEPTED) {
    error_code ec =
        close_requested_ ? error_code(asio::error::operation_aborted) : error_code(asio::error::already_connected);
    PostHandler(std::move(handler), ec);
    return;
  }
  // The endpoint's scheme and the presence of a TLS session must agree: a TLS endpoint without a
  // context, or a context with a plain endpoint, fails here before a socket is opened, so neither
  // is silently downgraded or upgraded.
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
  // A non-null connect_ also marks the connect as in flight: MaybeFinishClose waits until
  // FinishConnect has reset it.
  connect_ = std::make_unique<ConnectState>();
  // This timer spans the whole connect, from resolving to the end of the handshake. Unset and 0
  // both mean no limit.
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
    // The address dialled may be the proxy's, while endpoint_ stays the real target for the tunnel
    // request, the logs and the queries.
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
  // A Close from another thread may have set the flag during the lookup while its DoClose is still
  // queued, so it is checked again before a socket is opened.
  if (close_requested_) {
    FinishConnect(asio::error::operation_aborted);
    return;
  }
  // One timer for the socket connect as a whole: it is not restarted for each candidate address,
  // and after_connect stops it before the proxy and TLS steps.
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
      // Behind a proxy the socket so far reaches only the proxy, so the TLS handshake has to wait
      // until the tunnel is up.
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
    // The not_found passed in is what the caller gets when the lookup gave no address at all;
    // otherwise it is replaced by the error of the address tried last.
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
    // Opening a socket that is already open fails, and the next address may be of another family
    // (IPv6 after IPv4), so the previous attempt's socket is closed first. An error from this
    // close is overwritten by the open.
    socket_.close(ec);
    socket_.open(target.protocol(), ec);
    if (ec) {
      done(ec);
      return;
    }
    socket_.async_connect(
        target, [self = this->shared_from_this(), index, done = std::move(done)](const error_code& connect_ec) mutable {
          // Moves on only after a failure of the address itself. With two candidates, a refusal by
          // the first leads to the second, whose result is final. A close or a fired timer stops
          // the walk, since trying further addresses would outlast the limit or the caller's wish.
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
  // proxy_io holds the request until it is written and then, once cleared, collects the answer. It
  // lives in connect_ because asio does not copy the bytes it sends.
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
          // Any 2xx status opens the tunnel. A well-formed refusal such as 407 is reported as
          // connection_refused, and a negative result, meaning no status could be read, as
          // protocol_error.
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
        // Bounds what a proxy that never ends its header can make this side store.
        if (text.size() >= http_connect::kMaxResponseHeader) {
          self->FinishConnect(errc::make_error_code(errc::protocol_error));
          return;
        }
        self->ReadProxyResponse();
      });
}

// The common end of a connect, successful or not, and of an accepted connection's handshake. It
// settles the final error, moves the state, runs the handler and then lets a waiting close go on.
template <class P>
void StreamConnection<P>::FinishConnect(error_code ec) {
  CancelTimers();
  // A timer ends a step by cancelling it, so the step reports operation_aborted or a socket error;
  // the fired flags turn that into timed_out. A requested close takes precedence over both, even
  // over a connect that has just succeeded.
  if (ec && (connect_timer_fired_ || step_timer_fired_) && !close_requested_) ec = asio::error::timed_out;
  if (close_requested_) ec = asio::error::operation_aborted;
  connect_.reset();
  if (!ec) {
    state_ = State::OPEN;
    opened_ = true;
    // Runs before the handler so that the handler can already ask for the endpoints and the peer's
    // certificates.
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
    // When DoClose has already set CLOSING, the closing is left to MaybeFinishClose below;
    // otherwise the failed connection becomes CLOSED here, and a DoClose that is still queued
    // finds nothing to do.
    if (state_ != State::CLOSING) CloseSocket();
  }
  // Moved to a local so that whatever the handler captured, possibly the owner of this connection,
  // is released when this function returns.
  ConnectHandler handler = std::move(connect_handler_);
  if (handler) handler(ec);
  MaybeFinishClose();
}

template <class P>
void StreamConnection<P>::StartTimer(std::unique_ptr<asio::steady_timer>& timer, uint32_t ms, bool* fired) {
  // The timer is created on first use and then re-armed, which cancels an earlier wait: that wait
  // ends with an error and is ignored. The raw pointer t stays valid because self keeps the
  // connection, and with it the timer.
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
  // The cancelled operations still complete, with operation_aborted, and those completions are
  // what carries a timeout or a close forward.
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
  // On the loop the read starts within the call; from another thread it is queued, and the request
  // carries its buffer references along so they outlive the caller's.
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
  // A second read is refused without disturbing the first. Refusals go through PostHandler.
  if (read_pending_) {
    PostHandler(std::move(handler), error_code(asio::error::in_progress), size_t{0});
    return;
  }
  // The error tells the caller which side of the open state it is on: not_connected before it,
  // operation_aborted once closing or closed.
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
  // The views are copied out before the request is moved into the completion handler, where it
  // keeps the buffers alive; reading them from request afterwards would use a moved-from object.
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
    // The order of the two buffers matters: bytes reach ahead only once view is full. The handler
    // gets the total, so with a 16-byte view and n = 110, 94 bytes lie in ahead.
    const std::array<asio::mutable_buffer, 2> both = {asio::buffer(view.data(), view.size()),
                                                      asio::buffer(ahead.data(), ahead.size())};
    asio::async_read(socket_, both, TransferAtLeast{view.size()}, std::move(done));
  }
}

template <class P>
void StreamConnection<P>::OnReadDone(const error_code& ec, size_t n, IoHandler& read_handler) {
  // Cleared before the handler runs, so the handler may start the next read directly. If it closes
  // the connection instead, the check after it finishes the close.
  read_pending_ = false;
  if (ec == asio::error::eof) peer_ended_ = true;
  IoHandler handler = std::move(read_handler);
  handler(Normalize(ec), n);
  MaybeFinishClose();
}
template <class P>
void StreamConnection<P>::Write(asio::const_buffer data, IoHandler handler) {
  // The buffer is only a pointer and a length: the caller must keep the bytes in place until the
  // handler runs.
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
    // Only the pointer to the buffer list travels with the posted call, so off the loop the list
    // itself, and not just the bytes it points to, must stay valid after WriteGather returns.
    asio::post(io_, [self = this->shared_from_this(), data, count, h = std::move(handler)]() mutable {
      self->DoWriteGather(data, count, std::move(h));
    });
  }
}

template <class P>
bool StreamConnection<P>::BeginWrite(IoHandler& handler) {
  // The handler is moved from only when false is returned; on true it is still the caller's to
  // attach to the operation.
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
  // The caller's list is copied, so from here on only the bytes it refers to must stay in place.
  gather_.assign(data, data + count);
  asio::async_write(socket_, gather_, TransferAllAtOnce(), std::move(done));
}

// True means that all bytes were taken by the socket or kernel and the handler will not be called.
// False means that the handler will report the outcome, whether the rest is still being sent, the
// write took the usual path or it failed.
template <class P>
bool StreamConnection<P>::WriteGatherNow(const asio::const_buffer* data, size_t count, IoHandler handler) {
  // The flushing check matters with TLS: tls_sending_ then belongs to a send in flight, and
  // TakeOutput below would overwrite it.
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
      // sent is an offset into the encrypted records, while total counts the caller's plain bytes,
      // which is the number the handler is to report.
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
  // Skips the buffers already sent and cuts into the one where the socket stopped. For sizes 10,
  // 20, 30 and sent = 15, the first is dropped leaving skip = 5, the second goes in from byte 5
  // and the third whole: 45 bytes remain.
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
    // The handler is told the sum of both parts, 15 + 45 = 60 in the case above, so a split write
    // looks like a single one.
    self->OnWriteDone(ec, sent + n, h);
  };
  asio::async_write(socket_, gather_, TransferAllAtOnce(), std::move(done));
  return false;
}

template <class P>
size_t StreamConnection<P>::SendNow(const asio::const_buffer* data, size_t count) {
  constexpr size_t kMaxPieces = 64;
  std::array<iovec, kMaxPieces> pieces;
  // A longer list is not an error: only the first 64 buffers are offered, the count sent stays
  // below the total, and the caller sends the rest asynchronously.
  const size_t n = std::min(count, kMaxPieces);
  for (size_t i = 0; i < n; ++i) {
    pieces[i].iov_base = const_cast<void*>(data[i].data());
    pieces[i].iov_len = data[i].size();
  }
  msghdr message{};
  message.msg_iov = pieces.data();
  message.msg_iovlen = n;
  for (;;) {
    // MSG_DONTWAIT keeps the loop from blocking whatever mode the socket is in, and MSG_NOSIGNAL
    // turns a write to a closed peer into an error in place of a SIGPIPE. A call interrupted by a
    // signal is repeated; a full socket buffer gives 0.
    const ssize_t sent = ::sendmsg(socket_.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<size_t>(sent);
    if (errno != EINTR) return 0;
  }
}

template <class P>
void StreamConnection<P>::OnWriteDone(const error_code& ec, size_t n, IoHandler& write_handler) {
  // As with reads, the flag is cleared first so that the handler can start the next write itself.
  write_pending_ = false;
  IoHandler handler = std::move(write_handler);
  handler(Normalize(ec), n);
  MaybeFinishClose();
}

// ---- Close -----------------------------------------------------------------

template <class P>
void StreamConnection<P>::Close(CloseReason reason) {
  // Set on the calling thread, ahead of the queued DoClose, so that connect steps running in the
  // meantime already stop; this is why the flag is atomic.
  close_requested_ = true;
  if (OnLoop()) {
    DoClose(reason);
  } else {
    asio::post(io_, [self = this->shared_from_this(), reason] { self->DoClose(reason); });
  }
}

template <class P>
void StreamConnection<P>::DoClose(CloseReason reason) {
  // Makes repeated closes harmless: the first one has done the work or is doing it.
  if (state_ == State::CLOSING || state_ == State::CLOSED) return;
  ZYN_LOG(library_log_level, LibraryLogLevel::DEBUG)
      .s2comp(kLogComponent)
      .put("Connection[%u] %s closing (%s)", id_, endpoint_.uri().c_str(), CloseReasonToCStr(reason));
  // Set before anything is cancelled, so new reads and writes are refused and the completions of
  // the cancelled ones find CLOSING in MaybeFinishClose. With nothing in flight, the call below
  // closes right away.
  state_ = State::CLOSING;
  CancelTimers();
  AbortSocketOps();
  MaybeFinishClose();
}

// Once no operation of the owner is in flight, a stream that was open ends
// in order (bounded in time); one that never opened, or a plain stream whose
// peer already ended it (nothing is left to read, so the close sends no
// reset), is closed at once and gives its descriptor back straight away.
template <class P>
void StreamConnection<P>::MaybeFinishClose() {
  if (state_ != State::CLOSING || read_pending_ || write_pending_ || tls_flushing_ || connect_) return;
  if (shutdown_started_) return;
  // With TLS the orderly end is taken even after the peer's end was met, since close_notify is
  // still to be sent.
  if (opened_ && socket_.is_open() && !(peer_ended_ && !tls_)) {
    StartOrderlyClose();
    return;
  }
  CloseSocket();
}

template <class P>
void StreamConnection<P>::StartOrderlyClose() {
  shutdown_started_ = true;
  // Bounds the whole ending against a silent peer: when the timer fires it cancels the pending
  // send or read, whose error leads to EndShutdown. Re-using the connect's step timer is possible
  // because that step is over by now.
  StartTimer(step_timer_, kShutdownTimeoutMs, &step_timer_fired_);
  if (tls_ && tls_established_) {
    tls_->ReceiveFromSocket(true);  // TlsShutdownRead waits for readiness
    tls_->Shutdown();
    // The close_notify that Shutdown produced is taken out and sent first; the send side is shut
    // down only in the completion, as nothing can be written after that.
    tls_->TakeOutput(&tls_sending_);
    asio::async_write(socket_, asio::buffer(tls_sending_), TransferAllAtOnce(),
                      [self = this->shared_from_this()](const error_code& ec, size_t) {
                        if (ec) {
                          self->EndShutdown();
                          return;
                        }
                        error_code ignored;
                        self->socket_.shutdown(asio::socket_base::shutdown_send, ignored);
                        self->TlsShutdownRead(0);
                      });
    return;
  }
  error_code ec;
  socket_.shutdown(asio::socket_base::shutdown_send, ec);
  if (ec) {
    EndShutdown();
    return;
  }
  DrainBeforeClose(0);
}

template <class P>
void StreamConnection<P>::DrainBeforeClose(size_t drained) {
  // Checked before each read of up to 4096 bytes, so the total can pass the limit by at most 4095.
  // Each round starts from a completion handler, so the repetition does not deepen the stack.
  if (drained >= kShutdownDrainBytes) {
    EndShutdown();
    return;
  }
  drain_.resize(4096);
  socket_.async_read_some(asio::buffer(drain_),
                          [self = this->shared_from_this(), drained](const error_code& ec, size_t n) {
                            if (ec) {
                              self->EndShutdown();  // the peer's end, an error or the timer
                              return;
                            }
                            self->DrainBeforeClose(drained + n);
                          });
}

template <class P>
void StreamConnection<P>::EndShutdown() {
  if (step_timer_) step_timer_->cancel();
  // Swapping with an empty vector gives the memory back, which clear() would not do.
  std::vector<uint8_t>().swap(drain_);
  CloseSocket();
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
  // Goes through text so that Endpoint::Parse builds the value; if the text does not parse, an
  // empty Endpoint is returned. An IPv6 host needs brackets, as in [::1]:9000, to keep its colons
  // apart from the port's.
  std::optional<Endpoint> out;
  if constexpr (IsTcp<P>) {
    std::string host = ep.address().to_string();
    std::string text =
        endpoint_.scheme() + "://" + (ep.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(ep.port());
    out = Endpoint::Parse(text);
  } else {
    std::string path = ep.path();
    // A unix client is usually not bound to a path, so its address is empty; an abstract name
    // starts with a zero byte. In both cases the path of the connection's own endpoint stands in.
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
  // Through a proxy the socket's peer is the proxy, so the remote endpoint stays the target that
  // was asked for.
  bool via_proxy = direction_ == ConnectionDirection::OUTGOING && options_.http_proxy && !options_.http_proxy->empty();
  if (!via_proxy) {
    auto peer = socket_.remote_endpoint(ec);
    if (!ec) remote = SocketEndpoint(peer);
  }
  // The chain is put together before the lock is taken, so other threads' queries wait only for
  // the moves at the end.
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
        // Keeps the leaf from appearing twice. If OpenSSL gives leaf, CA (client side) or just CA
        // (server side), the result is leaf, CA in both cases.
        if (i == 0 && X509_cmp(c, leaf) == 0) continue;
        // The stack from SSL_get_peer_cert_chain is borrowed, and sk_X509_pop_free later drops a
        // reference per entry, so each certificate kept needs one of its own.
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
  // The lock covers reading the pointer, not the later use of the stack. It stays owned by the
  // connection: the caller must hold the connection while using it and must not free it. Null when
  // no peer certificate was recorded.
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
  // These three are const members set in the constructor, so they are read without the lock; the
  // fields below it can change when the connection opens.
  info.id = id_;
  info.direction = direction_;
  info.endpoint = endpoint_;
  std::lock_guard<std::mutex> lock(info_mutex_);
  info.local_endpoint = local_endpoint_;
  info.remote_endpoint = remote_endpoint_;
  info.peer_authentication = peer_auth_;
  return info;
}

// The header declares both instantiations extern, so other files link against the code generated
// here. Only members defined in this file are covered, and a further protocol would need its own
// line here and in the header.
template class StreamConnection<asio::ip::tcp>;
template class StreamConnection<asio::local::stream_protocol>;

}  // namespace zyn::net
