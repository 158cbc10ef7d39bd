// zyn::ZynProxy::VersionMastershipHandshakeManager: keeps the node attached
// to the master controller. It runs one second-generation handshake client
// per controller connection that matters (the active client, and during a
// handover to a new master the passive one), listens to the controller
// connector for connections coming up, going down and failing and for a
// changed transport-node uuid, moves the handover on, retries, fails over,
// records the CCP session through the configuration manager and tells its
// listeners when a controller became the active master and when the active
// client is dropped.
//
// Ownership: start-up holds it by boost shared pointer; every callback it
// hands out (to the connector, the store client, its clients, its retry
// timer) holds it weakly.
//
// Threads: main loop only; no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "platform/runtime/timer.h"
#include "proxy/ccp/handshake_client_v2.h"
#include "proxy/mpa/ua_connection.h"

namespace zyn::ZynProxy {

class CavedbClient;

// The CCP-session reason codes of a closed or failed controller connection
// (19 for any reason without an entry).
uint32_t CloseReasonToSessionReason(rpc::CloseReason reason);
uint32_t FailureReasonToSessionReason(rpc::ConnectionKeeper::FailureReason reason);

class VersionMastershipHandshakeManager : public boost::enable_shared_from_this<VersionMastershipHandshakeManager> {
 public:
  using HandshakeState = VersionMastershipHandshakeClientV2::HandshakeState;
  using HandshakeStatus = VersionMastershipHandshakeClientV2::HandshakeStatus;

  VersionMastershipHandshakeManager(rpc::AsioZynRpcProvider& rpc, TimerFactory& timers,
                                    boost::shared_ptr<mpa::ControllerConnector> connector,
                                    boost::shared_ptr<CavedbClient> cavedb, boost::shared_ptr<ControllerConfig> config,
                                    const std::string& tn_uuid);
  virtual ~VersionMastershipHandshakeManager();

  // Registers with the connector and the store client and reads the
  // supported-versions file; true.
  bool Init();
  // Writes every session down and starts over from the connection that is
  // up, if any; true.
  bool Start();
  // At shut-down, before the provider: drops the clients (each cancels its
  // data-sync stream and drops its stub), the retries and the store client.
  void Stop();
  // Controller uuid to the state of its client (active and passive).
  virtual std::map<std::string, HandshakeState> GetCcpUuids();
  std::string ToString() const;

  // Called with the master controller's uuid each time one becomes active.
  std::vector<std::function<void(const std::string&)>> mastership_update_callbacks;
  // Called when the active client is dropped.
  std::vector<std::function<void()>> stub_reset_callbacks;

  // The retry delay of RetryOnSameCCPWithDelay, and the longest delay of
  // repeated retries of one controller.
  static constexpr int64_t kRetryWithDelayMs = 5000;
  // The delay of the second retry of a controller since its client was last
  // Active (the first is immediate); each further one doubles it, up to
  // kRetryWithDelayMs.
  static constexpr int64_t kFirstBackoffMs = 100;
  // The delay of the `retries`-th consecutive RetryOnSameCCP of one
  // controller (0 for the first).
  static int64_t RetryBackoffMs(uint32_t retries);

 private:
  void CCPConnectionUp(const std::string& uuid, const zyn::net::Endpoint& endpoint, uint32_t connection_id);
  void OnConnectionDown(const std::string& uuid, const zyn::net::Endpoint& endpoint, uint32_t connection_id,
                        rpc::CloseReason reason);
  void OnConnectionFailed(const std::string& uuid, const zyn::net::Endpoint& endpoint, uint32_t connection_id,
                          rpc::ConnectionKeeper::FailureReason reason);
  void SetTnUuid(const std::string& uuid);
  void ResendCcpSessionMsg(bool resend);
  void OnClientState(const std::string& uuid, HandshakeState state);
  void OnClientStatus(const std::string& uuid, HandshakeStatus status);
  void AddClient(const std::string& uuid, uint32_t connection_id);
  void DelayVMH2(const std::string& uuid);
  // Arms the retry timer of `uuid` (replacing its pending one). `stalled`,
  // when given, is a client that is kept until then and restarted when the
  // timer fires, unless it has reached Active meanwhile (and `unless_active`).
  void ScheduleRetry(const std::string& uuid, int64_t delay_ms,
                     const std::shared_ptr<VersionMastershipHandshakeClientV2>& stalled, bool unless_active);
  std::shared_ptr<VersionMastershipHandshakeClientV2> ClientOf(const std::string& uuid) const;
  bool IsActiveCcp(const std::string& uuid) const;
  bool IsPassiveCcp(const std::string& uuid) const;
  void PromotePassive();
  // The uuids are taken by value: the callers pass a client's own uuid, and
  // these may drop that client.
  // With `unless_unchanged`, a session write that would repeat the last one
  // is left out (a retry that changes nothing).
  void ResetClient(std::string uuid, std::optional<uint32_t> reason, bool unless_unchanged = false);
  void DisconnectCcp(std::string uuid);
  void HandoverFailure(std::string uuid);
  void ConnectToOtherCcp(std::string failed_uuid);
  void WriteCcpSessionState(const std::string& uuid, uint32_t state, std::optional<uint32_t> reason,
                            bool unless_unchanged = false);
  void CallMastershipUpdateCallbacks(const std::string& uuid);
  void ReadSupportedVersions();

  rpc::AsioZynRpcProvider& rpc_;
  TimerFactory& timers_;
  // One retry per controller: its timer, how many retries it had since its
  // client was last Active, and the stalled client the timer restarts.
  struct Retry {
    TimerHandle timer;
    uint32_t count = 0;
    std::weak_ptr<VersionMastershipHandshakeClientV2> stalled;
    bool unless_active = false;
  };
  std::map<std::string, Retry> retries_;
  // The connection id each controller's connector reported up, for the
  // clients the manager starts on its own (Start, retries).
  std::map<std::string, uint32_t> connection_ids_;
  // The last session record written: {uuid, state, reason}.
  std::optional<std::tuple<std::string, uint32_t, uint32_t>> last_session_;
  boost::shared_ptr<mpa::ControllerConnector> connector_;
  boost::shared_ptr<CavedbClient> cavedb_;
  boost::shared_ptr<ControllerConfig> config_;
  std::string tn_uuid_;
  std::shared_ptr<VersionMastershipHandshakeClientV2> active_;
  std::shared_ptr<VersionMastershipHandshakeClientV2> passive_;
  bool handover_ = false;
  SupportedVersions versions_;
};

}  // namespace zyn::ZynProxy
