// zyn::ZynProxy::ConfigManager: the daemon's single holder of
// configuration. Start-up creates one, loads the proxy configuration file
// into it and shares it by boost shared pointer with every component that
// reads it; the control-plane objects see it as their ControllerConfig.
//
// The proxy configuration file is read once, on the main thread, before any
// other thread exists (ParseProxyConfig takes no lock); its values are not
// written again and are read without a lock. One plain (non-recursive) mutex
// guards what changes later: the reload callbacks, the provider pointer, the
// listening-mode flag, the controller list, the CCP uuid list and its index,
// the controller-info tree and the HTTP-proxy list and its index. No
// operation that holds it calls another that takes it, and nothing slow runs
// under it: a controller-info parse builds its new values (name resolution
// included) outside it and commits them under it; two parses, and two TLS
// context rebuilds, are serialised by locks of their own.
//
// The controller-info file is rewritten (maintenance mode) under an
// exclusive POSIX record lock on the file itself, taken without waiting (a
// holder that never lets go only makes the switch fail after its tries).
// The new text is written to "<file>.new", synced, locked and renamed over
// the file, so the file always holds the old or the new whole content; a
// failed write changes neither the file nor memory. A "<file>.new" left with
// a cut file by an older version's in-place rewrite is put back at the
// first load.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/property_tree/ptree.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include "platform/net/endpoint.h"
#include "platform/net/security_context.h"
#include "platform/net/x509_certificate.h"
#include "platform/runtime/retry_policy.h"
#include "proxy/ccp/controller_config.h"
#include "rpc/connection/rpc_connection_options.h"

namespace zyn {
class AsioZynProvider;
}

namespace quorix::zyn {
class UuidMsg;
}

namespace zyn::ZynProxy {

class CavedbClient;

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

class ConfigManager : public ControllerConfig {
 public:
  // Endpoint text to (parsed endpoint, master flag).
  using TcpForwardingMap = std::unordered_map<std::string, std::pair<zyn::net::Endpoint, bool>>;
  // The round-robin index and the HTTP-proxy list.
  using HttpProxies = std::pair<uint32_t, std::vector<zyn::net::Endpoint>>;

  explicit ConfigManager(uint16_t default_ccp_port);
  ~ConfigManager() override;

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
  void RegisterConfigChangeCallback(Callback callback) override;
  void RegisterListenerReloadCallback(Callback callback) override;

  // A copy of the transport-node uuid; empty while no controller-info file
  // gave one.
  std::string GetTransportNodeUuid() override;
  // The round-robin pick of the next controller uuid after `current`; empty
  // when there is no controller.
  std::string GetNextCcpUuid(const std::string& current) override;
  // A copy of the controller list.
  std::vector<CcpConfig> GetControllerList() override;
  // The controller-info file's "config.maintenanceMode"; false while no
  // file was read.
  bool IsMaintenanceModeEnabled() override;
  // Writes the endpoint text of controller `uuid` to `endpoint`; false when
  // the uuid is not listed.
  bool IsKnownCcpUuid(const std::string& uuid, std::string& endpoint) override;

  // Controller-info file. Loads `path` (the configured file when empty);
  // false, logged with "PRX0101", when it cannot be read or applied. The
  // first load repairs an interrupted rewrite from "<file>.new".
  bool LoadControllerInfo(const std::string& path);
  // Reads the XML at `path` and parses it; throws when it cannot be read.
  bool ReadControllerInfoFile(const std::string& path);
  // Applies a controller-info tree. The first successful parse skips a
  // controller it cannot use (its certificate or address is bad) with an
  // error line; later parses apply all or nothing, so the controller list
  // never mixes old and new entries. Name resolution of fqdn controllers is
  // bounded in time and runs outside the mutex.
  bool ParseControllerInfo(const boost::property_tree::ptree& tree);
  // The uuid texts of the CCP uuid list in its current order.
  std::vector<std::string> GetCcpUuidList() override;
  // The uuid text of the first controller at the last rebuild.
  std::string default_ccp_uuid();
  // Whether the last controller-info file named a controller by fqdn.
  bool fqdn_enabled() override;
  // Sets "config.maintenanceMode" in the tree in memory; false while no
  // controller-info file was read.
  bool SetMaintenanceMode(bool enabled);
  // Switches maintenance mode to `enabled` (command-server thread): rewrites
  // the configured file under its lock (only the mode changes in what the
  // file holds), then changes memory: on, the controller list is cleared;
  // off, the file is applied as a reload. True when the mode is in effect
  // and stored; on false, file and memory keep the old mode, and `error`
  // (when given) says why.
  bool ReloadControllerInfo(bool enabled, std::string* error = nullptr);
  // Makes a switch that waits between its tries give up at once (shut-down:
  // the command thread must not keep it waiting).
  void StopControllerInfoRewrites();
  // Empties the controller list and replays the configuration.
  void ClearControllerList();
  // After a reload: rebuilds the client TLS contexts and starts the
  // certificate monitor (on the calling thread), then posts the listener's
  // and the connector's reload callbacks to the main loop, in that order.
  void ConfigReplay(bool reload);
  // Writes the CCP session record through the database client (skipped in
  // maintenance mode).
  void UpdateCcpSessionState(const quorix::zyn::UuidMsg& ccp_uuid, uint32_t state, uint64_t value) override;
  // A value below `bound` from the cryptographic random generator
  // ("PRX0003" when it fails).
  static uint32_t GenerateRandomBytes(uint32_t bound);

  // Client TLS contexts. One context for a controller that presents one of
  // `certificates`, with the node's key and certificate; null (logged with
  // "PRX0001") when it cannot be built.
  zyn::net::SecurityContextPtr BuildClientSecurityContext(
      const std::vector<zyn::net::X509CertificatePtr>& certificates);
  // Builds the context of every TLS controller, then installs them all in
  // the provider's security manager under the controller's uuid text; false
  // when one cannot be built, and then none is installed. True in listening
  // mode, where none is made.
  bool ResetClientSecurityContext() override;

  // HTTP proxies. Loads the list; false ("PRX0103") when the file cannot be
  // read; a file without "config.httpProxiesList" throws.
  bool LoadHttpProxyConfig(const std::string& path);
  // The next HTTP proxy in round robin; nullopt when there is none.
  std::optional<zyn::net::Endpoint> GetNextHttpProxyEndpoint() override;
  // Records the address a connection to controller `uuid` reached; false
  // when the uuid is not listed or `address` is not an IP address.
  bool GetCcpEndpoint(const std::string& uuid, const std::string& address) override;
  // The first address of `family` (AF_INET or AF_INET6) that `host`
  // resolves to within `timeout`; empty otherwise.
  static std::string ResolveFqdn(const std::string& host, int family, std::chrono::milliseconds timeout);

  // Called between the steps of a controller-info rewrite with the step's
  // name ("temp-written": the new text synced beside the file; "renamed":
  // the file holds it; "committed": memory holds the new values, before the
  // lock is released); tests stop the process there.
  void SetRewriteHook(std::function<void(const char* step)> hook) { rewrite_hook_ = std::move(hook); }

  // A new policy: 1000 ms doubling to 5000 ms, 3 attempts.
  zyn::RetryPolicy GetCcpRetryPolicy() const override;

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
  const rpc::RpcConnectionOptions& ccp_rpc_options() const override { return ccp_rpc_options_; }
  const std::string& controller_info_file() const { return controller_info_file_; }
  const std::string& version_compatibility_file() const override { return version_compatibility_file_; }
  const std::string& host_private_key_file() const override { return host_private_key_file_; }
  const std::string& host_certificate_file() const override { return host_certificate_file_; }
  const std::string& mpa_txn_log_file() const { return mpa_txn_log_file_; }
  const std::string& ssl_protocols() const { return ssl_protocols_; }
  const CcpConnectionTimers& ccp_connection_timers() const override { return timers_; }
  const std::string& rpc_cli_listening_endpoint() const { return rpc_cli_listening_endpoint_; }
  uint32_t num_dispatchers() const { return num_dispatchers_; }
  const zyn::net::Endpoint& listening_endpoint() const { return listening_endpoint_; }
  const TcpForwardingMap& tcp_forwarding() const { return tcp_forwarding_; }
  bool ccp_connection_alarm_enabled() const override { return ccp_connection_alarm_enabled_; }
  const zyn::net::Endpoint& mpa_forwarding_endpoint() const { return mpa_forwarding_endpoint_; }
  uint32_t cert_chg_poll_interval() const { return cert_chg_poll_interval_; }
  bool runtime_sec_ctx_update_enabled() const { return runtime_sec_ctx_update_enabled_; }
  uint32_t sec_ctx_txn_log_compaction_interval() const { return sec_ctx_txn_log_compaction_interval_; }
  uint32_t aph_connect_timeout_msecs() const { return aph_connect_timeout_msecs_; }
  uint32_t aph_max_conn_delay_secs() const { return aph_max_conn_delay_secs_; }
  const ConfiguredLogLevels& log_levels() const { return log_levels_; }

 private:
  // Reads `path` (size-bounded) as XML into `tree`; false, with the
  // PRX0103 line naming `what` and the path, when it cannot be read or
  // parsed.
  static bool ReadConfigXml(const std::string& path, const char* what, boost::property_tree::ptree& tree);
  struct ControllerInfo;

  void ReadTcpForwarding(const boost::property_tree::ptree& endpoints);
  void InsertTcpForwarding(const std::string& url, bool master);
  // Builds the values of `tree` against the current ones without changing
  // anything; false when a reload must not be applied.
  bool PrepareControllerInfo(const boost::property_tree::ptree& tree, bool all_or_nothing, ControllerInfo& out);
  void CommitControllerInfo(ControllerInfo& info);
  void RebuildCcpUuidList();
  void ShuffleCcpUuidList();
  void ResolveControllerFqdns(std::vector<CcpConfig>& controllers);
  void RecoverControllerInfo(const std::string& path);
  bool RewriteLocked(int fd, const std::string& path, const std::string& text, int& locked);
  // Waits between two tries of a switch; false when shut-down stopped it.
  bool PauseBeforeRetry();
  void ReportWriteFailure(const std::string& path, const std::string& error);

  boost::property_tree::ptree controller_node_;
  // The tree last read from (or written to) the configured controller-info
  // file: what a switch writes back when that file no longer parses.
  boost::property_tree::ptree configured_node_;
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
  std::atomic<bool> tls_enabled_{false};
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
  bool controller_info_loaded_ = false;
  boost::mutex parse_mutex_;
  boost::mutex tls_mutex_;
  std::function<void(const char*)> rewrite_hook_;
  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
};

}  // namespace zyn::ZynProxy
