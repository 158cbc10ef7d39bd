// zyn::ZynProxy::ThreatStateMonitor: follows the node's threat state as the
// local threat detector reports it. A connection keeper holds a connection
// to the detector's endpoint; on every established connection the monitor
// asks for a stub of quorix.zyn.sha.ThreatStateService at
// "zyn://threat-detector" and calls GetThreatState every tick, each call
// with a deadline. It keeps the last state received; the detector counts as
// UP while its last successful answer is at most the UP window old. Unlike
// the daemon-health monitor it keeps its stub when the connection closes: a
// reconnection brings a new one.
//
// Held by std::shared_ptr; every callback it hands out holds it weakly. The
// timers and callbacks run on the provider's loop; GetThreatState may be
// called from any thread (the recursive mutex guards the status and the
// last state). The destructor stops it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/thread/recursive_mutex.hpp>

#include "proxy/health/agent_link.h"
#include "proxy/health/health_timings.h"
#include "quorix/zyn/sha/threat_state.zyn.h"

namespace zyn::ZynProxy {

class ThreatStateMonitor : public std::enable_shared_from_this<ThreatStateMonitor> {
 public:
  using Stub = quorix::zyn::sha::ThreatStateService::Stub;
  using StateMsg = quorix::zyn::sha::TnThreatStateMsg;
  using StateCallback = std::function<void(const StateMsg& state, const rpc::Status& status)>;

  ThreatStateMonitor(std::string endpoint, zyn::AsioZynProvider& provider,
                     const HealthTimings& timings = HealthTimings());
  ~ThreatStateMonitor();

  ThreatStateMonitor(const ThreatStateMonitor&) = delete;
  ThreatStateMonitor& operator=(const ThreatStateMonitor&) = delete;

  // Builds and starts the keeper and the repeating timer. Once.
  void Connect();

  // The status (1 UP, 2 DOWN) and, while UP, the last state received;
  // otherwise a state of 1 with no threats. Any thread.
  void GetThreatState(uint32_t& status, StateMsg& state);

  // Sends one request when a stub is held (true); false without one. Loop
  // only.
  bool ThreatStateRequest(StateCallback callback);

  // Drops the calls, the stub, the keeper and the timers (shut-down, before
  // the provider goes). Loop only, or once the loop has ended.
  void Stop() { link_.Stop(); }

 private:
  void RequestStub();
  void OnConnectionInfo(const rpc::ConnectionInfo& info);
  void OnStub(std::optional<Stub> stub, rpc::StubCreationStatus status);
  void OnRpcClosed();
  void ThreatStateRequestCB(const StateMsg& state, const rpc::Status& status);
  void ThreatStateTimerCB();

  const HealthTimings timings_;
  uint32_t status_;
  StateMsg last_state_;
  bool request_ready_ = true;
  int64_t last_answer_ns_ = 0;
  boost::recursive_mutex mutex_;
  AgentLink<Stub, StateMsg> link_;
};

}  // namespace zyn::ZynProxy
