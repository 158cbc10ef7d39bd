/*
 * Runs one RPC peer inside the current process, on an event loop of its own, and gives its caller
 * blocking calls to listen, connect and open streams. Asynchronous answers come back through
 * promises, while work on the transport's listeners, the metrics and connection set-up is posted
 * to the loop with RunSync, and these waits are bounded by kPeerDeadline. Accepted and dialled
 * connections both pass through Track, which records them weakly and hooks their closing, so
 * Report can announce CONNECTED and CLOSED events. The mutex guards the event callback and the
 * connection records shared between the loop and the callers' threads.
 */
#include "tests/rpc/peer/peer_node.h"

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/smart_ptr/bad_weak_ptr.hpp>

#include "platform/metrics/text_serializer.h"
#include "platform/net/approved_tls.h"
#include "platform/net/rsa_private_key.h"
#include "platform/net/security_context.h"
#include "platform/net/x509_certificate.h"
#include "platform/runtime/run_and_wait.h"
#include "rpc/connection/connection_info.h"
#include "rpc/connection/rpc_channel_options.h"
#include "rpc/connection/rpc_stream_info.h"
#include "rpc/transport/server_builder.h"

namespace zyn::rpc::peer {

PeerNode::PeerNode(Options options)
    : options_(std::move(options)),
      metrics_(std::make_shared<RpcMetrics>(registry_, RpcMetrics::Options{options_.per_endpoint_metrics})),
      services_(std::make_shared<RpcServiceRegistry>(1)),
      provider_(zyn::AsioEventLoop::Options{}, options_.name),
      scheduler_(std::make_shared<RpcChannelScheduler>(1, provider_.dispatcher())),
      factory_(std::make_shared<RpcChannelFactory>(services_, scheduler_, uuids_, provider_.timers())),
      net_(provider_.io_context()),
      endpoint_resolver_(1, provider_.asio_dispatcher(), provider_.timers()),
      service_resolver_(1, provider_.asio_dispatcher(), provider_.timers()) {
  transport_ =
      std::make_shared<RpcTransport>(1, factory_, *services_, service_resolver_, endpoint_resolver_,
                                     provider_.dispatcher(), provider_.asio_dispatcher(), provider_.timers(), net_,
                                     metrics_, false, RpcTransportOptions{options_.insert_src_cert_thumbprint});
  // The transport stores this callback, so a shared pointer captured here would make it own itself
  // and the destructor's wait for it to expire would run to its deadline.
  std::weak_ptr<RpcTransport> weak = transport_;
  transport_->SetOnConnectionUp([this, weak](const ConnectionInfo& info) {
    if (auto transport = weak.lock()) OnUp(*transport, info);
  });
  // This builder gets no listening endpoint: it only announces the ids, so a node that never calls
  // Listen still has them.
  ServerBuilder ids(*transport_, *services_);
  for (const std::string& id : options_.endpoint_ids) ids.AddLocalEndpointId(id);
  servers_.push_back(ids.BuildStarted());
  // The loop starts last, once the up-callback and the ids are in place, so no loop task sees a
  // half-built node.
  provider_.RunAsync();
}

PeerNode::~PeerNode() {
  servers_.clear();  // they leave the listeners and ids to the transport
  try {
    transport_->Shutdown();
    // Posted to the loop, and done while the loop still runs; after StopAndWait this task could no
    // longer complete.
    RunSync([this] {
      for (const auto& endpoint : listening_) net_.StopListening(endpoint);
    });
    // A closed connection lives until its aborted reads and writes have
    // completed on the loop (their handlers hold it), and its channels until
    // their queued close work has run: let both finish before the loop stops.
    std::weak_ptr<RpcTransport> weak = transport_;
    // The node's own reference must go first, or the weak pointer polled below could not expire.
    transport_.reset();
    const auto deadline = std::chrono::steady_clock::now() + kPeerDeadline;
    for (;;) {
      bool alive = false;
      // Polling through the loop also means each round waits for the loop to reach this task. The
      // lock is needed because Track appends to seen_ under it.
      RunSync([this, &weak, &alive] {
        std::lock_guard<std::mutex> lock(mutex_);
        alive = !weak.expired();
        for (const auto& c : seen_) alive = alive || !c.expired();
      });
      if (!alive || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  } catch (const std::exception&) {
    // The loop is stuck; stopping it is all that is left.
  }
  provider_.StopAndWait();
}

Status PeerNode::RegisterService(ServiceBase* service) {
  RpcServiceOptions service_options;
  service_options.channel = options_.service_channel;
  return services_->RegisterService(service, service_options);
}

void PeerNode::UseTls(const std::string& cert, const std::string& key, const std::string& trust) {
  zyn::net::NetSecurityContext::Builder b(zyn::net::TlsMethod::TLS, crypto::tls::APPROVED_TLS12_CIPHER_SUITES,
                                          crypto::tls::APPROVED_TLS13_CIPHER_SUITES, crypto::tls::APPROVED_TLS_CURVES);
  b.UsePrivateKey(zyn::net::RSAPrivateKey::FromPemFile(key));
  b.UseCertificate(zyn::net::X509Certificate::FromPemFileNew(cert));
  for (const auto& c : zyn::net::X509Certificate::FromPemFileNew(trust)) b.TrustStore_AddCertificate(c);
  zyn::net::SecurityContextPtr context = b.release();
  // One context serves both roles, so the node presents the same certificate and uses the same
  // trust store whether it accepts or dials.
  net_.security_manager().default_server_context(context);
  net_.security_manager().default_client_context(context);
}

void PeerNode::SetEventCallback(EventCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  on_event_ = std::move(callback);
}

void PeerNode::Report(Event event, const std::shared_ptr<RpcConnection>& connection, CloseReason reason) {
  // The callback is copied under the lock and called after it is released. The mutex is not
  // recursive, so a callback that calls connections() or SetEventCallback would otherwise
  // deadlock.
  EventCallback callback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    callback = on_event_;
  }
  if (callback) callback(event, connection, reason);
}

// Returns true only for the first call with a given connection id, and then only if the close hook
// was registered. OnUp and Connect can both see the same dialled connection; this result keeps
// CONNECTED from being reported twice.
bool PeerNode::Track(const std::shared_ptr<RpcConnection>& connection) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!tracked_.insert(connection->id()).second) return false;
    seen_.push_back(connection);
  }
  // The hook is held by the connection, so it takes a weak pointer to avoid a cycle. A CLOSED
  // event can therefore carry a null connection.
  std::weak_ptr<RpcConnection> weak = connection;
  return connection->RegisterOnClose([this, weak](CloseReason reason) { Report(Event::CLOSED, weak.lock(), reason); });
}

void PeerNode::OnUp(RpcTransport& transport, const ConnectionInfo& info) {
  std::shared_ptr<RpcConnection> connection;
  // The connection may be filed under either endpoint, so both are tried. The id must match too,
  // since a lookup by endpoint can yield a different connection; with no match nothing is
  // reported.
  for (const auto& endpoint : {info.net_info.remote_endpoint, info.net_info.endpoint}) {
    connection = transport.FindConnection(endpoint);
    if (connection && connection->id() == info.id) break;
    connection = nullptr;
  }
  if (connection && Track(connection)) Report(Event::CONNECTED, connection, CloseReason::UNKNOWN);
}

zyn::net::Endpoint PeerNode::Listen(const std::string& uri) {
  const zyn::net::Endpoint endpoint(uri);
  ServerBuilder builder(*transport_, *services_);
  builder.AddListeningEndpoint(endpoint, {}, options_.connection);
  std::unique_ptr<ZynRpcServer> server;
  std::string failure;
  RunSync([&] {
    server = builder.BuildStarted();
    if (server->error()) {
      // Reasons are joined with a separator between them: "a" and "b" give "a; b".
      for (const auto& f : server->failures()) failure += (failure.empty() ? "" : "; ") + f.reason;
    } else {
      // The endpoint is kept as requested, not as bound, because the lookup below and
      // StopListening in the destructor both use that key. For port 0 the returned endpoint is the
      // one that tells the real port.
      listening_.push_back(endpoint);
    }
  });
  if (!failure.empty()) throw std::runtime_error(failure);
  servers_.push_back(std::move(server));
  zyn::net::Endpoint bound;
  RunSync([&] { bound = net_.GetListeningEndpoint(endpoint); });
  return bound;
}

void PeerNode::EnableForwarding() { transport_->EnableForwarding(); }

std::shared_ptr<RpcConnection> PeerNode::Connect(const zyn::net::Endpoint& endpoint, std::string* error) {
  struct Answer {
    boost::system::error_code error;
    std::shared_ptr<Connection> connection;
  };
  // The promise is shared with the callback, so an answer that arrives after the time-out still
  // writes to live memory.
  auto outcome = std::make_shared<std::promise<Answer>>();
  auto future = outcome->get_future();
  transport_->GetConnection(endpoint, {}, options_.connection,
                            [outcome](const boost::system::error_code& ec, const std::shared_ptr<Connection>& c) {
                              outcome->set_value(Answer{ec, c});
                            });
  if (future.wait_for(kPeerDeadline) != std::future_status::ready) {
    if (error) *error = "connect to " + endpoint.uri() + " timed out";
    return nullptr;
  }
  Answer answer = future.get();
  // The cast gives null both for a missing connection and for one of another type; either ends as
  // "no connection" unless an error code is set.
  auto connection = std::dynamic_pointer_cast<RpcConnection>(answer.connection);
  if (answer.error || !connection) {
    if (error)
      *error = "connect to " + endpoint.uri() + ": " + (answer.error ? answer.error.message() : "no connection");
    return nullptr;
  }
  // OnUp may have tracked this connection already, in which case nothing is reported again. The
  // state is read after tracking, so a connection that has closed meanwhile is returned as null
  // with an error.
  RunSync([&] {
    if (Track(connection)) Report(Event::CONNECTED, connection, CloseReason::UNKNOWN);
    if (connection->state() == RpcConnection::CONNECTION_STATE_CLOSED) connection = nullptr;
  });
  if (!connection && error) *error = "connection to " + endpoint.uri() + " closed during set-up";
  return connection;
}

std::shared_ptr<RpcChannel> PeerNode::OpenChannel(const std::shared_ptr<RpcConnection>& connection,
                                                  const std::string& service, std::string* error,
                                                  const std::string& destination) {
  std::shared_ptr<RpcChannel> channel;
  try {
    channel = factory_->NewClientChannel(destination.empty() ? connection->endpoint().uri() : destination, service,
                                         connection, RpcChannelOptions());
  } catch (const boost::bad_weak_ptr&) {
    if (error) *error = "open stream: the node's registry or scheduler is gone";
    return nullptr;
  }
  // Why the stream closed, when it closes before it is acknowledged; the
  // close callback runs after the activation answer.
  auto closed = std::make_shared<std::promise<CloseReason>>();
  auto close_future = closed->get_future();
  // A second set_value on a promise throws, so only the first close reason is stored. The hook is
  // installed before Open so that an early close is not missed.
  auto once = std::make_shared<std::once_flag>();
  channel->SetOnClose([closed, once](const RpcStreamInfo&, CloseReason reason) {
    std::call_once(*once, [&] { closed->set_value(reason); });
  });
  auto opened = std::make_shared<std::promise<boost::system::error_code>>();
  auto future = opened->get_future();
  channel->Open(
      [opened](const boost::system::error_code& ec, const std::shared_ptr<RpcChannel>&) { opened->set_value(ec); });
  if (future.wait_for(kPeerDeadline) != std::future_status::ready) {
    if (error) *error = "stream acknowledgement timed out";
    return nullptr;
  }
  if (const auto ec = future.get()) {
    std::string why = "open stream: " + ec.message();
    // The reason may come later than the failed answer, so it gets a wait of its own. With it the
    // text reads like "open stream: Transport endpoint is not connected (closed by remote)";
    // without it the bracketed part is left out.
    if (close_future.wait_for(kPeerDeadline) == std::future_status::ready) {
      why += std::string(" (") + CloseReasonToCStr(close_future.get()) + ")";
    }
    if (error) *error = why;
    return nullptr;
  }
  return channel;
}

void PeerNode::CloseAll(CloseReason reason) {
  RunSync([this, reason] {
    // connections() returns a snapshot and has released the mutex by the time Close runs, so close
    // hooks that reach Report can take it.
    for (const auto& connection : connections()) connection->Close(reason);
  });
}

// Blocks until the task has run on the loop, which is why callers may capture locals by reference.
// Throws if the deadline passes first.
void PeerNode::RunSync(std::function<void()> fn) {
  if (!RunAndWait(provider_.dispatcher(), std::move(fn), std::chrono::steady_clock::now() + kPeerDeadline)) {
    throw std::runtime_error("loop task timed out");
  }
}

std::string PeerNode::MetricsText() {
  metrics::TextSerializer out;
  RunSync([&] { registry_.Serialize(out, true); });
  return out.str();
}

std::vector<std::shared_ptr<RpcConnection>> PeerNode::connections() const {
  std::vector<std::shared_ptr<RpcConnection>> live;
  std::lock_guard<std::mutex> lock(mutex_);
  // Expired and closed entries are skipped, not erased; the returned shared pointers keep the live
  // ones alive for the caller.
  for (const auto& weak : seen_) {
    auto c = weak.lock();
    if (c && c->state() != RpcConnection::CONNECTION_STATE_CLOSED) live.push_back(c);
  }
  return live;
}

}  // namespace zyn::rpc::peer
