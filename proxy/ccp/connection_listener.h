// zyn::ZynProxy::ConnectionListener: the connector of listening mode, where
// the controllers and the hubs connect to the node. It is the controller
// connector (for the handshake manager) and the agent's hub connector in
// one: it listens on the configured endpoint through a connection manager
// of its own, installs as the default server TLS context one that accepts
// only pinned peer certificates (every certificate of the listed
// controllers, the first certificate of each known hub), and classifies
// each connection accepted on the listening port by the certificate the
// peer authenticated with: a controller (it announces the handshake service
// and one of its endpoint ids is a listed controller that owns that
// certificate) or a hub (one of its ids is a known hub whose pin the
// certificate matches). Anything else accepted there is closed; connections
// on other ports (local daemons) are left alone. It keeps one controller
// connection and any number of hub connections and reports controller
// events to the callbacks registered for CCP, hub events to those for MPA.
// A failed listen is retried with back-off.
//
// Ownership: held by boost shared pointer; every callback it hands out
// holds it weakly. The alarm reporter is not owned and must outlive it.
//
// Threads: connection events, Start, Listen, the listen retries and the
// controller-info and server-context reloads run on the main loop;
// APHInfoReload on the agent thread; the queries on any thread. `mutex_`
// (not recursive) guards the records, the hubs, the registrations, the
// connection manager and the transport-node uuid; it is held while the CCP up callbacks run (they must
// not call the listener back) and is taken before the configuration
// manager's, the connection manager's and the transport's locks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "platform/net/x509_certificate.h"
#include "platform/runtime/timer.h"
#include "proxy/mpa/ua_connection.h"
#include "rpc/connection/connection_info.h"
#include "rpc/transport/connection_manager.h"

namespace zyn {
class AsioZynProvider;
}

namespace zyn::ZynProxy {

class ControllerConfig;
class CcpLcpAlarmReporter;
struct CcpConfig;

class ConnectionListener : public mpa::HubConnector,
                           public mpa::ControllerConnector,
                           public boost::enable_shared_from_this<ConnectionListener> {
 public:
  // The first listen retry after a failure; each next one waits twice as
  // long, up to kMaxListenRetryMs.
  static constexpr int64_t kListenRetryMs = 1000;
  static constexpr int64_t kMaxListenRetryMs = 30000;

  ConnectionListener(AsioZynProvider& provider, boost::shared_ptr<ControllerConfig> config, CcpLcpAlarmReporter& alarm);
  // Clears the configuration manager's reload callbacks.
  ~ConnectionListener() override;

  ConnectionListener(const ConnectionListener&) = delete;
  ConnectionListener& operator=(const ConnectionListener&) = delete;

  void Start() override;
  void Stop() override;
  void Connect(const std::string& uuid) override;
  void Disconnect(const std::string& uuid) override;
  void Listen(const zyn::net::Endpoint& endpoint) override;
  // Applied in the order called; the version is only logged.
  void APHInfoReload(const std::vector<mpa::AphInfo>& added, const std::vector<mpa::AphInfo>& removed,
                     uint64_t config_version) override;
  void ControllerInfoReload() override;
  // Whether the one controller connection is up; `uuid` is not consulted.
  bool IsConnectedToCcp(const std::string& uuid) override;
  void GetCcpInfo(std::string& uuid, zyn::net::Endpoint& endpoint) override;
  mpa::EndpointConnectionState GetVersionMastershipClientConnectionState() override;
  std::string GetVersionMastershipClientMasterCCPUuid() override;
  // The hub whose accepted connection has `connection_id`: the management
  // plane's calls are judged by it.
  std::string GetHubUuidOfConnection(uint32_t connection_id) override;

  // Rebuilds and installs the server TLS context; the listening-mode reload.
  void ReloadServerSecurityContext();

 private:
  void OnConnectionUp(const rpc::ConnectionInfo& info);
  void OnConnectionDown(const rpc::ConnectionInfo& info);
  void TryListen();
  void BuildServerSecurityContext();
  bool IsCcpPeer(const std::vector<std::string>& services) const;
  bool IsListeningPort(const zyn::net::Endpoint& endpoint) const;
  // The listed controller with uuid `id` that owns `digest`.
  std::optional<CcpConfig> FindKnownCcp(const std::string& id, const std::optional<zyn::net::Sha256Digest>& digest);
  // The known hub with uuid `id` whose pin is `digest`; mutex held.
  std::optional<mpa::AphInfo> FindAph(const std::string& id, const std::optional<zyn::net::Sha256Digest>& digest);
  // Mutex held.
  void DisconnectCcp(const zyn::net::Endpoint& endpoint);
  void DisconnectAph(const std::string& uuid);
  void RecomputeHubPins();

  AsioZynProvider& provider_;
  boost::shared_ptr<ControllerConfig> config_;
  std::unique_ptr<rpc::ConnectionManager> connection_manager_;
  zyn::net::Endpoint listening_endpoint_;
  // Hub connections by connection id.
  std::unordered_map<uint32_t, mpa::ConnectionRecord> hub_connections_;
  mpa::ConnectionRecord controller_;
  std::string tn_uuid_;
  std::mutex mutex_;
  std::set<zyn::net::Sha256Digest> hub_pins_;
  std::unordered_map<std::string, mpa::AphInfo> known_hubs_;
  CcpLcpAlarmReporter* alarm_;
  // Listen retries: main loop only.
  TimerHandle listen_timer_;
  int64_t listen_retry_ms_ = kListenRetryMs;
};

}  // namespace zyn::ZynProxy
