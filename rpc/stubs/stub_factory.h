// zyn::rpc::StubFactory: turns an endpoint text and a service into a typed
// client stub. A creation asks the transport for a connection to the
// endpoint (a network URI, a "zyn://" endpoint id or a "service://" name),
// opens a client channel for the stub's service on it, retries failed
// attempts with the delays of the caller's retry policy, enforces the
// caller's deadline and delivers the stub, or the news that none could be
// made, at most once.
//
// Two forms:
//   - CreateStub returns at once; the result callback is posted to the
//     provider's user dispatcher, never called inside CreateStub. The
//     creation keeps itself alive through what it has pending (the current
//     attempt and the retry timer hold it; the deadline timer holds it only
//     weakly), so the caller keeps nothing.
//   - StubCreator::CreateSync blocks the calling thread until a stub exists,
//     the deadline passes or no attempt is left. The caller builds the
//     creator itself with make_shared and holds it; every callback holds it
//     weakly. The calling thread must not be the provider's loop thread,
//     which runs the callbacks that finish the creation.
//
// What the factory needs of a stub type `Stub` (the generated stubs): a
// constructor (client name, endpoint text, ClientContext, channel), copying,
// and its service's names as Stub::kFullName and Stub::kShortName.
//
// The factory owns no thread and holds only references; it lives as long as
// the RPC provider that builds it. CreateStub and CreateSync may be called
// from any thread; everything after the first request runs on the provider's
// loop (transport answers, channel callbacks, timers). The creator's mutex is
// held while a request is made and a timer scheduled, which relies on the
// transport and the timer factory never calling back inline.
#pragma once

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/system/error_code.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/lock_types.hpp>
#include <boost/thread/mutex.hpp>

#include "logging/logger.h"
#include "platform/net/endpoint.h"
#include "platform/runtime/dispatcher.h"
#include "platform/runtime/retry_policy.h"
#include "platform/runtime/timer.h"
#include "rpc/connection/channel_factory.h"
#include "rpc/connection/connection.h"
#include "rpc/connection/rpc_channel.h"
#include "rpc/connection/rpc_channel_options.h"
#include "rpc/transport/transport.h"
#include "rpc/wire/call_context.h"
#include "rpc/wire/rpc_log.h"
#include "rpc/wire/status.h"

namespace zyn::rpc {

// The status handed to a result callback with the optional stub.
enum StubCreationStatus : int {
  CREATED = 0,      // the stub is present
  NOT_CREATED = 1,  // no stub: deadline passed, transport shut down, or no attempt left
};

// "CREATED", "NOT_CREATED"; "<StubCreationStatus::INVALID>" otherwise.
inline const char* StubCreationStatusToCStr(StubCreationStatus status) {
  switch (status) {
    case CREATED:
      return "CREATED";
    case NOT_CREATED:
      return "NOT_CREATED";
  }
  return "<StubCreationStatus::INVALID>";
}

class StubFactory {
 public:
  class ChannelCreator;
  template <typename Stub>
  class StubCreator;

  template <typename Stub>
  using ResultCallback = std::function<void(std::optional<Stub>, StubCreationStatus)>;

  StubFactory(TransportInterface& transport, ChannelFactory& channel_factory, zyn::Dispatcher& dispatcher,
              zyn::TimerFactory& timers)
      : transport_(transport), channel_factory_(channel_factory), dispatcher_(dispatcher), timers_(timers) {}
  ~StubFactory() = default;

  StubFactory(const StubFactory&) = delete;
  StubFactory& operator=(const StubFactory&) = delete;

  // Starts the creation of a `Stub` for `endpoint` and returns. `callback`
  // is posted to the user dispatcher at most once, with (stub, CREATED) or
  // (nullopt, NOT_CREATED). `timeout_ms` counts from now; 0 or less means
  // no deadline. The retry policy is copied and never reset: its attempts
  // count over the whole creation.
  template <typename Stub>
  void CreateStub(const std::string& client_name, const std::string& endpoint, const ClientContext& context,
                  const zyn::RetryPolicy& retry_policy, int64_t timeout_ms, ResultCallback<Stub> callback);

  // As CreateStub, with every attempt made on the registered connection
  // `connection_id` only (the one a keeper or connector reported up):
  // `endpoint` names the peer in the logs and the stub but is not resolved,
  // so no other connection that announces the same name can answer. An
  // attempt fails once that connection is gone.
  template <typename Stub>
  void CreateStubOnConnection(uint32_t connection_id, const std::string& client_name, const std::string& endpoint,
                              const ClientContext& context, const zyn::RetryPolicy& retry_policy, int64_t timeout_ms,
                              ResultCallback<Stub> callback);

  // The channel options of every creation: normal priority, receive window
  // 0, the RPC version left to negotiation.
  static RpcChannelOptions DefaultChannelOptions() { return RpcChannelOptions(); }

  TransportInterface& transport() { return transport_; }
  ChannelFactory& channel_factory() { return channel_factory_; }
  zyn::Dispatcher& dispatcher() { return dispatcher_; }
  // Readable so that users of CreateSync can build their StubCreator.
  zyn::TimerFactory& timers() { return timers_; }

 private:
  TransportInterface& transport_;
  ChannelFactory& channel_factory_;
  zyn::Dispatcher& dispatcher_;  // user dispatcher: every result callback is posted here
  zyn::TimerFactory& timers_;    // deadline and retry timers
};

// One channel request: a connection from the transport, the flow-control
// coherence check, then a new client channel opened on the connection. The
// channel callback gets (success, channel) once the peer acknowledged the
// stream, or the error of whichever step failed. Always held by shared
// pointer: the transport's pending answer keeps it alive.
class StubFactory::ChannelCreator : public std::enable_shared_from_this<StubFactory::ChannelCreator> {
 public:
  using ChannelCallback = RpcChannel::ActivationCallback;

  ChannelCreator(zyn::net::Endpoint endpoint, std::string service, ChannelFactory& channel_factory,
                 RpcChannelOptions options, ChannelCallback callback);

  // Makes the attempt on the registered connection `id` only.
  void BindToConnection(uint32_t id) { connection_id_ = id; }

  // Asks `transport` for a connection; the answer comes later, on the
  // transport's network dispatcher. With the creation's `deadline` (the time
  // left of it), a name that nobody announced is waited for no longer.
  void Create(TransportInterface& transport, std::optional<std::chrono::milliseconds> deadline = std::nullopt);

  // The transport's answer. Failures call the channel callback inline; a
  // channel factory that throws boost::bad_weak_ptr (its provider is going
  // away) fails the attempt with operation_canceled.
  void ConnectHandler(const boost::system::error_code& ec, const std::shared_ptr<Connection>& connection);

 private:
  ChannelFactory& channel_factory_;
  const zyn::net::Endpoint endpoint_;
  const std::string service_;
  const RpcChannelOptions options_;
  ChannelCallback callback_;
  std::optional<uint32_t> connection_id_;
};

// One creation of a `Stub`. Its state is three flags under `mutex_`:
// `done_` (a channel result was taken in and no retry is pending),
// `timed_out_` (the deadline passed) and, for the synchronous form,
// `returned_` (CreateSync has given its answer). The result is delivered
// only by whichever of the channel result and the deadline comes first.
template <typename Stub>
class StubFactory::StubCreator : public std::enable_shared_from_this<StubFactory::StubCreator<Stub>> {
 public:
  using Callback = ResultCallback<Stub>;

  StubCreator(std::string client_name, std::string endpoint, const ClientContext& context,
              const zyn::RetryPolicy& retry_policy, int64_t timeout_ms, StubFactory& factory,
              const RpcChannelOptions& channel_options, zyn::TimerFactory& timers);
  ~StubCreator();

  StubCreator(const StubCreator&) = delete;
  StubCreator& operator=(const StubCreator&) = delete;

  // Blocks until a stub exists (returned), or the deadline passed or the
  // attempts ended (nullopt); nullopt at once for channel options that do
  // not validate. Call once, from a thread other than the provider's loop.
  // The wait is an interruption point of a boost::thread: an interruption
  // request ends it with boost::thread_interrupted.
  std::optional<Stub> CreateSync();

  // "RpcStubCreator[<short name>, <endpoint>, <client name>]".
  const std::string& name() const { return name_; }

 private:
  friend class StubFactory;
  using Self = StubCreator<Stub>;
  using Lock = boost::unique_lock<boost::mutex>;

  // All of these run with `mutex_` held.
  // False, after an ERROR line, when the channel options do not validate:
  // no attempt could succeed, so the creation ends at once. (CreateStub
  // always uses the default options.)
  bool ChannelOptionsValid() const;
  void ScheduleTimeoutTimer();
  void DoRequestChannel();
  bool RequestChannel();
  void PostCallback(std::optional<Stub> stub, StubCreationStatus status);
  Stub MakeStub();

  // Retry-timer callbacks: asynchronous (strong self) and synchronous (weak).
  void RequestRpcChannel();
  static void RequestRpcChannelW(const std::weak_ptr<Self>& weak, const std::string& name);
  // The result of one attempt; OnChannel_ is the synchronous form's entry.
  void OnChannel(const boost::system::error_code& ec, const std::shared_ptr<RpcChannel>& channel);
  static void OnChannel_(const std::weak_ptr<Self>& weak, const std::string& name, const boost::system::error_code& ec,
                         const std::shared_ptr<RpcChannel>& channel);
  static void TimeoutReached_(const std::weak_ptr<Self>& weak, const std::string& name);

  StubFactory& factory_;
  zyn::TimerFactory& timers_;
  boost::mutex mutex_;
  const std::string name_;
  const std::string client_name_;
  const std::string endpoint_;
  const ClientContext context_;
  zyn::RetryPolicy retry_policy_;
  const int64_t timeout_;  // milliseconds; <= 0: no deadline
  // When the deadline passes; set by ScheduleTimeoutTimer.
  std::chrono::steady_clock::time_point deadline_at_;
  Callback callback_;  // empty in the synchronous form and once posted
  bool sync_ = true;   // cleared by CreateStub before the first request
  boost::condition_variable cond_;
  bool timed_out_ = false;
  zyn::TimerHandle retry_timer_;
  zyn::TimerHandle timeout_timer_;
  bool done_ = false;
  bool returned_ = false;
  std::shared_ptr<RpcChannel> channel_;  // opened, not yet turned into a stub
  const RpcChannelOptions channel_options_;
  std::optional<uint32_t> connection_id_;  // the only connection attempts use
};

// The stub factory of an RPC provider: the StubFactoryMaker that the layers
// above hand to AsioZynRpcProvider (rpc/transport/asio_zyn_rpc_provider.h).
std::shared_ptr<StubFactory> MakeStubFactory(TransportInterface& transport, ChannelFactory& channel_factory,
                                             zyn::Dispatcher& dispatcher, zyn::TimerFactory& timers);

// --- StubFactory -------------------------------------------------------------

template <typename Stub>
void StubFactory::CreateStub(const std::string& client_name, const std::string& endpoint, const ClientContext& context,
                             const zyn::RetryPolicy& retry_policy, int64_t timeout_ms, ResultCallback<Stub> callback) {
  auto creator = std::make_shared<StubCreator<Stub>>(client_name, endpoint, context, retry_policy, timeout_ms, *this,
                                                     DefaultChannelOptions(), timers_);
  ZYN_RPC_LOG(zyn::DEBUG).put("%s Initiating stub creation", creator->name_.c_str());
  typename StubCreator<Stub>::Lock lock(creator->mutex_);
  creator->sync_ = false;
  creator->callback_ = std::move(callback);
  creator->ScheduleTimeoutTimer();
  creator->DoRequestChannel();
}

template <typename Stub>
void StubFactory::CreateStubOnConnection(uint32_t connection_id, const std::string& client_name,
                                         const std::string& endpoint, const ClientContext& context,
                                         const zyn::RetryPolicy& retry_policy, int64_t timeout_ms,
                                         ResultCallback<Stub> callback) {
  auto creator = std::make_shared<StubCreator<Stub>>(client_name, endpoint, context, retry_policy, timeout_ms, *this,
                                                     DefaultChannelOptions(), timers_);
  ZYN_RPC_LOG(zyn::DEBUG)
      .put("%s Initiating stub creation on connection %u", creator->name_.c_str(),
           static_cast<unsigned>(connection_id));
  typename StubCreator<Stub>::Lock lock(creator->mutex_);
  creator->sync_ = false;
  creator->connection_id_ = connection_id;
  creator->callback_ = std::move(callback);
  creator->ScheduleTimeoutTimer();
  creator->DoRequestChannel();
}

// --- StubCreator -------------------------------------------------------------

template <typename Stub>
StubFactory::StubCreator<Stub>::StubCreator(std::string client_name, std::string endpoint, const ClientContext& context,
                                            const zyn::RetryPolicy& retry_policy, int64_t timeout_ms,
                                            StubFactory& factory, const RpcChannelOptions& channel_options,
                                            zyn::TimerFactory& timers)
    : factory_(factory),
      timers_(timers),
      name_(std::string("RpcStubCreator[") + Stub::kShortName + ", " + endpoint + ", " + client_name + "]"),
      client_name_(std::move(client_name)),
      endpoint_(std::move(endpoint)),
      context_(context),
      retry_policy_(retry_policy),
      timeout_(timeout_ms),
      channel_options_(channel_options) {}

template <typename Stub>
StubFactory::StubCreator<Stub>::~StubCreator() {
  try {
    Lock lock(mutex_);
    channel_.reset();
  } catch (const std::exception& e) {
    ZYN_RPC_LOG(zyn::FATAL).tag("errorCode:RPC9999").put("Exception in %s: %s", "~StubCreator", e.what());
    std::abort();
  } catch (...) {
    ZYN_RPC_LOG(zyn::FATAL).tag("errorCode:RPC9999").put("Exception in %s", "~StubCreator");
    std::abort();
  }
}

template <typename Stub>
bool StubFactory::StubCreator<Stub>::ChannelOptionsValid() const {
  const Status status = channel_options_.Validate();
  if (status.ok()) return true;
  ZYN_RPC_LOG(zyn::ERROR)
      .put("%s Invalid channel options, no stub created: %s", name_.c_str(), status.ToString().c_str());
  return false;
}

template <typename Stub>
void StubFactory::StubCreator<Stub>::ScheduleTimeoutTimer() {
  if (timeout_ > 0) {
    ZYN_RPC_LOG(zyn::DEBUG).put("%s Scheduling stub creation timeout of %" PRId64 " ms", name_.c_str(), timeout_);
    deadline_at_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_);
    std::weak_ptr<Self> weak = this->shared_from_this();
    timeout_timer_ = timers_.Schedule(timeout_ * 1000000, [weak, name = name_] { TimeoutReached_(weak, name); });
  } else {
    ZYN_RPC_LOG(zyn::DEBUG).put("%s Stub creation timeout is infinite", name_.c_str());
  }
}

template <typename Stub>
void StubFactory::StubCreator<Stub>::DoRequestChannel() {
  ZYN_RPC_LOG(zyn::DEBUG).put("%s Requesting new channel", name_.c_str());
  ChannelCreator::ChannelCallback callback;
  if (sync_) {
    std::weak_ptr<Self> weak = this->shared_from_this();
    callback = [weak, name = name_](const boost::system::error_code& ec, const std::shared_ptr<RpcChannel>& channel) {
      OnChannel_(weak, name, ec, channel);
    };
  } else {
    callback = [self = this->shared_from_this()](const boost::system::error_code& ec,
                                                 const std::shared_ptr<RpcChannel>& channel) {
      self->OnChannel(ec, channel);
    };
  }
  std::string error;
  std::optional<zyn::net::Endpoint> endpoint = zyn::net::Endpoint::Parse(endpoint_, &error);
  if (!endpoint) {
    // Text that is no endpoint fails the attempt like an unreachable one;
    // the answer is posted, as the transport's would be.
    ZYN_RPC_LOG(zyn::ERROR).put("%s Invalid endpoint: %s", name_.c_str(), error.c_str());
    factory_.dispatcher_.Post([callback = std::move(callback)] {
      callback(boost::system::errc::make_error_code(boost::system::errc::invalid_argument), nullptr);
    });
    return;
  }
  auto creator = std::make_shared<ChannelCreator>(std::move(*endpoint), Stub::kFullName, factory_.channel_factory_,
                                                  channel_options_, std::move(callback));
  if (connection_id_) creator->BindToConnection(*connection_id_);
  std::optional<std::chrono::milliseconds> left;
  if (timeout_ > 0) {
    // The attempt waits for a name no longer than the creation's deadline.
    left = std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      deadline_at_ - std::chrono::steady_clock::now()));
  }
  creator->Create(factory_.transport_, left);
}

template <typename Stub>
bool StubFactory::StubCreator<Stub>::RequestChannel() {
  if (factory_.transport_.IsShutdown()) {
    ZYN_RPC_LOG(zyn::WARNING).put("%s Transport is shutdown. Not scheduling channel request.", name_.c_str());
    return false;
  }
  const int64_t delay = retry_policy_.NextDelay();
  if (delay < 0) {
    ZYN_RPC_LOG(zyn::DEBUG).put("%s Maximum number of attempts reached", name_.c_str());
    return false;
  }
  ZYN_RPC_LOG(zyn::DEBUG).put("%s Scheduling channel request in %" PRId64 " ms", name_.c_str(), delay);
  if (sync_) {
    std::weak_ptr<Self> weak = this->shared_from_this();
    retry_timer_ = timers_.Schedule(delay * 1000000, [weak, name = name_] { RequestRpcChannelW(weak, name); });
  } else {
    retry_timer_ = timers_.Schedule(delay * 1000000, [self = this->shared_from_this()] { self->RequestRpcChannel(); });
  }
  return true;
}

template <typename Stub>
void StubFactory::StubCreator<Stub>::RequestRpcChannel() {
  Lock lock(mutex_);
  DoRequestChannel();
}

template <typename Stub>
void StubFactory::StubCreator<Stub>::RequestRpcChannelW(const std::weak_ptr<Self>& weak, const std::string& name) {
  std::shared_ptr<Self> self = weak.lock();
  if (!self) {
    ZYN_RPC_LOG(zyn::DEBUG).put("%s Ignoring channel request callback - already destroyed", name.c_str());
    return;
  }
  Lock lock(self->mutex_);
  self->DoRequestChannel();
}

template <typename Stub>
void StubFactory::StubCreator<Stub>::OnChannel(const boost::system::error_code& ec,
                                               const std::shared_ptr<RpcChannel>& channel) {
  ZYN_RPC_LOG(zyn::DEBUG)
      .put("%s Got channel callback with status %i-%s", name_.c_str(), ec.value(), ec.message().c_str());
  Lock lock(mutex_);
  if (sync_ && returned_) {
    // CreateSync has answered without this attempt: nobody will use its
    // channel, which would otherwise stay open on the connection.
    if (!ec && channel) {
      ZYN_RPC_LOG(zyn::WARNING).put("%s Close Channel - Active handler invoked after stub timeout", name_.c_str());
      channel->Close(CloseReason::ACK_STREAM_TIMEOUT);
    }
    return;
  }
  done_ = true;
  if (!ec) {
    channel_ = channel;
    timeout_timer_.reset();
  }
  if (sync_) {
    cond_.notify_one();
    return;
  }
  if (timed_out_) {
    ZYN_RPC_LOG(zyn::DEBUG).put("%s Ignoring channel callback - already timed out", name_.c_str());
    if (!ec && channel) {
      ZYN_RPC_LOG(zyn::WARNING).put("%s Close Channel - Active handler invoked after stub timeout", name_.c_str());
      channel->Close(CloseReason::ACK_STREAM_TIMEOUT);
    }
    return;
  }
  if (ec || !channel_) {
    done_ = false;
    if (RequestChannel()) return;
    done_ = true;
    PostCallback(std::nullopt, NOT_CREATED);
    return;
  }
  PostCallback(MakeStub(), CREATED);
}

template <typename Stub>
void StubFactory::StubCreator<Stub>::OnChannel_(const std::weak_ptr<Self>& weak, const std::string& name,
                                                const boost::system::error_code& ec,
                                                const std::shared_ptr<RpcChannel>& channel) {
  if (std::shared_ptr<Self> self = weak.lock()) {
    self->OnChannel(ec, channel);
    return;
  }
  ZYN_RPC_LOG(zyn::DEBUG).put("%s Ignoring channel callback - already destroyed", name.c_str());
  if (!ec && channel) {
    ZYN_RPC_LOG(zyn::WARNING)
        .put("%s Close Channel - Active handler invoked after stub creator destroyed", name.c_str());
    channel->Close(CloseReason::ACK_STREAM_TIMEOUT);
  }
}

template <typename Stub>
void StubFactory::StubCreator<Stub>::TimeoutReached_(const std::weak_ptr<Self>& weak, const std::string& name) {
  std::shared_ptr<Self> self = weak.lock();
  if (!self) {
    ZYN_RPC_LOG(zyn::DEBUG).put("%s Ignoring timeout callback - already destroyed", name.c_str());
    return;
  }
  ZYN_RPC_LOG(zyn::DEBUG).put("%s Timeout reached (%" PRId64 " ms)", name.c_str(), self->timeout_);
  Lock lock(self->mutex_);
  self->timed_out_ = true;
  if (self->sync_) {
    self->cond_.notify_one();
    return;
  }
  if (!self->done_) {
    self->PostCallback(std::nullopt, NOT_CREATED);
  } else {
    ZYN_RPC_LOG(zyn::DEBUG).put("%s Ignoring timeout callback - already done", name.c_str());
  }
}

template <typename Stub>
void StubFactory::StubCreator<Stub>::PostCallback(std::optional<Stub> stub, StubCreationStatus status) {
  if (status == CREATED) {
    ZYN_RPC_LOG(zyn::DEBUG).put("%s Successfully created stub", name_.c_str());
  } else {
    ZYN_RPC_LOG(zyn::DEBUG).put("%s Failed to create stub in time", name_.c_str());
  }
  Callback callback = std::move(callback_);
  callback_ = nullptr;
  if (!callback) return;
  factory_.dispatcher_.Post([callback = std::move(callback), stub = std::move(stub), status]() mutable {
    callback(std::move(stub), status);
  });
}

template <typename Stub>
Stub StubFactory::StubCreator<Stub>::MakeStub() {
  std::shared_ptr<RpcChannel> channel = std::move(channel_);
  channel_.reset();
  return Stub(client_name_, endpoint_, context_, std::move(channel));
}

template <typename Stub>
std::optional<Stub> StubFactory::StubCreator<Stub>::CreateSync() {
  ZYN_RPC_LOG(zyn::DEBUG).put("%s Initiating stub creation", name_.c_str());
  Lock lock(mutex_);
  // Whatever ends the wait (a result, the deadline, an interruption), later
  // callbacks must find the answer given.
  struct MarkReturned {
    bool& returned;
    ~MarkReturned() { returned = true; }
  } mark{returned_};
  if (!ChannelOptionsValid()) return std::nullopt;
  ScheduleTimeoutTimer();
  DoRequestChannel();
  for (;;) {
    ZYN_RPC_LOG(zyn::TRACE).put("%s Waiting on condition variable", name_.c_str());
    cond_.wait(lock, [this] { return timed_out_ || done_; });
    if (timed_out_) {
      if (done_ && channel_) break;
      ZYN_RPC_LOG(zyn::DEBUG).put("%s Failed to create stub in time", name_.c_str());
      return std::nullopt;
    }
    if (channel_) break;
    done_ = false;
    if (!RequestChannel()) return std::nullopt;
  }
  ZYN_RPC_LOG(zyn::DEBUG).put("%s Successfully created stub", name_.c_str());
  return MakeStub();
}

}  // namespace zyn::rpc
