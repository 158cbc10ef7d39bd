/*
 * Links one event source to an alarms provider: it keeps a connection up, creates a stub over it,
 * fetches host data and then subscribes, and the provider sends its sync requests on that
 * subscription. These steps run as callbacks on the provider's loop, in that order, with retries
 * between them. Event reports may come from other threads; the latest state of an alarm instance
 * stays in a map until its call is answered and goes out again on a later stub if need be. A mutex
 * guards the stub, the DPU id and that map. A generation number, changed whenever a stub is stored
 * or dropped, lets late timers and callbacks be told from current ones.
 */
#include "monitoring/alarms_provider_communicator.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "monitoring/event_source.h"
#include "monitoring/log.h"
#include "monitoring/reporting_mgr.h"
#include "platform/nicaid/nicaid.h"
#include "platform/runtime/retry_policy.h"
#include "platform/runtime/run_and_wait.h"
#include "platform/runtime/timer.h"
#include "proto/util/uuid_msg.h"
#include "quorix/zyn/monitoring/monitoring.zyn.h"
#include "rpc/connection/connection_info.h"
#include "rpc/stubs/stub_factory.h"
#include "rpc/transport/asio_zyn_rpc_provider.h"
#include "rpc/transport/connection_manager.h"
#include "rpc/wire/call_observer.h"
#include "rpc/wire/status.h"

namespace zyn::monitoring {

namespace mon = quorix::zyn::monitoring;
using Stub = mon::MonitoringProviderService::Stub;

namespace {

// Retry policies and options give milliseconds, while the timers take nanoseconds: a delay of 1000
// is scheduled as 1000000000.
constexpr int64_t kNsPerMs = 1000000;

// The connection, its reconnects, the stub, the host data and the subscription use the same
// numbers, but each has its own policy object, so resetting one leaves the backoff of the others
// alone.
zyn::RetryPolicy ConnectionRetryPolicy() { return zyn::RetryPolicy(1000, 5000, 2.0, zyn::RetryPolicy::kUnlimited); }
zyn::RetryPolicy StubRetryPolicy() { return ConnectionRetryPolicy(); }

// The canonical text of a uuid message that is present; empty when absent.
std::string PresentUuidText(bool present, const quorix::zyn::UuidMsg& msg) {
  return present ? MsgToUuidText(msg) : std::string();
}

// Init passes the result to put() as the format, with the source id as the one argument, so a text
// added here needs exactly one %s.
const char* PersonaText(const std::string& persona) {
  if (persona == "1") return "Node type is smartnic host: %s";
  if (persona == "2") return "Node type is smartnic: %s";
  if (persona == "3") return "Node type is other: %s";
  return "Node type is unknown: %s";
}

}  // namespace

// Lives in a shared object apart from the communicator, so a callback that fires late locks a weak
// pointer and finds either a live state or nothing. weak_from_this gives an empty pointer inside a
// constructor, which is why Init is a separate step after make_shared.
class AlarmsProviderCommunicator::State : public std::enable_shared_from_this<AlarmsProviderCommunicator::State> {
 public:
  // client_id_ and stub_endpoint_ are copied from source_id_ and options_, so those two members
  // must stay declared ahead of them. Init later replaces the three strings with the SmartNIC
  // forms.
  State(EventSource& event_source, AsioZynProvider& provider, std::string source_id, Options options)
      : event_source_(event_source),
        provider_(provider),
        options_(std::move(options)),
        source_id_(std::move(source_id)),
        client_id_(source_id_),
        stub_endpoint_(options_.endpoint) {}

  // Construction steps after the state is shared (callbacks hold it weakly).
  void Init();
  // Ends every timer, the connection and the stub; on the loop or with the
  // loop stopped.
  void Stop();

  // True means that the report was handed to the stub, not that it arrived. False for want of a
  // DPU id or a stub still leaves the report stored for a later flush; false on an inactive link
  // stores nothing.
  bool SendEventReport(const ReportedEventPtr& event);
  bool RequestSourceSync();
  // Empty until host data has been answered. Returned as a copy made under the lock, because the
  // loop rewrites the string with later answers.
  std::string GetDpuId() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sn_uuid_;
  }
  // Counts reports in flight as well as waiting ones, since an entry leaves the map only when
  // ReportDone erases it.
  std::size_t undelivered_count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return undelivered_.size();
  }

  const std::string& source_id() const { return source_id_; }
  bool active() const { return active_; }
  AsioZynProvider& provider() { return provider_; }
  const Options& options() const { return options_; }

  // The observers are nested so that they can reach the private loop methods below.
  class ClientLibraryService;
  class GetHostDataObserver;
  class SendMsgObserver;
  class ProcessEventReportObserver;
  class ForwardSyncObserver;

 private:
  // (feature id, event type id, entity): one alarm instance of the source.
  using Key = std::tuple<uint16_t, uint16_t, boost::uuids::uuid>;
  // The latest state of one alarm instance that is not known to be delivered. A newer event for
  // the same key overwrites it, so a raise and a clear that both happen while there is no stub end
  // up as one report, the clear.
  struct Undelivered {
    bool status = false;
    std::string context;
    uint64_t seq = 0;      // the report that made this state; newer ones are higher
    uint64_t sent_on = 0;  // the stub generation it is in flight on; 0: none
    // Kept before the DPU id was known: its context's "dpu_id" is written
    // again when it is sent.
    bool dpu_pending = false;
  };

  // Loop thread.
  void ConnectWithAlarmsProvider(const std::string& endpoint);
  void OnConnectionUp(const rpc::ConnectionInfo& info);
  void OnConnectionClosed(const zyn::net::Endpoint& endpoint, rpc::CloseReason reason);
  void GetAlarmsProviderStub();
  void StubCreateDone(const std::optional<Stub>& stub, rpc::StubCreationStatus status);
  void OnStreamDown(uint64_t generation, rpc::CloseReason reason);
  void GetHostData(uint64_t generation);
  void HostDataAnswered(uint64_t generation, const mon::MonitoringHostDataResponseMsg& answer);
  void HostDataFailed(uint64_t generation);
  void RegainHostData(uint64_t generation);
  void SubscribeAfterNodeIdUpdate(uint64_t generation);
  void SubscribeToAlarmsProvider(uint64_t generation);
  // A request from the provider shows that the subscription works, so the next loss starts again
  // from the first retry delay.
  void SubscriptionAnswered() { subscribe_retry_policy_.Reset(); }
  void SubscriptionEnded(uint64_t generation);
  void ServeRequest(const mon::MonitoringSubClientRequestMsg& request);
  bool SendScResponse(mon::MonitoringSubClientResponseMsg& response);
  // Whether `generation` names the stub held now (and the link is wanted).
  bool Current(uint64_t generation);
  // Schedules `fn` after `delay_ms` on the loop, holding this state weakly.
  zyn::TimerHandle After(int64_t delay_ms, void (State::*fn)(uint64_t), uint64_t generation);
  // Sends every undelivered report and a remembered sync request; with
  // `mutex_` held.
  void FlushLocked();
  // Like SendForwardSyncLocked, needs mutex_ held and stub_ set: both dereference the stub without
  // testing it.
  void SendReportLocked(const Key& key, Undelivered& state);
  void SendForwardSyncLocked();
  // A report's call ended; its state counts as delivered when `delivered`.
  void ReportDone(const Key& key, uint64_t seq, bool delivered);

  // The calls made on the stub go out under client_id_. Creating the stub passes the id as a
  // separate argument and uses an empty context.
  rpc::ClientContext Context() const {
    rpc::ClientContext context;
    context.set_client_id(client_id_);
    return context;
  }

  // The source and the provider are borrowed and must outlive this state, which a running callback
  // or a posted stop can keep alive a little longer than the communicator.
  EventSource& event_source_;
  AsioZynProvider& provider_;
  const Options options_;
  // Init gives both ids their final value before it starts the connection. They do not change
  // afterwards, which is why they are read without the lock.
  std::string source_id_;
  std::string client_id_;
  std::string snic_proxy_uuid_;
  std::string snic_host_uuid_;
  std::string stub_endpoint_;
  // Written only by Init, before the communicator's constructor returns, and then left alone; Stop
  // does not clear it.
  bool active_ = false;

  // Loop thread only (and Init/Stop).
  bool connected_ = false;
  // Set by Stop and not cleared again. It is tested before new work is started, so callbacks set
  // off by the teardown do not bring the link back.
  bool stopped_ = false;
  bool creating_ = false;  // a stub creation is under way
  zyn::RetryPolicy stub_retry_policy_ = StubRetryPolicy();
  zyn::RetryPolicy host_data_retry_policy_ = ConnectionRetryPolicy();
  zyn::RetryPolicy subscribe_retry_policy_ = ConnectionRetryPolicy();
  // Null on a link that Init left inactive, and again after Stop.
  std::unique_ptr<rpc::ConnectionManager> connection_manager_;
  zyn::TimerHandle regain_timer_;
  zyn::TimerHandle stub_retry_timer_;
  zyn::TimerHandle subscribe_retry_timer_;

  // Not recursive, and held while calls are started on the stub. Those calls therefore rely on
  // their observers running later, not from within the call, because ReportDone and others take
  // this lock themselves.
  std::mutex mutex_;
  std::optional<Stub> stub_;
  // Goes up when a stub is stored and again when it is dropped: the first stub is 1, its loss
  // makes 2 and the next stub is 3. A live stub thus never has 0, which leaves 0 free to mean "not
  // in flight" in Undelivered::sent_on.
  uint64_t stub_generation_ = 0;               // written on the loop under mutex_
  rpc::CallChannel::CallHandle subscription_;  // the open subscription on stub_; under mutex_
  // Kept when the stub is lost, so waiting reports can go out with the next subscription; a new
  // host-data answer overwrites it.
  std::string sn_uuid_;
  std::map<Key, Undelivered> undelivered_;
  uint64_t next_seq_ = 0;
  // A flag, not a count: several requests made while there is no stub end up as one ForwardSync
  // call.
  bool sync_wanted_ = false;
};

using State = AlarmsProviderCommunicator::State;

// The provider's requests on the subscription.
class State::ClientLibraryService : public rpc::CallObserver<mon::MonitoringSubClientRequestMsg> {
 public:
  // Like the other observers here, this one is created with new, handed to a stub call and deletes
  // itself in CallStatus. CallStatus must therefore be the last callback of the call, and the code
  // that started the call keeps no pointer to the observer.
  ClientLibraryService(std::weak_ptr<State> state, uint64_t generation)
      : state_(std::move(state)), generation_(generation) {
    ZYN_MON_LOG(INFO).put("ClientLibraryService constructed");
  }
  ~ClientLibraryService() override { ZYN_MON_LOG(INFO).put("ClientLibraryService destructed"); }

  void Next(const mon::MonitoringSubClientRequestMsg& request) override {
    if (auto state = state_.lock()) {
      state->SubscriptionAnswered();
      state->ServeRequest(request);
    }
  }
  void RemoteStatus(const rpc::Status& status) override {
    ZYN_MON_LOG(INFO).put("ClientLibraryService: RemoteStatus debug message (%s)", status.ToString().c_str());
  }
  void CallStatus(const rpc::Status& status) override {
    ZYN_MON_LOG(INFO).put("ClientLibraryService: CallStatus (%s)", status.ToString().c_str());
    // Must come before the deletion, because it reads generation_ and state_ from this object.
    if (auto state = state_.lock()) state->SubscriptionEnded(generation_);
    delete this;
  }

 private:
  std::weak_ptr<State> state_;
  const uint64_t generation_;
};

// Passes on a failure only if no answer came. An answer has already chosen the next step, either
// subscribing or asking again later, so an error status that follows it must not schedule a second
// request.
class State::GetHostDataObserver : public rpc::CallObserver<mon::MonitoringHostDataResponseMsg> {
 public:
  GetHostDataObserver(std::weak_ptr<State> state, uint64_t generation)
      : state_(std::move(state)), generation_(generation) {}

  void Next(const mon::MonitoringHostDataResponseMsg& answer) override {
    answered_ = true;
    if (auto state = state_.lock()) state->HostDataAnswered(generation_, answer);
  }
  void RemoteStatus(const rpc::Status& status) override {
    ZYN_MON_LOG(DEBUG).put("Response debug message (%s)", status.ToString().c_str());
  }
  void CallStatus(const rpc::Status& status) override {
    ZYN_MON_LOG(DEBUG).put("Received status (%s)", status.ToString().c_str());
    if (!answered_) {
      if (auto state = state_.lock()) state->HostDataFailed(generation_);
    }
    delete this;
  }

 private:
  std::weak_ptr<State> state_;
  const uint64_t generation_;
  bool answered_ = false;
};

// Only logs, so it needs no link to the state: a sync response that fails is not kept or sent
// again.
class State::SendMsgObserver : public rpc::CallObserver<quorix::zyn::VoidMsg> {
 public:
  void Next(const quorix::zyn::VoidMsg&) override { ZYN_MON_LOG(INFO).put("Got sync response from provider"); }
  void RemoteStatus(const rpc::Status& status) override {
    ZYN_MON_LOG(DEBUG).put("SendMsg: Response debug message (%s)", status.ToString().c_str());
  }
  void CallStatus(const rpc::Status& status) override {
    ZYN_MON_LOG(DEBUG).put("SendMsg: Received status (%s)", status.ToString().c_str());
    delete this;
  }
};

// Carries the key and sequence number of the report it was sent for, so that the end of the call
// can be matched with the map entry even if a newer event has replaced its content by then.
class State::ProcessEventReportObserver : public rpc::CallObserver<mon::MonitoringProcessEventReportResponseMsg> {
 public:
  ProcessEventReportObserver(std::weak_ptr<State> state, Key key, uint64_t seq)
      : state_(std::move(state)), key_(std::move(key)), seq_(seq) {}

  void Next(const mon::MonitoringProcessEventReportResponseMsg& answer) override {
    answered_ = true;
    // The result is logged and nothing more: an answer of false still counts as delivered.
    ZYN_MON_LOG(INFO).put("Got response from provider: %d", answer.result() ? 1 : 0);
  }
  void RemoteStatus(const rpc::Status& status) override {
    ZYN_MON_LOG(DEBUG).put("Response debug message (%s)", status.ToString().c_str());
  }
  void CallStatus(const rpc::Status& status) override {
    ZYN_MON_LOG(DEBUG).put("Received status (%s)", status.ToString().c_str());
    // Either sign is enough: an answer counts even if the call then closes with an error, and an
    // ok status counts even if no answer came.
    if (auto state = state_.lock()) state->ReportDone(key_, seq_, answered_ || status.ok());
    delete this;
  }

 private:
  std::weak_ptr<State> state_;
  const Key key_;
  const uint64_t seq_;
  bool answered_ = false;
};

// Logs the outcome only. A sync request counts as done once its call is started, so a failed call
// does not set sync_wanted_ again.
class State::ForwardSyncObserver : public rpc::CallObserver<mon::MonitoringForwardSyncResponseMsg> {
 public:
  void Next(const mon::MonitoringForwardSyncResponseMsg& answer) override {
    ZYN_MON_LOG(INFO).put("ForwardSync: Got response from provider: %d", answer.result() ? 1 : 0);
  }
  void RemoteStatus(const rpc::Status& status) override {
    ZYN_MON_LOG(INFO).put("ForwardSync: Response debug message (%s)", status.ToString().c_str());
  }
  void CallStatus(const rpc::Status& status) override {
    ZYN_MON_LOG(INFO).put("ForwardSync: Received status (%s)", status.ToString().c_str());
    delete this;
  }
};

// Reads the SmartNIC's identity, builds the ids from it and starts connecting. Both the proxy uuid
// and the host uuid are required: if either is empty, the method returns with active_ still false
// and no connection manager, and SendEventReport then refuses events.
void State::Init() {
  ZYN_MON_LOG(INFO).put("AlarmsProviderCommunicator created (%s)", client_id_.c_str());
  std::string error;
  if (!NicAid::Init(&error)) {
    // Not fatal by itself; the checks for empty uuids below decide whether the link is used.
    ZYN_MON_LOG(WARNING).put("SmartNIC facts unreadable: %s", error.c_str());
  }
  snic_proxy_uuid_ = NicAid::GetSNUUIDOnSN();
  if (snic_proxy_uuid_.empty()) {
    ZYN_MON_LOG(WARNING).put("Source %s has empty snic proxy uuid", source_id_.c_str());
    return;
  }
  // A source "fan" with the proxy uuid "u1" becomes "fan@u1", which serves as both source id and
  // client id from here on.
  source_id_ += "@" + snic_proxy_uuid_;
  client_id_ = source_id_;
  snic_host_uuid_ = NicAid::GetSNHostUUID();
  if (snic_host_uuid_.empty()) {
    ZYN_MON_LOG(WARNING).put("Source %s has empty snic host uuid", source_id_.c_str());
    return;
  }
  // The stub is addressed by the host's uuid, while the connection itself goes to
  // options_.endpoint.
  stub_endpoint_ = "zyn://" + snic_host_uuid_;
  ZYN_MON_LOG(INFO).put("SN source Id = %s, snroxy uuid = %s, snhost proxy id = %s", source_id_.c_str(),
                        snic_proxy_uuid_.c_str(), snic_host_uuid_.c_str());
  ZYN_MON_LOG(INFO).put(PersonaText(NicAid::GetNodePersona()), source_id_.c_str());
  active_ = true;
  stub_retry_policy_ = StubRetryPolicy();
  connection_manager_ = std::make_unique<rpc::ConnectionManager>(provider_.rpc());
  ConnectWithAlarmsProvider(options_.endpoint);
}

// The callbacks capture the state weakly because the state owns the connection manager they are
// given to; a shared pointer in them could form a cycle that keeps both alive.
void State::ConnectWithAlarmsProvider(const std::string& endpoint) {
  rpc::ConnectionParams params;
  params.retry_policy = ConnectionRetryPolicy();
  params.reconnect_policy = rpc::ReconnectPolicy(rpc::ReconnectPolicy::RECONNECT, ConnectionRetryPolicy());
  params.net_options.connect_timeout_ms = 2000;
  params.rpc_options.gateway = rpc::RpcConnectionOptions::Gateway(true, true);
  std::weak_ptr<State> weak = weak_from_this();
  params.connect_cb = [weak](const rpc::ConnectionInfo& info) {
    if (auto state = weak.lock()) state->OnConnectionUp(info);
  };
  params.close_cb = [weak](zyn::net::Endpoint closed, rpc::CloseReason reason) {
    if (auto state = weak.lock()) state->OnConnectionClosed(closed, reason);
  };
  // Both outcomes only log. The work goes on in OnConnectionUp, when the connection reports
  // itself.
  if (connection_manager_->RequestConnection(zyn::net::Endpoint(endpoint), params)) {
    ZYN_MON_LOG(INFO).put("Connection keeper requests for connection from (%s) to (%s)", client_id_.c_str(),
                          endpoint.c_str());
  } else {
    ZYN_MON_LOG(INFO).put("Connection keeper already present connection from (%s) to (%s)", client_id_.c_str(),
                          endpoint.c_str());
  }
}

void State::OnConnectionUp(const rpc::ConnectionInfo& info) {
  if (stopped_) return;
  ZYN_MON_LOG(INFO).put("Connection Up with endpoint (%s)", info.to_string().c_str());
  connected_ = true;
  GetAlarmsProviderStub();
}

// Clears the flag and leaves the stub to its own stream-down callback. Stub and subscription
// failures that see the flag cleared schedule no retry, since the next connection-up asks for a
// stub again.
void State::OnConnectionClosed(const zyn::net::Endpoint& endpoint, rpc::CloseReason reason) {
  ZYN_MON_LOG(INFO).put("Connection Closed with endpoint (%s), reason (%s)", endpoint.uri().c_str(),
                        rpc::CloseReasonToCStr(reason));
  connected_ = false;
}

// Called when a connection comes up, by the retry timer and after a lost stream. These can
// overlap, so the method has to do nothing when a stub is already held or being made.
void State::GetAlarmsProviderStub() {
  if (stopped_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stub_) {
      ZYN_MON_LOG(INFO).put("Stub already exists");
      return;
    }
  }
  // One creation at a time: a connection-up during one would make a second
  // stub, host-data call and subscription.
  if (creating_) return;
  // StubCreateDone clears this before anything else, whatever the outcome; if it stayed set, no
  // further stub would be requested.
  creating_ = true;
  ZYN_MON_LOG(INFO).put("Scheduling stub create for MonitoringProviderServiceclientId = %s, stubEndpoint = %s",
                        client_id_.c_str(), stub_endpoint_.c_str());
  std::weak_ptr<State> weak = weak_from_this();
  // Failures come back to StubCreateDone, which spaces out further attempts with
  // stub_retry_policy_.
  provider_.rpc().stub_factory().CreateStub<Stub>(client_id_, stub_endpoint_, rpc::ClientContext(),
                                                  zyn::RetryPolicy(1, 1, 1.0, 0), -1,
                                                  [weak](std::optional<Stub> stub, rpc::StubCreationStatus status) {
                                                    if (auto state = weak.lock()) state->StubCreateDone(stub, status);
                                                  });
}

void State::StubCreateDone(const std::optional<Stub>& stub, rpc::StubCreationStatus status) {
  creating_ = false;
  if (stopped_) return;
  if (status != rpc::CREATED || !stub) {
    ZYN_MON_LOG(INFO).put("Stub creation failed (%s)", client_id_.c_str());
    // No timer while the connection is down: OnConnectionUp will call GetAlarmsProviderStub
    // itself.
    if (!connected_) return;
    const int64_t delay = stub_retry_policy_.NextDelay();
    // A negative delay is taken to mean that the policy allows no further attempt.
    if (delay < 0) return;
    ZYN_MON_LOG(DEBUG).put("Retrying in %d ms...", static_cast<int>(delay));
    std::weak_ptr<State> weak = weak_from_this();
    stub_retry_timer_ = provider_.timers().Schedule(delay * kNsPerMs, [weak] {
      if (auto state = weak.lock()) state->GetAlarmsProviderStub();
    });
    return;
  }
  ZYN_MON_LOG(INFO).put("Stub creation successful (%s)", client_id_.c_str());
  // The new stub's host-data and subscription steps start from their first delay, not from where
  // the former stub's failures had left them.
  stub_retry_policy_.Reset();
  host_data_retry_policy_.Reset();
  subscribe_retry_policy_.Reset();
  // The callback is registered on this copy. Using stub_ itself would touch it without the lock,
  // and a callback that comes at once would clear it in the middle of the call.
  Stub held = *stub;
  uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stub_ = *stub;
    generation = ++stub_generation_;
  }
  // Registered outside the lock: the callback may come at once for a
  // channel that is closed already.
  std::weak_ptr<State> weak = weak_from_this();
  held.SetOnStreamDown([weak, generation](rpc::CloseReason reason) {
    if (auto state = weak.lock()) state->OnStreamDown(generation, reason);
  });
  // If the stream-down callback has already run, the generation has moved on and this call returns
  // without sending anything.
  GetHostData(generation);
}

// Drops the stub and asks for a new one at once if the connection still stands; otherwise the next
// connection-up does that. The undelivered reports stay in the map: one sent on generation 1 no
// longer matches when the next stub is generation 3, so the flush after subscribing sends it
// again.
void State::OnStreamDown(uint64_t generation, rpc::CloseReason reason) {
  ZYN_MON_LOG(INFO).put("Stub down %s (%s)", client_id_.c_str(), rpc::CloseReasonToCStr(reason));
  std::optional<Stub> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A stub made since then stays.
    if (generation != stub_generation_) return;
    // Moved out so that the stub is destroyed after the lock is released; calls that end with it
    // may run observers that take mutex_.
    dropped = std::exchange(stub_, std::nullopt);
    subscription_.reset();
    // Also raised on the drop, so a repeated notice for the same stream stops at the test above.
    ++stub_generation_;
  }
  dropped.reset();
  // Both timers were set for the dropped generation. The new stub begins with its own host-data
  // request.
  regain_timer_.reset();
  subscribe_retry_timer_.reset();
  if (connected_ && !stopped_) GetAlarmsProviderStub();
}

// Takes mutex_, so it must not be called with the lock held. The answer can go stale once it
// returns, which is why the methods that use the stub test the generation again under their own
// lock.
bool State::Current(uint64_t generation) {
  if (stopped_) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  return stub_ && generation == stub_generation_;
}

// The generation travels with the timer. The methods scheduled this way, GetHostData and
// SubscribeToAlarmsProvider, compare it with the current one, so a timer left over from a former
// stub does nothing.
zyn::TimerHandle State::After(int64_t delay_ms, void (State::*fn)(uint64_t), uint64_t generation) {
  std::weak_ptr<State> weak = weak_from_this();
  return provider_.timers().Schedule(delay_ms * kNsPerMs, [weak, fn, generation] {
    if (auto state = weak.lock()) ((*state).*fn)(generation);
  });
}

// Starts the request and returns. The answer arrives in HostDataAnswered; a call that ends without
// one arrives in HostDataFailed.
void State::GetHostData(uint64_t generation) {
  try {
    mon::MonitoringHostDataRequestMsg request;
    request.set_sn_mgmt_ip(NicAid::GetSNMgmtIPOnSN());
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stub_ || generation != stub_generation_ || stopped_) {
      ZYN_MON_LOG(INFO).put("Failed to get host data from AlarmsProvider (%s)", client_id_.c_str());
      return;
    }
    Stub stub = *stub_;
    stub.GetHostData(Context(), request, new GetHostDataObserver(weak_from_this(), generation));
    ZYN_MON_LOG(INFO).put("Got host data from AlarmsProvider successfuly (%s)", client_id_.c_str());
  } catch (const std::exception& e) {
    ZYN_MON_LOG(WARNING).put("Error getting host data from AlarmsProvider. %s", e.what());
  }
}

// Has three outcomes: no node id asks again later, a nil id subscribes without setting the node's
// uuid, and a real id is set first and then subscribes.
void State::HostDataAnswered(uint64_t generation, const mon::MonitoringHostDataResponseMsg& answer) {
  if (stopped_) return;
  host_data_retry_policy_.Reset();
  const std::string sn_uuid = MsgToUuidText(answer.sn_uuid());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stored before the node id is looked at, so with a stub held SendEventReport can send even
    // while the node id is still missing.
    sn_uuid_ = sn_uuid;
  }
  const std::string node_id = PresentUuidText(answer.has_node_id(), answer.node_id());
  if (node_id.empty()) {
    ZYN_MON_LOG(INFO).put("Node id is empty for client = %s", source_id_.c_str());
    RegainHostData(generation);
    return;
  }
  // A nil node id is no node's uuid: traps would carry zeros. Keep what the
  // node knows and subscribe anyway; the provider's node-id notice comes on
  // the subscription.
  if (!IsNilUuidMsg(answer.node_id())) event_source_.GetNodeInfoHelper().SetNodeUuid(node_id);
  ZYN_MON_LOG(INFO).put("Got host data for client = %s: node id = %s, snic uuid = %s", source_id_.c_str(),
                        node_id.c_str(), sn_uuid.c_str());
  SubscribeAfterNodeIdUpdate(generation);
}

// The call itself failed, so the delay follows the retry policy. RegainHostData uses the fixed
// regain_delay_ms instead, because there the provider did answer and only the node id was missing.
void State::HostDataFailed(uint64_t generation) {
  if (!Current(generation)) return;
  const int64_t delay = host_data_retry_policy_.NextDelay();
  if (delay < 0) return;
  ZYN_MON_LOG(DEBUG).put("Regain host data from AlarmsProvider (%s)", client_id_.c_str());
  regain_timer_ = After(delay, &State::GetHostData, generation);
}

void State::RegainHostData(uint64_t generation) {
  ZYN_MON_LOG(DEBUG).put("Regain host data from AlarmsProvider (%s)", client_id_.c_str());
  regain_timer_ = After(options_.regain_delay_ms, &State::GetHostData, generation);
}

void State::SubscribeAfterNodeIdUpdate(uint64_t generation) {
  std::weak_ptr<State> weak = weak_from_this();
  // Queued on the loop instead of called from inside the host-data observer. The stub can be lost
  // before the task runs, so the generation goes along and is tested again.
  provider_.dispatcher().Post([weak, generation] {
    if (auto state = weak.lock()) state->SubscribeToAlarmsProvider(generation);
  });
}

// Opens the stream for the provider's requests and flushes under the same lock, so no report from
// another thread can get in between the two.
void State::SubscribeToAlarmsProvider(uint64_t generation) {
  try {
    mon::MonitoringSubClientSubscribeMsg request;
    request.set_source_id(source_id_);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stub_ || generation != stub_generation_ || stopped_) {
      ZYN_MON_LOG(INFO).put("Failed to subscribe to AlarmsProvider (%s)", client_id_.c_str());
      return;
    }
    Stub stub = *stub_;
    // Stop needs this handle to cancel the call. Subscribing again on the same stub replaces the
    // handle of the call that ended.
    subscription_ = stub.Subscribe(Context(), request, new ClientLibraryService(weak_from_this(), generation));
    ZYN_MON_LOG(INFO).put("Subscribed to AlarmsProvider successfuly (%s)", client_id_.c_str());
    // What the provider missed while it was away, on the same stream after
    // the subscription.
    FlushLocked();
  } catch (const std::exception& e) {
    ZYN_MON_LOG(WARNING).put("Error subscribing to AlarmsProvider. %s", e.what());
  }
}

// Opens the subscription again on the same stub after a delay. After Stop or a lost stream the
// first test ends it. If the call's end is seen before the stream's, a timer is set here and
// OnStreamDown then drops its handle.
void State::SubscriptionEnded(uint64_t generation) {
  if (!Current(generation) || !connected_) return;
  const int64_t delay = subscribe_retry_policy_.NextDelay();
  if (delay < 0) return;
  ZYN_MON_LOG(DEBUG).put("Retrying in %d ms...", static_cast<int>(delay));
  subscribe_retry_timer_ = After(delay, &State::SubscribeToAlarmsProvider, generation);
}

// Runs on the loop without mutex_, and takes the lock only around the flush and inside
// SendScResponse.
void State::ServeRequest(const mon::MonitoringSubClientRequestMsg& request) {
  if (stopped_) return;
  if (!request.has_request_type()) {
    ZYN_MON_LOG(WARNING).put("ClientLibraryService received the request without message type");
    return;
  }
  const int type = static_cast<int>(request.request_type());
  ZYN_MON_LOG(INFO).put("Client source = %s gets alarms provider request = %d, correlation-id = %s", source_id_.c_str(),
                        type, request.correlation_id().c_str());
  switch (request.request_type()) {
    case mon::MONITORING_SUB_CLIENT_REQUEST_FULL_SYNC: {
      // Must run unlocked: a report that comes back through SendEventReport takes mutex_.
      event_source_.ReportAll();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // What is still waiting goes out before the response that says the sync is done. Reports
        // already in flight on this stub are skipped.
        FlushLocked();
      }
      mon::MonitoringSubClientResponseMsg response;
      response.set_response_type(mon::MONITORING_SUB_CLIENT_RESPONSE_FULL_SYNC);
      // The request's id is repeated so that the provider can pair the response with what it
      // asked.
      response.set_correlation_id(request.correlation_id());
      response.mutable_full_sync_response()->set_done(true);
      SendScResponse(response);
      return;
    }
    case mon::MONITORING_SUB_CLIENT_REQUEST_SYNC: {
      if (!request.has_sync_request()) return;
      mon::MonitoringSubClientResponseMsg response;
      response.set_response_type(mon::MONITORING_SUB_CLIENT_RESPONSE_SYNC);
      response.set_correlation_id(request.correlation_id());
      // Done ahead of the lookup because the branch for an unknown event type sends the response
      // as it stands here, without a raised state or a context.
      response.mutable_sync_response();
      const uint32_t id = request.sync_request().event_type_id();
      // Event type ids have 16 bits on this side, so only the low half of the wire value is looked
      // up: 0x10005 finds type 5.
      const auto type_ptr = event_source_.GetEventType(static_cast<uint16_t>(id & 0xffff));
      if (!type_ptr) {
        ZYN_MON_LOG(INFO).put("Sync request received for non-existent event-type id: %u", id);
        SendScResponse(response);
        return;
      }
      const boost::uuids::uuid entity = MsgToUuid(request.sync_request().entity());
      bool raised = false;
      std::string context;
      if (!type_ptr->GetEventInstanceStatus(entity, raised, context)) {
        ZYN_MON_LOG(DEBUG).put("Sync request received non-existent entity: %s",
                               boost::uuids::to_string(entity).c_str());
        // An unknown entity is answered as not raised with an empty context. Both are set again
        // because the failed lookup got them as output arguments and may have written to them.
        raised = false;
        context.clear();
      }
      response.mutable_sync_response()->set_raised(raised);
      response.mutable_sync_response()->set_context(context);
      SendScResponse(response);
      return;
    }
    case mon::MONITORING_SUB_CLIENT_REQUEST_NODE_ID_NOTIF: {
      const quorix::zyn::UuidMsg node = request.node_id_notif().node_id();
      const std::string node_id = MsgToUuidText(node);
      // A nil id (or a missing notice) names no node.
      if (node_id.empty() || IsNilUuidMsg(node)) {
        ZYN_MON_LOG(INFO).put("%s: Node id is empty for client = %s", "NodeIdNotif", source_id_.c_str());
        return;
      }
      // Set before ReportAll, so that what is reported again can already use the new id. This
      // request gets no response message.
      event_source_.GetNodeInfoHelper().SetNodeUuid(node_id);
      ZYN_MON_LOG(INFO).put("%s: node id = %s sent to source = %s", "NodeIdNotif", node_id.c_str(), source_id_.c_str());
      event_source_.ReportAll();
      return;
    }
    default:
      ZYN_MON_LOG(WARNING).put("ClientLibraryService received the request with unknown message type");
      return;
  }
}

// Sends on the stub held now, which need not be the one the request came on. Without a stub the
// response is dropped and the result is still true; false means that an exception was caught.
bool State::SendScResponse(mon::MonitoringSubClientResponseMsg& response) {
  try {
    response.set_source_id(source_id_);
    std::lock_guard<std::mutex> lock(mutex_);
    if (stub_) {
      Stub stub = *stub_;
      stub.SendMsg(Context(), response, new SendMsgObserver());
      ZYN_MON_LOG(DEBUG).put("Invoked SendMsg");
    } else {
      ZYN_MON_LOG(INFO).put("Alarms Provider Service stub not ready %s", source_id_.c_str());
    }
    return true;
  } catch (const std::exception& e) {
    ZYN_MON_LOG(WARNING).put("Error sending sync report to alarms provider. %s", e.what());
    return false;
  }
}

// Stores the event first and sends it second, so an event that cannot go out now is already in
// place for the next flush. The lock covers both steps, which keeps the entry from changing
// between them.
bool State::SendEventReport(const ReportedEventPtr& event) {
  try {
    if (!active_) {
      ZYN_MON_LOG(WARNING).put("snic can't send event reports due to missing sn uuid");
      return false;
    }
    // An event without a config gets 0 for both ids, so such events are told apart by their entity
    // alone.
    const Key key(event->config ? event->config->feature_id : 0, event->config ? event->config->event_type_id : 0,
                  event->entity_id);
    std::lock_guard<std::mutex> lock(mutex_);
    // Creates the entry or reuses the one for this alarm instance; each field is then overwritten,
    // so nothing of the older event remains.
    Undelivered& state = undelivered_[key];
    state.status = event->status;
    state.context = event->feature_context;
    state.seq = ++next_seq_;
    // This content has not been sent yet, even if an older state of the same alarm is in flight.
    state.sent_on = 0;
    state.dpu_pending = false;
    if (sn_uuid_.empty()) {
      // Only a context that mentions dpu_id has to be filled in later; others are sent as they
      // were stored.
      state.dpu_pending = state.context.find("dpu_id") != std::string::npos;
      ZYN_MON_LOG(WARNING).put("snic can't send event reports due to missing sn uuid");
      return false;
    }
    if (!stub_) {
      ZYN_MON_LOG(INFO).put("%s, Alarms Provider Service stub not ready", "SendEventReport");
      return false;
    }
    SendReportLocked(key, state);
    return true;
  } catch (const std::exception& e) {
    ZYN_MON_LOG(WARNING).put("Error sending event report to alarms provider. %s", e.what());
    return false;
  }
}

// Wraps one alarm instance in a report of its own: one feature, one event type, one instance. A
// flush of three entries therefore makes three calls, and each ends in its own ReportDone.
void State::SendReportLocked(const Key& key, Undelivered& state) {
  // Marks the entry as in flight on this stub, so that a flush during the call passes over it.
  state.sent_on = stub_generation_;
  if (state.dpu_pending) {
    // Rewrites the stored context, not a copy, so a later resend already carries the id and the
    // flag can be cleared.
    ReportingMgr::SubstituteDpuId(state.context, sn_uuid_);
    state.dpu_pending = false;
  }
  mon::MonitoringEventReportMsg report;
  mon::MonitoringEventFeatureReportMsg* feature = report.add_feature_reports();
  feature->set_feature_id(std::get<0>(key));
  feature->set_source_id(source_id_);
  feature->set_sn_uuid(sn_uuid_);
  ZYN_MON_LOG(INFO).put("Send Events: kvoioId %s", sn_uuid_.c_str());
  mon::MonitoringEventTypeStatusMsg* type = feature->add_event_type_statuses();
  type->set_event_type_id(std::get<1>(key));
  mon::MonitoringEventInstanceStatusMsg* instance = type->add_instance_statuses();
  *instance->mutable_entity() = UuidToMsg(std::get<2>(key));
  instance->set_status(state.status);
  instance->set_context(state.context);
  ZYN_MON_LOG(INFO).put("Sending Events: sourceId %s", source_id_.c_str());
  Stub stub = *stub_;
  stub.ProcessEventReport(Context(), report, new ProcessEventReportObserver(weak_from_this(), key, state.seq));
  ZYN_MON_LOG(INFO).put("Sent Events: sourceId %s", source_id_.c_str());
}

// Runs when a report's call ends. A failed report stays in the map and waits for the next flush,
// which comes with a new subscription or a full sync request; no timer is set for it.
void State::ReportDone(const Key& key, uint64_t seq, bool delivered) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = undelivered_.find(key);
  // Ignores the end of a call whose content has been replaced. If report 5 is in flight and event
  // 6 overwrites the entry, the end of 5 finds 6 here and must neither erase it nor mark it as
  // unsent.
  if (found == undelivered_.end() || found->second.seq != seq) return;
  if (delivered) {
    undelivered_.erase(found);
  } else {
    found->second.sent_on = 0;  // sent again by the next flush
  }
}

// Reports wait until the DPU id is known, but a remembered sync request does not need it and goes
// out regardless.
void State::FlushLocked() {
  if (!stub_) return;
  if (!sn_uuid_.empty()) {
    // What is in flight on this stub already is not sent twice.
    for (auto& [key, state] : undelivered_) {
      // On generation 3 this sends entries marked 0 or 1 and skips those marked 3. Sending changes
      // the entries but does not add or remove any, so the loop's iterator stays valid.
      if (state.sent_on != stub_generation_) SendReportLocked(key, state);
    }
  }
  if (sync_wanted_) {
    sync_wanted_ = false;
    SendForwardSyncLocked();
  }
}

void State::SendForwardSyncLocked() {
  mon::MonitoringForwardSyncRequestMsg request;
  request.set_source_id(source_id_);
  Stub stub = *stub_;
  stub.ForwardSync(Context(), request, new ForwardSyncObserver());
  ZYN_MON_LOG(DEBUG).put("Invoked RequestSourceSync");
}

// Also returns true when there is no stub: the request is then remembered for the next flush. An
// inactive link remembers nothing, as no subscription will open there.
bool State::RequestSourceSync() {
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stub_) {
      SendForwardSyncLocked();
    } else {
      ZYN_MON_LOG(INFO).put("%s, Alarms Provider Service stub not ready", "RequestSourceSync");
      // Sent once a subscription is open again.
      if (active_) sync_wanted_ = true;
    }
    return true;
  } catch (const std::exception& e) {
    ZYN_MON_LOG(WARNING).put("Error sending source sync to alarms provider. %s", e.what());
    return false;
  }
}

// The order matters: the flag goes up first so that nothing below can restart the link, then the
// timers, the connection, the subscription and the stub go. On a link that Init left inactive
// these are empty and are skipped.
void State::Stop() {
  stopped_ = true;
  if (regain_timer_) regain_timer_->Cancel();
  if (stub_retry_timer_) stub_retry_timer_->Cancel();
  if (subscribe_retry_timer_) subscribe_retry_timer_->Cancel();
  regain_timer_.reset();
  stub_retry_timer_.reset();
  subscribe_retry_timer_.reset();
  if (connection_manager_) {
    const bool torn = connection_manager_->TeardownConnection(zyn::net::Endpoint(options_.endpoint));
    ZYN_MON_LOG(INFO).put("Connection teardown: %d", torn ? 1 : 0);
    connection_manager_.reset();
  }
  std::optional<Stub> dropped;
  rpc::CallChannel::CallHandle subscription;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taken out under the lock but cancelled and destroyed outside it, because observers that run
    // as their calls end may need mutex_.
    dropped = std::exchange(stub_, std::nullopt);
    subscription = std::exchange(subscription_, nullptr);
    ++stub_generation_;
  }
  // The subscription ends before its stream closes with the stub: a call
  // still open when its stream goes is a failed call.
  if (subscription) subscription->Cancel();
  // Clears the callback before the stub is destroyed at the end of this method, so that closing
  // its stream does not lead into OnStreamDown.
  if (dropped) dropped->SetOnStreamDown({});
}

AlarmsProviderCommunicator::AlarmsProviderCommunicator(EventSource& event_source, AsioZynProvider& provider,
                                                       std::string source_id, Options options)
    : state_(std::make_shared<State>(event_source, provider, std::move(source_id), std::move(options))) {
  state_->Init();
}

// Stop belongs on the loop thread. From another thread it is posted and waited for. On the loop
// itself, waiting would block the very thread that has to run it, and with the provider not
// running nothing would run it, so in both cases it is called directly.
AlarmsProviderCommunicator::~AlarmsProviderCommunicator() {
  try {
    AsioZynProvider& provider = state_->provider();
    // The posted task holds its own reference, so if the deadline passes and the destructor goes
    // on, a Stop that runs late still finds a live state.
    const std::shared_ptr<State> state = state_;
    if (provider.running() && !provider.dispatcher().IsLoopThread()) {
      if (!RunAndWait(
              provider.dispatcher(), [state] { state->Stop(); },
              std::chrono::steady_clock::now() + state->options().stop_deadline)) {
        throw std::runtime_error("the event source's loop did not stop the provider link");
      }
      // The cancellation and the stream's close that the stop queued run
      // before the provider's shut-down can close the connection under them.
      RunAndWait(
          provider.dispatcher(), [] {}, std::chrono::steady_clock::now() + state->options().stop_deadline);
    } else {
      state->Stop();
    }
  } catch (const std::exception& e) {
    // Logged, and the destruction goes on: the link's state is shared with
    // what the loop still holds and goes with the last of it.
    ZYN_MON_LOG(ERROR).put("[%s] Exception: %s", "~AlarmsProviderCommunicator", e.what());
  }
  ZYN_MON_LOG(DEBUG).put("AlarmsProviderCommunicator destroyed");
}

bool AlarmsProviderCommunicator::SendEventReport(const ReportedEventPtr& event) {
  return state_->SendEventReport(event);
}
bool AlarmsProviderCommunicator::RequestSourceSync() { return state_->RequestSourceSync(); }
std::string AlarmsProviderCommunicator::GetDpuId() { return state_->GetDpuId(); }
// The reference points into the state, so callers must not keep it beyond the communicator's life.
const std::string& AlarmsProviderCommunicator::GetSourceId() const { return state_->source_id(); }
bool AlarmsProviderCommunicator::active() const { return state_->active(); }
std::size_t AlarmsProviderCommunicator::undelivered_count() { return state_->undelivered_count(); }

}  // namespace zyn::monitoring
