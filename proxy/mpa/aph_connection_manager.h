// zyn::mpa::AphConnectionManager: the hub connector. It keeps one RPC
// connection to each appliance proxy hub it is told about (APHInfoReload),
// through an RPC connection manager on the main provider, each with a client
// TLS context of its own named by the hub's uuid that trusts the hub's
// certificate (and its intent certificate, put first). It reports every
// connection coming up, going down and failing to the agent's callbacks
// (module MPA only).
//
// Failures are reported per connection attempt: each keeper tries once and
// the manager re-dials the hub itself with its retry policy (1 s doubling up
// to the maximum delay, without limit), so that the engine learns of a hub
// that cannot be reached while it keeps being retried.
//
// Held by a boost shared pointer. APHInfoReload runs on the agent thread;
// the connection callbacks, re-dials and RefreshAllSecurityContexts on the
// main loop. `mutex_` covers every reconciliation and record update; the
// agent's callbacks run after it is released. The destructor must not race
// the main loop's callbacks (start-up destroys it after the loop ended).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "platform/net/endpoint.h"
#include "platform/net/x509_certificate.h"
#include "platform/runtime/retry_policy.h"
#include "platform/runtime/timer.h"
#include "proxy/mpa/aph_config.h"
#include "proxy/mpa/ua_connection.h"
#include "rpc/connection/connection_info.h"
#include "rpc/transport/connection_manager.h"

namespace zyn {
class AsioZynProvider;
}

namespace zyn::mpa {

class AphConnectionManager : public HubConnector {
 public:
  AphConnectionManager(AsioZynProvider& provider, const std::string& private_key_file,
                       const std::string& certificate_file, uint32_t connect_timeout_ms, uint32_t max_connect_delay_s,
                       boost::shared_ptr<AphConfigManager> config);
  ~AphConnectionManager() override;

  void APHInfoReload(const std::vector<AphInfo>& added, const std::vector<AphInfo>& removed,
                     uint64_t config_version) override;
  std::string GetHubUuidOfConnection(uint32_t connection_id) override;
  // Posts RefreshAllSecurityContexts to the main loop.
  void RegenerateSecurityContexts() override;

  virtual zyn::RetryPolicy GetRetryPolicy();

  // Drops every hub of the current cluster and requests it again with a
  // context built from the current key and certificate files. Main loop.
  void RefreshAllSecurityContexts();

  // A copy of the record of `endpoint`, for the command interfaces and
  // tests; false when there is none.
  bool GetRecord(const zyn::net::Endpoint& endpoint, ConnectionRecord& record) const;
  size_t record_count() const;

 protected:
  // 1 requested, 2 already connected, 0 otherwise. Caller holds mutex_.
  int32_t RequestConnection(const zyn::net::Endpoint& endpoint, const std::string& uuid);
  // Caller holds mutex_.
  void ReconcileConnections(const std::vector<AphInfo>& added, const std::vector<AphInfo>& removed);
  // False when the node's key or certificate file is not set. A hub whose
  // context cannot be built is skipped with its error line. Caller holds
  // mutex_.
  bool UpdateSecurityContexts(const std::vector<AphInfo>& added, const std::vector<AphInfo>& removed);
  // Virtual for tests that make one hub's context fail.
  virtual bool AddCertificate(const zyn::net::Endpoint& endpoint, const std::string& uuid,
                              const std::vector<zyn::net::X509CertificatePtr>& certificates);
  void RemoveSecurityContext(const zyn::net::Endpoint& endpoint, const std::string& uuid);
  void BuildConnectionParams(zyn::rpc::ConnectionParams& params, const zyn::net::Endpoint& endpoint,
                             const std::string& uuid);

  void ConnectionUp(const zyn::rpc::ConnectionInfo& info);
  void ConnectionDown(const zyn::net::Endpoint& endpoint, zyn::rpc::CloseReason reason);
  void ConnectionFailed(const zyn::net::Endpoint& endpoint, zyn::rpc::ConnectionKeeper::FailureReason reason);

 protected:
  // Only the agent registers; another module's registration is refused
  // (MPA1047).
  bool AcceptsModule(ConnectionModule module, const char* what) override;

 private:
  // The manager's own re-dial of a hub whose attempt failed.
  struct Redial {
    zyn::RetryPolicy policy;
    zyn::TimerHandle timer;
    uint64_t generation = 0;
  };
  void ScheduleRedial(const zyn::net::Endpoint& endpoint);
  void OnRedialTimer(const zyn::net::Endpoint& endpoint, uint64_t generation);

  AsioZynProvider& provider_;
  std::unique_ptr<zyn::rpc::ConnectionManager> connection_manager_;
  mutable std::mutex mutex_;
  std::unordered_map<zyn::net::Endpoint, ConnectionRecord, zyn::net::EndpointHash> connections_;
  std::unordered_map<zyn::net::Endpoint, Redial, zyn::net::EndpointHash> redials_;
  uint64_t next_generation_ = 1;
  const uint32_t connect_timeout_ms_;
  const uint32_t max_connect_delay_s_;
  const std::string private_key_file_;
  const std::string certificate_file_;
  boost::shared_ptr<AphConfigManager> aph_config_manager_;
  // Held by the timers' and posted tasks' callbacks while they run; the
  // destructor waits for it to be free.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace zyn::mpa
