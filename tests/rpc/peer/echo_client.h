// zyn::rpc::peer::EchoClient: blocking calls of the generated Echo stub, for
// the peer's client mode, the two-process tests and the benchmark. Each call
// gets an observer of its own that records the responses and the final
// status and wakes the caller on CallStatus, the observer's last operation.
//
// One EchoClient is used by one thread at a time. A call that does not end
// within its deadline leaves its observer alive (it is owned by the client
// until the client is destroyed, and leaked if the call is still running
// then), so a late completion never reaches freed memory.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quorix/zyn/test/echo.zyn.h"
#include "tests/rpc/peer/peer_node.h"

namespace zyn::rpc::peer {

struct EchoOutcome {
  bool finished = false;  // false: the deadline passed first
  Status status;
  // Every response, unless the call only counted them.
  std::vector<quorix::zyn::test::EchoResponse> responses;
  size_t received = 0;
  size_t received_bytes = 0;  // of the responses' texts
};

class EchoObserver : public CallObserver<quorix::zyn::test::EchoResponse> {
 public:
  explicit EchoObserver(bool keep = true) : keep_(keep) {}

  void Next(const quorix::zyn::test::EchoResponse& response) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++outcome_.received;
    outcome_.received_bytes += response.text().size();
    if (keep_) outcome_.responses.push_back(response);
    cv_.notify_all();
  }
  void CallStatus(const Status& status) override {
    // Notified under the lock: a waiter may destroy the observer as soon as
    // it sees the call finished.
    std::lock_guard<std::mutex> lock(mutex_);
    outcome_.status = status;
    outcome_.finished = true;
    cv_.notify_all();
  }
  // The outcome once the call ended, or at `deadline` with finished false.
  EchoOutcome Wait(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_until(lock, deadline, [this] { return outcome_.finished; });
    return outcome_;
  }
  // Whether `count` responses arrived (or the call ended) by `deadline`.
  bool WaitReceived(size_t count, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_until(lock, deadline, [&] { return outcome_.received >= count || outcome_.finished; }) &&
           outcome_.received >= count;
  }
  bool finished() {
    std::lock_guard<std::mutex> lock(mutex_);
    return outcome_.finished;
  }

 private:
  const bool keep_;
  std::mutex mutex_;
  std::condition_variable cv_;
  EchoOutcome outcome_;
};

class EchoClient {
 public:
  using Echo = quorix::zyn::test::Echo;
  using EchoRequest = quorix::zyn::test::EchoRequest;

  EchoClient(const std::string& client_id, const std::string& endpoint, std::shared_ptr<RpcChannel> channel)
      : stub_(client_id, endpoint, Context(client_id), std::move(channel)) {}
  ~EchoClient() {
    for (auto& observer : observers_) {
      if (!observer->finished()) observer.release();
    }
  }

  EchoOutcome Say(const std::string& text, uint32_t count = 0) {
    EchoObserver& observer = NewObserver();
    if (!stub_.Say(Request(text, count), &observer)) return EchoOutcome{};
    return observer.Wait(Deadline());
  }

  // With `keep` false the responses are only counted (for long streams).
  EchoOutcome Repeat(const std::string& text, uint32_t count, bool keep = true) {
    EchoObserver& observer = NewObserver(keep);
    if (!stub_.Repeat(Request(text, count), &observer)) return EchoOutcome{};
    return observer.Wait(Deadline());
  }

  EchoOutcome Collect(const std::vector<std::string>& texts) {
    EchoObserver& observer = NewObserver();
    CallChannel::CallHandle call = stub_.Collect(&observer);
    if (!call) return EchoOutcome{};
    for (const std::string& text : texts) {
      const EchoRequest request = Request(text, 0);
      call->Send(&request);
    }
    call->Done(Status(StatusCode::SUCCESS));
    return observer.Wait(Deadline());
  }

  EchoOutcome Chat(const std::vector<std::string>& texts) {
    EchoObserver& observer = NewObserver();
    CallChannel::CallHandle call = stub_.Chat(&observer);
    if (!call) return EchoOutcome{};
    for (const std::string& text : texts) {
      const EchoRequest request = Request(text, 0);
      call->Send(&request);
    }
    call->Done(Status(StatusCode::SUCCESS));
    return observer.Wait(Deadline());
  }

  // A Chat call left open: the caller sends on the returned handle and
  // watches `*observer` (owned by the client).
  CallChannel::CallHandle OpenChat(EchoObserver** observer) {
    *observer = &NewObserver();
    return stub_.Chat(*observer);
  }

  // Drops the observers of calls that have ended (for long call loops).
  void Prune() {
    std::vector<std::unique_ptr<EchoObserver>> kept;
    for (auto& observer : observers_) {
      if (!observer->finished()) kept.push_back(std::move(observer));
    }
    observers_.swap(kept);
  }

  Echo::Stub& stub() { return stub_; }

  static EchoRequest Request(const std::string& text, uint32_t count) {
    EchoRequest request;
    request.set_text(text);
    request.set_count(count);
    return request;
  }

 private:
  static ClientContext Context(const std::string& client_id) {
    ClientContext context;
    context.set_client_id(client_id);
    return context;
  }
  static std::chrono::steady_clock::time_point Deadline() { return std::chrono::steady_clock::now() + kPeerDeadline; }
  EchoObserver& NewObserver(bool keep = true) {
    observers_.push_back(std::make_unique<EchoObserver>(keep));
    return *observers_.back();
  }

  Echo::Stub stub_;
  std::vector<std::unique_ptr<EchoObserver>> observers_;
};

}  // namespace zyn::rpc::peer
