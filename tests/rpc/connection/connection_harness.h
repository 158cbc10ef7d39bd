// The RpcConnection tests' harness: one event loop on a thread of its own,
// its network layer and metrics, and per side a transport double and a
// recording channel factory (connection_doubles.h), building connection
// pairs over real sockets, or one connection against a raw wire peer
// (raw_wire_peer.h); and the TLS certificate those sockets use.
//
// Everything the tests do to a connection goes through RunSync onto the
// loop thread; the sides' state is read under the harness's mutex
// (Snapshot) and waited for through its Signal.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <unistd.h>
#include <boost/uuid/random_generator.hpp>

#include "platform/metrics/metric_registry.h"
#include "platform/net/approved_tls.h"
#include "platform/net/asio_net_transport.h"
#include "platform/net/rsa_private_key.h"
#include "platform/net/security_context.h"
#include "platform/net/x509_certificate.h"
#include "platform/runtime/asio_event_loop.h"
#include "platform/runtime/run_and_wait.h"
#include "rpc/connection/channel_factory.h"
#include "rpc/connection/connection_transport.h"
#include "rpc/connection/remote_service_manager.h"
#include "rpc/connection/rpc_channel.h"
#include "rpc/connection/rpc_connection.h"
#include "rpc/connection/rpc_metrics.h"
#include "rpc/connection/rpc_service_method.h"
#include "rpc/connection/rpc_service_registry.h"
#include "rpc/connection/rpc_stream_forwarder.h"
#include "rpc/connection/rpc_stream_info.h"
#include "tests/rpc/connection/null_rpc_channel.h"
#include "tests/support/wait.h"

#include "tests/rpc/connection/connection_doubles.h"
#include "tests/rpc/connection/raw_wire_peer.h"

namespace zyn::rpc::testing {

// A self-signed EC certificate for 127.0.0.1 in a private temp dir, made
// once per test binary with the openssl command.
struct TestCertificate {
  std::string dir, cert, key;
  static const TestCertificate& Get();
  // A context that presents the certificate and trusts only it.
  zyn::net::SecurityContextPtr Context() const;
};

// --- Harness ---

// One event loop, its network layer and metrics, and a transport double and
// recording channel factory per side.
class Harness {
 public:
  struct Side {
    std::shared_ptr<FakeTransport> transport;
    std::shared_ptr<RecordingChannelFactory> factory;
    std::shared_ptr<RpcConnection> connection;
    std::optional<boost::system::error_code> connected;  // the connect completion's outcome
    std::optional<CloseReason> closed;                   // the close handler's reason
  };

  Harness();
  ~Harness();

  void RunSync(std::function<void()> fn) {
    if (!RunAndWait(provider_.dispatcher(), std::move(fn), std::chrono::steady_clock::now() + kDeadline)) {
      throw std::runtime_error("loop task timed out");
    }
  }

  // Listens on `uri` (port 0 or a unix path; "ssl" schemes use the test
  // certificate) and returns the bound endpoint. Accepted connections become
  // the server side's RpcConnection, started as the transport starts them.
  zyn::net::Endpoint Listen(const std::string& uri, RpcConnectionOptions options = {}, bool thumbprint = false);

  // Opens the client side's RpcConnection to `endpoint`. `same_turn` runs on
  // the loop right after the connect has been started, before it can
  // complete.
  void Connect(const zyn::net::Endpoint& endpoint, RpcConnectionOptions options = {},
               const std::function<void(RpcConnection&)>& same_turn = nullptr);

  // A raw network connection to `endpoint`, for tests that play the peer.
  zyn::net::ConnectionPtr RawConnect(const zyn::net::Endpoint& endpoint);

  // Listens on `uri`, connects a raw peer and completes the settings
  // exchange with the server side's RpcConnection, which ends Connected.
  zyn::net::ConnectionPtr NegotiatedRawPeer(const std::string& uri, RpcConnectionOptions options = {},
                                            bool thumbprint = false);

  // Accepted connections are wrapped by `wrap` before the server side's
  // RpcConnection is made on them.
  void WrapAccepted(std::function<zyn::net::ConnectionPtr(zyn::net::ConnectionPtr)> wrap) {
    std::lock_guard<std::mutex> lock(mutex_);
    wrap_accepted_ = std::move(wrap);
  }

  // Makes the listener hand accepted connections to the test raw.
  void AcceptRaw() {
    std::lock_guard<std::mutex> lock(mutex_);
    accept_raw_ = true;
  }
  zyn::net::ConnectionPtr WaitRawAccepted() {
    if (!signal_.WaitFor([this] {
          std::lock_guard<std::mutex> lock(mutex_);
          return raw_accepted_ != nullptr;
        })) {
      throw std::runtime_error("no raw connection accepted");
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return raw_accepted_;
  }

  // Runs `fn` under the harness's mutex, which guards the two sides.
  bool Snapshot(const std::function<bool()>& fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    return fn();
  }
  bool WaitConnected(Side& side) {
    return signal_.WaitFor([&] { return Snapshot([&] { return side.connected.has_value(); }); });
  }
  bool WaitClosed(Side& side) {
    return signal_.WaitFor([&] { return Snapshot([&] { return side.closed.has_value(); }); });
  }
  bool WaitServer() {
    return signal_.WaitFor([&] { return Snapshot([&] { return server_.connection != nullptr; }); });
  }

  Side& server() { return server_; }
  Side& client() { return client_; }
  Signal& signal() { return signal_; }
  zyn::AsioEventLoop& provider() { return provider_; }

  std::shared_ptr<RpcConnection> Make(Side& side, const zyn::net::ConnectionPtr& conn,
                                      const zyn::net::Endpoint& endpoint, RpcConnection::ConnectionType type,
                                      const RpcConnectionOptions& options, bool thumbprint = false);

 private:
  void Connected(Side& side, const boost::system::error_code& result) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      side.connected = result;
    }
    signal_.Notify();
  }

  // The metrics outlive the loop, whose pending handlers may hold the last
  // references to connections.
  zyn::metrics::MetricRegistry registry_;
  std::shared_ptr<RpcMetrics> metrics_;
  zyn::AsioEventLoop provider_{zyn::AsioEventLoop::Options{}, "rpc-connection-test"};
  zyn::net::AsioNetTransport net_;
  Signal signal_;
  std::mutex mutex_;
  Side server_;
  Side client_;
  zyn::net::Endpoint listening_;
  bool accept_raw_ = false;
  zyn::net::ConnectionPtr raw_accepted_;
  std::function<zyn::net::ConnectionPtr(zyn::net::ConnectionPtr)> wrap_accepted_;
};

// A unix socket path in a fresh temp dir.
std::string UnixSocketUri();

}  // namespace zyn::rpc::testing
