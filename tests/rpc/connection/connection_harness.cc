/*
 * Builds RpcConnection pairs over real sockets, or one RpcConnection against a raw peer, and winds
 * them down so that no handler still holds a connection when the loop stops. Listen installs an
 * accept handler that fills the server side, and Connect fills the client side in a task on the
 * loop thread while the test thread waits. Outcomes travel back through a Side written under
 * mutex_, followed by a notify of signal_. Listen comes first, since Connect and RawConnect need
 * the bound endpoint it returns and, for ssl, the TLS contexts it installs.
 */
#include "tests/rpc/connection/connection_harness.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace zyn::rpc::testing {

const TestCertificate& TestCertificate::Get() {
  // The static initializer runs once even with concurrent callers, and if it throws, the next call
  // tries again. The object and its TempDir are never deleted, so the returned reference stays
  // valid during static destruction.
  static TestCertificate* made = [] {
    auto* c = new TestCertificate();
    auto* dir = new zyn::testing::TempDir("rpc_connection_test");
    dir->RemoveAtExit();
    c->dir = dir->path();
    c->cert = c->dir + "/cert.pem";
    c->key = c->dir + "/key.pem";
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + c->key +
                            " -out " + c->cert +
                            " -days 30 -subj '/CN=localhost' -addext subjectAltName=IP:127.0.0.1 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl failed");
    return c;
  }();
  return *made;
}

zyn::net::SecurityContextPtr TestCertificate::Context() const {
  zyn::net::NetSecurityContext::Builder b(zyn::net::TlsMethod::TLS, crypto::tls::APPROVED_TLS12_CIPHER_SUITES,
                                          crypto::tls::APPROVED_TLS13_CIPHER_SUITES, crypto::tls::APPROVED_TLS_CURVES);
  b.UsePrivateKey(zyn::net::RSAPrivateKey::FromPemFile(key));
  b.UseCertificate(zyn::net::X509Certificate::FromPemFileNew(cert));
  // A self-signed certificate is its own issuer, so it has to be in the trust store itself for the
  // other end to verify it. One context can then serve both roles.
  for (const auto& c : zyn::net::X509Certificate::FromPemFileNew(cert)) b.TrustStore_AddCertificate(c);
  return b.release();
}

Harness::Harness()
    : metrics_(std::make_shared<RpcMetrics>(registry_, RpcMetrics::Options{})), net_(provider_.io_context()) {
  // The loop has to be running before the first RunSync, which blocks until its task has executed
  // there.
  provider_.RunAsync();
  for (Side* side : {&server_, &client_}) {
    side->transport = std::make_shared<FakeTransport>(signal_);
    side->factory = std::make_shared<RecordingChannelFactory>(signal_);
  }
  server_.transport->AddLocalId("server-id");
  client_.transport->AddLocalId("client-id");
}

Harness::~Harness() {
  // Weak references show when the last handler has let go of a connection without extending its
  // life.
  std::vector<std::weak_ptr<RpcConnection>> closing;
  RunSync([this, &closing] {
    for (Side* side : {&server_, &client_}) {
      if (side->connection) {
        side->connection->Close(CloseReason::SHUTDOWN);
        closing.push_back(side->connection);
        side->connection.reset();
      }
    }
    net_.StopListening(listening_);
  });
  // A closed connection lives until its aborted reads and writes have
  // completed on the loop (their handlers hold it); let them run before
  // the loop stops, so that nothing is left holding a cycle.
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  for (;;) {
    bool alive = false;
    RunSync([&closing, &alive] {
      for (const auto& weak : closing) alive = alive || !weak.expired();
    });
    // Past the deadline the teardown goes on anyway, so a connection that stays referenced delays
    // the destructor by about kDeadline instead of hanging it.
    if (!alive || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Handlers capture `this`, so the loop is stopped here, in the destructor's body, while the
  // members they use still exist.
  provider_.StopAndWait();
}

zyn::net::Endpoint Harness::Listen(const std::string& uri, RpcConnectionOptions options, bool thumbprint) {
  if (uri.rfind("ssl", 0) == 0) {
    net_.security_manager().default_server_context(TestCertificate::Get().Context());
    net_.security_manager().default_client_context(TestCertificate::Get().Context());
  }
  listening_ = zyn::net::Endpoint(uri);
  auto ec = net_.Listen(listening_, {},
                        [this, options, thumbprint](const boost::system::error_code& e, const zyn::net::Endpoint& ep,
                                                    const zyn::net::ConnectionPtr& conn) {
                          if (e || !conn) return zyn::net::AcceptAction::REJECTED;
                          zyn::net::ConnectionPtr accepted = conn;
                          {
                            // The lock covers only the flags and the wrapper call. It is released
                            // before Make and Accept because Connected and the close handler take
                            // the same non-recursive mutex_. For the same reason a wrapper must
                            // not call Snapshot or WrapAccepted.
                            std::lock_guard<std::mutex> lock(mutex_);
                            if (accept_raw_) {
                              raw_accepted_ = conn;
                              signal_.Notify();
                              return zyn::net::AcceptAction::ACCEPTED;
                            }
                            if (wrap_accepted_) accepted = wrap_accepted_(conn);
                          }
                          auto connection =
                              Make(server_, accepted, ep, RpcConnection::CONNECTION_TYPE_ACCEPT, options, thumbprint);
                          connection->Accept([this](const boost::system::error_code& r) { Connected(server_, r); });
                          connection->SecretStart(server_.transport->local_ids());
                          {
                            // Published only after Accept and SecretStart have been called, so
                            // once WaitServer returns true the connection has already been
                            // started.
                            std::lock_guard<std::mutex> lock(mutex_);
                            server_.connection = connection;
                          }
                          signal_.Notify();
                          return zyn::net::AcceptAction::ACCEPTED;
                        });
  if (ec) throw std::runtime_error("listen: " + ec.message());
  // When `uri` asks for port 0, listening_ still says 0; the network layer knows the port that was
  // really bound.
  return net_.GetListeningEndpoint(listening_);
}

void Harness::Connect(const zyn::net::Endpoint& endpoint, RpcConnectionOptions options,
                      const std::function<void(RpcConnection&)>& same_turn) {
  boost::system::error_code ec;
  zyn::net::ConnectionPtr conn = net_.NewConnection(endpoint, {}, ec);
  if (!conn) throw std::runtime_error("NewConnection: " + ec.message());
  RunSync([&] {
    client_.connection = Make(client_, conn, endpoint, RpcConnection::CONNECTION_TYPE_CONNECT, options);
    // The connect handler gets a weak reference, because a strong one inside a handler that the
    // connection itself holds would keep the connection alive.
    std::weak_ptr<RpcConnection> weak = client_.connection;
    client_.connection->InternalAsyncConnect(
        [this, weak](const boost::system::error_code& e) {
          if (auto c = weak.lock(); c && !e) c->SecretStart(client_.transport->local_ids());
        },
        [this](const boost::system::error_code& r) { Connected(client_, r); });
    if (same_turn) same_turn(*client_.connection);
  });
}

zyn::net::ConnectionPtr Harness::RawConnect(const zyn::net::Endpoint& endpoint) {
  boost::system::error_code ec;
  zyn::net::ConnectionPtr conn = net_.NewConnection(endpoint, {}, ec);
  if (!conn) throw std::runtime_error("NewConnection: " + ec.message());
  // The promise is shared with the handler because this function can time out and leave before the
  // handler runs, which would then write to a dead stack object.
  auto done = std::make_shared<std::promise<boost::system::error_code>>();
  auto f = done->get_future();
  conn->Connect([done](const boost::system::error_code& e) { done->set_value(e); });
  // get() is reached only once the future is ready, so it cannot block beyond kDeadline. A set
  // error code converts to true and counts as failure.
  if (f.wait_for(kDeadline) != std::future_status::ready || f.get()) throw std::runtime_error("raw connect");
  return conn;
}

zyn::net::ConnectionPtr Harness::NegotiatedRawPeer(const std::string& uri, RpcConnectionOptions options,
                                                   bool thumbprint) {
  zyn::net::ConnectionPtr raw = RawConnect(Listen(uri, options, thumbprint));
  if (!WaitServer()) throw std::runtime_error("no accepted connection");
  auto settings = ReadMessage(raw);
  if (!settings || !settings->has_settings()) throw std::runtime_error("no settings from the connection");
  // Unlike the waits around it, WriteMessage gives a true value on failure.
  if (WriteMessage(raw, SettingsMessage({1, 2, 3}, 2))) throw std::runtime_error("settings write failed");
  if (!WaitConnected(server_)) throw std::runtime_error("not connected");
  return raw;
}

std::shared_ptr<RpcConnection> Harness::Make(Side& side, const zyn::net::ConnectionPtr& conn,
                                             const zyn::net::Endpoint& endpoint, RpcConnection::ConnectionType type,
                                             const RpcConnectionOptions& options, bool thumbprint) {
  auto connection = std::make_shared<RpcConnection>(conn->id(), side.factory, side.transport, conn, endpoint, type,
                                                    options, metrics_, provider_.dispatcher(),
                                                    provider_.asio_dispatcher(), provider_.timers(), false, thumbprint);
  // `side` is captured by reference and has to outlive the connection's handlers, as server_ and
  // client_ do. The notify comes after the unlock, so a woken waiter can take mutex_ in its
  // predicate at once.
  connection->RegisterOnClose([this, &side](CloseReason reason) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      side.closed = reason;
    }
    signal_.Notify();
  });
  return connection;
}

std::string UnixSocketUri() {
  static const zyn::testing::TempDir* const dir = [] {
    auto* d = new zyn::testing::TempDir("rpc_conn_sock");
    d->RemoveAtExit();
    return d;
  }();
  // The paths share one directory and differ by this counter: s0.sock, s1.sock and so on. Being
  // atomic, it gives concurrent callers different numbers.
  static std::atomic<unsigned> next{0};
  return "unix://" + dir->File("s" + std::to_string(next++) + ".sock");
}

}  // namespace zyn::rpc::testing
