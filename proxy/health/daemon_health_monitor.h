// zyn::ZynProxy::DaemonHealthMonitor: watches one local agent daemon. A
// connection keeper holds a connection to the daemon's endpoint; on every
// established connection the monitor asks for a stub of the daemon's
// quorix.zyn.daemon.DaemonHealth service at "zyn://<daemon name>" and echoes
// "ping" through it every tick. The daemon counts as UP while its last
// successful echo is at most the UP window old; the status changes only on a
// tick. Each echo has a deadline, so a daemon that hung and recovers is seen
// UP again.
//
// Held by std::shared_ptr (the manager's agent table); every callback it
// hands out holds it weakly. Everything runs on the provider's loop; status()
// may be read from any thread. The destructor stops it (stub, keeper and
// timers dropped).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "proxy/health/agent_link.h"
#include "proxy/health/health_timings.h"
#include "quorix/zyn/daemon/daemon.zyn.h"

namespace zyn::ZynProxy {

class DaemonHealthMonitor : public std::enable_shared_from_this<DaemonHealthMonitor> {
 public:
  using Stub = quorix::zyn::daemon::DaemonHealth::Stub;
  using EchoCallback = std::function<void(const std::string& text, const rpc::Status& status)>;

  // Stores the values; starts nothing. The status starts DOWN.
  DaemonHealthMonitor(std::string endpoint, uint32_t agent_type, std::string daemon_name,
                      zyn::AsioZynProvider& provider, const HealthTimings& timings = HealthTimings());
  ~DaemonHealthMonitor();

  DaemonHealthMonitor(const DaemonHealthMonitor&) = delete;
  DaemonHealthMonitor& operator=(const DaemonHealthMonitor&) = delete;

  // Builds and starts the keeper and the repeating timer. Once, on the loop
  // or before the loop runs.
  void Connect();

  // Sends one echo of `text` when a stub is held (true); false, sending
  // nothing, without one. The callback gets the answer's text and the
  // call's status (TIMEOUT at the deadline). Loop only.
  bool Echo(const std::string& text, EchoCallback callback);

  // Drops the calls, the stub, the keeper and the timers (shut-down, before
  // the provider goes). Loop only, or once the loop has ended.
  void Stop() { link_.Stop(); }

  // 1 UP, 2 DOWN. Any thread.
  uint32_t status() const { return status_.load(std::memory_order_relaxed); }
  uint32_t agent_type() const { return agent_type_; }
  const std::string& endpoint() const { return link_.endpoint(); }
  const std::string& daemon_name() const { return daemon_name_; }

 private:
  void RequestStub();
  void OnConnectionInfo(const rpc::ConnectionInfo& info);
  void OnStub(std::optional<Stub> stub, rpc::StubCreationStatus status);
  // The stream-down callback of the stub taken as number `generation`;
  // ignored once that stub is no longer the one held.
  void OnStreamDownOf(uint64_t generation, rpc::CloseReason reason);
  void OnStreamDown(rpc::CloseReason reason);
  void OnRpcClosed();
  void OnRpcFailed();
  void ResetStub();
  void EchoCB(const std::string& text, const rpc::Status& status);
  void DaemonHealthTimerCB();
  const char* TypeName() const { return type_name_.c_str(); }

  const uint32_t agent_type_;
  const std::string daemon_name_;
  const std::string type_name_;
  const HealthTimings timings_;
  std::atomic<uint32_t> status_;
  uint64_t stub_generation_ = 0;
  bool echo_ready_ = true;
  int64_t last_echo_ns_ = 0;
  AgentLink<Stub, quorix::zyn::daemon::EchoMsg> link_;
};

}  // namespace zyn::ZynProxy
