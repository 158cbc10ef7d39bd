// Test support for the RpcTransport tests: one event loop with its network
// layer, the provider's resolvers and registry, and an RpcTransport over
// them; raw wire peers that connect to the transport's listener or accept
// its connections and play the other side of the settings exchange; and a
// recorder of connect answers.
//
// The loop runs on its own thread; tests reach the transport through
// RunSync or through operations that are safe from any thread. The harness
// destructor shuts the transport down, lets the loop finish the closed
// connections' aborted reads and writes, and checks that neither the
// transport nor any connection it handed out is left alive.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/connection/connection_info.h"
#include "rpc/connection/rpc_connection.h"
#include "rpc/transport/resolver.h"
#include "rpc/transport/rpc_transport.h"
#include "tests/rpc/connection/connection_harness.h"

namespace zyn::rpc::testing {

// Connect answers as they arrive, in order.
class AnswerRecorder {
 public:
  struct Answer {
    boost::system::error_code error;
    std::shared_ptr<Connection> connection;
  };
  explicit AnswerRecorder(Signal& signal) : signal_(signal) {}

  TransportInterface::ConnectHandler Handler() {
    return [this](const boost::system::error_code& ec, const std::shared_ptr<Connection>& connection) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        answers_.push_back(Answer{ec, connection});
      }
      signal_.Notify();
    };
  }
  bool WaitFor(size_t count) {
    return signal_.WaitFor([&] { return size() >= count; });
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return answers_.size();
  }
  Answer at(size_t i) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return answers_.at(i);
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_.clear();
  }

 private:
  Signal& signal_;
  mutable std::mutex mutex_;
  std::vector<Answer> answers_;
};

inline boost::system::error_code Generic(boost::system::errc::errc_t code) {
  return boost::system::errc::make_error_code(code);
}

// A settings message announcing `ids` and `services`.
inline ZynRpcMessage PeerSettings(const std::vector<std::string>& ids, const std::vector<std::string>& services) {
  ZynRpcMessage message;
  SettingsMsg* settings = message.mutable_settings();
  for (uint32_t v : {1u, 2u, 3u}) settings->add_versions(v);
  settings->set_version(2);
  settings->set_flow_control(1);
  for (const auto& id : ids) settings->add_endpoint_ids(id);
  for (const auto& service : services) settings->add_services(service);
  return message;
}

// A raw network connection that has read the transport's settings and
// answered with its own.
inline void CompleteSettings(const zyn::net::ConnectionPtr& raw, const std::vector<std::string>& ids = {},
                             const std::vector<std::string>& services = {}) {
  auto settings = ReadMessage(raw);
  if (!settings || !settings->has_settings()) throw std::runtime_error("no settings from the transport");
  if (WriteMessage(raw, PeerSettings(ids, services))) throw std::runtime_error("settings write failed");
}

class TransportHarness {
 public:
  TransportHarness()
      : metrics_(std::make_shared<RpcMetrics>(metric_registry_, RpcMetrics::Options{})),
        net_(provider_.io_context()),
        registry_(std::make_shared<RpcServiceRegistry>(7)),
        endpoint_resolver_(7, provider_.asio_dispatcher(), provider_.timers()),
        service_resolver_(7, provider_.asio_dispatcher(), provider_.timers()) {
    provider_.RunAsync();
    factory_ = std::make_shared<RecordingChannelFactory>(signal_);
    transport_ = std::make_shared<RpcTransport>(7, factory_, *registry_, service_resolver_, endpoint_resolver_,
                                                provider_.dispatcher(), provider_.asio_dispatcher(), provider_.timers(),
                                                net_, metrics_, false, RpcTransportOptions{});
    transport_->SetOnConnectionUp([this](const ConnectionInfo& info) { Record(ups_, info.id); });
    transport_->SetOnConnectionDown([this](const ConnectionInfo& info) { Record(downs_, info.id); });
  }

  ~TransportHarness() {
    transport_->Shutdown();
    RunSync([this] {
      for (const auto& ep : raw_listeners_) net_.StopListening(ep);
      for (const auto& ep : transport_listeners_) net_.StopListening(ep);
    });
    for (const auto& raw : raws_) raw->Close(zyn::net::CloseReason::LOCAL);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& raw : accepted_) raw->Close(zyn::net::CloseReason::LOCAL);
    }
    // Closed connections live until their aborted network operations have
    // completed on the loop; the transport must not be the one keeping them.
    EXPECT_TRUE(signal_.WaitFor(
        [this] {
          bool empty = false;
          RunSync([&] { empty = transport_->EnumerateConnections({}) == 0; });
          return empty;
        },
        kDeadline));
    std::weak_ptr<RpcTransport> weak = transport_;
    transport_.reset();
    bool released = false;
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (!released && std::chrono::steady_clock::now() < deadline) {
      RunSync([&] {
        released = weak.expired();
        for (const auto& c : seen_) released = released && c.expired();
      });
      if (!released) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(released) << "the transport or one of its connections outlived the shut-down";
    provider_.StopAndWait();
    raws_.clear();
    accepted_.clear();
  }

  void RunSync(std::function<void()> fn) {
    if (!RunAndWait(provider_.asio_dispatcher(), std::move(fn), std::chrono::steady_clock::now() + kDeadline)) {
      throw std::runtime_error("loop task timed out");
    }
  }

  // The transport listens on an ephemeral loopback port; returns the bound
  // endpoint.
  zyn::net::Endpoint TransportListen(RpcConnectionOptions options = {}) {
    zyn::net::Endpoint ep("tcp://127.0.0.1:0");
    auto ec = transport_->Listen(ep, {}, options, nullptr);
    if (ec) throw std::runtime_error("listen: " + ec.message());
    transport_listeners_.push_back(ep);
    return net_.GetListeningEndpoint(ep);
  }

  // A raw peer connected to `endpoint` (the transport's listener).
  zyn::net::ConnectionPtr RawConnect(const zyn::net::Endpoint& endpoint) {
    boost::system::error_code ec;
    zyn::net::ConnectionPtr conn = net_.NewConnection(endpoint, {}, ec);
    if (!conn) throw std::runtime_error("NewConnection: " + ec.message());
    auto done = std::make_shared<std::promise<boost::system::error_code>>();
    auto f = done->get_future();
    conn->Connect([done](const boost::system::error_code& e) { done->set_value(e); });
    if (f.wait_for(kDeadline) != std::future_status::ready || f.get()) throw std::runtime_error("raw connect");
    raws_.push_back(conn);
    return conn;
  }

  // A raw server on a fresh unix socket; the connections it accepts are
  // collected for WaitRawAccepted.
  zyn::net::Endpoint RawListen() {
    zyn::net::Endpoint ep(UnixSocketUri());
    auto ec = net_.Listen(
        ep, {},
        [this](const boost::system::error_code& e, const zyn::net::Endpoint&, const zyn::net::ConnectionPtr& conn) {
          if (e || !conn) return zyn::net::AcceptAction::REJECTED;
          {
            std::lock_guard<std::mutex> lock(mutex_);
            accepted_.push_back(conn);
          }
          signal_.Notify();
          return zyn::net::AcceptAction::ACCEPTED;
        });
    if (ec) throw std::runtime_error("raw listen: " + ec.message());
    raw_listeners_.push_back(ep);
    return ep;
  }
  zyn::net::ConnectionPtr WaitRawAccepted(size_t index = 0) {
    if (!signal_.WaitFor([&] {
          std::lock_guard<std::mutex> lock(mutex_);
          return accepted_.size() > index;
        })) {
      throw std::runtime_error("no raw connection accepted");
    }
    std::lock_guard<std::mutex> lock(mutex_);
    raws_.push_back(accepted_[index]);
    return accepted_[index];
  }

  // Stops the listener of `endpoint` at the end of the test.
  void TrackListener(const zyn::net::Endpoint& endpoint) { transport_listeners_.push_back(endpoint); }

  // Remembers `connection` so that the destructor checks it is released.
  void Track(const std::shared_ptr<Connection>& connection) {
    if (connection) RunSync([&] { seen_.push_back(connection); });
  }

  bool WaitUp(size_t count) { return WaitCount(ups_, count); }
  bool WaitDown(size_t count) { return WaitCount(downs_, count); }
  size_t connection_count() {
    size_t n = 0;
    RunSync([&] { n = transport_->EnumerateConnections({}); });
    return n;
  }

  RpcTransport& transport() { return *transport_; }
  std::shared_ptr<RpcTransport> transport_ptr() { return transport_; }
  RpcServiceRegistry& registry() { return *registry_; }
  // The server channels the transport's connections opened, in order.
  RecordingChannelFactory& factory() { return *factory_; }
  Signal& signal() { return signal_; }
  zyn::AsioEventLoop& provider() { return provider_; }

 private:
  void Record(std::vector<uint32_t>& list, uint32_t id) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      list.push_back(id);
    }
    signal_.Notify();
  }
  bool WaitCount(std::vector<uint32_t>& list, size_t count) {
    return signal_.WaitFor([&] {
      std::lock_guard<std::mutex> lock(mutex_);
      return list.size() >= count;
    });
  }

  // Declared first: the loop's pending handlers may hold the last
  // references to connections, which use the metrics.
  zyn::metrics::MetricRegistry metric_registry_;
  std::shared_ptr<RpcMetrics> metrics_;
  zyn::AsioEventLoop provider_{zyn::AsioEventLoop::Options{}, "rpc-transport-test"};
  zyn::net::AsioNetTransport net_;
  Signal signal_;
  std::shared_ptr<RpcServiceRegistry> registry_;
  RpcEndpointResolver endpoint_resolver_;
  RpcServiceResolver service_resolver_;
  std::shared_ptr<RecordingChannelFactory> factory_;
  std::shared_ptr<RpcTransport> transport_;
  std::mutex mutex_;
  std::vector<uint32_t> ups_;
  std::vector<uint32_t> downs_;
  std::vector<zyn::net::ConnectionPtr> accepted_;
  std::vector<zyn::net::ConnectionPtr> raws_;
  std::vector<zyn::net::Endpoint> raw_listeners_;
  std::vector<zyn::net::Endpoint> transport_listeners_;
  std::vector<std::weak_ptr<Connection>> seen_;
};

}  // namespace zyn::rpc::testing
