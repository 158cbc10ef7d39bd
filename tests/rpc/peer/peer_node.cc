#include "tests/rpc/peer/peer_node.h"

#include <future>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/metrics/text_serializer.h"
#include "platform/net/approved_tls.h"
#include "platform/net/rsa_private_key.h"
#include "platform/net/security_context.h"
#include "platform/net/x509_certificate.h"
#include "rpc/connection/remote_service_manager.h"
#include "rpc/connection/rpc_channel_options.h"
#include "rpc/connection/rpc_stream_forwarder.h"
#include "rpc/connection/transport_interface.h"

namespace zyn::rpc::peer {

// Forwarding is never switched on: a stream for an endpoint or service this
// end does not host is refused by the connection itself.
class RefusingRemoteServices : public RemoteServiceManager {
 public:
  std::shared_ptr<RpcStreamForwarder> RequestForwarding(const zyn::net::Endpoint&, const boost::uuids::uuid&,
                                                        RpcStreamPriority, const std::shared_ptr<RpcConnection>&,
                                                        UnavailableHandler) override {
    return nullptr;
  }
  void ReleaseStreamForwarder(const std::shared_ptr<RpcStreamForwarder>&,
                              const std::shared_ptr<RpcConnection>&) override {}
};

// Owns the live connections as the real transport does: a connection is
// kept from its start until its Close unregisters it.
class PeerTransport : public ConnectionTransport {
 public:
  PeerTransport(std::unordered_set<std::string> local_ids, std::shared_ptr<RpcServiceRegistry> services)
      : local_ids_(std::move(local_ids)), services_(std::move(services)) {}

  bool HasLocalEndpoint(const std::string& id) const override { return local_ids_.count(id) != 0; }
  void OnConnectionSettings(const std::shared_ptr<RpcConnection>&) override {}
  void UnregisterConnection(const std::shared_ptr<Connection>& connection) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = live_.begin(); it != live_.end(); ++it) {
      if (it->get() == connection.get()) {
        live_.erase(it);
        return;
      }
    }
  }
  bool IsForwardingEnabled() const override { return false; }
  RemoteServiceManager& RemoteServices() override { return remote_; }
  RpcServiceRegistry& service_registry() override { return *services_; }

  void Add(const std::shared_ptr<RpcConnection>& connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    live_.push_back(connection);
  }
  std::vector<std::shared_ptr<RpcConnection>> live() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return live_;
  }

 private:
  const std::unordered_set<std::string> local_ids_;
  const std::shared_ptr<RpcServiceRegistry> services_;
  RefusingRemoteServices remote_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<RpcConnection>> live_;
};

PeerNode::PeerNode(Options options)
    : options_(std::move(options)),
      metrics_(std::make_shared<RpcMetrics>(registry_, RpcMetrics::Options{options_.per_endpoint_metrics})),
      services_(std::make_shared<RpcServiceRegistry>(1)),
      provider_(zyn::AsioZynProvider::Options{}, options_.name),
      scheduler_(std::make_shared<RpcChannelScheduler>(1, provider_.dispatcher())),
      factory_(std::make_shared<RpcChannelFactory>(services_, scheduler_, uuids_, provider_.timers())),
      net_(provider_.io_context()),
      local_ids_(options_.endpoint_ids.begin(), options_.endpoint_ids.end()) {
  transport_ = std::make_shared<PeerTransport>(local_ids_, services_);
  provider_.RunAsync();
}

PeerNode::~PeerNode() {
  try {
    RunSync([this] {
      for (const auto& endpoint : listening_) net_.StopListening(endpoint);
      for (const auto& connection : transport_->live()) connection->Close(CloseReason::SHUTDOWN);
    });
    // A closed connection lives until its aborted reads and writes have
    // completed on the loop (their handlers hold it), and its channels until
    // their queued close work has run: let both finish before the loop stops.
    const auto deadline = std::chrono::steady_clock::now() + kPeerDeadline;
    for (;;) {
      bool alive = false;
      RunSync([this, &alive] {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& weak : closing_) alive = alive || !weak.expired();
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
  return services_->RegisterService(service, RpcServiceOptions());
}

void PeerNode::UseTls(const std::string& cert, const std::string& key, const std::string& trust) {
  zyn::net::NetSecurityContext::Builder b(zyn::net::TlsMethod::tls, crypto::tls::APPROVED_TLS12_CIPHER_SUITES,
                                          crypto::tls::APPROVED_TLS13_CIPHER_SUITES,
                                          crypto::tls::APPROVED_TLS_CURVES);
  b.UsePrivateKey(zyn::net::RSAPrivateKey::FromPemFile(key));
  b.UseCertificate(zyn::net::X509Certificate::FromPemFileNew(cert));
  for (const auto& c : zyn::net::X509Certificate::FromPemFileNew(trust)) b.TrustStore_AddCertificate(c);
  zyn::net::SecurityContextPtr context = b.release();
  net_.security_manager().default_server_context(context);
  net_.security_manager().default_client_context(context);
}

void PeerNode::SetEventCallback(EventCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  on_event_ = std::move(callback);
}

void PeerNode::Report(Event event, const std::shared_ptr<RpcConnection>& connection, CloseReason reason) {
  EventCallback callback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    callback = on_event_;
  }
  if (callback) callback(event, connection, reason);
}

std::shared_ptr<RpcConnection> PeerNode::Make(const zyn::net::ConnectionPtr& conn,
                                              const zyn::net::Endpoint& endpoint,
                                              RpcConnection::ConnectionType type) {
  auto connection = std::make_shared<RpcConnection>(conn->id(), factory_, transport_, conn, endpoint, type,
                                                    options_.connection, metrics_, provider_.dispatcher(),
                                                    provider_.asio_dispatcher(), provider_.timers(), false, false);
  std::weak_ptr<RpcConnection> weak = connection;
  connection->RegisterOnClose([this, weak](CloseReason reason) { Report(Event::kClosed, weak.lock(), reason); });
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_.push_back(connection);
  }
  transport_->Add(connection);
  return connection;
}

zyn::net::Endpoint PeerNode::Listen(const std::string& uri) {
  const zyn::net::Endpoint endpoint(uri);
  boost::system::error_code ec;
  RunSync([&] {
    ec = net_.Listen(endpoint, {}, [this](const boost::system::error_code& e, const zyn::net::Endpoint& ep,
                                          const zyn::net::ConnectionPtr& conn) {
      if (e || !conn) return zyn::net::AcceptAction::kRejected;
      auto connection = Make(conn, ep, RpcConnection::CONNECTION_TYPE_ACCEPT);
      std::weak_ptr<RpcConnection> weak = connection;
      connection->Accept([this, weak](const boost::system::error_code& r) {
        if (!r) Report(Event::kConnected, weak.lock(), CloseReason::UNKNOWN);
      });
      connection->SecretStart(local_ids_);
      return zyn::net::AcceptAction::kAccepted;
    });
    if (!ec) listening_.push_back(endpoint);
  });
  if (ec) throw std::runtime_error("listen on " + uri + ": " + ec.message());
  zyn::net::Endpoint bound;
  RunSync([&] { bound = net_.GetListeningEndpoint(endpoint); });
  return bound;
}

std::shared_ptr<RpcConnection> PeerNode::Connect(const zyn::net::Endpoint& endpoint, std::string* error) {
  auto outcome = std::make_shared<std::promise<boost::system::error_code>>();
  auto future = outcome->get_future();
  std::shared_ptr<RpcConnection> connection;
  std::string failure;
  RunSync([&] {
    boost::system::error_code ec;
    zyn::net::ConnectionPtr conn = net_.NewConnection(endpoint, {}, ec);
    if (!conn) {
      failure = "NewConnection: " + ec.message();
      return;
    }
    connection = Make(conn, endpoint, RpcConnection::CONNECTION_TYPE_CONNECT);
    std::weak_ptr<RpcConnection> weak = connection;
    // Either handler may end the wait: a failed connect never reaches the
    // completion, a successful one ends with it.
    auto once = std::make_shared<std::once_flag>();
    connection->InternalAsyncConnect(
        [this, weak, outcome, once](const boost::system::error_code& e) {
          auto c = weak.lock();
          if (c && !e) {
            c->SecretStart(local_ids_);
          } else {
            std::call_once(*once, [&] { outcome->set_value(e ? e : boost::asio::error::operation_aborted); });
          }
        },
        [this, weak, outcome, once](const boost::system::error_code& r) {
          std::call_once(*once, [&] { outcome->set_value(r); });
          if (!r) Report(Event::kConnected, weak.lock(), CloseReason::UNKNOWN);
        });
  });
  if (!connection) {
    if (error) *error = failure;
    return nullptr;
  }
  if (future.wait_for(kPeerDeadline) != std::future_status::ready) {
    if (error) *error = "settings exchange timed out";
    RunSync([&] { connection->Close(CloseReason::SHUTDOWN); });
    return nullptr;
  }
  const boost::system::error_code result = future.get();
  if (result) {
    if (error) *error = "connect: " + result.message();
    return nullptr;
  }
  return connection;
}

std::shared_ptr<RpcChannel> PeerNode::OpenChannel(const std::shared_ptr<RpcConnection>& connection,
                                                  const std::string& service, std::string* error) {
  std::shared_ptr<RpcChannel> channel =
      factory_->NewClientChannel(connection->endpoint().uri(), service, connection, RpcChannelOptions());
  auto opened = std::make_shared<std::promise<boost::system::error_code>>();
  auto future = opened->get_future();
  channel->Open([opened](const boost::system::error_code& ec, const std::shared_ptr<RpcChannel>&) {
    opened->set_value(ec);
  });
  if (future.wait_for(kPeerDeadline) != std::future_status::ready) {
    if (error) *error = "stream acknowledgement timed out";
    return nullptr;
  }
  if (const auto ec = future.get()) {
    if (error) *error = "open stream: " + ec.message();
    return nullptr;
  }
  return channel;
}

void PeerNode::CloseAll(CloseReason reason) {
  RunSync([this, reason] {
    for (const auto& connection : transport_->live()) connection->Close(reason);
  });
}

void PeerNode::RunSync(std::function<void()> fn) {
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  provider_.dispatcher().Post([fn = std::move(fn), done] {
    fn();
    done->set_value();
  });
  if (f.wait_for(kPeerDeadline) != std::future_status::ready) throw std::runtime_error("loop task timed out");
  f.get();
}

std::string PeerNode::MetricsText() {
  metrics::TextSerializer out;
  RunSync([&] { registry_.Serialize(out, true); });
  return out.str();
}

std::vector<std::shared_ptr<RpcConnection>> PeerNode::connections() const { return transport_->live(); }

}  // namespace zyn::rpc::peer
