// Test support for the RpcConnection tests: a transport double with its
// forwarding table and a capturing stream forwarder, a channel factory whose
// server channels record what they receive, a raw wire peer that reads and
// writes frames itself, a test certificate made with the openssl command,
// and a harness that runs one event loop and builds connection pairs over
// real sockets.
//
// The loop runs on its own thread; everything the tests do to a connection
// goes through RunSync onto that thread. Doubles guard their records with a
// mutex and wake waiters through one shared Signal. Free of the test
// framework, so that the benchmarks build on it too.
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
#include <unordered_set>
#include <utility>
#include <thread>
#include <vector>

#include <boost/uuid/random_generator.hpp>
#include <unistd.h>

#include "platform/metrics/metric_registry.h"
#include "platform/net/approved_tls.h"
#include "platform/net/asio_net_transport.h"
#include "platform/net/rsa_private_key.h"
#include "platform/net/security_context.h"
#include "platform/net/x509_certificate.h"
#include "platform/runtime/asio_event_loop.h"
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

namespace zyn::rpc::testing {

// Bounds the blocking waits in these helpers. Running into it means failure, so its length costs a
// passing test nothing.
constexpr auto kDeadline = std::chrono::seconds(20);

// A condition variable that doubles notify on every recorded event; waiters
// re-check their predicate on each notification, up to kDeadline.
class Signal {
 public:
  // Notifies under the lock: a waiter that sees its predicate hold may destroy
  // the Signal as soon as it can take the lock.
  void Notify() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A counter and not a flag, so that several waiters can each compare it with the value they
    // saw themselves, without one of them clearing an event for another.
    ++generation_;
    cv_.notify_all();
  }
  // Checks `done` first and sleeps afterwards, so a condition that already holds returns at once.
  // The predicate may run many times and should have no side effects.
  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = kDeadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Taken before `done` runs. If an event arrives during the check, the count moves on, say
      // from 4 to 5, and the wait below returns at once for another check; the event is not lost.
      const uint64_t seen = generation_;
      // Released during the check, because the accept handler in Harness notifies while it holds
      // the harness's mutex, and predicates built on Snapshot take that same mutex. Holding both
      // here in the opposite order could deadlock.
      lock.unlock();
      if (done()) return true;
      lock.lock();
      if (!cv_.wait_until(lock, until, [&] { return generation_ != seen; })) return done();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t generation_ = 0;
};

// --- Transport double ---

class CapturingForwarder : public RpcStreamForwarder {
 public:
  // Keeps a reference to `signal`, which therefore has to outlive the forwarder.
  CapturingForwarder(boost::uuids::uuid id, RpcStreamPriority priority, Signal& signal)
      : id_(id), priority_(priority), signal_(signal) {}
  void Release(const std::shared_ptr<RpcConnection>&) override {
    released_ = true;
    signal_.Notify();
  }
  // Records the frame even when it then refuses it: accept_ decides nothing but the return value.
  // The inner block drops mutex_ before Notify, so the two mutexes are not held together.
  bool Send(const RpcFramePtr& frame, const std::shared_ptr<RpcConnection>&, bool discardable) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      frames_.push_back(frame);
      discardable_.push_back(discardable);
    }
    signal_.Notify();
    return accept_;
  }
  boost::uuids::uuid stream_id() const override { return id_; }
  RpcStreamPriority stream_priority() const override { return priority_; }

  // Returns a copy of the list, so a test can walk it while the loop adds more. The entries still
  // point to the same frames.
  std::vector<RpcFramePtr> frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  std::vector<bool> discardable() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return discardable_;
  }
  void set_accept(bool accept) { accept_ = accept; }

 private:
  const boost::uuids::uuid id_;
  const RpcStreamPriority priority_;
  Signal& signal_;
  mutable std::mutex mutex_;
  std::vector<RpcFramePtr> frames_;
  // Entry i belongs to frames_[i]; both are pushed under one lock. Two separate getter calls may
  // still see different lengths if a frame arrives in between.
  std::vector<bool> discardable_;
  // Atomic because the test changes it from its own thread while Send reads it on the loop.
  std::atomic<bool> accept_{true};
  std::atomic<bool> released_{false};
};

// Grants a new CapturingForwarder for each request, or null after set_grant(false). The connection
// and the unavailable handler are ignored, so a test cannot make a forwarder become unavailable
// through this double.
class FakeRemoteServices : public RemoteServiceManager {
 public:
  struct Request {
    std::string target;
    boost::uuids::uuid stream_id;
    RpcStreamPriority priority;
  };
  explicit FakeRemoteServices(Signal& signal) : signal_(signal) {}

  std::shared_ptr<RpcStreamForwarder> RequestForwarding(const zyn::net::Endpoint& target,
                                                        const boost::uuids::uuid& stream_id,
                                                        RpcStreamPriority priority,
                                                        const std::shared_ptr<RpcConnection>&,
                                                        UnavailableHandler) override {
    std::shared_ptr<CapturingForwarder> forwarder;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(Request{target.uri(), stream_id, priority});
      // A refused request leaves the pointer null, and the null is stored too, so that
      // forwarder(i) stays matched with requests()[i].
      if (grant_) forwarder = std::make_shared<CapturingForwarder>(stream_id, priority, signal_);
      forwarders_.push_back(forwarder);
    }
    signal_.Notify();
    return forwarder;
  }
  // Counts the release and keeps the forwarder in the list, so its frames can still be inspected
  // afterwards.
  void ReleaseStreamForwarder(const std::shared_ptr<RpcStreamForwarder>&,
                              const std::shared_ptr<RpcConnection>&) override {
    ++released_;
    signal_.Notify();
  }

  void set_grant(bool grant) { grant_ = grant; }
  std::vector<Request> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  // Null stands both for an index not requested yet and for a refused request; requests().size()
  // tells the two apart.
  std::shared_ptr<CapturingForwarder> forwarder(size_t i) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return i < forwarders_.size() ? forwarders_[i] : nullptr;
  }
  int released() const { return released_.load(); }

 private:
  Signal& signal_;
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::vector<std::shared_ptr<CapturingForwarder>> forwarders_;
  std::atomic<bool> grant_{true};
  std::atomic<int> released_{0};
};

// Answers the connection's questions from tables that the test fills and records what the
// connection reports back. Forwarding is off until set_forwarding(true).
class FakeTransport : public ConnectionTransport {
 public:
  explicit FakeTransport(Signal& signal) : signal_(signal), remote_(signal) {}

  bool HasLocalEndpoint(const std::string& id) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return local_ids_.count(id) != 0;
  }
  void OnConnectionSettings(const std::shared_ptr<RpcConnection>&) override {
    ++settings_updates_;
    signal_.Notify();
  }
  void UnregisterConnection(const std::shared_ptr<Connection>& connection) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Notes the id and not the pointer: a stored pointer would keep the closed connection alive,
      // and ~Harness waits for closed connections to go.
      unregistered_.push_back(connection->id());
    }
    signal_.Notify();
  }
  bool IsForwardingEnabled() const override { return forwarding_.load(); }
  RemoteServiceManager& RemoteServices() override { return remote_; }
  RpcServiceRegistry& service_registry() override { return registry_; }

  void AddLocalId(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    local_ids_.insert(id);
  }
  std::unordered_set<std::string> local_ids() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return local_ids_;
  }
  void set_forwarding(bool on) { forwarding_ = on; }
  FakeRemoteServices& remote() { return remote_; }
  // The same object that service_registry() gives the connection, so a service registered here is
  // one that a peer can open a stream to.
  RpcServiceRegistry& registry() { return registry_; }
  int settings_updates() const { return settings_updates_.load(); }
  std::vector<uint32_t> unregistered() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return unregistered_;
  }

 private:
  Signal& signal_;
  // Guards local_ids_ and unregistered_; the flag and the counter are atomics and need no lock.
  // Mutable, because const getters lock it too.
  mutable std::mutex mutex_;
  std::unordered_set<std::string> local_ids_;
  std::atomic<bool> forwarding_{false};
  FakeRemoteServices remote_;
  RpcServiceRegistry registry_{1};
  std::atomic<int> settings_updates_{0};
  std::vector<uint32_t> unregistered_;
};

// A registered service with no methods: enough for a stream to be opened
// to it locally.
class NamedService : public ServiceBase {
 public:
  // The name is what an open request has to carry to reach this service, as in
  // OpenStreamMessage(id, "test.Sink").
  explicit NamedService(std::string name) : name_(std::move(name)) { descriptor_.full_name = name_.c_str(); }
  const ServiceDescriptor& service() const override { return descriptor_; }

 private:
  std::string name_;
  ServiceDescriptor descriptor_;
};

// --- Channel double ---

// A server channel that records what the connection hands it. With
// `count_rx`, every received message is reported queued to the connection
// (the test reports the dequeues itself).
class RecordingChannel : public RpcChannel, public std::enable_shared_from_this<RecordingChannel> {
 public:
  // The connection is held weakly. The factory keeps its channels until the harness goes, so a
  // strong pointer here would keep a closed connection alive and make ~Harness wait until its
  // deadline.
  RecordingChannel(const boost::uuids::uuid& id, std::string service, std::weak_ptr<Connection> connection,
                   bool count_rx, Signal& signal)
      : id_(id), service_(std::move(service)), connection_(std::move(connection)), count_rx_(count_rx),
        signal_(signal) {}

  // Registers itself with the connection if that still exists, and reports success whether or not
  // the registration was accepted. shared_from_this needs a shared owner, so channels must be
  // created with make_shared.
  bool Open() override {
    if (auto c = connection_.lock()) c->RegisterChannel(shared_from_this());
    opened_ = true;
    signal_.Notify();
    return true;
  }
  // Stores the message before anyone is told of it, so a waiter woken by the signal finds it in
  // received().
  void Receive(const ZynRpcMessage& message) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      received_.push_back(message);
    }
    // mutex_ is free again at this point, so a call from the connection back into this channel
    // would not block on it.
    if (count_rx_) {
      if (auto c = connection_.lock()) c->OnRxMsgQueued();
    }
    signal_.Notify();
  }
  // Each call is recorded, repeated ones included, so that a test can check that a channel was
  // closed exactly once. Unregistering is skipped when the connection is already gone.
  void Close(bool notify_peer, CloseReason reason) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closes_.emplace_back(notify_peer, reason);
    }
    if (auto c = connection_.lock()) c->UnregisterChannel(shared_from_this());
    signal_.Notify();
  }
  // Shows up in closes() with notify_peer true, unlike the (false, reason) that an ending
  // connection records.
  void Close(CloseReason reason) override { Close(true, reason); }
  const boost::uuids::uuid& stream_id() const override { return id_; }
  std::string ToString() const override { return "RecordingChannel[" + service_ + "]"; }
  // Stored as an int, with 0 meaning that no version has been set.
  void SetRpcVersion(quorix::zyn::rpc::RpcVersion version) override { version_ = static_cast<int>(version); }
  void SetFlowControlEnabled(bool on) override { flow_control_ = on; }
  void SetShortMethodNamesEnabled(bool on) override { short_names_ = on; }
  bool ShortMethodNamesEnabled() const override { return short_names_; }
  bool FlowControlEnabled() const override { return flow_control_; }

  std::vector<ZynRpcMessage> received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  // Gives the size without copying the messages, for predicates that run again on every
  // notification.
  size_t received_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_.size();
  }
  std::vector<std::pair<bool, CloseReason>> closes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closes_;
  }
  int version() const { return version_; }
  const std::string& service() const { return service_; }

  // Not exercised by the connection tests.
  void Open(ActivationCallback) override {}
  Status Send(ZynRpcMessage&) override { return Status(StatusCode::SUCCESS); }
  void SetOnClose(CloseCallback) override {}
  void ReceiveAckStream() override {}
  void SetRemoteByteOffset(uint64_t) override {}
  // Aborts instead of returning a handle, so a test that starts to place calls through this double
  // stops here.
  CallHandle NewCall(const RpcMethod&) override { std::abort(); }
  void Start(const RpcCallPtr&, const ClientContext&, const std::shared_ptr<MessageConsumer>&) override {}
  void Send(const RpcCallPtr&, const SharedBufferPtr&) override {}
  void Complete(const RpcCallPtr&, const SharedBufferPtr&, const Status&) override {}
  void Done(const RpcCallPtr&, const Status&) override {}
  void Cancel(const RpcCallPtr&) override {}
  void UnlinkCall(uint64_t) override {}
  bool Process(size_t) override { return false; }
  RpcChannelPriority Priority() const override { return RPC_CHANNEL_PRIORITY_NORMAL; }
  RpcStreamInfo GetInfo() const override { return RpcStreamInfo{}; }
  std::shared_ptr<Connection> connection() const override { return connection_.lock(); }
  const std::string& Name() const override { return service_; }
  void SetTraceEnabled(bool) override {}
  bool TraceEnabled() const override { return false; }

 private:
  const boost::uuids::uuid id_;
  const std::string service_;
  const std::weak_ptr<Connection> connection_;
  const bool count_rx_;
  Signal& signal_;
  mutable std::mutex mutex_;
  std::vector<ZynRpcMessage> received_;
  std::vector<std::pair<bool, CloseReason>> closes_;
  std::atomic<int> version_{0};
  std::atomic<bool> flow_control_{false};
  std::atomic<bool> short_names_{false};
  std::atomic<bool> opened_{false};
};

class RecordingChannelFactory : public ChannelFactory {
 public:
  explicit RecordingChannelFactory(Signal& signal) : signal_(signal) {}
  // Client channels are not supported by this double: each request for one yields null.
  std::shared_ptr<RpcChannel> NewClientChannel(const std::string&, const std::string&,
                                               const std::shared_ptr<Connection>&,
                                               const RpcChannelOptions&) override {
    return nullptr;
  }
  std::shared_ptr<RpcChannel> NewServerChannel(const std::string&, const std::string& service,
                                               const boost::uuids::uuid& stream_id,
                                               const std::shared_ptr<Connection>& connection,
                                               const RpcChannelOptions&) override {
    auto channel = std::make_shared<RecordingChannel>(stream_id, service, connection, count_rx_, signal_);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Held strongly, so that a channel's records can still be read after the connection has let
      // go of it.
      channels_.push_back(channel);
    }
    // Returned unopened; the channel registers with the connection later, in its Open().
    return channel;
  }
  std::vector<std::shared_ptr<RecordingChannel>> channels() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return channels_;
  }
  // Applies to channels created from now on: each one copies the flag when it is made. Set it
  // before the stream is opened.
  void set_count_rx(bool on) { count_rx_ = on; }

 private:
  Signal& signal_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<RecordingChannel>> channels_;
  std::atomic<bool> count_rx_{false};
};

// --- Certificates ---

// A self-signed EC certificate for 127.0.0.1 in a private temp dir, made
// once per test binary with the openssl command.
struct TestCertificate {
  std::string dir, cert, key;
  static const TestCertificate& Get() {
    // The static's initialiser runs once even if threads arrive together. The object is never
    // deleted, so the reference stays valid until the process ends, whatever the order in which
    // other statics are destroyed.
    static TestCertificate* made = [] {
      auto* c = new TestCertificate();
      // A writable array, because mkdtemp replaces the X's in place with the suffix it picked.
      char tmpl[] = "/tmp/rpc_connection_test_XXXXXX";
      c->dir = mkdtemp(tmpl);
      c->cert = c->dir + "/cert.pem";
      c->key = c->dir + "/key.pem";
      const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                              c->key + " -out " + c->cert +
                              " -days 30 -subj '/CN=localhost' -addext subjectAltName=IP:127.0.0.1 2>/dev/null";
      // Error output is discarded by the command, so a missing or failing openssl shows up just as
      // this exception.
      if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl failed");
      return c;
    }();
    return *made;
  }
  // A context that presents the certificate and trusts only it.
  zyn::net::SecurityContextPtr Context() const {
    zyn::net::NetSecurityContext::Builder b(zyn::net::TlsMethod::TLS, crypto::tls::APPROVED_TLS12_CIPHER_SUITES,
                                            crypto::tls::APPROVED_TLS13_CIPHER_SUITES,
                                            crypto::tls::APPROVED_TLS_CURVES);
    // The file holds a P-256 key, whatever the class is called.
    b.UsePrivateKey(zyn::net::RSAPrivateKey::FromPemFile(key));
    b.UseCertificate(zyn::net::X509Certificate::FromPemFileNew(cert));
    // A self-signed certificate is its own issuer, so trusting it is what lets the other end
    // verify it. Both ends get a context from here and so accept each other.
    for (const auto& c : zyn::net::X509Certificate::FromPemFileNew(cert)) b.TrustStore_AddCertificate(c);
    return b.release();
  }
};

// --- Raw wire peer ---

// Reads one whole frame from `conn` as a connection's read loop does, and
// decodes it; nullopt on a read error or a frame that does not decode.
inline std::optional<ZynRpcMessage> ReadMessage(const zyn::net::ConnectionPtr& conn,
                                                boost::system::error_code* error = nullptr) {
  // Blocks until the loop has run the read handler. Called on the loop's own thread, it would hold
  // up the very handler it waits for and end in ETIMEDOUT.
  auto read = [&](const RpcFramePtr& frame, zyn::array_view<uint8_t> view) {
    // Shared with the handler, which may still run after the wait has timed out and this call has
    // returned; a promise on the stack would be gone by then.
    auto done = std::make_shared<std::promise<boost::system::error_code>>();
    auto f = done->get_future();
    // The frame goes along with the view that points into its memory, so the read has an owner to
    // hold on to.
    conn->Read(frame, view, [done](const boost::system::error_code& ec, size_t) { done->set_value(ec); });
    if (f.wait_for(kDeadline) != std::future_status::ready) return boost::system::error_code(ETIMEDOUT,
                                                                                    boost::system::system_category());
    return f.get();
  };
  // The layout is not known before the header has arrived, so the frame starts as UNDEFINED. The
  // body view can be used only after PrepareToReadBody has accepted that header.
  RpcFramePtr frame = RpcFrame::Allocate(RpcFrame::FrameFormat::UNDEFINED);
  frame->PrepareToReadHeader();
  boost::system::error_code ec = read(frame, frame->header_view());
  // A refused header returns here, before `*error` is set. A frame that was read but does not
  // decode returns nullopt with `*error` set to success.
  if (!ec && !frame->PrepareToReadBody()) return std::nullopt;
  // A frame may consist of a header alone, and then there is nothing more to read.
  if (!ec && !frame->body_view().empty()) ec = read(frame, frame->body_view());
  if (error) *error = ec;
  if (ec || !frame->ParseBody()) return std::nullopt;
  ZynRpcMessage message;
  if (!message.Deserialize(frame)) return std::nullopt;
  return message;
}

// Waits for the write to finish, so it too has to be called off the loop thread. The result
// converts to true on failure, which is why callers test it with ASSERT_FALSE. A timeout throws,
// where ReadMessage reports an error code.
inline boost::system::error_code WriteBytes(const zyn::net::ConnectionPtr& conn, std::string bytes) {
  auto done = std::make_shared<std::promise<boost::system::error_code>>();
  auto f = done->get_future();
  // An asio buffer refers to bytes without owning them. The handler keeps the string alive through
  // `data` until the write is over, even if the wait below gives up first.
  auto data = std::make_shared<std::string>(std::move(bytes));
  conn->Write(boost::asio::buffer(*data),
              [done, data](const boost::system::error_code& ec, size_t) { done->set_value(ec); });
  if (f.wait_for(kDeadline) != std::future_status::ready) throw std::runtime_error("write timed out");
  return f.get();
}

// Gives header and body as one string, so a test can cut it, join it with others or put bad bytes
// behind it before writing. Throws when the message cannot be serialized.
inline std::string FrameBytes(const ZynRpcMessage& message, RpcFrame::FrameFormat format) {
  RpcFramePtr frame = message.Serialize(format);
  if (!frame) throw std::runtime_error("serialize failed");
  frame->Finalize(false);
  return std::string(reinterpret_cast<const char*>(frame->data()), frame->size());
}

// The layout is the caller's choice and is not tied to what the settings exchange agreed on.
inline boost::system::error_code WriteMessage(const zyn::net::ConnectionPtr& conn, const ZynRpcMessage& message,
                                              RpcFrame::FrameFormat format = RpcFrame::FrameFormat::VERSION_2) {
  return WriteBytes(conn, FrameBytes(message, format));
}

// `frame` as its bytes would be read back by a peer: null when the read
// steps or the decoding fail.
inline std::optional<ZynRpcMessage> Reparse(const RpcFramePtr& frame) {
  // Acts on the caller's frame itself; the copy for the reader is taken after this step.
  frame->Finalize(false);
  const std::string bytes(reinterpret_cast<const char*>(frame->data()), frame->size());
  RpcFramePtr read = RpcFrame::Allocate(RpcFrame::FrameFormat::UNDEFINED);
  read->PrepareToReadHeader();
  // The header goes in by itself first, as on a socket: the size of the body view is known only
  // after PrepareToReadBody has looked at it.
  std::memcpy(read->header_view().data(), bytes.data(), kRpcFrameHeaderSize);
  // The sizes must agree exactly, so a header announcing one byte more or less than what follows
  // gives nullopt. Over a socket the same mistake would show up less directly, as a stalled read
  // or a shifted next frame.
  if (!read->PrepareToReadBody() || bytes.size() != kRpcFrameHeaderSize + read->body_view().size()) {
    return std::nullopt;
  }
  // An empty view may have a null data pointer, which memcpy does not allow even for zero bytes.
  if (!read->body_view().empty()) {
    std::memcpy(read->body_view().data(), bytes.data() + kRpcFrameHeaderSize, read->body_view().size());
  }
  ZynRpcMessage message;
  if (!read->ParseBody() || !message.Deserialize(read)) return std::nullopt;
  return message;
}

// A settings message as a peer would send it.
inline ZynRpcMessage SettingsMessage(const std::vector<uint32_t>& versions, std::optional<int32_t> version,
                                     int32_t flow_control = 1) {
  ZynRpcMessage message;
  SettingsMsg* settings = message.mutable_settings();
  for (uint32_t v : versions) settings->add_versions(v);
  // Without a value the field stays unset, which is not the same as sending a version of 0.
  if (version) settings->set_version(*version);
  settings->set_flow_control(flow_control);
  // Fixed names that a test can look for in what the connection has learned of its peer.
  settings->add_endpoint_ids("peer-id");
  settings->add_services("peer.Service");
  return message;
}

// Sets neither a call id nor a payload, so the message opens the stream and carries no data of its
// own.
inline ZynRpcMessage OpenStreamMessage(const boost::uuids::uuid& id, const std::string& service) {
  ZynRpcMessage message;
  message.set_stream_id(id);
  message.mutable_stream_control()->set_open_stream(true);
  message.mutable_stream_control()->set_service(service);
  message.set_priority(RPC_STREAM_PRIORITY_NORMAL);
  return message;
}

inline ZynRpcMessage DataMessage(const boost::uuids::uuid& id, uint64_t call_id, const std::string& payload = {}) {
  ZynRpcMessage message;
  message.set_stream_id(id);
  message.set_call_id(call_id);
  // An empty text leaves the payload unset instead of attaching a zero-length buffer; such a
  // message is not refused for lack of connection window.
  if (!payload.empty()) {
    // The text is copied into a buffer of its own, so the message does not depend on the caller's
    // string.
    zyn::SharedBufferPtr buffer(new zyn::SharedBuffer(payload.size()));
    std::memcpy(buffer->data(), payload.data(), payload.size());
    message.set_payload(std::move(buffer));
  }
  return message;
}

// Copies the bytes out, so the text stays valid after the message and its buffer are gone.
inline std::string PayloadText(const ZynRpcMessage& message) {
  const auto view = message.get_payload();
  return std::string(reinterpret_cast<const char*>(view.data()), view.size());
}

// --- Harness ---

// One event loop, its network layer and metrics, and a transport double and
// recording channel factory per side.
class Harness {
 public:
  // The handlers on the loop fill `connected` and `closed` under the harness's mutex, and both are
  // empty until the event has happened. Wait for them or read them through Snapshot.
  struct Side {
    std::shared_ptr<FakeTransport> transport;
    std::shared_ptr<RecordingChannelFactory> factory;
    std::shared_ptr<RpcConnection> connection;
    std::optional<boost::system::error_code> connected;  // the connect completion's outcome
    std::optional<CloseReason> closed;                    // the close handler's reason
  };

  Harness() : metrics_(std::make_shared<RpcMetrics>(registry_, RpcMetrics::Options{})), net_(provider_.io_context()) {
    // All members exist before this body runs, so the loop's thread can start before the sides are
    // filled in; nothing there uses them until Listen or Connect.
    provider_.RunAsync();
    for (Side* side : {&server_, &client_}) {
      side->transport = std::make_shared<FakeTransport>(signal_);
      side->factory = std::make_shared<RecordingChannelFactory>(signal_);
    }
    // These ids are handed to SecretStart when a side's connection starts, so they have to be in
    // place before one is made.
    server_.transport->AddLocalId("server-id");
    client_.transport->AddLocalId("client-id");
  }
  // The order matters: close both connections and the listener on the loop, wait until the
  // connections are really gone, then stop the loop. Stopped earlier, it could not run the
  // handlers that still hold them.
  ~Harness() {
    std::vector<std::weak_ptr<RpcConnection>> closing;
    RunSync([this, &closing] {
      for (Side* side : {&server_, &client_}) {
        if (side->connection) {
          side->connection->Close(CloseReason::SHUTDOWN);
          // Weak, because a strong pointer in this list would itself keep the connection alive and
          // the wait below would run to its deadline.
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
      // Expiry is checked on the loop thread, between handlers, and the pause of a millisecond
      // leaves those handlers time to run. After kDeadline the destructor goes on regardless.
      RunSync([&closing, &alive] {
        for (const auto& weak : closing) alive = alive || !weak.expired();
      });
      if (!alive || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    provider_.StopAndWait();
  }

  // Returns after `fn` has run on the loop, so `fn` may capture the caller's locals by reference.
  // It must not be called from the loop thread: the posted task could not start while the caller
  // waits for it.
  void RunSync(std::function<void()> fn) {
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    provider_.dispatcher().Post([fn = std::move(fn), done] {
      fn();
      done->set_value();
    });
    if (f.wait_for(kDeadline) != std::future_status::ready) throw std::runtime_error("loop task timed out");
    f.get();
  }

  // Listens on `uri` (port 0 or a unix path; "ssl" schemes use the test
  // certificate) and returns the bound endpoint. Accepted connections become
  // the server side's RpcConnection, started as the transport starts them.
  zyn::net::Endpoint Listen(const std::string& uri, RpcConnectionOptions options = {}, bool thumbprint = false) {
    if (uri.rfind("ssl", 0) == 0) {
      // Both ends run on the one net_, so the client context is set here too, and a test just has
      // to call Listen before it connects.
      net_.security_manager().default_server_context(TestCertificate::Get().Context());
      net_.security_manager().default_client_context(TestCertificate::Get().Context());
    }
    // Room for one listener: this names it when the bound endpoint is looked up and again when
    // ~Harness stops it, so call Listen once per harness.
    listening_ = zyn::net::Endpoint(uri);
    // `options` and `thumbprint` are captured by value, because the handler runs for later
    // connections, after Listen has returned.
    auto ec = net_.Listen(listening_, {}, [this, options, thumbprint](const boost::system::error_code& e,
                                                         const zyn::net::Endpoint& ep,
                                                         const zyn::net::ConnectionPtr& conn) {
      if (e || !conn) return zyn::net::AcceptAction::REJECTED;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // In raw mode no RpcConnection is made. Storing the pointer keeps the connection for
        // WaitRawAccepted.
        if (accept_raw_) {
          raw_accepted_ = conn;
          signal_.Notify();
          return zyn::net::AcceptAction::ACCEPTED;
        }
      }
      auto connection = Make(server_, conn, ep, RpcConnection::CONNECTION_TYPE_ACCEPT, options, thumbprint);
      // The completion handler is handed over before SecretStart, so it is in place by the time
      // the start can lead to a result.
      connection->Accept([this](const boost::system::error_code& r) { Connected(server_, r); });
      connection->SecretStart(server_.transport->local_ids());
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Published after the start, so once WaitServer returns, Accept and SecretStart have been
        // called. A further accepted connection would replace this one.
        server_.connection = connection;
      }
      signal_.Notify();
      return zyn::net::AcceptAction::ACCEPTED;
    });
    if (ec) throw std::runtime_error("listen: " + ec.message());
    // With port 0 the requested endpoint cannot be connected to; this one has the port that was
    // assigned.
    return net_.GetListeningEndpoint(listening_);
  }

  // Opens the client side's RpcConnection to `endpoint`. `same_turn` runs on
  // the loop right after the connect has been started, before it can
  // complete.
  void Connect(const zyn::net::Endpoint& endpoint, RpcConnectionOptions options = {},
               const std::function<void(RpcConnection&)>& same_turn = nullptr) {
    boost::system::error_code ec;
    zyn::net::ConnectionPtr conn = net_.NewConnection(endpoint, {}, ec);
    if (!conn) throw std::runtime_error("NewConnection: " + ec.message());
    // Creation, connect and `same_turn` share one loop task. Completions run on that same thread,
    // so none can come in before `same_turn` has returned.
    RunSync([&] {
      client_.connection = Make(client_, conn, endpoint, RpcConnection::CONNECTION_TYPE_CONNECT, options);
      // The handler belongs to an operation of the connection itself. A strong pointer in it could
      // keep the connection alive through its own handler.
      std::weak_ptr<RpcConnection> weak = client_.connection;
      client_.connection->InternalAsyncConnect(
          [this, weak](const boost::system::error_code& e) {
            // Starts the protocol only when the socket connect succeeded and the connection still
            // exists. The outcome of the whole attempt goes to the second handler, which fills
            // `connected`.
            if (auto c = weak.lock(); c && !e) c->SecretStart(client_.transport->local_ids());
          },
          [this](const boost::system::error_code& r) { Connected(client_, r); });
      if (same_turn) same_turn(*client_.connection);
    });
  }

  // A raw network connection to `endpoint`, for tests that play the peer.
  zyn::net::ConnectionPtr RawConnect(const zyn::net::Endpoint& endpoint) {
    boost::system::error_code ec;
    zyn::net::ConnectionPtr conn = net_.NewConnection(endpoint, {}, ec);
    if (!conn) throw std::runtime_error("NewConnection: " + ec.message());
    auto done = std::make_shared<std::promise<boost::system::error_code>>();
    auto f = done->get_future();
    conn->Connect([done](const boost::system::error_code& e) { done->set_value(e); });
    // get() runs only when the result is ready, and its error code is true on failure, so a
    // timeout and a refused connect end in the same exception.
    if (f.wait_for(kDeadline) != std::future_status::ready || f.get()) throw std::runtime_error("raw connect");
    return conn;
  }

  // Listens on `uri`, connects a raw peer and completes the settings
  // exchange with the server side's RpcConnection, which ends Connected.
  zyn::net::ConnectionPtr NegotiatedRawPeer(const std::string& uri, RpcConnectionOptions options = {},
                                            bool thumbprint = false) {
    zyn::net::ConnectionPtr raw = RawConnect(Listen(uri, options, thumbprint));
    if (!WaitServer()) throw std::runtime_error("no accepted connection");
    // This also takes the connection's settings off the socket, so that a test's first ReadMessage
    // gets a frame sent after the negotiation.
    auto settings = ReadMessage(raw);
    if (!settings || !settings->has_settings()) throw std::runtime_error("no settings from the connection");
    // Offers versions 1 to 3 and names 2. The peer writes its settings after reading the other
    // side's, and the connection counts as connected once they have been handled.
    if (WriteMessage(raw, SettingsMessage({1, 2, 3}, 2))) throw std::runtime_error("settings write failed");
    if (!WaitConnected(server_)) throw std::runtime_error("not connected");
    return raw;
  }

  // Makes the listener hand accepted connections to the test raw.
  void AcceptRaw() {
    // The flag is looked at when a connection arrives, so this has to be called before the peer
    // connects.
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
    // `fn` must not call Snapshot, AcceptRaw or one of the waits: they take the same mutex, which
    // is not recursive.
    std::lock_guard<std::mutex> lock(mutex_);
    return fn();
  }
  // Returns true once the attempt has finished either way. A failed connect fills `connected` too,
  // so a test that depends on success should look at the stored error code.
  bool WaitConnected(Side& side) {
    return signal_.WaitFor([&] { return Snapshot([&] { return side.connected.has_value(); }); });
  }
  // The close handler sets the reason under mutex_ before it notifies, and this predicate reads it
  // under the same mutex, so the wake-up finds the value.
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

  // Builds a connection for either side without starting it; Listen and Connect do that in their
  // own ways.
  std::shared_ptr<RpcConnection> Make(Side& side, const zyn::net::ConnectionPtr& conn,
                                      const zyn::net::Endpoint& endpoint, RpcConnection::ConnectionType type,
                                      const RpcConnectionOptions& options, bool thumbprint = false) {
    auto connection = std::make_shared<RpcConnection>(
        conn->id(), side.factory, side.transport, conn, endpoint, type, options, metrics_, provider_.dispatcher(),
        provider_.asio_dispatcher(), provider_.timers(), false, thumbprint);
    // Registered before the connection is returned, so even a close during the start is recorded.
    // The handler refers to the harness and one of its sides, which is why ~Harness stops the loop
    // before the members are destroyed.
    connection->RegisterOnClose([this, &side](CloseReason reason) {
      { std::lock_guard<std::mutex> lock(mutex_); side.closed = reason; }
      signal_.Notify();
    });
    return connection;
  }

 private:
  void Connected(Side& side, const boost::system::error_code& result) {
    { std::lock_guard<std::mutex> lock(mutex_); side.connected = result; }
    // Notified after the lock is dropped, so a woken waiter can take mutex_ at once.
    signal_.Notify();
  }

  // The metrics outlive the loop, whose pending handlers may hold the last
  // references to connections.
  zyn::metrics::MetricRegistry registry_;
  std::shared_ptr<RpcMetrics> metrics_;
  // Declared before net_, which is built on its io_context and is therefore destroyed first.
  zyn::AsioEventLoop provider_{zyn::AsioEventLoop::Options{}, "rpc-connection-test"};
  zyn::net::AsioNetTransport net_;
  // Declared before the two sides, whose doubles hold references to it; members are destroyed in
  // reverse order, so it outlasts them there.
  Signal signal_;
  // Guards what the accept, connect and close handlers share with the test thread: the sides'
  // fields and the two members for raw accepts.
  std::mutex mutex_;
  Side server_;
  Side client_;
  zyn::net::Endpoint listening_;
  bool accept_raw_ = false;
  zyn::net::ConnectionPtr raw_accepted_;
};

// A unix socket path in a fresh temp dir.
inline std::string UnixSocketUri() {
  // A new directory for each call means that the path is unused and that parallel runs do not
  // collide. It also stays short, since unix socket addresses have a tight length limit.
  char tmpl[] = "/tmp/rpc_conn_sock_XXXXXX";
  return std::string("unix://") + mkdtemp(tmpl) + "/s.sock";
}

inline boost::uuids::uuid NewStreamId() {
  // One generator serves all callers and has no lock of its own, so two threads must not call this
  // at the same time.
  static boost::uuids::random_generator gen;
  return gen();
}

}  // namespace zyn::rpc::testing
