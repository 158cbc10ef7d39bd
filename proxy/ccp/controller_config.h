// zyn::ZynProxy::ControllerConfig: what the control-plane objects read and
// ask of the daemon's configuration: the controller list and its round
// robin, the transport-node uuid, maintenance mode, the reload callbacks,
// the values of the proxy file's controller sections, the client TLS
// contexts, the HTTP proxies and the CCP-session record. The configuration
// manager implements it; tests implement it to hand the objects a fixed
// configuration.
//
// CcpConfig (one controller) and CcpConnectionTimers are the plain values it
// passes; UuidToText and UuidFromText convert a controller's uuid.
//
// Threads: any thread may call; an implementation guards what changes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/endpoint.h"
#include "platform/net/x509_certificate.h"
#include "platform/runtime/retry_policy.h"
#include "rpc/connection/rpc_connection_options.h"

namespace quorix::zyn {
class UuidMsg;
}

namespace zyn::ZynProxy {

// One controller of the controller-info file.
struct CcpConfig {
  std::array<uint8_t, 16> uuid{};
  zyn::net::Endpoint endpoint;
  std::string server;
  std::string server_v6;
  std::string fqdn;
  std::string fqdn_v6;
  std::string resolved_ipv4;
  std::string resolved_ipv6;
  bool ssl_enabled = false;
  std::vector<zyn::net::X509CertificatePtr> certificates;
  bool listed = false;
};

// The canonical text of `uuid` (lower case, with hyphens).
std::string UuidToText(const std::array<uint8_t, 16>& uuid);
// `text` in the standard 8-4-4-4-12 hex form (any case); the nil uuid for
// anything else.
std::array<uint8_t, 16> UuidFromText(const std::string& text);

// The values of the proxy file's controller connection section, in seconds.
struct CcpConnectionTimers {
  int32_t connect_timeout = 0;
  int32_t tcp_connect_timeout = 0;
  int32_t vmh_start_ack_timeout = 0;
  int32_t vmh_stop_ack_timeout = 0;
  int32_t vmh_preparestub_ack_timeout = 0;
  int32_t min_connect_backoff = 0;
  int32_t max_connect_backoff = 0;
};

class ControllerConfig {
 public:
  using Callback = std::function<void()>;

  virtual ~ControllerConfig() = default;

  // Replaces the connector reload callback (an empty one clears it).
  virtual void RegisterConfigChangeCallback(Callback callback) = 0;
  // Replaces the listening connector's reload callback, which runs before
  // the connector's.
  virtual void RegisterListenerReloadCallback(Callback callback) = 0;

  // A copy of the transport-node uuid; empty while none is configured.
  virtual std::string GetTransportNodeUuid() = 0;
  // The round-robin pick of the next controller uuid after `current`; empty
  // when there is no controller.
  virtual std::string GetNextCcpUuid(const std::string& current) = 0;
  // A copy of the controller list.
  virtual std::vector<CcpConfig> GetControllerList() = 0;
  // The uuid texts of the controllers in round-robin order.
  virtual std::vector<std::string> GetCcpUuidList() = 0;
  // Whether maintenance mode is on; false while nothing is configured.
  virtual bool IsMaintenanceModeEnabled() = 0;
  // Writes the endpoint text of controller `uuid` to `endpoint`; false when
  // the uuid is not listed.
  virtual bool IsKnownCcpUuid(const std::string& uuid, std::string& endpoint) = 0;
  // The endpoint of controller `uuid`; nullopt, with PRX0104 logged, when
  // the uuid is not listed.
  std::optional<zyn::net::Endpoint> ListedCcpEndpoint(const std::string& uuid);
  // Whether the configuration named a controller by fqdn.
  virtual bool fqdn_enabled() = 0;
  // Records the address a connection to controller `uuid` reached; false
  // when the uuid is not listed or `address` is not an IP address.
  virtual bool GetCcpEndpoint(const std::string& uuid, const std::string& address) = 0;
  // The next HTTP proxy in round robin; nullopt when there is none.
  virtual std::optional<zyn::net::Endpoint> GetNextHttpProxyEndpoint() = 0;

  // Builds and installs the client TLS context of every TLS controller;
  // false when one cannot be built, and then none is installed.
  virtual bool ResetClientSecurityContext() = 0;
  // Writes the CCP-session record of `ccp_uuid` (skipped in maintenance
  // mode).
  virtual void UpdateCcpSessionState(const quorix::zyn::UuidMsg& ccp_uuid, uint32_t state, uint64_t value) = 0;

  // The connectors' retry policy, new on each call.
  virtual zyn::RetryPolicy GetCcpRetryPolicy() const = 0;
  // Values of the proxy configuration file, not written after start-up.
  virtual const rpc::RpcConnectionOptions& ccp_rpc_options() const = 0;
  virtual const CcpConnectionTimers& ccp_connection_timers() const = 0;
  virtual bool ccp_connection_alarm_enabled() const = 0;
  virtual const std::string& version_compatibility_file() const = 0;
  virtual const std::string& host_private_key_file() const = 0;
  virtual const std::string& host_certificate_file() const = 0;
};

}  // namespace zyn::ZynProxy
