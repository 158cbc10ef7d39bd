/*
 * Listens on TCP and unix stream sockets, with or without TLS, and creates outgoing connections on
 * the same io_context. Listen opens the socket in the calling thread and posts the first look at
 * its queue to the loop; from there the listener takes connections in bursts, runs the TLS
 * handshake where needed and passes the result to the accept callback. Stopping is posted as well,
 * so the accept state stays on the loop without a lock, while a mutex guards the table of
 * listeners. Pending handlers share ownership of their listener, which therefore outlives its
 * table entry until they have run.
 */
#include "platform/net/asio_net_transport.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <string>

#include "platform/net/descriptor_reserve.h"
#include "platform/net/log.h"
#include "platform/net/stream_connection.h"
#include "platform/runtime/dispatcher.h"

namespace zyn::net {

namespace asio = boost::asio;
using boost::system::error_code;
namespace errc = boost::system::errc;

namespace {

// Pause before accepting again after an accept error, so that a persistent
// error does not spin the loop.
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);

// Connections taken in one turn of the loop before it serves the rest.
constexpr int kAcceptBurst = 16;

// Whether a process listens on the unix socket at `path`: only a connect
// refused outright (ECONNREFUSED) shows a file that nobody serves. A full
// backlog (EAGAIN) or any other failure counts as alive.
bool UnixSocketAnswers(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path must leave room for the terminating zero that the zeroed struct supplies. One that is
  // too long counts as alive, so the caller leaves the file alone.
  if (path.size() >= sizeof address.sun_path) return true;
  std::memcpy(address.sun_path, path.data(), path.size());
  // Non-blocking, so that a full backlog fails with EAGAIN at once instead of holding up the
  // caller.
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  const int rc = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // Saved before close(), which may overwrite errno.
  const int error = rc == 0 ? 0 : errno;
  close(fd);
  // ENOENT means that the file vanished after the caller looked, so the path is free too.
  return error != ECONNREFUSED && error != ENOENT;
}

// Serves one listening endpoint. It must be owned by a shared_ptr before Start or Stop, because
// both capture shared_from_this, and Open must have succeeded before Start.
template <class P>
class ListenerImpl final : public AsioNetTransport::Listener, public std::enable_shared_from_this<ListenerImpl<P>> {
 public:
  ListenerImpl(asio::io_context& io, Endpoint endpoint, ConnectionOptions options, AcceptCallback callback,
               std::shared_ptr<NetSecurityManager> security)
      : io_(io),
        endpoint_(std::move(endpoint)),
        options_(std::move(options)),
        callback_(std::move(callback)),
        security_(std::move(security)),
        acceptor_(io),
        retry_timer_(io) {}

  error_code Open();

  void Start() {
    // Posting keeps the accept callback out of Listen, which still holds the transport's mutex; a
    // callback that called back into the transport there would deadlock.
    asio::post(io_, [self = this->shared_from_this()] { self->TakeQueued(); });
  }

  void Stop() override {
    asio::post(io_, [self = this->shared_from_this()] {
      // Set before the close and the cancel: a handler already queued with a success code is not
      // recalled by either, and this flag is what turns it away.
      self->stopped_ = true;
      error_code ignored;
      self->acceptor_.close(ignored);
      self->retry_timer_.cancel();
      if constexpr (!std::is_same_v<P, asio::ip::tcp>) self->RemoveSocketFile();
    });
  }

  const Endpoint& bound_endpoint() const override { return bound_; }

 private:
  void AcceptNext();
  void OnReadable(const error_code& ec);
  // Takes the connections queued, a burst at a time.
  void TakeQueued();
  bool ConnectionQueued();
  void OnAccept(typename P::socket socket);
  // Stops taking connections for lack of descriptors until the retry.
  void Pause(const std::string& reason);
  void RetryLater(std::chrono::milliseconds delay);
  void Deliver(const error_code& ec, const std::shared_ptr<StreamConnection<P>>& conn);
  // Removes the socket file only while it is still the one this listener
  // bound: another listener may have taken the path since.
  void RemoveSocketFile() {
    struct stat st {};
    // Device and inode together identify the file, since the path alone may by now name another
    // listener's socket.
    if (bound_inode_ != 0 && lstat(endpoint_.path().c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
        st.st_dev == bound_device_ && st.st_ino == bound_inode_) {
      unlink(endpoint_.path().c_str());
    }
    // Forgetting the inode makes a second call do nothing, even if the number has been reused for
    // a new file.
    bound_inode_ = 0;
  }

  // Not owned: the io_context must outlive the listener and its pending handlers.
  asio::io_context& io_;
  const Endpoint endpoint_;
  const ConnectionOptions options_;
  const AcceptCallback callback_;
  const std::shared_ptr<NetSecurityManager> security_;
  typename P::acceptor acceptor_;
  asio::steady_timer retry_timer_;
  AcceptPause pause_;  // loop thread only
  // Written by Open before the listener enters the table and only read afterwards, so
  // bound_endpoint() needs no lock.
  Endpoint bound_;
  bool stopped_ = false;  // loop thread only
  // The socket file a unix listener bound (inode 0: none).
  dev_t bound_device_ = 0;
  ino_t bound_inode_ = 0;
};

template <>
error_code ListenerImpl<asio::ip::tcp>::Open() {
  error_code ec;
  // A literal address skips the resolver. A host name is resolved synchronously, which blocks the
  // caller of Listen, and only the first result is bound.
  asio::ip::address addr = asio::ip::make_address(endpoint_.host(), ec);
  if (ec) {
    asio::ip::tcp::resolver resolver(io_);
    auto results =
        resolver.resolve(endpoint_.host(), std::to_string(endpoint_.port()), asio::ip::tcp::resolver::passive, ec);
    if (ec) return ec;
    if (results.empty()) return errc::make_error_code(errc::address_not_available);
    addr = results.begin()->endpoint().address();
  }
  asio::ip::tcp::endpoint bind_ep(addr, endpoint_.port());
  if (acceptor_.open(bind_ep.protocol(), ec)) return ec;
  // Has to precede bind; it lets a restarted process take a port whose old connections are still
  // in TIME_WAIT.
  if (acceptor_.set_option(asio::socket_base::reuse_address(true), ec)) return ec;
  if (acceptor_.bind(bind_ep, ec)) return ec;
  if (acceptor_.listen(asio::socket_base::max_listen_connections, ec)) return ec;
  // TakeQueued relies on this: accept on an empty queue must report would_block rather than stall
  // the loop.
  if (acceptor_.non_blocking(true, ec)) return ec;
  auto local = acceptor_.local_endpoint(ec);
  if (ec) return ec;
  std::string host = local.address().to_string();
  // An IPv6 host needs brackets to keep its colons apart from the port's: ::1 with port 4096
  // becomes [::1]:4096.
  auto parsed = Endpoint::Parse(endpoint_.scheme() + "://" + (local.address().is_v6() ? "[" + host + "]" : host) + ":" +
                                std::to_string(local.port()));
  bound_ = parsed ? *parsed : endpoint_;
  return ec;
}

template <>
error_code ListenerImpl<asio::local::stream_protocol>::Open() {
  // A socket file left by an earlier run would make bind fail. It is removed
  // only when nothing answers on it; a live listener's path is refused as TCP
  // refuses a port in use. Other kinds of file are never removed.
  const std::string& path = endpoint_.path();
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    if (UnixSocketAnswers(path)) return errc::make_error_code(errc::address_in_use);
    unlink(path.c_str());
  }
  error_code ec;
  asio::local::stream_protocol::endpoint bind_ep(path);
  if (acceptor_.open(bind_ep.protocol(), ec)) return ec;
  if (acceptor_.bind(bind_ep, ec)) return ec;
  // bind has just created the file; its identity is noted now so that RemoveSocketFile can
  // recognise it later.
  if (lstat(path.c_str(), &st) == 0) {
    bound_device_ = st.st_dev;
    bound_inode_ = st.st_ino;
  }
  // The second call runs only if the first succeeded, so `ec` holds the error that counts. The
  // file exists since bind and has to be removed here.
  if (acceptor_.listen(asio::socket_base::max_listen_connections, ec) || acceptor_.non_blocking(true, ec)) {
    RemoveSocketFile();
    return ec;
  }
  bound_ = endpoint_;
  return ec;
}

// The acceptor waits until a connection is queued, then takes what is
// queued while a descriptor is free for it: without one the connections stay
// in the kernel's queue and the listener looks again after a pause, instead
// of failing (and logging) one accept after another. Where connections may
// still be queued (at its start, after its pause, after a burst) it looks
// itself, and it waits for readiness only once it found the queue empty.
template <class P>
void ListenerImpl<P>::AcceptNext() {
  if (stopped_) return;
  acceptor_.async_wait(P::acceptor::wait_read,
                       [self = this->shared_from_this()](const error_code& ec) { self->OnReadable(ec); });
}

template <class P>
void ListenerImpl<P>::OnReadable(const error_code& ec) {
  // Closing the acceptor ends the wait with operation_aborted, which is a normal stop and not
  // reported.
  if (stopped_ || ec == asio::error::operation_aborted) return;
  if (ec) {
    ZYN_LOG(library_log_level, LibraryLogLevel::WARNING)
        .s2comp(kLogComponent)
        .put("Accept on %s failed: %s", endpoint_.uri().c_str(), ec.message().c_str());
    Deliver(ec, nullptr);
    // If the callback stopped the listener, that stop was only posted; it runs after this timer is
    // set and cancels it.
    RetryLater(kAcceptRetryDelay);
    return;
  }
  TakeQueued();
}

// Unless the listener is stopped or the accept aborted, each way out arranges the next look: a
// readiness wait, the retry timer or another posted turn. A new exit that arranged none would
// leave the listener deaf.
template <class P>
void ListenerImpl<P>::TakeQueued() {
  for (int taken = 0; taken < kAcceptBurst; ++taken) {
    if (stopped_) return;
    const std::string shortage = DescriptorShortage(acceptor_.native_handle());
    if (!shortage.empty()) {
      // A shortage matters only while somebody is waiting. With an empty queue the listener goes
      // back to waiting and logs no pause.
      if (ConnectionQueued()) {
        Pause(shortage);
      } else {
        AcceptNext();
      }
      return;
    }
    typename P::socket socket(io_);
    error_code accept_ec;
    acceptor_.accept(socket, accept_ec);
    // The queue is empty, so waiting for readiness cannot overlook a connection that is already
    // there.
    if (accept_ec == asio::error::would_block || accept_ec == asio::error::try_again) {
      AcceptNext();
      return;
    }
    if (accept_ec == asio::error::operation_aborted) return;
    // Descriptors can still run out between the check above and the accept, for instance when
    // another thread opens one.
    if (IsDescriptorShortage(accept_ec)) {
      Pause(accept_ec.message());
      return;
    }
    if (accept_ec) {
      ZYN_LOG(library_log_level, LibraryLogLevel::WARNING)
          .s2comp(kLogComponent)
          .put("Accept on %s failed: %s", endpoint_.uri().c_str(), accept_ec.message().c_str());
      Deliver(accept_ec, nullptr);
      RetryLater(kAcceptRetryDelay);
      return;
    }
    // A successful accept ends the pause; zero refusals means there was nothing to report.
    const AcceptPause::Episode episode = pause_.Resume();
    if (episode.refusals != 0) {
      ZYN_LOG(library_log_level, LibraryLogLevel::WARNING)
          .s2comp(kLogComponent)
          .put("Accepting on %s again after %llu refusals in %lld ms", endpoint_.uri().c_str(),
               static_cast<unsigned long long>(episode.refusals), static_cast<long long>(episode.length.count()));
    }
    OnAccept(std::move(socket));
  }
  // The burst is used up but more may be queued, so the listener goes to the back of the loop's
  // queue instead of waiting. With 40 connections queued, the turns take 16, 16 and 8, and the
  // third then finds the queue empty.
  asio::post(io_, [self = this->shared_from_this()] { self->TakeQueued(); });
}

template <class P>
bool ListenerImpl<P>::ConnectionQueued() {
  // A zero timeout makes poll return at once, and unlike accept it needs no new descriptor to tell
  // whether a connection is there.
  pollfd p{acceptor_.native_handle(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

template <class P>
void ListenerImpl<P>::Pause(const std::string& reason) {
  // The warning depends on Refuse(), but the retry is set on each call, so a silent refusal still
  // leads to another look.
  if (pause_.Refuse()) {
    ZYN_LOG(library_log_level, LibraryLogLevel::WARNING)
        .s2comp(kLogComponent)
        .put("Accept on %s paused: %s; looking again every %lld ms", endpoint_.uri().c_str(), reason.c_str(),
             static_cast<long long>(AcceptPause::kRetryDelay.count()));
  }
  RetryLater(AcceptPause::kRetryDelay);
}

template <class P>
void ListenerImpl<P>::RetryLater(std::chrono::milliseconds delay) {
  // Setting a new expiry cancels an earlier wait, whose handler then gets an error and does
  // nothing, so retries do not pile up.
  retry_timer_.expires_after(delay);
  retry_timer_.async_wait([self = this->shared_from_this()](const error_code& wait_ec) {
    if (!wait_ec) self->TakeQueued();
  });
}

template <class P>
void ListenerImpl<P>::OnAccept(typename P::socket socket) {
  SecurityContextPtr ctx;
  if (endpoint_.is_tls()) {
    // Looked up for each connection rather than in Listen, so a TLS listener can open before a
    // server context exists and refuses connections until there is one.
    ctx = security_->default_server_context();
    if (!ctx) {
      ZYN_LOG(library_log_level, LibraryLogLevel::ERROR)
          .s2comp(kLogComponent)
          .put("No server TLS context for %s; refusing the connection", endpoint_.uri().c_str());
      error_code ignored;
      socket.close(ignored);
      Deliver(errc::make_error_code(errc::permission_denied), nullptr);
      return;
    }
  }
  auto conn = std::make_shared<StreamConnection<P>>(io_, std::move(socket), endpoint_, options_, std::move(ctx));
  if (endpoint_.is_tls()) {
    // The callback holds both the listener and the connection, keeping them alive until the
    // handshake has finished.
    conn->ServerHandshake([self = this->shared_from_this(), conn](const error_code& hs_ec) {
      if (hs_ec) {
        ZYN_LOG(library_log_level, LibraryLogLevel::INFO)
            .s2comp(kLogComponent)
            .put("TLS handshake on %s from %s failed: %s", self->endpoint_.uri().c_str(),
                 conn->GetRemoteEndpoint().uri().c_str(), hs_ec.message().c_str());
        self->Deliver(hs_ec, nullptr);
        return;
      }
      self->Deliver(hs_ec, conn);
    });
  } else {
    Deliver(error_code(), conn);
  }
}

template <class P>
void ListenerImpl<P>::Deliver(const error_code& ec, const std::shared_ptr<StreamConnection<P>>& conn) {
  // The listener may have been stopped during a handshake. The finished connection is then closed
  // and the callback is not told.
  if (stopped_) {
    if (conn) conn->Close(CloseReason::SHUTDOWN);
    return;
  }
  // Starts as a refusal, so a missing callback or one that throws leaves the connection to be
  // closed below.
  AcceptAction action = AcceptAction::REJECTED;
  if (callback_) {
    // An exception let through here would unwind out of the loop's handler and into whoever runs
    // the io_context.
    try {
      action = callback_(ec, endpoint_, conn);
    } catch (const std::exception& e) {
      ZYN_LOG(library_log_level, LibraryLogLevel::ERROR)
          .s2comp(kLogComponent)
          .put("Accept callback on %s threw: %s", endpoint_.uri().c_str(), e.what());
    }
  }
  if (conn && action != AcceptAction::ACCEPTED) conn->Close(CloseReason::LOCAL);
}

}  // namespace

AsioNetTransport::AsioNetTransport(asio::io_context& io) : io_(io), security_(std::make_shared<NetSecurityManager>()) {}

// Stop only posts, so the sockets close when the loop next runs; the posted handlers keep the
// listeners alive until then.
AsioNetTransport::~AsioNetTransport() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& entry : listeners_) entry.second->Stop();
}

error_code AsioNetTransport::Listen(const Endpoint& endpoint, const ConnectionOptions& options,
                                    AcceptCallback callback) {
  if (!endpoint.is_connectable()) return errc::make_error_code(errc::invalid_argument);
  // Held through opening, name resolution included, so two calls for one endpoint cannot both get
  // past the duplicate check.
  std::lock_guard<std::mutex> lock(mutex_);
  if (listeners_.count(endpoint.uri())) return errc::make_error_code(errc::address_in_use);
  error_code ec;
  std::shared_ptr<Listener> listener;
  if (endpoint.is_tcp_family()) {
    auto l = std::make_shared<ListenerImpl<asio::ip::tcp>>(io_, endpoint, options, std::move(callback), security_);
    ec = l->Open();
    if (!ec) l->Start();
    listener = l;
  } else {
    auto l = std::make_shared<ListenerImpl<asio::local::stream_protocol>>(io_, endpoint, options, std::move(callback),
                                                                          security_);
    ec = l->Open();
    if (!ec) l->Start();
    listener = l;
  }
  if (ec) {
    ZYN_LOG(library_log_level, LibraryLogLevel::ERROR)
        .s2comp(kLogComponent)
        .put("Cannot listen on %s: %s", endpoint.uri().c_str(), ec.message().c_str());
    return ec;
  }
  ZYN_LOG(library_log_level, LibraryLogLevel::INFO)
      .s2comp(kLogComponent)
      .put("Listening on %s", listener->bound_endpoint().uri().c_str());
  // The key is the endpoint as requested, not as bound. A listener asked for with port 0 is
  // stopped and looked up under port 0, and a second request with the same text gets
  // address_in_use.
  listeners_.emplace(endpoint.uri(), std::move(listener));
  return ec;
}

// Takes the entry out under the lock and stops the listener after releasing it. The socket is
// closed later on the loop, so it may still be bound when this returns.
error_code AsioNetTransport::StopListening(const Endpoint& endpoint) {
  std::shared_ptr<Listener> listener;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = listeners_.find(endpoint.uri());
    if (it == listeners_.end()) return errc::make_error_code(errc::no_such_file_or_directory);
    listener = std::move(it->second);
    listeners_.erase(it);
  }
  listener->Stop();
  return error_code();
}

// Gives the bound form of a requested endpoint, or a default Endpoint when nothing listens under
// that URI.
Endpoint AsioNetTransport::GetListeningEndpoint(const Endpoint& endpoint) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = listeners_.find(endpoint.uri());
  return it == listeners_.end() ? Endpoint() : it->second->bound_endpoint();
}

// Returns null exactly when `ec` is set.
ConnectionPtr AsioNetTransport::NewConnection(const Endpoint& endpoint, const ConnectionOptions& options,
                                              error_code& ec) {
  ec.clear();
  if (!endpoint.is_connectable()) {
    ec = errc::make_error_code(errc::invalid_argument);
    return nullptr;
  }
  SecurityContextPtr ctx;
  if (endpoint.is_tls()) {
    // A context asked for by name has to exist; there is no fallback to the default one.
    ctx = options.client_security_context ? security_->client_context(*options.client_security_context)
                                          : security_->default_client_context();
    if (!ctx) {
      ZYN_LOG(library_log_level, LibraryLogLevel::ERROR)
          .s2comp(kLogComponent)
          .put("No client TLS context '%s' for %s",
               options.client_security_context ? options.client_security_context->c_str() : "<default>",
               endpoint.uri().c_str());
      ec = errc::make_error_code(errc::invalid_argument);
      return nullptr;
    }
  }
  // For an endpoint without TLS the context passed on is null.
  if (endpoint.is_tcp_family()) return std::make_shared<TcpConnection>(io_, endpoint, options, std::move(ctx));
  return std::make_shared<UnixConnection>(io_, endpoint, options, std::move(ctx));
}

// The timer factory goes unused because listeners run their own timers on the dispatcher's
// io_context, which must outlive the transport.
std::shared_ptr<NetTransport> make_NetProvider(AsioDispatcher& dispatcher, TimerFactory& /*timers*/) {
  return std::make_shared<AsioNetTransport>(dispatcher.io_context());
}

}  // namespace zyn::net
