// Test doubles for the connection and channel interfaces, shared by the tests
// and benchmarks of rpc/connection:
//
// - FakeChannel: an RpcChannel whose only behaviour is a counter of pending
//   operations; Process consumes up to its batch and records the visit.
// - FakeConnection: a Connection that overrides only the pure operations and
//   counts the deferred closes it was asked to schedule.
//
// None of them is thread-safe unless it says so.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "rpc/connection/connection.h"
#include "rpc/connection/connection_info.h"
#include "rpc/connection/rpc_channel.h"
#include "rpc/connection/rpc_stream_info.h"
#include "tests/platform/runtime/manual_dispatcher.h"
#include "tests/rpc/connection/null_rpc_channel.h"

namespace zyn::rpc::testing {

// A channel whose queued work is a counter. kEndless never runs out.
class FakeChannel : public NullRpcChannel {
 public:
  static constexpr uint64_t kEndless = ~uint64_t{0};

  // Every visit appends the channel's tag to `visits` when it is given.
  FakeChannel(std::string name, RpcChannelPriority priority, uint64_t pending,
              std::vector<std::string>* visits = nullptr)
      : name_(std::move(name)), priority_(priority), pending_(pending), visits_(visits) {}

  bool Process(size_t max_operations) override {
    ++visits_count_;
    last_batch_ = max_operations;
    if (visits_ != nullptr) visits_->push_back(name_);
    if (pending_ != kEndless) {
      const uint64_t run = pending_ < max_operations ? pending_ : max_operations;
      pending_ -= run;
      operations_run_ += run;
    } else {
      operations_run_ += max_operations;
    }
    if (on_process_) on_process_();
    return pending_ > 0;
  }
  RpcChannelPriority Priority() const override { return priority_; }
  const std::string& Name() const override { return name_; }
  std::string ToString() const override { return name_; }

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

  explicit FakeConnection(uint32_t id = 7, HandleMaker make_handle = nullptr)
      : Connection(id, CONNECTION_PRIORITY_NORMAL), make_handle_(std::move(make_handle)) {}

  Status Send(ZynRpcMessage&, RpcStreamPriority) override { return Status(StatusCode::SUCCESS); }
  bool RegisterChannel(const std::shared_ptr<RpcChannel>&) override { return !closed_; }
  void UnregisterChannel(const std::shared_ptr<RpcChannel>&) override {}
  const zyn::net::Endpoint& GetRemoteEndpoint() const override { return endpoint_; }
  zyn::net::PeerAuthentication GetRemoteAuthentication() const override { return {}; }
  ConnectionInfo GetInfo() const override { return ConnectionInfo{}; }
  void Close(CloseReason reason) override {
    closed_ = true;
    close_reason_ = reason;
  }
  bool RegisterOnClose(CloseCallback) override { return !closed_; }
  void SetRpcVersion(quorix::zyn::rpc::RpcVersion) override {}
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
