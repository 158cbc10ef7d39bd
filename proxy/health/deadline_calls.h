// zyn::ZynProxy::DeadlineCalls<Response>: the unary calls of one owner, each
// with a deadline. Call starts a call through the owner's stub with an
// observer of its own and arms a timer; whichever comes first, the call's
// end or the deadline, calls the owner's callback once: with the response
// and the call's status, or with TIMEOUT after the call was cancelled. A
// late end of a call given up, or of one dropped by Clear, is ignored.
//
// Held by std::shared_ptr (observers and timers hold it weakly, so nothing
// runs once it is gone). Loop only: Call, Clear, the observers' operations
// and the timers all run on the provider's loop thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "platform/runtime/timer.h"
#include "proxy/health/health_timings.h"
#include "proxy/health/log.h"
#include "rpc/wire/call_channel.h"
#include "rpc/wire/call_observer.h"
#include "rpc/wire/status.h"

namespace zyn::ZynProxy {

template <class Response>
class DeadlineCalls : public std::enable_shared_from_this<DeadlineCalls<Response>> {
 public:
  using Callback = std::function<void(const Response& response, const rpc::Status& status)>;
  // Starts the call with the observer; the call's handle, empty when the
  // call could not be made (the observer is then never used).
  using Start = std::function<rpc::CallChannel::CallHandle(rpc::CallObserver<Response>* observer)>;

  // `next_text` is the DEBUG line logged for each response received.
  DeadlineCalls(zyn::TimerFactory& timers, const char* next_text) : timers_(timers), next_text_(next_text) {}

  // Starts one call; false when it could not be made (no callback then).
  bool Call(const Start& start, std::chrono::milliseconds deadline, Callback callback) {
    const uint64_t id = ++last_id_;
    auto* observer = new Observer(this->weak_from_this(), id, next_text_);
    rpc::CallChannel::CallHandle handle = start(observer);
    if (!handle) {
      delete observer;
      return false;
    }
    Pending& pending = pending_[id];
    pending.call = std::move(handle);
    pending.callback = std::move(callback);
    std::weak_ptr<DeadlineCalls> weak = this->weak_from_this();
    pending.deadline = timers_.Schedule(ToNs(deadline), [weak, id] {
      if (auto self = weak.lock()) self->Expire(id);
    });
    return true;
  }

  // Forgets every call in flight without calling back.
  void Clear() { pending_.clear(); }

  size_t pending() const { return pending_.size(); }

 private:
  struct Pending {
    rpc::CallChannel::CallHandle call;
    zyn::TimerHandle deadline;
    Callback callback;
  };

  // Owns itself from the call's start to its CallStatus.
  class Observer : public rpc::CallObserver<Response> {
   public:
    Observer(std::weak_ptr<DeadlineCalls> owner, uint64_t id, const char* next_text)
        : owner_(std::move(owner)), id_(id), next_text_(next_text) {}
    void Next(const Response& response) override {
      ZYN_HEALTH_LOG(LibraryLogLevel::DEBUG).put("%s", next_text_);
      response_ = response;
    }
    void CallStatus(const rpc::Status& status) override {
      if (auto owner = owner_.lock()) owner->Done(id_, response_, status);
      delete this;
    }

   private:
    const std::weak_ptr<DeadlineCalls> owner_;
    const uint64_t id_;
    const char* const next_text_;
    Response response_;
  };

  void Done(uint64_t id, const Response& response, const rpc::Status& status) {
    auto it = pending_.find(id);
    if (it == pending_.end()) return;  // given up or dropped
    Callback callback = std::move(it->second.callback);
    pending_.erase(it);
    if (callback) callback(response, status);
  }

  void Expire(uint64_t id) {
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    Pending pending = std::move(it->second);
    pending_.erase(it);
    if (pending.call) pending.call->Cancel();
    if (pending.callback)
      pending.callback(Response(), rpc::Status(rpc::StatusCode::TIMEOUT, "no answer before the deadline"));
  }

  zyn::TimerFactory& timers_;
  const char* const next_text_;
  uint64_t last_id_ = 0;
  std::map<uint64_t, Pending> pending_;
};

}  // namespace zyn::ZynProxy
