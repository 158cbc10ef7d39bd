/*
 * Serves the health-agent RPCs inside the test process, records what clients send and pushes
 * notifications back to them. The responder of the latest registration is kept as the stream on
 * which Send writes. One mutex guards the records and that stream, shared by the RPC handlers and
 * the test's thread; every handler signals the condition variable on which the bounded waits
 * block. The constructor returns only once the server listens, and the destructor ends the stream
 * on the loop before it stops the loop and releases the server.
 */
#include "tests/services/sha/test_health_agent.h"

#include <chrono>
#include <stdexcept>
#include <utility>

#include "platform/runtime/run_and_wait.h"
#include "rpc/transport/server_builder.h"
#include "rpc/transport/zyn_rpc_server.h"

namespace zyn::sha::testing {

using quorix::zyn::sha::ShaAckMsg;
using quorix::zyn::sha::ShaAckRspMsg;
using quorix::zyn::sha::ShaHeartbeatMsg;
using quorix::zyn::sha::ShaHeartbeatRspMsg;
using quorix::zyn::sha::ShaNotificationMsg;
using quorix::zyn::sha::ShaRegisterMsg;

namespace {
// Bounds the start and the stream's end on the loop, as well as each wait for a record.
constexpr auto kDeadline = std::chrono::seconds(20);
}

// As a nested class it may use the agent's private records directly. The agent owns it, so the
// reference stays valid for the service's whole life.
class TestHealthAgent::Service : public quorix::zyn::sha::ShaPm::Service {
 public:
  explicit Service(TestHealthAgent& agent) : agent_(agent) {}

  // The responder is stored and not completed, which leaves the call open for notifications. A
  // later registration replaces it, so Send always reaches the newest one.
  rpc::Status Register(const rpc::ServerContext&, const ShaRegisterMsg& request,
                       rpc::Responder<ShaNotificationMsg> responder) override {
    std::lock_guard<std::mutex> lock(agent_.mutex_);
    agent_.registrations_.push_back(request);
    agent_.stream_ = responder;
    agent_.changed_.notify_all();
    return rpc::Status(rpc::StatusCode::SUCCESS);
  }
  rpc::Status Acknowledge(const rpc::ServerContext&, const ShaAckMsg& request,
                          rpc::Responder<ShaAckRspMsg> responder) override {
    {
      std::lock_guard<std::mutex> lock(agent_.mutex_);
      // One call may bring several acknowledgements; they are stored singly, so WaitForAcks counts
      // acknowledgements and not calls.
      for (const auto& ack : request.acks()) agent_.acks_.push_back(ack);
      agent_.changed_.notify_all();
    }
    responder.Complete(ShaAckRspMsg());
    return rpc::Status(rpc::StatusCode::SUCCESS);
  }
  rpc::Status Heartbeat(const rpc::ServerContext&, const ShaHeartbeatMsg& request,
                        rpc::Responder<ShaHeartbeatRspMsg> responder) override {
    {
      // The inner block releases the mutex before the reply goes out, and the heartbeat is already
      // recorded by the time the client sees that reply.
      std::lock_guard<std::mutex> lock(agent_.mutex_);
      agent_.heartbeats_.push_back(request);
      agent_.changed_.notify_all();
    }
    responder.Complete(ShaHeartbeatRspMsg());
    return rpc::Status(rpc::StatusCode::SUCCESS);
  }

 private:
  TestHealthAgent& agent_;
};

TestHealthAgent::TestHealthAgent(const std::string& endpoint) : service_(std::make_unique<Service>(*this)) {
  provider_.RunAsync();
  std::string why;
  // The server is built on the provider's loop while this thread waits, so `why` and `server_` can
  // be used here once the call has succeeded.
  const bool ran = RunAndWait(
      provider_.dispatcher(),
      [&] {
        rpc::ServerBuilder builder = provider_.rpc().NewServerBuilder();
        builder.AddListeningEndpoint(endpoint);
        builder.RegisterService(service_.get());
        std::unique_ptr<rpc::ZynRpcServer> server = builder.BuildStarted();
        // Failures are joined into one text: reasons "a" and "b" give "a;b;". An empty text means
        // that the endpoint is being served.
        for (const auto& failure : server->failures()) why += failure.reason + ";";
        server_ = std::move(server);
      },
      std::chrono::steady_clock::now() + kDeadline);
  // A constructor that throws never gets its destructor run, so the loop has to be stopped here
  // before the exception leaves.
  if (!ran || !why.empty()) {
    provider_.StopAndWait();
    throw std::runtime_error("health agent cannot serve " + endpoint + ": " + why);
  }
}

TestHealthAgent::~TestHealthAgent() {
  RunAndWait(
      provider_.dispatcher(),
      [this] {
        std::lock_guard<std::mutex> lock(mutex_);
        // Finishes the open call, so the client learns that the stream has ended; the responder is
        // then dropped while the server still exists.
        if (stream_) stream_->Done(rpc::Status(rpc::StatusCode::SUCCESS));
        stream_.reset();
      },
      std::chrono::steady_clock::now() + kDeadline);
  provider_.Shutdown();
  provider_.StopAndWait();
  // The registry was given a plain pointer to the service, so it is taken out before the service
  // is destroyed, and after the loop has stopped, when no handler runs on it any more.
  if (server_) provider_.rpc().registry().UnregisterService(service_.get());
  server_.reset();
}

// Returns the id given to the notification, or nothing while no client has registered; in that
// case no id is used up.
std::optional<uint64_t> TestHealthAgent::Send(const std::string& handler, int type, const std::string& key,
                                              const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!stream_) return std::nullopt;
  ShaNotificationMsg notification;
  notification.set_id(next_id_++);
  notification.set_handler(handler);
  notification.set_type(type);
  notification.set_key(key);
  notification.set_text(text);
  stream_->Send(notification);
  return notification.id();
}

// `done` runs with the mutex held, so it must read the records directly: calling registrations(),
// heartbeats() or acks() from it would lock the same mutex twice.
bool TestHealthAgent::WaitFor(const std::function<bool()>& done) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, kDeadline, done);
}

// Like the two waits below, counts everything since construction, as records are never removed; a
// count reached earlier returns at once.
bool TestHealthAgent::WaitForRegistrations(size_t count) {
  return WaitFor([&] { return registrations_.size() >= count; });
}
bool TestHealthAgent::WaitForHeartbeats(size_t count) {
  return WaitFor([&] { return heartbeats_.size() >= count; });
}
bool TestHealthAgent::WaitForAcks(size_t count) {
  return WaitFor([&] { return acks_.size() >= count; });
}

// The three getters return copies made under the lock, so a test can inspect them while handlers
// go on recording.
std::vector<ShaRegisterMsg> TestHealthAgent::registrations() {
  std::lock_guard<std::mutex> lock(mutex_);
  return registrations_;
}
std::vector<ShaHeartbeatMsg> TestHealthAgent::heartbeats() {
  std::lock_guard<std::mutex> lock(mutex_);
  return heartbeats_;
}
std::vector<quorix::zyn::sha::ShaCollectMetricAckMsg> TestHealthAgent::acks() {
  std::lock_guard<std::mutex> lock(mutex_);
  return acks_;
}

}  // namespace zyn::sha::testing
