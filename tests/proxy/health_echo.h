// Blocking echo through a daemon's daemon-health service
// (quorix.zyn.daemon.DaemonHealth) over a PeerNode connection, for the
// daemon tests and the zyn_health_echo probe. One thread at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "quorix/zyn/daemon/daemon.zyn.h"
#include "tests/rpc/peer/peer_node.h"

namespace zyn::proxy::testing {

class HealthEchoObserver : public rpc::CallObserver<quorix::zyn::daemon::EchoMsg> {
 public:
  void Next(const quorix::zyn::daemon::EchoMsg& answer) override {
    std::lock_guard<std::mutex> lock(mutex_);
    text_ = answer.text();
  }
  void CallStatus(const rpc::Status& status) override {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = status;
    done_ = true;
    cv_.notify_all();
  }
  // The answer's text once the call succeeded; nullopt on failure or at the
  // deadline.
  std::optional<std::string> Wait(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_until(lock, deadline, [this] { return done_; })) return std::nullopt;
    if (!status_.ok()) return std::nullopt;
    return text_;
  }
  bool done() {
    std::lock_guard<std::mutex> lock(mutex_);
    return done_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  rpc::Status status_;
  std::string text_;
};

// Connects `node` to `uri`, opens a stream to the service and echoes
// `text`; the answer's text, or nullopt with `*error` filled.
inline std::optional<std::string> HealthEcho(rpc::peer::PeerNode& node, const std::string& uri, const std::string& text,
                                             std::string* error) {
  auto connection = node.Connect(zyn::net::Endpoint(uri), error);
  if (!connection) return std::nullopt;
  auto channel = node.OpenChannel(connection, "quorix.zyn.daemon.DaemonHealth", error);
  if (!channel) return std::nullopt;
  rpc::ClientContext context;
  context.set_client_id("health-echo");
  quorix::zyn::daemon::DaemonHealth::Stub stub("health-echo", uri, context, channel);
  quorix::zyn::daemon::EchoMsg request;
  request.set_text(text);
  // Leaked when the call outlives the deadline, so a late answer never
  // reaches freed memory.
  auto observer = std::make_unique<HealthEchoObserver>();
  if (!stub.Echo(request, observer.get())) {
    if (error) *error = "the call could not be started";
    return std::nullopt;
  }
  auto answer = observer->Wait(std::chrono::steady_clock::now() + rpc::peer::kPeerDeadline);
  if (!observer->done()) {
    observer.release();
    if (error) *error = "no answer before the deadline";
  } else if (!answer && error) {
    *error = "the call failed";
  }
  return answer;
}

}  // namespace zyn::proxy::testing
