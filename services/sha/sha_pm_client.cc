#include "services/sha/sha_pm_client.h"

#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <utility>

#include "platform/runtime/retry_policy.h"
#include "platform/runtime/run_and_wait.h"
#include "quorix/zyn/sha/sha_pm.zyn.h"
#include "rpc/stubs/stub_factory.h"
#include "services/provider/asio_zyn_provider.h"

namespace zyn::sha {

using quorix::zyn::sha::ShaAckMsg;
using quorix::zyn::sha::ShaAckRspMsg;
using quorix::zyn::sha::ShaHeartbeatMsg;
using quorix::zyn::sha::ShaHeartbeatRspMsg;
using quorix::zyn::sha::ShaNotificationMsg;
using quorix::zyn::sha::ShaRegisterMsg;
using Stub = quorix::zyn::sha::ShaPm::Stub;

namespace {

// The delays between registration attempts: a second, doubling up to half a
// minute while the agent stays away (each failed attempt costs the RPC
// library's connection warnings), a second again once a stub is had.
constexpr int64_t kRetryInitialMs = 1000;
constexpr int64_t kRetryMaximumMs = 30000;
constexpr int64_t kStubTimeoutMs = 2000;
constexpr auto kCallDeadline = std::chrono::seconds(10);

// Observes a call whose answer nobody waits for; goes with the call.
template <class Response>
class DroppingObserver : public rpc::CallObserver<Response> {
 public:
  void Next(const Response&) override {}
  void CallStatus(const rpc::Status&) override { delete this; }
};

}  // namespace

uint64_t GetTimestamp() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Everything below runs on the provider's loop, except the constructor.
class ShaPmClient::impl : public std::enable_shared_from_this<impl> {
 public:
  impl(std::string client_name, std::string endpoint)
      : client_name_(std::move(client_name)), endpoint_(std::move(endpoint)), provider_(client_name_ + "-sha") {}

  AsioZynProvider& provider() { return provider_; }

  void Start() {
    started_ = true;
    Connect();
  }

  // Stops; the future is ready once the registration stream has closed
  // (at once without one).
  std::shared_future<void> Stop() {
    started_ = false;
    ++generation_;
    auto closed = std::make_shared<std::promise<void>>();
    std::shared_future<void> done = closed->get_future().share();
    if (stub_) {
      stub_->SetOnStreamDown([closed](rpc::CloseReason) { closed->set_value(); });
    } else {
      closed->set_value();
    }
    DropStub();
    retry_timer_.reset();
    heartbeat_timer_.reset();
    handlers_.clear();
    return done;
  }

  void StartHeartbeat(uint32_t interval_s, uint32_t timeout_s) {
    heartbeat_interval_ = interval_s;
    heartbeat_timeout_ = timeout_s;
    std::weak_ptr<impl> self = weak_from_this();
    heartbeat_timer_ = provider_.timers().ScheduleRepeated(int64_t{interval_s} * 1000000000, [self] {
      if (auto client = self.lock()) client->SendHeartbeat();
    });
    SendHeartbeat();
  }
  void StopHeartbeat() { heartbeat_timer_.reset(); }

  void SetProcessName(const std::string& name) { process_name_ = name; }

  void AddHandler(const std::shared_ptr<NotificationHandler>& handler) {
    handlers_.push_back(handler);
    Reconnect();
  }
  void RemoveHandler(const std::shared_ptr<NotificationHandler>& handler) {
    for (auto it = handlers_.begin(); it != handlers_.end(); ++it) {
      if (*it == handler) {
        handlers_.erase(it);
        Reconnect();
        return;
      }
    }
  }

 private:
  class StreamObserver : public rpc::CallObserver<ShaNotificationMsg> {
   public:
    StreamObserver(std::weak_ptr<impl> client, uint64_t generation, uint64_t registration)
        : client_(std::move(client)), generation_(generation), registration_(registration) {}
    void Next(const ShaNotificationMsg& notification) override {
      if (auto client = client_.lock()) client->Deliver(generation_, notification);
    }
    void CallStatus(const rpc::Status&) override {
      if (auto client = client_.lock()) client->RegistrationEnded(generation_, registration_);
      delete this;
    }

   private:
    std::weak_ptr<impl> client_;
    const uint64_t generation_;
    const uint64_t registration_;
  };

  // Registers anew (the handler set changed): on the stub held, a new
  // registration replaces the old one, which is cancelled; without one, the
  // registration made once the stub comes (its creation or its retry is
  // under way) carries the handlers already.
  void Reconnect() {
    if (!started_ || !stub_) return;
    if (register_call_) register_call_->Cancel();
    register_call_.reset();
    Register(generation_);
  }

  void Connect() {
    retry_timer_.reset();
    if (!started_) return;
    const uint64_t generation = ++generation_;
    std::weak_ptr<impl> self = weak_from_this();
    provider_.rpc().stub_factory().CreateStub<Stub>(
        client_name_, endpoint_, rpc::ClientContext(), zyn::RetryPolicy(1, 1, 1.0, 0), kStubTimeoutMs,
        [self, generation](std::optional<Stub> stub, rpc::StubCreationStatus status) {
          if (auto client = self.lock()) client->OnStub(generation, std::move(stub), status);
        });
  }

  void OnStub(uint64_t generation, std::optional<Stub> stub, rpc::StubCreationStatus status) {
    if (generation != generation_ || !started_) return;
    if (status != rpc::CREATED || !stub) {
      ScheduleRetry();
      return;
    }
    stub_ = std::move(stub);
    retry_policy_.Reset();
    std::weak_ptr<impl> self = weak_from_this();
    stub_->SetOnStreamDown([self, generation](rpc::CloseReason) {
      if (auto client = self.lock()) client->StreamEnded(generation);
    });
    if (Register(generation)) SendHeartbeat();
  }

  // Opens the registration stream on the stub held with the handlers'
  // subscriptions; false (the stream counts as ended) when it cannot.
  bool Register(uint64_t generation) {
    std::weak_ptr<impl> self = weak_from_this();
    ShaRegisterMsg registration;
    registration.set_client(client_name_);
    registration.set_process(process_name_);
    registration.set_pid(static_cast<uint32_t>(::getpid()));
    for (const auto& handler : handlers_) {
      for (const auto& notification : handler->subscriptions()) {
        auto* subscription = registration.add_subscriptions();
        subscription->set_handler(handler->name());
        subscription->set_type(notification->type());
        if (auto* collect = dynamic_cast<const CollectMetricNotification*>(notification.get())) {
          subscription->set_key(collect->key());
          subscription->set_interval(collect->interval());
        }
      }
    }
    auto* observer = new StreamObserver(self, generation, ++registration_);
    register_call_ = stub_->Register(registration, observer);
    if (!register_call_) {
      delete observer;
      StreamEnded(generation);
      return false;
    }
    return true;
  }

  // A registration ended; only the current one's end is the stream's.
  void RegistrationEnded(uint64_t generation, uint64_t registration) {
    if (registration == registration_) StreamEnded(generation);
  }

  void StreamEnded(uint64_t generation) {
    if (generation != generation_ || !started_) return;
    ++generation_;
    register_call_.reset();
    stub_.reset();
    ScheduleRetry();
  }

  // Ends the registration call before its stream closes with the stub: a
  // call that is still open when its stream goes is a failed call.
  void DropStub() {
    if (register_call_) register_call_->Cancel();
    register_call_.reset();
    stub_.reset();
  }

  void ScheduleRetry() {
    if (!started_) return;
    std::weak_ptr<impl> self = weak_from_this();
    retry_timer_ = provider_.timers().Schedule(retry_policy_.NextDelay() * 1000000, [self] {
      if (auto client = self.lock()) client->Connect();
    });
  }

  void Deliver(uint64_t generation, const ShaNotificationMsg& message) {
    if (generation != generation_ || !stub_) return;
    std::shared_ptr<Notification> notification;
    if (message.type() == COLLECT_METRIC) {
      notification = std::make_shared<CollectMetricNotification>(message.key(), 0, message.text());
    } else {
      notification = std::make_shared<Notification>(message.type(), message.text());
    }
    ShaAckMsg ack;
    ack.set_process(process_name_);
    for (const auto& handler : handlers_) {
      if (handler->name() != message.handler() || !handler->function()) continue;
      for (const auto& answer : handler->function()(NotificationList{notification})) {
        auto* collect = dynamic_cast<const CollectMetricNotificationAck*>(answer.get());
        if (!collect) continue;
        auto* entry = ack.add_acks();
        entry->set_id(message.id());
        entry->set_text(collect->text());
        entry->set_key(collect->key());
        if (collect->metric()) *entry->mutable_metric() = *collect->metric();
      }
    }
    if (ack.acks_size() == 0) return;
    auto* observer = new DroppingObserver<ShaAckRspMsg>();
    if (!stub_->Acknowledge(ack, observer)) delete observer;
  }

  void SendHeartbeat() {
    if (!stub_ || heartbeat_interval_ == 0 || !heartbeat_timer_) return;
    ShaHeartbeatMsg heartbeat;
    heartbeat.set_process(process_name_);
    heartbeat.set_pid(static_cast<uint32_t>(::getpid()));
    heartbeat.set_interval(heartbeat_interval_);
    heartbeat.set_timeout(heartbeat_timeout_);
    heartbeat.set_sequence(++heartbeat_sequence_);
    auto* observer = new DroppingObserver<ShaHeartbeatRspMsg>();
    if (!stub_->Heartbeat(heartbeat, observer)) delete observer;
  }

  const std::string client_name_;
  const std::string endpoint_;
  std::string process_name_;
  bool started_ = false;
  uint64_t generation_ = 0;
  uint64_t registration_ = 0;  // numbers the registrations
  std::optional<Stub> stub_;
  rpc::CallChannel::CallHandle register_call_;  // the registration stream of stub_
  std::vector<std::shared_ptr<NotificationHandler>> handlers_;
  TimerHandle retry_timer_;
  RetryPolicy retry_policy_{kRetryInitialMs, kRetryMaximumMs, 2.0, RetryPolicy::kUnlimited};
  TimerHandle heartbeat_timer_;
  uint32_t heartbeat_interval_ = 0;
  uint32_t heartbeat_timeout_ = 0;
  uint64_t heartbeat_sequence_ = 0;
  // Last: destroyed first, so no callback of its loop outlives the state.
  AsioZynProvider provider_;
};

namespace {

// Runs `fn` on the client's loop and waits for it.
void OnLoop(AsioZynProvider& provider, std::function<void()> fn) {
  if (!RunAndWait(provider.dispatcher(), std::move(fn), std::chrono::steady_clock::now() + kCallDeadline)) {
    throw std::runtime_error("ShaPmClient: the client's loop did not answer");
  }
}

}  // namespace

ShaPmClient::ShaPmClient(std::string client_name, std::string agent_endpoint)
    : impl_(std::make_shared<impl>(std::move(client_name), std::move(agent_endpoint))) {
  impl_->provider().RunAsync();
}

ShaPmClient::~ShaPmClient() {
  try {
    Stop();
  } catch (const std::exception&) {
  }
}

void ShaPmClient::SetProcessName(const std::string& name) {
  OnLoop(impl_->provider(), [this, name] { impl_->SetProcessName(name); });
}

void ShaPmClient::Start() {
  OnLoop(impl_->provider(), [this] { impl_->Start(); });
}

void ShaPmClient::StartProcessHeartbeat(uint32_t interval_s, uint32_t timeout_s) {
  OnLoop(impl_->provider(), [this, interval_s, timeout_s] { impl_->StartHeartbeat(interval_s, timeout_s); });
}

void ShaPmClient::StopProcessHeartbeat() {
  OnLoop(impl_->provider(), [this] { impl_->StopHeartbeat(); });
}

void ShaPmClient::RegisterNotificationHandler(const std::shared_ptr<NotificationHandler>& handler) {
  OnLoop(impl_->provider(), [this, handler] { impl_->AddHandler(handler); });
}

void ShaPmClient::UnregisterNotificationHandler(const std::shared_ptr<NotificationHandler>& handler) {
  OnLoop(impl_->provider(), [this, handler] { impl_->RemoveHandler(handler); });
}

void ShaPmClient::Stop() {
  if (stopped_) return;
  stopped_ = true;
  std::shared_future<void> closed;
  OnLoop(impl_->provider(), [this, &closed] { closed = impl_->Stop(); });
  // The cancellation and the stream's close that the stop queued (the close
  // runs once the last holder of the stream, the cancelled call among them,
  // has let go) end before the shut-down closes the connection under them.
  if (closed.valid()) closed.wait_for(kCallDeadline);
  impl_->provider().Shutdown();
  impl_->provider().StopAndWait();
}

}  // namespace zyn::sha
