// zyn::rpc::peer::EchoClient: blocking calls of the generated Echo stub, for
// the peer's client mode, the two-process tests and the benchmark. Each call
// gets a recorder of its own (zyn::testing::CallRecorder).
//
// One EchoClient is used by one thread at a time. A call that does not end
// within its deadline leaves its observer alive (it is owned by the client
// until the client is destroyed, and leaked if the call is still running
// then), so a late completion never reaches freed memory.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "quorix/zyn/test/echo.zyn.h"
#include "tests/rpc/peer/peer_node.h"
#include "tests/support/call_recorder.h"

namespace zyn::rpc::peer {

using EchoOutcome = zyn::testing::CallRecord<quorix::zyn::test::EchoResponse>;

// A recorder of Echo calls that counts the bytes of the responses' texts.
class EchoRecorder : public zyn::testing::CallRecorder<quorix::zyn::test::EchoResponse> {
 public:
  explicit EchoRecorder(bool keep = true)
      : CallRecorder(keep, [](const quorix::zyn::test::EchoResponse& r) { return r.text().size(); }) {}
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
    EchoRecorder& observer = NewObserver();
    if (!stub_.Say(Request(text, count), &observer)) return EchoOutcome{};
    return observer.Wait(Deadline());
  }

  // With `keep` false the responses are only counted (for long streams).
  EchoOutcome Repeat(const std::string& text, uint32_t count, bool keep = true) {
    EchoRecorder& observer = NewObserver(keep);
    if (!stub_.Repeat(Request(text, count), &observer)) return EchoOutcome{};
    return observer.Wait(Deadline());
  }

  EchoOutcome Collect(const std::vector<std::string>& texts) {
    EchoRecorder& observer = NewObserver();
    return SendAll(stub_.Collect(&observer), texts, observer);
  }

  EchoOutcome Chat(const std::vector<std::string>& texts) {
    EchoRecorder& observer = NewObserver();
    return SendAll(stub_.Chat(&observer), texts, observer);
  }

  // A Chat call left open: the caller sends on the returned handle and
  // watches `*observer` (owned by the client).
  CallChannel::CallHandle OpenChat(EchoRecorder** observer) {
    *observer = &NewObserver();
    return stub_.Chat(*observer);
  }

  // Drops the observers of calls that have ended (for long call loops).
  void Prune() {
    std::vector<std::unique_ptr<EchoRecorder>> kept;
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
  // Sends each text on a client-streaming call, ends it and waits.
  static EchoOutcome SendAll(const CallChannel::CallHandle& call, const std::vector<std::string>& texts,
                             EchoRecorder& observer) {
    if (!call) return EchoOutcome{};
    for (const std::string& text : texts) {
      const EchoRequest request = Request(text, 0);
      call->Send(&request);
    }
    call->Done(Status(StatusCode::SUCCESS));
    return observer.Wait(Deadline());
  }
  static std::chrono::steady_clock::time_point Deadline() { return std::chrono::steady_clock::now() + kPeerDeadline; }
  EchoRecorder& NewObserver(bool keep = true) {
    observers_.push_back(std::make_unique<EchoRecorder>(keep));
    return *observers_.back();
  }

  Echo::Stub stub_;
  std::vector<std::unique_ptr<EchoRecorder>> observers_;
};

}  // namespace zyn::rpc::peer
