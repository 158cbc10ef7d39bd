// Doubles of the interfaces an RpcConnection calls, for the connection and
// transport tests: a transport (ConnectionTransport) with its forwarding
// table (RemoteServiceManager) and a capturing stream forwarder, a service
// with no methods, and a channel factory whose server channels record what
// they receive.
//
// Every double may be called from the loop thread and read from the test's
// thread: it guards its records with a mutex and wakes waiters through the
// one Signal it is given. Free of the test framework, so that the
// benchmarks build on it too.
//
// Also lighter doubles for the channel and connection interfaces, which are
// not thread-safe: FakeChannel, an RpcChannel whose only behaviour is a
// counter of pending operations (Process consumes up to its batch and
// records the visit); FakeConnection, a Connection that overrides only the
// pure operations and counts the deferred closes it was asked to schedule.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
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

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include "platform/metrics/metric_registry.h"
#include "platform/net/approved_tls.h"
#include "platform/net/asio_net_transport.h"
#include "platform/net/rsa_private_key.h"
#include "platform/net/security_context.h"
#include "platform/net/x509_certificate.h"
#include "platform/runtime/asio_event_loop.h"
#include "platform/runtime/run_and_wait.h"
#include "rpc/connection/channel_factory.h"
#include "rpc/connection/connection.h"
#include "rpc/connection/connection_info.h"
#include "rpc/connection/connection_transport.h"
#include "rpc/connection/remote_service_manager.h"
#include "rpc/connection/rpc_channel.h"
#include "rpc/connection/rpc_connection.h"
#include "rpc/connection/rpc_metrics.h"
#include "rpc/connection/rpc_service_method.h"
#include "rpc/connection/rpc_service_registry.h"
#include "rpc/connection/rpc_stream_forwarder.h"
#include "rpc/connection/rpc_stream_info.h"
#include "tests/platform/runtime/manual_dispatcher.h"
#include "tests/rpc/connection/null_rpc_channel.h"
#include "tests/support/wait.h"

namespace zyn::rpc::testing {

using ::zyn::testing::Signal;

// --- Transport double ---

class CapturingForwarder : public RpcStreamForwarder {
 public:
  // With `echo`, every frame is also relayed back to the connection it came
  // from.
  CapturingForwarder(boost::uuids::uuid id, RpcStreamPriority priority, Signal& signal, bool echo = false)
      : id_(id), priority_(priority), signal_(signal), echo_(echo) {}
  // Leaves the recorded frames alone, so a test can still read them after the release.
  void Release(const std::shared_ptr<RpcConnection>&) override {
    released_ = true;
    signal_.Notify();
  }
  // The echo is sent before the frame is recorded and outside the mutex, so once a test sees a
  // frame in frames(), its echo has already been handed to the connection. A null from gets no
  // echo. The frame is recorded even when accept_ is false: refusal shows only in the return
  // value.
  bool Send(const RpcFramePtr& frame, const std::shared_ptr<RpcConnection>& from, bool discardable) override {
    if (echo_ && from) from->Send(frame, priority_, false);
    {
      // Both vectors grow under one lock, so entry i of discardable_ belongs to entry i of
      // frames_. The two getters lock separately, so their snapshots can differ in length while
      // sends are still arriving.
      std::lock_guard<std::mutex> lock(mutex_);
      frames_.push_back(frame);
      discardable_.push_back(discardable);
    }
    // Notified after the lock is released, so a woken waiter can read the records without first
    // blocking on this thread.
    signal_.Notify();
    return accept_;
  }
  boost::uuids::uuid stream_id() const override { return id_; }
  RpcStreamPriority stream_priority() const override { return priority_; }

  std::vector<RpcFramePtr> frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  std::vector<bool> discardable() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return discardable_;
  }
  // Takes effect from the next Send that reads it; frames already recorded stay as they are.
  void set_accept(bool accept) { accept_ = accept; }

 private:
  const boost::uuids::uuid id_;
  const RpcStreamPriority priority_;
  // Held by reference, so the Signal must outlive the forwarder, which may be kept alive by
  // whoever was granted it.
  Signal& signal_;
  const bool echo_;
  mutable std::mutex mutex_;
  std::vector<RpcFramePtr> frames_;
  std::vector<bool> discardable_;
  std::atomic<bool> accept_{true};
  std::atomic<bool> released_{false};
};

// Answers forwarding requests with a CapturingForwarder or, when grants are off, with null. It
// keeps its own reference to each forwarder it hands out, so a test can inspect the frames after
// the connection has let go.
class FakeRemoteServices : public RemoteServiceManager {
 public:
  struct Request {
    std::string target;
    boost::uuids::uuid stream_id;
    RpcStreamPriority priority;
  };
  explicit FakeRemoteServices(Signal& signal) : signal_(signal) {}

  // Each request adds one entry to requests_ and one to forwarders_, a null one if refused, so the
  // same index refers to the same request in both. If the first is granted and the second refused,
  // requests() has two entries and forwarder(1) is null. The unavailable handler is dropped, so
  // this double never reports a target as lost.
  std::shared_ptr<RpcStreamForwarder> RequestForwarding(const zyn::net::Endpoint& target,
                                                        const boost::uuids::uuid& stream_id, RpcStreamPriority priority,
                                                        const std::shared_ptr<RpcConnection>&,
                                                        UnavailableHandler) override {
    std::shared_ptr<CapturingForwarder> forwarder;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(Request{target.uri(), stream_id, priority});
      // echo_ is copied into the forwarder here and is constant from then on, whereas grant_ is
      // consulted afresh for each request.
      if (grant_) forwarder = std::make_shared<CapturingForwarder>(stream_id, priority, signal_, echo_);
      forwarders_.push_back(forwarder);
    }
    signal_.Notify();
    return forwarder;
  }
  // Only counts the call. It does not call Release on the forwarder, nor drop it from forwarders_,
  // so forwarder(i) still finds it.
  void ReleaseStreamForwarder(const std::shared_ptr<RpcStreamForwarder>&,
                              const std::shared_ptr<RpcConnection>&) override {
    ++released_;
    signal_.Notify();
  }

  void set_grant(bool grant) { grant_ = grant; }
  // Forwarders granted from now on relay every frame back (see
  // CapturingForwarder).
  void set_echo(bool echo) { echo_ = echo; }
  std::vector<Request> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  // Null means either that there was no request i or that it was refused; the size of requests()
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
  std::atomic<bool> echo_{false};
  std::atomic<int> released_{0};
};

// Stands in for the transport that a connection reports to. The signal it is given is also passed
// to its forwarding table and from there to the forwarders, so one wait in a test covers events
// from all of them.
class FakeTransport : public ConnectionTransport {
 public:
  explicit FakeTransport(Signal& signal) : signal_(signal), remote_(signal) {}

  // Answers from the ids given to AddLocalId, so until the first of those calls no id counts as
  // local.
  bool HasLocalEndpoint(const std::string& id) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return local_ids_.count(id) != 0;
  }
  // Counts the updates without keeping the connection; a test reads the settings from the
  // connection itself.
  void OnConnectionSettings(const std::shared_ptr<RpcConnection>&) override {
    ++settings_updates_;
    signal_.Notify();
  }
  // Keeps the id rather than the pointer, so that the record does not prolong the connection's
  // life. An id appears once per call, which lets a test detect a repeated unregistration.
  void UnregisterConnection(const std::shared_ptr<Connection>& connection) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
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
  // Forwarding is off until this is called. The switch changes only what IsForwardingEnabled
  // answers: remote_ goes on granting requests either way.
  void set_forwarding(bool on) { forwarding_ = on; }
  // The same object that RemoteServices() returns, but with its concrete type, so tests reach the
  // recording methods without a cast.
  FakeRemoteServices& remote() { return remote_; }
  RpcServiceRegistry& registry() { return registry_; }
  int settings_updates() const { return settings_updates_.load(); }
  std::vector<uint32_t> unregistered() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return unregistered_;
  }

 private:
  Signal& signal_;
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
  // The descriptor is filled from the member name_, since the parameter has already been moved
  // from when the body runs.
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
class RecordingChannel : public NullRpcChannel, public std::enable_shared_from_this<RecordingChannel> {
 public:
  using NullRpcChannel::Open;

  RecordingChannel(const boost::uuids::uuid& id, std::string service, std::weak_ptr<Connection> connection,
                   bool count_rx, Signal& signal)
      : id_(id),
        service_(std::move(service)),
        connection_(std::move(connection)),
        count_rx_(count_rx),
        signal_(signal) {}

  // Registers through shared_from_this, which needs a shared_ptr to own the channel already, so
  // this cannot happen in the constructor. It reports success even if the connection is gone, in
  // which case nothing is registered.
  bool Open() override {
    if (auto c = connection_.lock()) c->RegisterChannel(shared_from_this());
    opened_ = true;
    signal_.Notify();
    return true;
  }
  // The message is recorded first, then counted at the connection, and only then is the signal
  // raised, so a waiter woken by that signal finds both done. The connection is called outside
  // mutex_, which keeps this lock from being held while the connection takes locks of its own.
  void Receive(ZynRpcMessage message) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      received_.push_back(std::move(message));
    }
    if (count_rx_) {
      if (auto c = connection_.lock()) c->OnRxMsgQueued();
    }
    signal_.Notify();
  }
  // Every call is recorded, including repeated ones, so a test can check that a channel was closed
  // exactly once. The record is made before unregistering: a test that sees the channel gone from
  // the connection because of this call also finds the close in closes().
  void Close(bool notify_peer, CloseReason reason) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closes_.emplace_back(notify_peer, reason);
    }
    if (auto c = connection_.lock()) c->UnregisterChannel(shared_from_this());
    signal_.Notify();
  }
  // Closing without the flag is recorded as a close that notifies the peer, so it appears in
  // closes() as true with the reason.
  void Close(CloseReason reason) override { Close(true, reason); }
  const boost::uuids::uuid& stream_id() const override { return id_; }
  std::string ToString() const override { return "RecordingChannel[" + service_ + "]"; }
  // Kept as an int in an atomic, because the loop thread may set it while the test reads it;
  // version() gives 0 until the first call.
  void SetRpcVersion(quorix::zyn::rpc::RpcVersion version) override { version_ = static_cast<int>(version); }
  void SetFlowControlEnabled(bool on) override { flow_control_ = on; }
  void SetShortMethodNamesEnabled(bool on) override { short_names_ = on; }
  bool ShortMethodNamesEnabled() const override { return short_names_; }
  bool FlowControlEnabled() const override { return flow_control_; }

  std::vector<ZynRpcMessage> received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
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

  std::shared_ptr<Connection> connection() const override { return connection_.lock(); }
  const std::string& Name() const override { return service_; }

 private:
  const boost::uuids::uuid id_;
  const std::string service_;
  // Weak, so that a connection holding its channels and the channels pointing back do not keep
  // each other alive. Each use locks it and skips the call if the connection has gone.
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

// Makes recording channels for streams opened by a peer and keeps a reference to each, in order of
// creation, so that tests can examine a channel even after its connection has unregistered it.
class RecordingChannelFactory : public ChannelFactory {
 public:
  explicit RecordingChannelFactory(Signal& signal) : signal_(signal) {}
  // Client channels are not supported here; a caller gets null.
  std::shared_ptr<RpcChannel> NewClientChannel(const std::string&, const std::string&,
                                               const std::shared_ptr<Connection>&, const RpcChannelOptions&) override {
    return nullptr;
  }
  // The channel is returned unopened, and the caller must call Open to register it. No signal is
  // raised here: the first wake-up comes from the channel's own methods. A test can therefore see
  // a channel in channels() that has not been opened yet. The channel options are ignored.
  std::shared_ptr<RpcChannel> NewServerChannel(const std::string&, const std::string& service,
                                               const boost::uuids::uuid& stream_id,
                                               const std::shared_ptr<Connection>& connection,
                                               const RpcChannelOptions&) override {
    auto channel = std::make_shared<RecordingChannel>(stream_id, service, connection, count_rx_, signal_);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      channels_.push_back(channel);
    }
    return channel;
  }
  std::vector<std::shared_ptr<RecordingChannel>> channels() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return channels_;
  }
  // Applies to channels created afterwards, since each channel takes the value as a constant when
  // it is built.
  void set_count_rx(bool on) { count_rx_ = on; }

 private:
  Signal& signal_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<RecordingChannel>> channels_;
  std::atomic<bool> count_rx_{false};
};

// A channel whose queued work is a counter. kEndless never runs out.
class FakeChannel : public NullRpcChannel {
 public:
  // The largest uint64_t, used as a marker and not as an amount: Process compares against it and
  // never subtracts from it.
  static constexpr uint64_t kEndless = ~uint64_t{0};

  // Every visit appends the channel's tag to `visits` when it is given.
  FakeChannel(std::string name, RpcChannelPriority priority, uint64_t pending,
              std::vector<std::string>* visits = nullptr)
      : name_(std::move(name)), priority_(priority), pending_(pending), visits_(visits) {}

  // Runs the smaller of the pending count and the batch, and returns whether work is left. With 10
  // pending and a batch of 4, three visits run 4, 4 and 2 operations, leave 6, 2 and 0, and return
  // true, true and false. A visit with nothing pending is still counted and tagged, runs 0
  // operations and returns false.
  bool Process(size_t max_operations) override {
    ++visits_count_;
    last_batch_ = max_operations;
    if (visits_ != nullptr) visits_->push_back(name_);
    if (pending_ != kEndless) {
      const uint64_t run = pending_ < max_operations ? pending_ : max_operations;
      pending_ -= run;
      operations_run_ += run;
    } else {
      // An endless channel uses its full batch on each visit and its pending count stays
      // untouched.
      operations_run_ += max_operations;
    }
    // Called before the return value is worked out, so a hook that calls set_pending decides the
    // answer: adding work to a channel just drained makes this visit return true.
    if (on_process_) on_process_();
    return pending_ > 0;
  }
  RpcChannelPriority Priority() const override { return priority_; }
  const std::string& Name() const override { return name_; }
  std::string ToString() const override { return name_; }

  // Replaces the count rather than adding to it, and tells no scheduler; the test has to announce
  // the new work itself.
  void set_pending(uint64_t pending) { pending_ = pending; }
  void set_on_process(std::function<void()> f) { on_process_ = std::move(f); }
  uint64_t pending() const { return pending_; }
  uint64_t visits() const { return visits_count_; }
  uint64_t operations_run() const { return operations_run_; }
  size_t last_batch() const { return last_batch_; }

 private:
  std::string name_;
  RpcChannelPriority priority_;
  uint64_t pending_;
  // Not owned and may be null. Several channels can share one vector, which then shows the order
  // in which they were visited; it must outlive their last visit.
  std::vector<std::string>* visits_;
  std::function<void()> on_process_;
  uint64_t visits_count_ = 0;
  uint64_t operations_run_ = 0;
  size_t last_batch_ = 0;
};

// A connection that overrides only the pure operations. ScheduleClose hands
// out a fresh handle from `make_handle` (an empty one once closed) and counts
// the requests.
class FakeConnection : public Connection {
 public:
  using HandleMaker = std::function<TimerHandle()>;

  // Without a make_handle, ScheduleClose still counts requests but returns an empty handle.
  explicit FakeConnection(uint32_t id = 7, HandleMaker make_handle = nullptr)
      : Connection(id, CONNECTION_PRIORITY_NORMAL), make_handle_(std::move(make_handle)) {}

  Status Send(ZynRpcMessage&, RpcStreamPriority) override { return Status(StatusCode::SUCCESS); }
  // Reports success while open but stores nothing, so Close on this double does not reach the
  // channels registered with it.
  bool RegisterChannel(const std::shared_ptr<RpcChannel>&) override { return !closed_; }
  void UnregisterChannel(const std::shared_ptr<RpcChannel>&) override {}
  const zyn::net::Endpoint& GetRemoteEndpoint() const override { return endpoint_; }
  zyn::net::PeerAuthentication GetRemoteAuthentication() const override { return {}; }
  ConnectionInfo GetInfo() const override { return ConnectionInfo{}; }
  // Can be called repeatedly: the connection stays closed and the latest reason replaces the
  // earlier one.
  void Close(CloseReason reason) override {
    closed_ = true;
    close_reason_ = reason;
  }
  // The callback is discarded and will not run on Close; only the return value reflects whether
  // the connection is open.
  bool RegisterOnClose(CloseCallback) override { return !closed_; }
  void SetRpcVersion(quorix::zyn::rpc::RpcVersion) override {}
  // The request is counted before the checks, so close_requests() includes calls made after
  // closing or without a maker. Closing 1 time after 2 requests and then asking again gives a
  // count of 3 and an empty handle.
  TimerHandle ScheduleClose() override {
    ++close_requests_;
    if (closed_ || !make_handle_) return nullptr;
    return make_handle_();
  }

  // The deferred close's action, as a timer callback binds it.
  void CloseUnknown() { Close(CloseReason::UNKNOWN); }

  bool closed() const { return closed_; }
  CloseReason close_reason() const { return close_reason_; }
  int close_requests() const { return close_requests_; }

 private:
  HandleMaker make_handle_;
  zyn::net::Endpoint endpoint_;
  std::atomic<bool> closed_{false};
  CloseReason close_reason_ = CloseReason::UNKNOWN;
  int close_requests_ = 0;
};

}  // namespace zyn::rpc::testing
