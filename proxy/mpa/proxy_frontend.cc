/*
 * Accepts TCP connections and gives each its own session, which asks for a backend stub, opens the
 * relay call and hands the socket to a pump. The mutex of the impl guards the acceptor, the retry
 * timer and the set of sessions; a session's own fields have no lock and rely on the loop thread.
 * A session and the impl hold each other by shared pointer until End or Stop breaks the cycle.
 * Code that can lead back to Forget runs with the mutex released, since Forget takes it.
 */
#include "proxy/mpa/proxy_frontend.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/net/descriptor_reserve.h"
#include "platform/runtime/retry_policy.h"
#include "proxy/mpa/log.h"
#include "proxy/mpa/relay_pump.h"
#include "quorix/zyn/relay/tcp_relay.zyn.h"
#include "rpc/wire/call_context.h"
#include "services/provider/asio_zyn_provider.h"

namespace zyn::proxy {

using quorix::zyn::relay::RelayChunk;
using quorix::zyn::relay::TcpRelay;
using tcp = boost::asio::ip::tcp;

namespace {

// How long an accepted connection waits for its stream to the backend.
constexpr int64_t kStreamTimeoutMs = 10000;

}  // namespace

// One relayed connection: the accepted socket, its stream to the backend
// and the pump between them. Lives until its call has ended.
class Session : public zyn::rpc::CallObserver<RelayChunk>, public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<ProxyFrontend::impl> owner, tcp::socket socket)
      : owner_(std::move(owner)), socket_(std::move(socket)) {}

  void Begin(AsioZynProvider& provider, const std::string& backend);
  void Stop();

  // The pump does not exist until OnStub has built it, hence the check.
  void Next(const RelayChunk& chunk) override {
    if (pump_) pump_->OnChunk(chunk);
  }
  void CallStatus(const zyn::rpc::Status& status) override;

 private:
  void OnStub(std::optional<TcpRelay::Stub> stub);
  void End();

  // Keeps the impl alive for Forget even after the ProxyFrontend is gone; End moves it out, which
  // also marks the session as forgotten.
  std::shared_ptr<ProxyFrontend::impl> owner_;
  // Engaged only until the pump takes the socket over; while it is engaged, Stop and End must
  // close it themselves.
  std::optional<tcp::socket> socket_;
  std::optional<TcpRelay::Stub> stub_;
  zyn::rpc::CallChannel::CallHandle call_;
  std::shared_ptr<RelayPump> pump_;
  // Held while the call may still deliver to this observer.
  std::shared_ptr<Session> self_;
  // Makes OnStub ignore a stub that arrives after Stop, so no call is opened on a closed socket.
  bool stopped_ = false;
};

class ProxyFrontend::impl : public std::enable_shared_from_this<ProxyFrontend::impl> {
 public:
  explicit impl(AsioZynProvider& provider)
      : provider_(provider), acceptor_(provider.io_context()), retry_timer_(provider.io_context()) {}

  void Start(const zyn::net::Endpoint& listening, const zyn::net::Endpoint& backend) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (started_) throw std::runtime_error("relay already started on " + listening.uri());
    if (listening.scheme() != "tcp") throw std::runtime_error("relay cannot listen on " + listening.uri());
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(listening.host(), ec);
    if (ec) throw std::runtime_error("relay cannot listen on " + listening.uri() + ": " + ec.message());
    const tcp::endpoint where(address, listening.port());
    acceptor_.open(where.protocol(), ec);
    // Lets the bind succeed while connections of an earlier listener on the same port are still in
    // TIME_WAIT. Each step runs only if the one before it succeeded, so ec keeps the first error.
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(where, ec);
    if (!ec) acceptor_.listen(boost::asio::socket_base::max_listen_connections, ec);
    if (ec) {
      boost::system::error_code ignored;
      // Closed again so that a later Start can open the acceptor anew; started_ is still false
      // here.
      acceptor_.close(ignored);
      throw std::runtime_error("relay cannot listen on " + listening.uri() + ": " + ec.message());
    }
    // Read back from the socket because a requested port 0 is replaced by the one the system
    // picked.
    port_ = acceptor_.local_endpoint(ec).port();
    backend_ = backend.uri();
    started_ = true;
    Accept();
  }

  // Stops listening now; ends the relayed connections on the loop.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Set under the mutex together with the close, so an accept or timer handler that is already
      // queued sees it and does not start another accept.
      stopped_ = true;
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      retry_timer_.cancel();
    }
    auto self = shared_from_this();
    // The captured pointer keeps the impl alive until the posted function has run, which may be
    // after the ProxyFrontend has been destroyed.
    auto stop_sessions = [self] {
      std::unordered_set<std::shared_ptr<Session>> sessions;
      {
        std::lock_guard<std::mutex> lock(self->mutex_);
        // The set is emptied under the mutex but the sessions are stopped outside it. Cancelling a
        // call can end in Forget, which would lock the same mutex again and erase from the set
        // being walked.
        sessions.swap(self->sessions_);
        self->active_.store(0);
      }
      for (const auto& session : sessions) session->Stop();
    };
    // A loop that no longer runs cannot race the sessions' handlers.
    if (provider_.running()) {
      boost::asio::post(provider_.io_context(), stop_sessions);
    } else {
      stop_sessions();
    }
  }

  void Forget(const std::shared_ptr<Session>& session) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Harmless for a session that Stop has already swapped out: nothing is erased and the count
    // stays at the size of the set.
    sessions_.erase(session);
    active_.store(sessions_.size());
  }

  uint16_t port() const { return port_.load(); }
  size_t active() const { return active_.load(); }

 private:
  // The mutex serialises the acceptor between the loop thread and the
  // thread that stops the relay.
  void Accept() {
    auto self = shared_from_this();
    acceptor_.async_accept(
        [self](const boost::system::error_code& ec, tcp::socket socket) { self->OnAccept(ec, std::move(socket)); });
  }

  void OnAccept(const boost::system::error_code& ec, tcp::socket socket) {
    std::shared_ptr<Session> session;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopped_) return;
      if (ec == boost::asio::error::operation_aborted) return;
      // Out of descriptors, or a connection that took one of those kept for
      // the daemon itself: refused, and the relay pauses instead of failing
      // one accept after another.
      if (zyn::net::IsDescriptorShortage(ec) || (!ec && zyn::net::InDescriptorReserve(socket.native_handle()))) {
        // Closing gives the descriptor back at once. When the accept itself failed there is no
        // open socket, and the error is ignored.
        boost::system::error_code ignored;
        socket.close(ignored);
        // The result of Refuse decides about the log line alone; the retry is scheduled after
        // every refusal.
        if (pause_.Refuse()) {
          ZYN_MPA_LOG(zyn::WARNING)
              .put("TCP relay: accept paused, descriptors short (%s); looking again every %lld ms",
                   ec ? ec.message().c_str() : "reserve reached",
                   static_cast<long long>(zyn::net::AcceptPause::kRetryDelay.count()));
        }
        AcceptLater();
        return;
      }
      // Any other accept error costs just this one connection: it is logged, no session is made
      // and the next accept is started below.
      if (ec) {
        ZYN_MPA_LOG(zyn::WARNING).put("TCP relay: accept failed: %s", ec.message().c_str());
      } else {
        const zyn::net::AcceptPause::Episode episode = pause_.Resume();
        if (episode.refusals != 0) {
          ZYN_MPA_LOG(zyn::WARNING)
              .put("TCP relay: accepting again after %llu refusals in %lld ms",
                   static_cast<unsigned long long>(episode.refusals), static_cast<long long>(episode.length.count()));
        }
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        session = std::make_shared<Session>(shared_from_this(), std::move(socket));
        // Registered before Begin, so that a Stop from now on reaches the session and an early End
        // finds it to remove.
        sessions_.insert(session);
        active_.store(sessions_.size());
      }
      Accept();
    }
    // Called without the mutex, because a stub callback that ran inside CreateStub could reach End
    // and then Forget.
    if (session) session->Begin(provider_, backend_);
  }

  // Under the mutex.
  void AcceptLater() {
    retry_timer_.expires_after(zyn::net::AcceptPause::kRetryDelay);
    auto self = shared_from_this();
    retry_timer_.async_wait([self](const boost::system::error_code& ec) {
      // A cancelled wait arrives here with an error. The stopped_ check below is still needed,
      // since a handler already queued when cancel was called arrives without one.
      if (ec) return;
      std::lock_guard<std::mutex> lock(self->mutex_);
      if (!self->stopped_) self->Accept();
    });
  }

  AsioZynProvider& provider_;
  mutable std::mutex mutex_;
  tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_timer_;
  zyn::net::AcceptPause pause_;
  std::string backend_;
  bool started_ = false;
  bool stopped_ = false;
  std::unordered_set<std::shared_ptr<Session>> sessions_;
  std::atomic<uint16_t> port_{0};
  std::atomic<size_t> active_{0};
};

void Session::Begin(AsioZynProvider& provider, const std::string& backend) {
  // The callback holds the session, so it survives until the stub result comes even if Stop has
  // dropped it from the set meanwhile.
  auto self = shared_from_this();
  provider.stub_factory().CreateStub<TcpRelay::Stub>(
      "zyn-proxy-frontend", backend, zyn::rpc::ClientContext(), zyn::RetryPolicy(100, 1000, 2.0, 5), kStreamTimeoutMs,
      [self](std::optional<TcpRelay::Stub> stub, zyn::rpc::StubCreationStatus) { self->OnStub(std::move(stub)); });
}

void Session::OnStub(std::optional<TcpRelay::Stub> stub) {
  if (stopped_) return;
  if (!stub) {
    ZYN_MPA_LOG(zyn::WARNING).put("TCP relay: no stream to the backend; closing the accepted connection");
    End();
    return;
  }
  stub_ = std::move(stub);
  // The call gets a bare pointer to this observer, so the self-reference must be in place before
  // Relay is called. CallStatus releases it.
  self_ = shared_from_this();
  call_ = stub_->Relay(this);
  if (!call_) {
    self_.reset();
    End();
    return;
  }
  // The pump's functions capture the call handle and not the session; capturing the session would
  // make a cycle through pump_.
  zyn::rpc::CallChannel::CallHandle call = call_;
  RelayPump::CallOps ops;
  // The chunk is queued in either case; false just tells the pump to hold its next read. A call
  // without a channel counts as not full.
  ops.send = [call](const RelayChunk& chunk) {
    call->Send(&chunk);
    const auto& channel = call->channel();
    return !(channel && channel->EgressFull());
  };
  ops.when_writable = [call](std::function<void()> resume) {
    const auto& channel = call->channel();
    // The stream may have drained since the send that reported it full, so the state is looked at
    // again and reading resumes directly.
    if (!channel || !channel->EgressFull()) {
      resume();
      return;
    }
    channel->WhenEgressDrained(std::move(resume));
  };
  ops.finish = [call] { call->Done(zyn::rpc::Status(zyn::rpc::StatusCode::SUCCESS)); };
  ops.abort = [call] { call->Cancel(); };
  // The last argument 0 means that the hub's window is unknown, so the Start below reads nothing
  // yet: the hub's first chunk sets reading going through OnChunk.
  pump_ = std::make_shared<RelayPump>(std::move(*socket_), std::move(ops), RelayPump::kDefaultWindow, 0);
  // Emptied so that End and Stop leave the moved-from socket alone.
  socket_.reset();
  // The first chunk opens the call at the hub and grants this side's window.
  RelayChunk hello;
  hello.set_window(RelayPump::kDefaultWindow);
  call_->Send(&hello);
  pump_->Start();
}

void Session::CallStatus(const zyn::rpc::Status&) {
  if (pump_) pump_->Close();
  // The local reference keeps the session alive through End, where Forget may drop the last other
  // one. The pump is closed first, so it sends nothing on a call that has ended.
  std::shared_ptr<Session> keep = std::move(self_);
  End();
}

void Session::Stop() {
  stopped_ = true;
  // Must come before the Close below, after which closed() would be true and the call would not be
  // cancelled. A pump that is already closed has finished or aborted its call itself, or was
  // closed by the call's end.
  if (call_ && pump_ && !pump_->closed()) call_->Cancel();
  if (pump_) pump_->Close();
  if (socket_) {
    boost::system::error_code ignored;
    socket_->close(ignored);
  }
}

void Session::End() {
  if (socket_) {
    boost::system::error_code ignored;
    socket_->close(ignored);
  }
  if (owner_) {
    // Moved to a local so that a second End does nothing and the impl outlives the Forget call.
    std::shared_ptr<ProxyFrontend::impl> owner = std::move(owner_);
    owner->Forget(shared_from_this());
  }
}

ProxyFrontend::ProxyFrontend(AsioZynProvider& provider) : impl_(std::make_shared<impl>(provider)) {}

ProxyFrontend::~ProxyFrontend() { impl_->Stop(); }

void ProxyFrontend::Start(const zyn::net::Endpoint& listening, const zyn::net::Endpoint& backend) {
  impl_->Start(listening, backend);
}

uint16_t ProxyFrontend::port() const { return impl_->port(); }

size_t ProxyFrontend::active_connections() const { return impl_->active(); }

}  // namespace zyn::proxy
