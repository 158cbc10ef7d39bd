// zyn::ZynProxy::ConfigManager: the daemon's single holder of
// configuration. Start-up creates one, loads the proxy configuration file
// into it and shares it by boost shared pointer with every component that
// reads it.
//
// The proxy configuration file is read once, on the main thread, before any
// other thread exists (ParseProxyConfig takes no lock); its values are not
// written again and are read without a lock. One plain (non-recursive) mutex
// guards what changes later: the reload callbacks, the provider pointer, the
// listening-mode flag, the controller list, the CCP uuid list and its index,
// and the HTTP-proxy list and its index. No operation that holds it calls
// another that takes it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/property_tree/ptree.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include "platform/net/endpoint.h"
#include "platform/net/x509_certificate.h"
#include "platform/runtime/retry_policy.h"
#include "rpc/connection/rpc_connection_options.h"

namespace zyn {
class AsioZynProvider;
}

namespace zyn::ZynProxy {

class CavedbClient;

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

// The eight log levels that the proxy configuration file sets, as last read.
struct ConfiguredLogLevels {
  int metrics = 4;
  int monitoring = 4;
  int net = 4;
  int rpc = 4;
  int cavedb = 4;
  int core = 4;
  int proxy = 4;
  int level = 4;
};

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

class ConfigManager {
 public:
  using Callback = std::function<void()>;
  // Endpoint text to (parsed endpoint, master flag).
  using TcpForwardingMap = std::unordered_map<std::string, std::pair<zyn::net::Endpoint, bool>>;
  // The round-robin index and the HTTP-proxy list.
  using HttpProxies = std::pair<uint32_t, std::vector<zyn::net::Endpoint>>;

  explicit ConfigManager(uint16_t default_ccp_port);
  virtual ~ConfigManager();

  ConfigManager(const ConfigManager&) = delete;
  ConfigManager& operator=(const ConfigManager&) = delete;

  // Reads and parses the proxy configuration file. False (logged with
  // "PRX0103") when it cannot be read or is not XML. A required section
  // that is missing throws the property tree's missing-node error.
  bool LoadProxyConfig(const std::string& path);
  // Stores `tree` and reads every key; true when it completes. Throws for a
  // missing required section, keeping what was read before it.
  bool ParseProxyConfig(const boost::property_tree::ptree& tree);

  void RegisterProvider(AsioZynProvider* provider);
  void RegisterCavedbClient(boost::shared_ptr<CavedbClient> client);

  // Replaces the connector reload callback (an empty one clears it).
  virtual void RegisterConfigChangeCallback(Callback callback);
  void RegisterListenerReloadCallback(Callback callback);

  // A copy of the transport-node uuid; empty while no controller-info file
  // gave one.
  virtual std::string GetTransportNodeUuid();
  // The round-robin pick of the next controller uuid after `current`; empty
  // when there is no controller.
  virtual std::string GetNextCcpUuid(const std::string& current);
  // A copy of the controller list.
  virtual std::vector<CcpConfig> GetControllerList();
  // The controller-info file's "config.maintenanceMode"; false while no
  // file was read.
  virtual bool IsMaintenanceModeEnabled();
  // Writes the endpoint text of controller `uuid` to `endpoint`; false when
  // the uuid is not listed.
  virtual bool IsKnownCcpUuid(const std::string& uuid, std::string& endpoint);

  // A new policy: 1000 ms doubling to 5000 ms, 3 attempts.
  zyn::RetryPolicy GetCcpRetryPolicy() const;

  // Raises the listening-mode flag under the mutex (start-up only).
  void SetListeningMode();
  bool listening_mode();
  // Installs the certificate-monitor hook (start-up only).
  void SetCertMonitorHook(Callback hook);
  // The HTTP-proxy list and its round-robin index, copied under the mutex.
  HttpProxies GetHttpProxies();
  // Whether some controller of the controller list uses TLS.
  bool tls_enabled() const { return tls_enabled_; }

  // Read accessors of the values of the proxy configuration file.
  const boost::property_tree::ptree& proxy_config() const { return proxy_config_; }
  bool output_to_console() const { return output_to_console_; }
  uint16_t rpc_ccp_port() const { return rpc_ccp_port_; }
  uint16_t rpc_ccp_port_ipv6() const { return rpc_ccp_port_ipv6_; }
  const std::string& cavedb_endpoint() const { return cavedb_endpoint_; }
  const rpc::RpcConnectionOptions& ccp_rpc_options() const { return ccp_rpc_options_; }
  const std::string& controller_info_file() const { return controller_info_file_; }
  const std::string& version_compatibility_file() const { return version_compatibility_file_; }
  const std::string& host_private_key_file() const { return host_private_key_file_; }
  const std::string& host_certificate_file() const { return host_certificate_file_; }
  const std::string& mpa_txn_log_file() const { return mpa_txn_log_file_; }
  const std::string& ssl_protocols() const { return ssl_protocols_; }
  const CcpConnectionTimers& ccp_connection_timers() const { return timers_; }
  const std::string& rpc_cli_listening_endpoint() const { return rpc_cli_listening_endpoint_; }
  uint32_t num_dispatchers() const { return num_dispatchers_; }
  const zyn::net::Endpoint& listening_endpoint() const { return listening_endpoint_; }
  const TcpForwardingMap& tcp_forwarding() const { return tcp_forwarding_; }
  bool ccp_connection_alarm_enabled() const { return ccp_connection_alarm_enabled_; }
  const zyn::net::Endpoint& mpa_forwarding_endpoint() const { return mpa_forwarding_endpoint_; }
  uint32_t cert_chg_poll_interval() const { return cert_chg_poll_interval_; }
  bool runtime_sec_ctx_update_enabled() const { return runtime_sec_ctx_update_enabled_; }
  uint32_t sec_ctx_txn_log_compaction_interval() const { return sec_ctx_txn_log_compaction_interval_; }
  uint32_t aph_connect_timeout_msecs() const { return aph_connect_timeout_msecs_; }
  uint32_t aph_max_conn_delay_secs() const { return aph_max_conn_delay_secs_; }
  const ConfiguredLogLevels& log_levels() const { return log_levels_; }

 private:
  void ReadTcpForwarding(const boost::property_tree::ptree& endpoints);
  void InsertTcpForwarding(const std::string& url, bool master);

  boost::property_tree::ptree controller_node_;
  boost::property_tree::ptree proxy_config_;
  bool fqdn_ = false;
  bool output_to_console_ = false;
  uint16_t rpc_ccp_port_;
  uint16_t rpc_ccp_port_ipv6_;
  std::string cavedb_endpoint_;
  std::string transport_node_uuid_;
  rpc::RpcConnectionOptions ccp_rpc_options_;
  std::vector<std::pair<std::string, std::string>> ccp_uuid_list_;
  uint32_t ccp_uuid_index_ = 0;
  std::string default_ccp_uuid_;
  std::string controller_info_file_;
  std::string version_compatibility_file_;
  std::string host_private_key_file_;
  std::string host_certificate_file_;
  std::string mpa_txn_log_file_;
  std::string ssl_protocols_;
  bool tls_enabled_ = false;
  CcpConnectionTimers timers_;
  std::string rpc_cli_listening_endpoint_;
  Callback connector_reload_;
  Callback listener_reload_;
  boost::mutex mutex_;
  std::vector<CcpConfig> controllers_;
  AsioZynProvider* provider_ = nullptr;
  boost::shared_ptr<CavedbClient> cavedb_;
  uint32_t num_dispatchers_ = 1;
  bool listening_mode_ = false;
  zyn::net::Endpoint listening_endpoint_;
  TcpForwardingMap tcp_forwarding_;
  bool ccp_connection_alarm_enabled_ = true;
  HttpProxies http_proxies_;
  zyn::net::Endpoint mpa_forwarding_endpoint_;
  uint32_t cert_chg_poll_interval_ = 10;
  Callback cert_monitor_hook_;
  bool runtime_sec_ctx_update_enabled_ = true;
  uint32_t sec_ctx_txn_log_compaction_interval_ = 30;
  uint32_t aph_connect_timeout_msecs_ = 2000;
  uint32_t aph_max_conn_delay_secs_ = 5;
  ConfiguredLogLevels log_levels_;
};

}  // namespace zyn::ZynProxy
