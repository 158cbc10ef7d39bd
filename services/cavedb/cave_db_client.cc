/*
 * Keeps one stub to a CaveDb endpoint, connecting and retrying on the provider's loop, and turns
 * user requests into calls. A public operation builds a request, numbers it and posts it to the
 * loop, where Submit records it in pending_ and then sends it, parks it in waiting_ or fails it.
 * Answer, Fail and Stop each end a request, and its done flag makes whichever comes later do
 * nothing. Connection events carry an attempt number so that late ones are dropped. The destructor
 * raises stopping_, which Invoke checks before it runs a user callback, and then stops the client.
 */
#include "services/cavedb/cave_db_client.h"

#include <atomic>
#include <deque>
#include <map>
#include <optional>
#include <utility>

#include <boost/thread/lock_guard.hpp>

#include "quorix/zyn/cavedb/cavedb.zyn.h"
#include "rpc/stubs/stub_factory.h"
#include "rpc/wire/call_context.h"
#include "rpc/wire/call_observer.h"
#include "services/cavedb/log.h"

namespace zyn::cavedb {

namespace cavedb = quorix::zyn::cavedb;

// Everything but the atomics is used on the provider's loop thread only:
// the public operations post their work there.
class CaveDbClient::impl : public std::enable_shared_from_this<CaveDbClient::impl> {
 public:
  using Stub = cavedb::CaveDbService::Stub;

  // IDLE: not started, or given up; RETRYING: waiting for the next attempt.
  enum class State { IDLE, CONNECTING, RETRYING, CONNECTED, STOPPED };

  // One request from its submission to its one answer.
  class Request {
   public:
    virtual ~Request() = default;
    // Starts the call on `stub`; false when no call could be made.
    virtual bool Send(const std::shared_ptr<impl>& client, const Stub& stub, const std::shared_ptr<Request>& self) = 0;
    // Delivers a failure through the user's callback.
    virtual void DeliverFailure(const rpc::Status& status) = 0;

    // Key in pending_. The deadline timer holds this number and not the request, so a timer firing
    // after the answer simply finds nothing.
    uint64_t id = 0;
    const char* method = "";
    // Zero or less selects options_.request_timeout_ms; if that is not positive either, the
    // request has no deadline.
    int64_t timeout_ms = 0;
    zyn::TimerHandle deadline;
    // Null until the request is sent, so a request still in waiting_ has nothing to cancel.
    rpc::CallChannel::CallHandle call;
    bool done = false;
  };

  template <class Response>
  class CallRequest;
  template <class Response>
  class Observer;

  impl(std::string name, zyn::net::Endpoint endpoint, zyn::AsioZynProvider& provider, boost::recursive_mutex* mutex,
       bool reconnect, bool wait_for_connection, bool report_disconnect, const Options& options)
      : name_(std::move(name)),
        endpoint_(std::move(endpoint)),
        text_("CaveDbClient[" + name_ + " " + endpoint_.uri() + "]"),
        provider_(provider),
        mutex_(mutex),
        reconnect_(reconnect),
        wait_for_connection_(wait_for_connection),
        report_disconnect_(report_disconnect),
        options_(options),
        retry_(options.retry_policy) {
    context_.set_client_id(name_);
  }

  // Runs `fn` on the loop with this object alive.
  void Post(std::function<void(impl&)> fn) {
    // The strong reference keeps the object alive until the posted work has run, even if the
    // CaveDbClient is destroyed meanwhile. It requires that a shared_ptr owns this object, as the
    // constructor of CaveDbClient arranges.
    provider_.dispatcher().Post([self = shared_from_this(), fn = std::move(fn)] { fn(*self); });
  }

  void Start();
  // Stops the client: on the loop, or here when this is the loop thread or
  // no loop thread runs (then nothing else touches the client).
  void Close() {
    if (!provider_.running() || provider_.dispatcher().IsLoopThread()) {
      // When a user callback destroys the client, Stop runs right here inside that callback, which
      // is why the loops that call users check state_ again.
      Stop();
    } else {
      Post([](impl& self) { self.Stop(); });
    }
  }
  void Stop();
  void AddCallback(ConnectionCallback callback);
  void Submit(const std::shared_ptr<Request>& request);
  template <class Response>
  void Answer(CallRequest<Response>& request, const Response& response, const rpc::Status& status);

  // Calls `fn` unless the client is being destroyed, holding the external
  // mutex when there is one.
  template <class Fn>
  void Invoke(Fn&& fn) {
    if (stopping_.load()) return;
    if (mutex_ != nullptr) {
      // The mutex is recursive, so a callback may lock it again on this thread.
      boost::lock_guard<boost::recursive_mutex> lock(*mutex_);
      fn();
    } else {
      fn();
    }
  }

  // fetch_add returns the old value, so the first id is 0 + 1 = 1. Atomic because the public
  // operations draw ids on their callers' threads.
  uint64_t NextId() { return next_id_.fetch_add(1) + 1; }

  const std::string name_;
  const zyn::net::Endpoint endpoint_;
  const std::string text_;
  // Mirrors the CONNECTED state for IsConnected and Echo, which read it outside the loop thread.
  std::atomic<bool> connected_{false};
  std::atomic<bool> stopping_{false};

 private:
  void Connect();
  void OnStub(uint64_t attempt, std::optional<Stub> stub, rpc::StubCreationStatus status);
  void OnStreamDown(uint64_t attempt, rpc::CloseReason reason);
  void ScheduleRetry();
  void SendNow(const std::shared_ptr<Request>& request);
  void Fail(const std::shared_ptr<Request>& request, const rpc::Status& status);
  void FailWaiting(const rpc::Status& status);
  void OnDeadline(uint64_t id);
  void Notify(bool connected);

  zyn::AsioZynProvider& provider_;
  boost::recursive_mutex* const mutex_;
  // Decides only what follows the loss of an established stream; a failed connection attempt is
  // retried under the retry policy either way.
  const bool reconnect_;
  // Lets requests queue while an attempt is running or due. In IDLE they fail at once even when
  // this is set.
  const bool wait_for_connection_;
  const bool report_disconnect_;
  const Options options_;
  rpc::ClientContext context_;
  // Counts a run of failures: reset by Start and by a successful connection, so each new outage
  // begins with the full policy.
  zyn::RetryPolicy retry_;
  std::atomic<uint64_t> next_id_{0};

  State state_ = State::IDLE;
  // Counts connection attempts; a stub or a stream-down notice of an older
  // attempt than the current one is stale.
  uint64_t attempt_ = 0;
  // Holds a value while requests can be sent in CONNECTED, which is what lets SendNow dereference
  // it unchecked.
  std::optional<Stub> stub_;
  zyn::TimerHandle retry_timer_;
  std::vector<ConnectionCallback> callbacks_;
  // Every request not yet answered, and those of them waiting for the
  // connection, in the order they were made.
  std::map<uint64_t, std::shared_ptr<Request>> pending_;
  std::deque<std::shared_ptr<Request>> waiting_;
};

// The observer of one call: owns itself until the call's final status.
template <class Response>
class CaveDbClient::impl::Observer final : public rpc::CallObserver<Response> {
 public:
  // The weak client reference keeps an open call from prolonging the client's life. The strong
  // request reference keeps the request valid in Answer after it is erased from pending_.
  Observer(std::weak_ptr<impl> client, std::shared_ptr<CallRequest<Response>> request)
      : client_(std::move(client)), request_(std::move(request)) {}

  // Held back until the final status, so the user gets response and status together; a later
  // response replaces an earlier one, and without any the response stays empty.
  void Next(const Response& response) override { response_ = response; }
  void CallStatus(const rpc::Status& status) override {
    if (auto client = client_.lock()) client->Answer(*request_, response_, status);
    delete this;
  }

 private:
  std::weak_ptr<impl> client_;
  std::shared_ptr<CallRequest<Response>> request_;
  Response response_;
};

// A request whose answer is a `Response`: `start` makes the call on a stub,
// `deliver` hands the answer (or a failure, with an empty response) to the
// user's callback.
template <class Response>
class CaveDbClient::impl::CallRequest final : public CaveDbClient::impl::Request {
 public:
  using Start = std::function<rpc::CallChannel::CallHandle(const Stub&, rpc::CallObserver<Response>*)>;
  using DeliverFn = std::function<void(const Response&, const rpc::Status&)>;

  CallRequest(Start start, DeliverFn deliver) : start_(std::move(start)), deliver_(std::move(deliver)) {}

  bool Send(const std::shared_ptr<impl>& client, const Stub& stub, const std::shared_ptr<Request>& self) override {
    auto* observer = new Observer<Response>(client, std::static_pointer_cast<CallRequest<Response>>(self));
    // `self` is this same object as a shared_ptr, given to the observer above so that it shares
    // ownership; that makes the static cast valid.
    call = start_(stub, observer);
    if (!call) {
      // No call means no observer operation ever.
      delete observer;
      return false;
    }
    return true;
  }
  void DeliverFailure(const rpc::Status& status) override { Deliver(Response(), status); }
  void Deliver(const Response& response, const rpc::Status& status) {
    if (deliver_) deliver_(response, status);
  }

 private:
  Start start_;
  DeliverFn deliver_;
};

void CaveDbClient::impl::Start() {
  // Repeated starts do nothing while an attempt is running or due or the client is connected, and
  // STOPPED is final. After giving up, or a loss without reconnect, the client can be started
  // again.
  if (state_ != State::IDLE) return;
  retry_.Reset();
  Connect();
}

void CaveDbClient::impl::Connect() {
  state_ = State::CONNECTING;
  // The callbacks capture this number and compare it with attempt_. If attempt 1 is over and
  // attempt 2 is current, a notice carrying 1 is ignored.
  const uint64_t attempt = ++attempt_;
  ZYN_CAVEDB_LOG(zyn::DEBUG).put("%s connecting", text_.c_str());
  std::weak_ptr<impl> weak = shared_from_this();
  // One attempt per creation: the client spaces the attempts itself, so that
  // none outlives it.
  provider_.rpc().stub_factory().CreateStub<Stub>(
      name_, endpoint_.uri(), context_, zyn::RetryPolicy(1, 1, 1.0, 0), options_.connect_timeout_ms,
      [weak, attempt](std::optional<Stub> stub, rpc::StubCreationStatus status) {
        if (auto self = weak.lock()) self->OnStub(attempt, std::move(stub), status);
      });
}

void CaveDbClient::impl::OnStub(uint64_t attempt, std::optional<Stub> stub, rpc::StubCreationStatus status) {
  if (state_ != State::CONNECTING || attempt != attempt_) return;  // the stub, if any, closes with `stub`
  if (status != rpc::CREATED || !stub) {
    ZYN_CAVEDB_LOG(zyn::DEBUG).put("%s connection attempt failed", text_.c_str());
    ScheduleRetry();
    return;
  }
  stub_ = std::move(stub);
  state_ = State::CONNECTED;
  // Raised before Notify, so that a connection callback already sees IsConnected() true and can
  // call Echo.
  connected_ = true;
  retry_.Reset();
  std::weak_ptr<impl> weak = shared_from_this();
  stub_->SetOnStreamDown([weak, attempt](rpc::CloseReason reason) {
    if (auto self = weak.lock()) self->OnStreamDown(attempt, reason);
  });
  ZYN_CAVEDB_LOG(zyn::INFO).put("%s connected", text_.c_str());
  Notify(true);
  // A callback may have stopped the client.
  while (state_ == State::CONNECTED && !waiting_.empty()) {
    // Taken out of the queue before sending, because a failed send runs Fail, which searches
    // waiting_ and calls the user, who may stop the client and clear the queue.
    std::shared_ptr<Request> request = std::move(waiting_.front());
    waiting_.pop_front();
    SendNow(request);
  }
}

void CaveDbClient::impl::OnStreamDown(uint64_t attempt, rpc::CloseReason reason) {
  if (state_ != State::CONNECTED || attempt != attempt_) return;
  ZYN_CAVEDB_LOG(zyn::INFO).put("%s connection lost: %s", text_.c_str(), rpc::CloseReasonToCStr(reason));
  // The calls still on the stream end with their own status.
  stub_.reset();
  connected_ = false;
  if (reconnect_) {
    ScheduleRetry();
  } else {
    state_ = State::IDLE;
  }
  // Comes last, so the callback finds the state settled: waiting for a retry, or idle.
  if (report_disconnect_) Notify(false);
}

void CaveDbClient::impl::ScheduleRetry() {
  // A negative delay means the policy has no attempt left. Otherwise it is in milliseconds and is
  // scaled to the timer's nanoseconds: 250 becomes 250000000.
  const int64_t delay = retry_.NextDelay();
  if (delay < 0) {
    ZYN_CAVEDB_LOG(zyn::WARNING)
        .put("%s cannot connect; no attempt left (%s)", text_.c_str(), retry_.ToString().c_str());
    // Set before the failures go out, so requests submitted from now on fail at once instead of
    // joining a queue that nobody drains.
    state_ = State::IDLE;
    FailWaiting(rpc::Status(rpc::StatusCode::UNAVAILABLE, "not connected"));
    return;
  }
  state_ = State::RETRYING;
  std::weak_ptr<impl> weak = shared_from_this();
  retry_timer_ = provider_.timers().Schedule(delay * 1000000, [weak] {
    auto self = weak.lock();
    // A timer that still fires after Stop, or after the state has moved on, must not open another
    // connection.
    if (self && self->state_ == State::RETRYING) self->Connect();
  });
}

void CaveDbClient::impl::Stop() {
  // Set first, as the other loop handlers test it: from here on no new request, callback or stub
  // is accepted.
  state_ = State::STOPPED;
  connected_ = false;
  // The calls in flight are cancelled before the stream closes with the
  // stub (a call still open when its stream goes is a failed call); their
  // observers then find the client gone or stopped and deliver nothing.
  for (auto& [id, request] : pending_) {
    // Marked before Cancel, so that a status arriving from within it returns early from Answer and
    // does not erase from pending_ during this iteration.
    request->done = true;
    request->deadline.reset();
    if (request->call && request->call->status().code == static_cast<int32_t>(rpc::StatusCode::NOT_SET)) {
      request->call->Cancel();
    }
    request->call.reset();
  }
  stub_.reset();
  retry_timer_.reset();
  // Requests dropped here get no answer; their user callbacks are not called.
  pending_.clear();
  waiting_.clear();
  callbacks_.clear();
}

void CaveDbClient::impl::AddCallback(ConnectionCallback callback) {
  if (state_ == State::STOPPED || !callback) return;
  callbacks_.push_back(callback);
  // Someone registering after the connection was made would otherwise hear nothing until the next
  // change.
  if (state_ == State::CONNECTED) Invoke([&] { callback(true); });
}

void CaveDbClient::impl::Notify(bool connected) {
  // Copied: a callback may register another one.
  const std::vector<ConnectionCallback> callbacks = callbacks_;
  for (const ConnectionCallback& callback : callbacks) {
    // An earlier callback in this loop may have destroyed the client; the remaining ones are then
    // not called.
    if (state_ == State::STOPPED) return;
    Invoke([&] { callback(connected); });
  }
}

void CaveDbClient::impl::Submit(const std::shared_ptr<Request>& request) {
  if (state_ == State::STOPPED) return;
  // Recorded before any attempt to send, since the deadline finds the request here and Stop
  // cancels what it finds here.
  pending_[request->id] = request;
  const int64_t timeout = request->timeout_ms > 0 ? request->timeout_ms : options_.request_timeout_ms;
  if (timeout > 0) {
    std::weak_ptr<impl> weak = shared_from_this();
    // Started before the request is sent, so time spent waiting for a connection counts too.
    // Capturing the request itself would form a cycle through the timer handle it owns.
    request->deadline = provider_.timers().Schedule(timeout * 1000000, [weak, id = request->id] {
      if (auto self = weak.lock()) self->OnDeadline(id);
    });
  }
  if (state_ == State::CONNECTED) {
    SendNow(request);
  } else if (wait_for_connection_ && (state_ == State::CONNECTING || state_ == State::RETRYING)) {
    waiting_.push_back(request);
  } else {
    Fail(request, rpc::Status(rpc::StatusCode::UNAVAILABLE, "not connected"));
  }
}

void CaveDbClient::impl::SendNow(const std::shared_ptr<Request>& request) {
  // Callers make sure the state is CONNECTED, so stub_ has a value here.
  if (!request->Send(shared_from_this(), *stub_, request)) {
    Fail(request, rpc::Status(rpc::StatusCode::UNAVAILABLE, "no call on the stream"));
  }
}

void CaveDbClient::impl::OnDeadline(uint64_t id) {
  auto found = pending_.find(id);
  if (found == pending_.end()) return;
  // A copy, because Fail erases the map's reference and still uses the request afterwards.
  std::shared_ptr<Request> request = found->second;
  // The call's own final status (CANCELED) comes later and is ignored.
  if (request->call) request->call->Cancel();
  Fail(request, rpc::Status(rpc::StatusCode::TIMEOUT, "no answer before the deadline"));
}

// `request` must be a reference the caller holds itself: one to an element of pending_ or waiting_
// would dangle after the erasures below.
void CaveDbClient::impl::Fail(const std::shared_ptr<Request>& request, const rpc::Status& status) {
  if (request->done) return;
  request->done = true;
  request->deadline.reset();
  request->call.reset();
  pending_.erase(request->id);
  // A deadline can strike while the request still waits for a connection; left in the queue, it
  // would be sent after its failure was reported.
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if (*it == request) {
      waiting_.erase(it);
      break;
    }
  }
  ZYN_CAVEDB_LOG(zyn::WARNING).put("%s %s failed: %s", text_.c_str(), request->method, status.ToString().c_str());
  // The user is called after the bookkeeping, so whatever the callback does finds this request
  // already gone.
  Invoke([&] { request->DeliverFailure(status); });
}

void CaveDbClient::impl::FailWaiting(const rpc::Status& status) {
  std::deque<std::shared_ptr<Request>> waiting;
  // Works on a list of its own, because Fail searches waiting_ and a callback may clear it through
  // Stop.
  waiting.swap(waiting_);
  for (const auto& request : waiting) {
    if (state_ == State::STOPPED) return;
    Fail(request, status);
  }
}

template <class Response>
void CaveDbClient::impl::Answer(CallRequest<Response>& request, const Response& response, const rpc::Status& status) {
  // Catches the late status of a call that OnDeadline has already failed, so the user is not
  // called twice.
  if (request.done || state_ == State::STOPPED) return;
  request.done = true;
  request.deadline.reset();
  request.call.reset();
  // waiting_ needs no search here: a request that has a call was either taken from that queue or
  // never put in it.
  pending_.erase(request.id);
  if (!status.ok()) {
    ZYN_CAVEDB_LOG(zyn::WARNING).put("%s %s failed: %s", text_.c_str(), request.method, status.ToString().c_str());
  }
  Invoke([&] { request.Deliver(response, status); });
}

// --- CaveDbClient ----------------------------------------------------------

CaveDbClient::CaveDbClient(std::string name, zyn::net::Endpoint endpoint, zyn::AsioZynProvider& provider,
                           boost::recursive_mutex* mutex, bool reconnect, bool wait_for_connection,
                           bool report_disconnect, const Options& options)
    : impl_(std::make_shared<impl>(std::move(name), std::move(endpoint), provider, mutex, reconnect,
                                   wait_for_connection, report_disconnect, options)) {}

CaveDbClient::~CaveDbClient() {
  // Raised before Close, because Stop may only be posted and run later; until then work on the
  // loop checks this flag before calling the user.
  impl_->stopping_ = true;
  impl_->connected_ = false;
  impl_->Close();
}

void CaveDbClient::StartAsync() {
  impl_->Post([](impl& self) { self.Start(); });
}

void CaveDbClient::RegisterConnectionCallback(ConnectionCallback callback) {
  impl_->Post([callback = std::move(callback)](impl& self) { self.AddCallback(callback); });
}

void CaveDbClient::RequestObjects(std::vector<cavedb::ObjectRequestMsg> requests, ObjectsCallback callback,
                                  int64_t timeout_ms) {
  cavedb::ObjectQueryMsg query;
  for (auto& request : requests) *query.add_requests() = std::move(request);
  // The closure owns the query, as the call may be made long after this function returns, once a
  // connection exists.
  auto request = std::make_shared<impl::CallRequest<cavedb::ObjectListMsg>>(
      [query = std::move(query)](const impl::Stub& stub, rpc::CallObserver<cavedb::ObjectListMsg>* observer) {
        return stub.GetObjects(query, observer);
      },
      [callback = std::move(callback)](const cavedb::ObjectListMsg& response, const rpc::Status& status) {
        if (!callback) return;
        // After a local failure such as a timeout the response is empty, so the callback gets an
        // empty vector and the status tells why.
        const std::vector<cavedb::TypedObjectMsg> objects(response.objects().begin(), response.objects().end());
        callback(objects, status);
      });
  // The fields are filled in before posting; afterwards the request belongs to the loop thread.
  request->id = impl_->NextId();
  request->method = "object request";
  request->timeout_ms = timeout_ms;
  impl_->Post([request](impl& self) { self.Submit(request); });
}

void CaveDbClient::Modify(std::vector<cavedb::ModifyRequestMsg> requests, ModifyCallback callback, int64_t timeout_ms) {
  cavedb::ModifyBatchMsg batch;
  for (auto& request : requests) *batch.add_requests() = std::move(request);
  auto request = std::make_shared<impl::CallRequest<quorix::zyn::VoidMsg>>(
      [batch = std::move(batch)](const impl::Stub& stub, rpc::CallObserver<quorix::zyn::VoidMsg>* observer) {
        return stub.Modify(batch, observer);
      },
      [callback = std::move(callback)](const quorix::zyn::VoidMsg&, const rpc::Status& status) {
        if (callback) callback(status);
      });
  request->id = impl_->NextId();
  request->method = "modify request";
  request->timeout_ms = timeout_ms;
  impl_->Post([request](impl& self) { self.Submit(request); });
}

bool CaveDbClient::Echo(const std::string& text, EchoCallback callback, int64_t timeout_ms) {
  // False means that nothing was submitted and the callback will not run. True promises no answer
  // from the server: the connection may drop before the loop takes the request, which then waits
  // or fails like any other.
  if (!impl_->connected_.load()) return false;
  cavedb::EchoMsg message;
  message.set_text(text);
  auto request = std::make_shared<impl::CallRequest<cavedb::EchoMsg>>(
      [message = std::move(message)](const impl::Stub& stub, rpc::CallObserver<cavedb::EchoMsg>* observer) {
        return stub.Echo(message, observer);
      },
      [callback = std::move(callback)](const cavedb::EchoMsg& response, const rpc::Status& status) {
        if (callback) callback(response.text(), status);
      });
  request->id = impl_->NextId();
  request->method = "echo";
  request->timeout_ms = timeout_ms;
  impl_->Post([request](impl& self) { self.Submit(request); });
  return true;
}

// A snapshot: the connection may change on the loop thread right after this read.
bool CaveDbClient::IsConnected() const { return impl_->connected_.load(); }

const std::string& CaveDbClient::name() const { return impl_->name_; }

const zyn::net::Endpoint& CaveDbClient::endpoint() const { return impl_->endpoint_; }

// These accessors return references to constant members, readable on any thread but only for as
// long as the client exists.
const std::string& CaveDbClient::ToString() const { return impl_->text_; }

}  // namespace zyn::cavedb
