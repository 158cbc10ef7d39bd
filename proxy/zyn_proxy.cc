#include "proxy/zyn_proxy.h"

#include <chrono>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "platform/metrics/metric_registry.h"
#include "platform/root/issue_file.h"
#include "platform/root/root_path.h"
#include "platform/runtime/new_handler.h"
#include "proxy/ccp/cavedb_client.h"
#include "proxy/ccp/ccp_connection.h"
#include "proxy/ccp/ccp_connection_v2.h"
#include "proxy/ccp/ccp_lcp_alarm_reporter.h"
#include "proxy/ccp/cert_key_expiry_alarm_reporter.h"
#include "proxy/ccp/connection_expiry_scheduler.h"
#include "proxy/ccp/connection_listener.h"
#include "proxy/ccp/handshake_client.h"
#include "proxy/ccp/handshake_manager.h"
#include "proxy/cert_key_monitor.h"
#include "proxy/cli_server.h"
#include "proxy/command_line.h"
#include "proxy/config_manager.h"
#include "proxy/health/daemon_health.h"
#include "proxy/health/log.h"
#include "proxy/log.h"
#include "proxy/log_level_signal.h"
#include "proxy/management_interface.h"
#include "proxy/mpa/agent.h"
#include "proxy/mpa/client_txn_log.h"
#include "proxy/mpa/forwarding_frontend_provider.h"
#include "proxy/mpa/log.h"
#include "proxy/proxy_config_cli_server.h"
#include "proxy/stop_signals.h"
#include "proxy/unixctl.h"
#include "proxy/zyn_proxy_obsrv_metrics.h"
#include "quorix/zyn/rpc/rpc.pb.h"
#include "rpc/crl/crl_mgr.h"
#include "rpc/transport/server_builder.h"
#include "rpc/transport/zyn_rpc_server.h"
#include "services/daemon/daemon_health_service.h"
#include "services/daemon/metrics_cli_server.h"
#include "services/provider/asio_zyn_provider.h"

#ifndef ZYN_PROXY_BUILD_NUMBER
#define ZYN_PROXY_BUILD_NUMBER "0"
#endif

namespace zyn::ZynProxy {

std::string node_type;

namespace {

// Identifies the build in the binary; nothing reads it at run time.
const std::string build_marker = std::string("@(#)zyn-proxy build ") + ZYN_PROXY_BUILD_NUMBER;

constexpr uint16_t kDefaultCcpPort = 1235;
constexpr const char* kHealthEndpoint = "tcp://127.0.0.1:4096";
// The hub-information service of the agent.
constexpr const char* kHubInfoEndpoint = "tcp://127.0.0.1:9004";
// How often the main registry's metrics are collected (a period finished).
constexpr std::chrono::seconds kMetricsCollectionPeriod{10};
constexpr const char* kBareMetalNode = "zyn-bms";
constexpr const char* kPublicCloudGateway = "zyn-public-cloud-gateway";
constexpr const char* kClusterControlPlane = "zyn-cluster-control-plane";

#define MAIN_LOG() ZYN_PROXY_LOG(LibraryLogLevel::INFO)

zyn::AsioZynProvider::Options MainProviderOptions() {
  zyn::AsioZynProvider::Options options;
  // A peer that goes away mid-write must not end the daemon.
  options.loop.ignore_sigpipe = true;
  options.loop.concurrency_hint = 0;
  return options;
}

}  // namespace

const char* GetBuildNumber() { return ZYN_PROXY_BUILD_NUMBER; }

namespace {

// The query service's view of the handshake manager, held weakly.
HandshakeManagerView ManagerView(const boost::shared_ptr<VersionMastershipHandshakeManager>& manager) {
  HandshakeManagerView view;
  if (!manager) return view;
  const boost::weak_ptr<VersionMastershipHandshakeManager> weak = manager;
  view.states = [weak] {
    std::map<std::string, int> states;
    if (auto self = weak.lock()) {
      for (const auto& entry : self->GetCcpUuids()) states[entry.first] = entry.second;
    }
    return states;
  };
  return view;
}

// The query service's view of the first-generation handshake client, held
// weakly.
HandshakeClientView ClientView(const boost::shared_ptr<VersionMastershipHandshakeClient>& client) {
  HandshakeClientView view;
  if (!client) return view;
  const boost::weak_ptr<VersionMastershipHandshakeClient> weak = client;
  view.state = [weak] {
    const auto self = weak.lock();
    return self ? static_cast<int>(self->GetState()) : 0;
  };
  return view;
}

}  // namespace

namespace {

// What run() builds, as members in the order it builds them: whatever way
// run() leaves, they go in the reverse order (the main provider after
// everything that uses it), as locals of one function would.
class Daemon {
 public:
  // 1-10. Process set-up, options, node type and the configuration files;
  // an exit status when the daemon does not start.
  std::optional<int> LoadConfiguration(int argc, char** argv);
  // 11-16. The main provider, the daemon-health manager and service,
  // forwarding, the log-level signal and the local endpoint id.
  void StartMainProvider();
  // 17-25. The store client, the hub configuration and listening mode, the
  // client TLS contexts, the connectors and the handshake; an exit status
  // when the TLS contexts cannot be built.
  std::optional<int> BuildConnectors();
  // 26-31. The command server, the daemon-health start, the TCP forwarding
  // frontends and the start of the connectors and the handshake.
  void StartControlPlane();
  // 32-34. The management-plane agent; an exit status when it cannot be
  // initialised.
  std::optional<int> StartAgent();
  // 35-40. The query services, the certificate monitors, the revocation
  // manager and the health metrics.
  void StartMonitoring();
  // 41. The main loop, then the shut-down; the exit status.
  int ServeAndStop();

 private:
  RunOptions options_;
  boost::shared_ptr<ConfigManager> config_;
  boost::property_tree::ptree proxy_tree_;
  std::optional<zyn::AsioZynProvider> provider_;
  std::optional<StopSignalWatcher> stop_signals_;
  boost::shared_ptr<DaemonHealthManager> health_manager_;
  quorix::zyn::ProductVersionMsg version_;
  std::optional<zyn::DaemonHealthService> health_service_;
  zyn::rpc::RpcServiceOptions health_options_;
  std::optional<zyn::rpc::ServerBuilder> health_builder_;
  std::unique_ptr<zyn::rpc::Server> health_server_;
  std::optional<LogLevelSignalLines> log_level_lines_;
  std::string tn_uuid_;
  boost::shared_ptr<CavedbClient> cavedb_;
  // On every way out (an early exit status too) the configuration manager
  // lets go of the store client before the provider goes: the client's
  // destructor still calls the provider.
  struct StoreRelease {
    boost::weak_ptr<ConfigManager> config;
    ~StoreRelease() {
      if (const auto held = config.lock()) held->RegisterCavedbClient(nullptr);
    }
  } store_release_;
  boost::shared_ptr<mpa::IntentCertCache> intent_cert_cache_;
  boost::shared_ptr<mpa::AphConfigManager> aph_config_;
  bool listening_ = false;
  std::unique_ptr<CcpLcpAlarmReporter> ccp_alarm_;
  boost::shared_ptr<mpa::HubConnector> mpa_connector_;
  boost::shared_ptr<mpa::ControllerConnector> ccp_connector_;
  bool cluster_node_ = false;
  boost::shared_ptr<ConnectionListener> listener_;
  boost::shared_ptr<VersionMastershipHandshakeManager> handshake_manager_;
  boost::shared_ptr<VersionMastershipHandshakeClient> handshake_client_;
  HubListReader hub_list_;
  std::unique_ptr<CliServer> cli_server_;
  mpa::FrontendProviderMap frontends_{16};
  ConfigManager::TcpForwardingMap tcp_forwarding_;
  std::unique_ptr<mpa::MPA> agent_;
  std::unique_ptr<ProxyConfigCliServer> config_cli_server_;
  std::optional<zyn::cli::MetricsCliServer> metrics_server_;
  std::shared_ptr<CertKeyExpiryAlarmReporter> cert_alarm_;
  std::shared_ptr<ConnectionExpiryScheduler> expiry_scheduler_;
  std::shared_ptr<CertKeyMonitor> cert_monitor_;
  std::optional<ZYNProxyObsrvMetrics> health_metrics_;
};

std::optional<int> Daemon::LoadConfiguration(int argc, char** argv) {
  // 1. New-handler; everything up to the configured echo goes to stdout too.
  std::set_new_handler(zyn::terminating_new_handler);
  Logger::outputToConsole = true;

  // The stop signals are read on the main loop (stop_signals.h): blocked
  // here, before any thread exists, so every thread inherits the mask.
  BlockStopSignals();
  // The protobuf library builds its descriptor pool on first use, behind
  // guards of its own that ThreadSanitizer does not see; building it here,
  // before any thread exists, orders it before every later use.
  (void)quorix::zyn::rpc::SettingsMsg::descriptor();

  // 2. Options.
  if (!ParseCommandLine(options_, argc, argv)) return 1;

  // 3.
  MAIN_LOG().put("[PROXY-MAIN] Start zyn proxy");
  MAIN_LOG().put("[PROXY-MAIN] Build Number: %s", GetBuildNumber());

  // 4. Node type.
  node_type = ReadNodeTypeLine(RootPath("/etc/zyn_issue"));
  MAIN_LOG().put("[PROXY-MAIN] Running on node: %s", node_type.c_str());

  // 5. Management-interface probe.
  managementinterface::ManagementInterface& management = managementinterface::ManagementInterface::GetInstance();
  management.FetchManagementInterfaceType();

  // 6. Configuration manager and the proxy configuration file.
  config_ = boost::make_shared<ConfigManager>(kDefaultCcpPort);
  if (!config_->LoadProxyConfig(options_.proxy_config_file)) return 1;

  // 7-9. Controller-info and HTTP-proxy files.
  management.Init();
  if (!config_->LoadControllerInfo(std::string())) {
    MAIN_LOG().put("[PROXY-MAIN] Unable to read controller-info.xml. Moving on.");
  }
  if (!config_->LoadHttpProxyConfig(options_.http_proxy_config_file)) {
    MAIN_LOG().put("[PROXY-MAIN] Unable to read http proxy config. Moving on.");
  }

  // 10.
  Logger::outputToConsole = config_->output_to_console();
  return std::nullopt;
}

void Daemon::StartMainProvider() {
  // 11. Main provider.
  MAIN_LOG().put("[PROXY-MAIN] Start zyn proxy rpc channel");
  proxy_tree_ = config_->proxy_config();
  zyn::AsioZynProvider& provider = provider_.emplace(MainProviderOptions(), proxy_tree_.get_child("config"), "main");
  // The stop signals end the main loop, so the ordinary shut-down runs.
  stop_signals_.emplace(provider);
  // The main registry finishes a collection period every
  // kMetricsCollectionPeriod: the default metrics query shows the last one.
  provider.metrics().StartCollection(provider.timers(), metrics::MetricRegistry::Options{kMetricsCollectionPeriod});

  // 12.
  MAIN_LOG().put("[PROXY-MAIN] Create daemon health manager");
  if (node_type == kBareMetalNode) {
    UseHealthLogLevel(proxy_log_level);
    const boost::weak_ptr<ConfigManager> weak_config = config_;
    health_manager_ = boost::make_shared<DaemonHealthManager>(node_type, [weak_config] {
      const boost::shared_ptr<ConfigManager> held = weak_config.lock();
      return held ? held->GetTransportNodeUuid() : std::string();
    });
  }

  // 13. Daemon-health service. Local daemons reach the node through this
  // endpoint, so a daemon that cannot serve it does not start.
  MAIN_LOG().put("[PROXY-MAIN] Start health service");
  version_.set_major(2);
  version_.set_minor(2);
  zyn::DaemonHealthService& health_service = health_service_.emplace(version_);
  health_options_.channel.priority = zyn::rpc::RPC_CHANNEL_PRIORITY_NORMAL;
  zyn::rpc::ServerBuilder& health_builder = health_builder_.emplace(provider.rpc().NewServerBuilder());
  health_builder.AddListeningEndpoint(kHealthEndpoint);
  health_builder.RegisterService(&health_service, health_options_);
  {
    std::unique_ptr<zyn::rpc::ZynRpcServer> started = health_builder.BuildStarted();
    if (started->error()) {
      std::string why;
      for (const auto& failure : started->failures()) why += (why.empty() ? "" : "; ") + failure.reason;
      throw std::runtime_error(std::string("cannot serve the daemon health service on ") + kHealthEndpoint + ": " +
                               why);
    }
    health_server_ = std::move(started);
  }

  // 14.
  MAIN_LOG().put("[PROXY-MAIN] Enable forwarding");
  provider.rpc().transport().EnableForwarding();

  // 15.
  MAIN_LOG().put("[PROXY-MAIN] Set signal handler");
  InstallLogLevelSignalHandler();
  log_level_lines_.emplace(provider.io_context());

  // 16. The transport-node uuid as a local endpoint id.
  tn_uuid_ = config_->GetTransportNodeUuid();
  MAIN_LOG().put("[PROXY-MAIN] Transport node uuid %s", tn_uuid_.c_str());
  if (!tn_uuid_.empty()) {
    provider.rpc().transport().AddLocalEndpointIds(std::vector<std::string>{tn_uuid_});
  }
}

std::optional<int> Daemon::BuildConnectors() {
  zyn::AsioZynProvider& provider = *provider_;
  // 17-18. CCP-session store client.
  MAIN_LOG().put("[PROXY-MAIN] Create cavedb client");
  const zyn::net::Endpoint cavedb_endpoint(config_->cavedb_endpoint());
  cavedb_ = boost::make_shared<CavedbClientImpl>(provider, cavedb_endpoint, [] {
    return managementinterface::ManagementInterface::GetInstance().IsIPv6Enabled();
  });
  MAIN_LOG().put("[PROXY-MAIN] Register cavedb client");
  config_->RegisterCavedbClient(cavedb_);
  store_release_.config = config_;

  // 19-20. Hub configuration and listening mode.
  MAIN_LOG().put("[PROXY-MAIN] Init aph config manager");
  intent_cert_cache_ = boost::make_shared<mpa::IntentCertCache>();
  aph_config_ = boost::make_shared<mpa::AphConfigManager>(intent_cert_cache_, options_.mpa_config_file, [] {
    return managementinterface::ManagementInterface::GetInstance().IsIPv6Enabled();
  });
  aph_config_->CheckAphConfigFile();
  aph_config_->SetHttpProxyEndpoints(config_->GetHttpProxies());
  // Decided here alone: a configured listeningMode only changes how the
  // configuration manager behaves, never what is built below.
  listening_ = node_type == kPublicCloudGateway && aph_config_->HasValidAphConfig();
  if (listening_) {
    MAIN_LOG().put("[PROXY-MAIN] Set listening mode");
    config_->SetListeningMode();
  }

  // 21.
  MAIN_LOG().put("[PROXY-MAIN] Register provider");
  config_->RegisterProvider(&provider);

  // A certificate update that a crash cut short between its two renames is
  // finished before anything reads the pair, so that the contexts below and
  // the hubs' connections are built from a key and certificate that match.
  mpa::ClientTxnLog::RepairPairOnDisk(config_->mpa_txn_log_file(), config_->host_certificate_file(),
                                      config_->host_private_key_file());

  // 22. Client TLS contexts for the controllers.
  if (!listening_ && config_->tls_enabled() && !config_->ResetClientSecurityContext()) {
    ZYN_PROXY_LOG(LibraryLogLevel::ERROR).tag("PRX0001").put("Building client security context failed.");
    return 2;
  }

  // 23-25. Alarm reporter, connectors, handshake.
  MAIN_LOG().put("[PROXY-MAIN] Create mpa connector");
  MAIN_LOG().put("[PROXY-MAIN] Create ccp connector");
  MAIN_LOG().put("[PROXY-MAIN] Create alarm reporter");
  ccp_alarm_ = std::make_unique<CcpLcpAlarmReporter>(provider.timers(), config_);
  cluster_node_ = node_type == kClusterControlPlane;
  if (listening_) {
    MAIN_LOG().put("[PROXY-MAIN] Initializing listener");
    listener_ = boost::make_shared<ConnectionListener>(provider, config_, *ccp_alarm_);
    ccp_connector_ = listener_;
    mpa_connector_ = listener_;
  } else {
    MAIN_LOG().put("[PROXY-MAIN] Initializing connector");
    if (cluster_node_) {
      ccp_connector_ = boost::make_shared<CcpConnection>(provider.rpc(), config_, *ccp_alarm_);
    } else {
      ccp_connector_ = CcpConnectionV2::Create(provider.rpc(), config_, *ccp_alarm_);
    }
    mpa_connector_ = boost::make_shared<mpa::AphConnectionManager>(
        provider, config_->host_private_key_file(), config_->host_certificate_file(),
        config_->aph_connect_timeout_msecs(), config_->aph_max_conn_delay_secs(), aph_config_);
  }
  MAIN_LOG().put("[PROXY-MAIN] Create handshake client");
  if (cluster_node_ && ccp_connector_) {
    handshake_client_ = boost::make_shared<VersionMastershipHandshakeClient>(
        provider.rpc(), provider.timers(), ccp_connector_, cavedb_, config_, tn_uuid_, tn_uuid_);
  } else if (ccp_connector_) {
    handshake_manager_ = boost::make_shared<VersionMastershipHandshakeManager>(
        provider.rpc(), provider.timers(), ccp_connector_, cavedb_, config_, tn_uuid_);
  }
  return std::nullopt;
}

void Daemon::StartControlPlane() {
  zyn::AsioZynProvider& provider = *provider_;
  // 26-27. Command server, daemon-health start.
  // The hub list and the agent report are read through readers their
  // subsystems hand in; an empty reader answers as an absent object.
  MAIN_LOG().put("[PROXY-MAIN] Create cli server");
  // The command socket's "version" answers the version line the agent logs.
  UnixctlServer::SetProgramVersion("zyn-proxy", mpa::VersionLine(mpa::MPA::ReadBuildNumber(false)));
  hub_list_ = [aph_config = aph_config_]() -> std::optional<std::vector<mpa::AphInfo>> {
    const auto cluster = aph_config->GetCluster();
    if (!cluster) return std::nullopt;
    return cluster->GetAphList();
  };
  AgentReportReader agent_report;
  if (health_manager_) {
    const boost::weak_ptr<DaemonHealthManager> weak_health = health_manager_;
    agent_report = [weak_health](quorix::zyn::daemon::AgentStatusReportMsg& report) {
      if (const boost::shared_ptr<DaemonHealthManager> held = weak_health.lock()) held->BuildAgentStatusReport(report);
    };
  }
  cli_server_ = std::make_unique<CliServer>(provider.metrics(), hub_list_, config_, agent_report);
  MAIN_LOG().put("[PROXY-MAIN] Start cli server");
  cli_server_->Start();
  if (health_manager_) {
    MAIN_LOG().put("[PROXY-MAIN] Start daemon health manager");
    if (ccp_connector_) health_manager_->FollowControllerConnections(*ccp_connector_);
    health_manager_->Init(&provider, handshake_client_, handshake_manager_, cavedb_);
  }

  // 28-29. TCP forwarding frontends, in listening mode only: a frontend is
  // a raw TCP tunnel over the node's authenticated hub connection, open to
  // any local process, and only a listening gateway offers it.
  frontends_.max_load_factor(1.0f);
  tcp_forwarding_ = config_->tcp_forwarding();
  if (listening_) {
    MAIN_LOG().put("[PROXY-MAIN] Starting TCP forwarding frontend providers");
    if (tcp_forwarding_.empty()) {
      ZYN_PROXY_LOG(LibraryLogLevel::WARNING)
          .put("[PROXY-MAIN] Failed to start TCP forwarding frontend provider - frontend endpoint is not set");
    } else {
      for (const auto& [url, forwarding] : tcp_forwarding_) {
        frontends_.emplace(std::make_shared<mpa::ForwardingFrontendProvider>(provider, forwarding.first),
                           forwarding.second);
      }
      ZYN_PROXY_LOG(LibraryLogLevel::DEBUG)
          .put("%lu TCP forwarding frontend providers are ready", static_cast<unsigned long>(frontends_.size()));
    }
  }

  // 30-31.
  MAIN_LOG().put("[PROXY-MAIN] Start ccp connector");
  if (ccp_connector_) ccp_connector_->Start();
  if (listener_) {
    MAIN_LOG().put("[PROXY-MAIN] Start ccp connector listen");
    listener_->Listen(config_->listening_endpoint());
  }
  if (handshake_client_) {
    MAIN_LOG().put("[PROXY-MAIN] Init handshake client");
    handshake_client_->Init();
    MAIN_LOG().put("[PROXY-MAIN] Start handshake client");
    handshake_client_->Start();
  }
  if (handshake_manager_) {
    MAIN_LOG().put("[PROXY-MAIN] Init handshakemgr client");
    handshake_manager_->Init();
    MAIN_LOG().put("[PROXY-MAIN] Start handshakemgr client");
    handshake_manager_->Start();
  }
}

std::optional<int> Daemon::StartAgent() {
  zyn::AsioZynProvider& provider = *provider_;
  // 32-34. Security-context handler and the management-plane agent.
  MAIN_LOG().put("[PROXY-MAIN] Start mpa agent");
  if (!mpa_connector_) return std::nullopt;
  mpa::TnSecurityContextUpdateHandler::Options update_options;
  update_options.enabled = config_->runtime_sec_ctx_update_enabled();
  update_options.compaction_interval_s = config_->sec_ctx_txn_log_compaction_interval();
  const auto security_context_handler = boost::make_shared<mpa::TnSecurityContextUpdateHandler>(
      config_->mpa_txn_log_file(), config_->host_certificate_file(), config_->host_private_key_file(), update_options,
      provider.timers());
  agent_ = std::make_unique<mpa::MPA>(provider, mpa_connector_, std::string(), frontends_, intent_cert_cache_,
                                      aph_config_, security_context_handler, false, config_->mpa_forwarding_endpoint());
  if (!agent_->Init(kHubInfoEndpoint, options_.print_mpa_build_number)) {
    ZYN_MPA_LOG(LibraryLogLevel::ERROR).tag("errorCode:MPA0010").put("MPA initialization failed");
    return 2;
  }
  agent_->Start();
  return std::nullopt;
}

void Daemon::StartMonitoring() {
  zyn::AsioZynProvider& provider = *provider_;
  // 35-36. Query services.
  // The handshake objects are handed in as views once they are built.
  MAIN_LOG().put("[PROXY-MAIN] Create proxy config rpc cli server");
  config_cli_server_ =
      node_type == kClusterControlPlane
          ? std::make_unique<ProxyConfigCliServer>(provider, ccp_connector_, config_, ClientView(handshake_client_))
          : std::make_unique<ProxyConfigCliServer>(provider, ccp_connector_, config_, ManagerView(handshake_manager_));
  MAIN_LOG().put("[PROXY-MAIN] Start proxy config rpc cli server");
  config_cli_server_->Start();
  MAIN_LOG().put("[PROXY-MAIN] Create metrics rpc cli server");
  zyn::cli::MetricsCliServer& metrics_server = metrics_server_.emplace(provider, config_->rpc_cli_listening_endpoint());
  MAIN_LOG().put("[PROXY-MAIN] Start metrics rpc cli server");
  metrics_server.StartAsync();

  // 37-38. Certificate expiry, connection expiry, certificate monitor.
  MAIN_LOG().put("[PROXY-MAIN] Create certificate expiry alarm");
  cert_alarm_ =
      std::make_shared<CertKeyExpiryAlarmReporter>(provider.timers(), config_->host_certificate_file(),
                                                   [config = config_] { return config->GetTransportNodeUuid(); });
  cert_alarm_->RefreshCertificate();
  const std::weak_ptr<CertKeyExpiryAlarmReporter> weak_alarm = cert_alarm_;
  if (!listening_) {
    const boost::weak_ptr<mpa::UAconnection> weak_ccp = ccp_connector_;
    const boost::weak_ptr<mpa::UAconnection> weak_mpa = mpa_connector_;
    auto on_connection_expiry = [weak_ccp, weak_mpa] {
      MAIN_LOG().put("[PROXY-MAIN] ConnectionExpiryScheduler Callback invoked");
      if (auto connector = weak_ccp.lock()) connector->RegenerateSecurityContexts();
      if (auto connector = weak_mpa.lock()) connector->RegenerateSecurityContexts();
    };
    auto raise_expired = [weak_alarm] {
      if (auto alarm = weak_alarm.lock()) alarm->RaiseCertificateExpired();
    };
    expiry_scheduler_ = std::make_shared<ConnectionExpiryScheduler>(provider.timers(), config_->host_certificate_file(),
                                                                    raise_expired, on_connection_expiry);
    const std::weak_ptr<ConnectionExpiryScheduler> weak_scheduler = expiry_scheduler_;
    auto on_cert_key_changed = [weak_ccp, weak_mpa, weak_scheduler, weak_alarm] {
      MAIN_LOG().put("[PROXY-MAIN] CertKeyMonitor Callback invoked");
      // The connectors take the new pair first; the alarm and the expiry
      // timer then follow the new certificate even when a connector failed
      // to take it, and that failure goes on to the monitor, which logs it.
      std::exception_ptr failure;
      for (const auto& weak : {weak_ccp, weak_mpa}) {
        try {
          if (auto connector = weak.lock()) connector->RegenerateSecurityContexts();
        } catch (...) {
          if (!failure) failure = std::current_exception();
        }
      }
      if (auto alarm = weak_alarm.lock()) alarm->RefreshCertificate();
      if (auto scheduler = weak_scheduler.lock()) scheduler->ScheduleExpiryTimer();
      if (failure) std::rethrow_exception(failure);
    };
    MAIN_LOG().put("[PROXY-MAIN] Starting the CertKeyMonitor");
    cert_monitor_ = std::make_shared<CertKeyMonitor>(
        provider.timers(), static_cast<uint64_t>(config_->cert_chg_poll_interval()) * 1000, on_cert_key_changed,
        config_->host_certificate_file(), config_->host_private_key_file());
    const std::weak_ptr<CertKeyMonitor> weak_monitor = cert_monitor_;
    config_->SetCertMonitorHook([weak_monitor] {
      if (auto monitor = weak_monitor.lock()) monitor->Run();
    });
    // Hub connections present the same client certificate as TLS
    // controllers: a committed certificate reaches them only through the
    // monitor, so a TLS hub starts it too.
    bool tls_hub = false;
    if (const auto cluster = aph_config_->GetCluster()) {
      for (const mpa::AphInfo& hub : cluster->GetAphList()) tls_hub = tls_hub || hub.ssl_enabled;
    }
    if (config_->tls_enabled() || tls_hub) cert_monitor_->Run();
  }

  // 39. Revocation manager as the process-wide connection watcher.
  zyn::rpc::CrlMgr::Install(zyn::rpc::CrlMgr::Global(), provider);

  // 40.
  // The node's health agent; its endpoint is a setting (an empty element
  // takes the default).
  std::string agent_endpoint = proxy_tree_.get<std::string>("config.proxy.endpoints.healthAgent", "");
  if (agent_endpoint.empty()) agent_endpoint = zyn::sha::kDefaultAgentEndpoint;
  ZYNProxyObsrvMetrics& health_metrics = health_metrics_.emplace(agent_endpoint);
  health_metrics.SetHubListReader(hub_list_);
  health_metrics.SetCcpConnection(ccp_connector_);
  MAIN_LOG().put("[PROXY-MAIN] Starting ZYN Health Metrics");
  health_metrics.Start();
}

int Daemon::ServeAndStop() {
  zyn::AsioZynProvider& provider = *provider_;
  // 41. The main loop.
  MAIN_LOG().put("[PROXY-MAIN] Serving local daemons on %s", kHealthEndpoint);
  MAIN_LOG().put("[PROXY-MAIN] Start main provider");
  provider.Run();

  // Shut-down.
  MAIN_LOG().put("[PROXY-MAIN] Stop zyn proxy");
  // A maintenance switch between its lock tries gives up now, so that the
  // command thread is free to be joined.
  config_->StopControllerInfoRewrites();
  MAIN_LOG().put("[PROXY-MAIN] Stop ccp connector");
  if (ccp_connector_) ccp_connector_->Stop();
  // The command thread reads the configuration manager's store client: it
  // ends before the manager lets go of the client, which must go before the
  // provider.
  cli_server_->Stop();
  config_->RegisterCavedbClient(nullptr);
  config_.reset();
  ZYN_PROXY_AGENT_LOG(LibraryLogLevel::INFO).put("[PROXY-MAIN] Stop MPA");
  // The engine outlives its thread until the provider has closed every
  // connection: the calls of the hubs' connections name the methods of the
  // management plane's service, which goes with the engine.
  boost::shared_ptr<mpa::ForwardingEngine> engine = agent_ ? agent_->engine() : nullptr;
  if (agent_) agent_->Stop();
  agent_.reset();
  frontends_.clear();
  MAIN_LOG().put("[PROXY-MAIN] Stopping ZYN Health Metrics");
  health_metrics_->Stop();
  ZYN_PROXY_AGENT_LOG(LibraryLogLevel::INFO).put("[PROXY-MAIN] Stop CRL Manager");
  zyn::rpc::CrlMgr::Global()->Stop();
  // An orderly stop is no failure: every user of the main provider ends its
  // calls and drops its stubs before the provider closes their connections
  // (a call still open when its stream goes is a failed call, and a stub
  // dropped after its stream closed closes it twice).
  if (handshake_manager_) handshake_manager_->Stop();
  if (handshake_client_) handshake_client_->Stop();
  if (health_manager_) health_manager_->Stop();
  cavedb_.reset();
  // The loop has ended: the cancellations and closes queued above run here,
  // before the shut-down closes the connections under them.
  provider.io_context().restart();
  provider.io_context().poll();
  provider.Shutdown();
  engine.reset();
  provider.metrics().Shutdown();
  ZYN_PROXY_AGENT_LOG(LibraryLogLevel::INFO).put("[PROXY-MAIN] Done");
  return provider.stop_status().value_or(0);
}

}  // namespace

int run(int argc, char** argv) {
  Daemon daemon;
  if (const std::optional<int> status = daemon.LoadConfiguration(argc, argv)) return *status;
  daemon.StartMainProvider();
  if (const std::optional<int> status = daemon.BuildConnectors()) return *status;
  daemon.StartControlPlane();
  if (const std::optional<int> status = daemon.StartAgent()) return *status;
  daemon.StartMonitoring();
  return daemon.ServeAndStop();
}

int Main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    ZYN_LOG(proxy_log_level, LibraryLogLevel::FATAL)
        .subcomp(kSubComponent)
        .tag("PRX0000")
        .put("ZYN Proxy failed to run: %s", e.what());
    return 1;
  }
}

}  // namespace zyn::ZynProxy
