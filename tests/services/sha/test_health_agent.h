// TestHealthAgent: a health agent of the tests' own, serving
// quorix.zyn.sha.ShaPm on a given endpoint on its own loop. It records the
// registrations and heartbeats, sends collect-metric (or other)
// notifications on the newest registration's stream, and records the
// acknowledgements. zyn_test_health_agent runs one as a program.
//
// Thread-safe: the service runs on the agent's loop; the accessors and
// waits take its mutex from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quorix/zyn/sha/sha_pm.zyn.h"
#include "rpc/transport/server.h"
#include "services/provider/asio_zyn_provider.h"

namespace zyn::sha::testing {

class TestHealthAgent {
 public:
  // Serves on `endpoint`; throws std::runtime_error when it cannot.
  explicit TestHealthAgent(const std::string& endpoint);
  ~TestHealthAgent();

  // Sends a notification to the newest registration; its id, or nullopt
  // when no registration is live.
  std::optional<uint64_t> Send(const std::string& handler, int type, const std::string& key,
                               const std::string& text = std::string());

  // Waits (bounded) until `count` registrations / heartbeats / acks have
  // arrived; false at the deadline.
  bool WaitForRegistrations(size_t count);
  bool WaitForHeartbeats(size_t count);
  bool WaitForAcks(size_t count);

  std::vector<quorix::zyn::sha::ShaRegisterMsg> registrations();
  std::vector<quorix::zyn::sha::ShaHeartbeatMsg> heartbeats();
  std::vector<quorix::zyn::sha::ShaCollectMetricAckMsg> acks();

 private:
  class Service;
  bool WaitFor(const std::function<bool()>& done);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<quorix::zyn::sha::ShaRegisterMsg> registrations_;
  std::vector<quorix::zyn::sha::ShaHeartbeatMsg> heartbeats_;
  std::vector<quorix::zyn::sha::ShaCollectMetricAckMsg> acks_;
  std::optional<rpc::Responder<quorix::zyn::sha::ShaNotificationMsg>> stream_;
  uint64_t next_id_ = 1;

  AsioZynProvider provider_{"health-agent"};
  std::unique_ptr<Service> service_;
  std::unique_ptr<rpc::Server> server_;
};

}  // namespace zyn::sha::testing
