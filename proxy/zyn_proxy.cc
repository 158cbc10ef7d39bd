#include "proxy/zyn_proxy.h"

#include <chrono>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "platform/metrics/metric_registry.h"
#include "platform/root/bounded_file.h"
#include "platform/root/root_path.h"
#include "platform/runtime/new_handler.h"
#include "proxy/ccp/ccp.h"
#include "proxy/ccp/cert_key_expiry_alarm_reporter.h"
#include "proxy/ccp/connection_expiry_scheduler.h"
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
constexpr const char* kNodeTypeMarker = "node-type: ";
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

std::string ReadNodeTypeLine(const std::string& issue_file) {
  // An issue file that cannot be read, or one far larger than any, gives no
  // node type, as a missing one does.
  std::istringstream in;
  try {
    in.str(ReadBoundedFileIfExists(issue_file));
  } catch (const std::exception&) {
    return std::string();
  }
  std::string line;
  while (in && std::getline(in, line)) {
    if (line.find(kNodeTypeMarker) != std::string::npos)
      return line.substr(std::char_traits<char>::length(kNodeTypeMarker));
  }
  return std::string();
}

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

int run(int argc, char** argv) {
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
  RunOptions options;
  if (!ParseCommandLine(options, argc, argv)) return 1;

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
  boost::shared_ptr<ConfigManager> config = boost::make_shared<ConfigManager>(kDefaultCcpPort);
  if (!config->LoadProxyConfig(options.proxy_config_file)) return 1;

  // 7-9. Controller-info and HTTP-proxy files.
  management.Init();
  if (!config->LoadControllerInfo(std::string())) {
    MAIN_LOG().put("[PROXY-MAIN] Unable to read controller-info.xml. Moving on.");
  }
  if (!config->LoadHttpProxyConfig(options.http_proxy_config_file)) {
    MAIN_LOG().put("[PROXY-MAIN] Unable to read http proxy config. Moving on.");
  }

  // 10.
  Logger::outputToConsole = config->output_to_console();

  // 11. Main provider.
  MAIN_LOG().put("[PROXY-MAIN] Start zyn proxy rpc channel");
  const boost::property_tree::ptree proxy_tree = config->proxy_config();
  zyn::AsioZynProvider provider(MainProviderOptions(), proxy_tree.get_child("config"), "main");
  // The stop signals end the main loop, so the ordinary shut-down runs.
  StopSignalWatcher stop_signals(provider);
  // The main registry finishes a collection period every
  // kMetricsCollectionPeriod: the default metrics query shows the last one.
  provider.metrics().StartCollection(provider.timers(), metrics::MetricRegistry::Options{kMetricsCollectionPeriod});

  // 12.
  MAIN_LOG().put("[PROXY-MAIN] Create daemon health manager");
  boost::shared_ptr<DaemonHealthManager> health_manager;
  if (node_type == kBareMetalNode) {
    UseHealthLogLevel(proxy_log_level);
    const boost::weak_ptr<ConfigManager> weak_config = config;
    health_manager = boost::make_shared<DaemonHealthManager>(node_type, [weak_config] {
      const boost::shared_ptr<ConfigManager> held = weak_config.lock();
      return held ? held->GetTransportNodeUuid() : std::string();
    });
  }

  // 13. Daemon-health service. Local daemons reach the node through this
  // endpoint, so a daemon that cannot serve it does not start.
  MAIN_LOG().put("[PROXY-MAIN] Start health service");
  quorix::zyn::ProductVersionMsg version;
  version.set_major(2);
  version.set_minor(2);
  zyn::DaemonHealthService health_service(version);
  zyn::rpc::RpcServiceOptions health_options;
  health_options.channel.priority = zyn::rpc::RPC_CHANNEL_PRIORITY_NORMAL;
  zyn::rpc::ServerBuilder health_builder = provider.rpc().NewServerBuilder();
  health_builder.AddListeningEndpoint(kHealthEndpoint);
  health_builder.RegisterService(&health_service, health_options);
  std::unique_ptr<zyn::rpc::Server> health_server;
  {
    std::unique_ptr<zyn::rpc::ZynRpcServer> started = health_builder.BuildStarted();
    if (started->error()) {
      std::string why;
      for (const auto& failure : started->failures()) why += (why.empty() ? "" : "; ") + failure.reason;
      throw std::runtime_error(std::string("cannot serve the daemon health service on ") + kHealthEndpoint + ": " +
                               why);
    }
    health_server = std::move(started);
  }

  // 14.
  MAIN_LOG().put("[PROXY-MAIN] Enable forwarding");
  provider.rpc().transport().EnableForwarding();

  // 15.
  MAIN_LOG().put("[PROXY-MAIN] Set signal handler");
  InstallLogLevelSignalHandler();
  LogLevelSignalLines log_level_lines(provider.io_context());

  // 16. The transport-node uuid as a local endpoint id.
  const std::string tn_uuid = config->GetTransportNodeUuid();
  MAIN_LOG().put("[PROXY-MAIN] Transport node uuid %s", tn_uuid.c_str());
  std::vector<std::string> local_ids;
  if (!tn_uuid.empty()) {
    local_ids.push_back(tn_uuid);
    provider.rpc().transport().AddLocalEndpointIds(local_ids);
  }

  // 17-18. CCP-session store client.
  MAIN_LOG().put("[PROXY-MAIN] Create cavedb client");
  const zyn::net::Endpoint cavedb_endpoint(config->cavedb_endpoint());
  boost::shared_ptr<CavedbClient> cavedb = boost::make_shared<CavedbClientImpl>(provider, cavedb_endpoint);
  MAIN_LOG().put("[PROXY-MAIN] Register cavedb client");
  config->RegisterCavedbClient(cavedb);
  // On every way out of here (an early exit status too) the configuration
  // manager lets go of the store client before the provider goes: the
  // client's destructor still calls the provider.
  struct StoreRelease {
    boost::weak_ptr<ConfigManager> config;
    ~StoreRelease() {
      if (const auto held = config.lock()) held->RegisterCavedbClient(nullptr);
    }
  } store_release{config};

  // 19-20. Hub configuration and listening mode.
  MAIN_LOG().put("[PROXY-MAIN] Init aph config manager");
  const auto intent_cert_cache = boost::make_shared<mpa::IntentCertCache>();
  const auto aph_config = boost::make_shared<mpa::AphConfigManager>(intent_cert_cache, options.mpa_config_file, [] {
    return managementinterface::ManagementInterface::GetInstance().IsIPv6Enabled();
  });
  aph_config->CheckAphConfigFile();
  aph_config->SetHttpProxyEndpoints(config->GetHttpProxies());
  // Decided here alone: a configured listeningMode only changes how the
  // configuration manager behaves, never what is built below.
  const bool listening = node_type == kPublicCloudGateway && aph_config->HasValidAphConfig();
  if (listening) {
    MAIN_LOG().put("[PROXY-MAIN] Set listening mode");
    config->SetListeningMode();
  }

  // 21.
  MAIN_LOG().put("[PROXY-MAIN] Register provider");
  config->RegisterProvider(&provider);

  // A certificate update that a crash cut short between its two renames is
  // finished before anything reads the pair, so that the contexts below and
  // the hubs' connections are built from a key and certificate that match.
  mpa::ClientTxnLog::RepairPairOnDisk(config->mpa_txn_log_file(), config->host_certificate_file(),
                                      config->host_private_key_file());

  // 22. Client TLS contexts for the controllers.
  if (!listening && config->tls_enabled() && !config->ResetClientSecurityContext()) {
    ZYN_PROXY_LOG(LibraryLogLevel::ERROR).tag("PRX0001").put("Building client security context failed.");
    return 2;
  }

  // 23-25. Alarm reporter, connectors, handshake.
  MAIN_LOG().put("[PROXY-MAIN] Create mpa connector");
  MAIN_LOG().put("[PROXY-MAIN] Create ccp connector");
  MAIN_LOG().put("[PROXY-MAIN] Create alarm reporter");
  auto ccp_alarm = std::make_unique<CcpLcpAlarmReporter>(provider.timers(), config);
  boost::shared_ptr<mpa::UAconnection> mpa_connector;
  boost::shared_ptr<mpa::UAconnection> ccp_connector;
  const bool cluster_node = node_type == kClusterControlPlane;
  boost::shared_ptr<ConnectionListener> listener;
  if (listening) {
    MAIN_LOG().put("[PROXY-MAIN] Initializing listener");
    listener = boost::make_shared<ConnectionListener>(provider, config, *ccp_alarm);
    ccp_connector = listener;
    mpa_connector = listener;
  } else {
    MAIN_LOG().put("[PROXY-MAIN] Initializing connector");
    if (cluster_node) {
      ccp_connector = boost::make_shared<CcpConnection>(provider.rpc(), config, *ccp_alarm);
    } else {
      ccp_connector = CcpConnectionV2::Create(provider.rpc(), config, *ccp_alarm);
    }
    mpa_connector = boost::make_shared<mpa::AphConnectionManager>(
        provider, config->host_private_key_file(), config->host_certificate_file(), config->aph_connect_timeout_msecs(),
        config->aph_max_conn_delay_secs(), aph_config);
  }
  MAIN_LOG().put("[PROXY-MAIN] Create handshake client");
  boost::shared_ptr<VersionMastershipHandshakeManager> handshake_manager;
  boost::shared_ptr<VersionMastershipHandshakeClient> handshake_client;
  if (cluster_node && ccp_connector) {
    handshake_client = boost::make_shared<VersionMastershipHandshakeClient>(
        provider.rpc(), provider.timers(), ccp_connector, cavedb, config, tn_uuid, tn_uuid);
  } else if (ccp_connector) {
    handshake_manager = boost::make_shared<VersionMastershipHandshakeManager>(provider.rpc(), provider.timers(),
                                                                              ccp_connector, cavedb, config, tn_uuid);
  }

  // 26-27. Command server, daemon-health start.
  // The hub list and the agent report are read through readers their
  // subsystems hand in; an empty reader answers as an absent object.
  MAIN_LOG().put("[PROXY-MAIN] Create cli server");
  // The command socket's "version" answers the version line the agent logs.
  UnixctlServer::SetProgramVersion("zyn-proxy", mpa::VersionLine(mpa::MPA::ReadBuildNumber(false)));
  const HubListReader hub_list = [aph_config]() -> std::optional<std::vector<mpa::AphInfo>> {
    const auto cluster = aph_config->GetCluster();
    if (!cluster) return std::nullopt;
    return cluster->GetAphList();
  };
  AgentReportReader agent_report;
  if (health_manager) {
    const boost::weak_ptr<DaemonHealthManager> weak_health = health_manager;
    agent_report = [weak_health](quorix::zyn::daemon::AgentStatusReportMsg& report) {
      if (const boost::shared_ptr<DaemonHealthManager> held = weak_health.lock()) held->BuildAgentStatusReport(report);
    };
  }
  std::unique_ptr<CliServer> cli_server =
      std::make_unique<CliServer>(provider.metrics(), hub_list, config, agent_report);
  MAIN_LOG().put("[PROXY-MAIN] Start cli server");
  cli_server->Start();
  if (health_manager) {
    MAIN_LOG().put("[PROXY-MAIN] Start daemon health manager");
    if (ccp_connector) health_manager->FollowControllerConnections(*ccp_connector);
    health_manager->Init(&provider, handshake_client, handshake_manager, cavedb);
  }

  // 28-29. TCP forwarding frontends, in listening mode only: a frontend is
  // a raw TCP tunnel over the node's authenticated hub connection, open to
  // any local process, and only a listening gateway offers it.
  mpa::FrontendProviderMap frontends(16);
  frontends.max_load_factor(1.0f);
  const ConfigManager::TcpForwardingMap tcp_forwarding = config->tcp_forwarding();
  if (listening) {
    MAIN_LOG().put("[PROXY-MAIN] Starting TCP forwarding frontend providers");
    if (tcp_forwarding.empty()) {
      ZYN_PROXY_LOG(LibraryLogLevel::WARNING)
          .put("[PROXY-MAIN] Failed to start TCP forwarding frontend provider - frontend endpoint is not set");
    } else {
      for (const auto& [url, forwarding] : tcp_forwarding) {
        frontends.emplace(std::make_shared<mpa::ForwardingFrontendProvider>(provider, forwarding.first),
                          forwarding.second);
      }
      ZYN_PROXY_LOG(LibraryLogLevel::DEBUG)
          .put("%lu TCP forwarding frontend providers are ready", static_cast<unsigned long>(frontends.size()));
    }
  }

  // 30-31.
  MAIN_LOG().put("[PROXY-MAIN] Start ccp connector");
  if (ccp_connector) ccp_connector->Start();
  if (listener) {
    MAIN_LOG().put("[PROXY-MAIN] Start ccp connector listen");
    listener->Listen(config->listening_endpoint());
  }
  if (handshake_client) {
    MAIN_LOG().put("[PROXY-MAIN] Init handshake client");
    handshake_client->Init();
    MAIN_LOG().put("[PROXY-MAIN] Start handshake client");
    handshake_client->Start();
  }
  if (handshake_manager) {
    MAIN_LOG().put("[PROXY-MAIN] Init handshakemgr client");
    handshake_manager->Init();
    MAIN_LOG().put("[PROXY-MAIN] Start handshakemgr client");
    handshake_manager->Start();
  }

  // 32-34. Security-context handler and the management-plane agent.
  MAIN_LOG().put("[PROXY-MAIN] Start mpa agent");
  std::unique_ptr<mpa::MPA> agent;
  if (mpa_connector) {
    mpa::TnSecurityContextUpdateHandler::Options update_options;
    update_options.enabled = config->runtime_sec_ctx_update_enabled();
    update_options.compaction_interval_s = config->sec_ctx_txn_log_compaction_interval();
    const auto security_context_handler = boost::make_shared<mpa::TnSecurityContextUpdateHandler>(
        config->mpa_txn_log_file(), config->host_certificate_file(), config->host_private_key_file(), update_options,
        provider.timers());
    agent = std::make_unique<mpa::MPA>(provider, mpa_connector, std::string(), frontends, intent_cert_cache, aph_config,
                                       security_context_handler, false, config->mpa_forwarding_endpoint());
    if (!agent->Init(kHubInfoEndpoint, options.print_mpa_build_number)) {
      ZYN_MPA_LOG(LibraryLogLevel::ERROR).tag("errorCode:MPA0010").put("MPA initialization failed");
      return 2;
    }
    agent->Start();
  }

  // 35-36. Query services.
  // The handshake objects are handed in as views once they are built.
  MAIN_LOG().put("[PROXY-MAIN] Create proxy config rpc cli server");
  std::unique_ptr<ProxyConfigCliServer> config_cli_server =
      node_type == kClusterControlPlane
          ? std::make_unique<ProxyConfigCliServer>(provider, ccp_connector, config, ClientView(handshake_client))
          : std::make_unique<ProxyConfigCliServer>(provider, ccp_connector, config, ManagerView(handshake_manager));
  MAIN_LOG().put("[PROXY-MAIN] Start proxy config rpc cli server");
  config_cli_server->Start();
  MAIN_LOG().put("[PROXY-MAIN] Create metrics rpc cli server");
  zyn::cli::MetricsCliServer metrics_server(provider, config->rpc_cli_listening_endpoint());
  MAIN_LOG().put("[PROXY-MAIN] Start metrics rpc cli server");
  metrics_server.StartAsync();

  // 37-38. Certificate expiry, connection expiry, certificate monitor.
  MAIN_LOG().put("[PROXY-MAIN] Create certificate expiry alarm");
  const auto cert_alarm = std::make_shared<CertKeyExpiryAlarmReporter>(
      provider.timers(), config->host_certificate_file(), [config] { return config->GetTransportNodeUuid(); });
  cert_alarm->RefreshCertificate();
  const std::weak_ptr<CertKeyExpiryAlarmReporter> weak_alarm = cert_alarm;
  std::shared_ptr<ConnectionExpiryScheduler> expiry_scheduler;
  std::shared_ptr<CertKeyMonitor> cert_monitor;
  if (!listening) {
    const boost::weak_ptr<mpa::UAconnection> weak_ccp = ccp_connector;
    const boost::weak_ptr<mpa::UAconnection> weak_mpa = mpa_connector;
    auto on_connection_expiry = [weak_ccp, weak_mpa] {
      MAIN_LOG().put("[PROXY-MAIN] ConnectionExpiryScheduler Callback invoked");
      if (auto connector = weak_ccp.lock()) connector->RegenerateSecurityContexts();
      if (auto connector = weak_mpa.lock()) connector->RegenerateSecurityContexts();
    };
    auto raise_expired = [weak_alarm] {
      if (auto alarm = weak_alarm.lock()) alarm->RaiseCertificateExpired();
    };
    expiry_scheduler = std::make_shared<ConnectionExpiryScheduler>(provider.timers(), config->host_certificate_file(),
                                                                   raise_expired, on_connection_expiry);
    const std::weak_ptr<ConnectionExpiryScheduler> weak_scheduler = expiry_scheduler;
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
    cert_monitor = std::make_shared<CertKeyMonitor>(
        provider.timers(), static_cast<uint64_t>(config->cert_chg_poll_interval()) * 1000, on_cert_key_changed,
        config->host_certificate_file(), config->host_private_key_file());
    const std::weak_ptr<CertKeyMonitor> weak_monitor = cert_monitor;
    config->SetCertMonitorHook([weak_monitor] {
      if (auto monitor = weak_monitor.lock()) monitor->Run();
    });
    // Hub connections present the same client certificate as TLS
    // controllers: a committed certificate reaches them only through the
    // monitor, so a TLS hub starts it too.
    bool tls_hub = false;
    if (const auto cluster = aph_config->GetCluster()) {
      for (const mpa::AphInfo& hub : cluster->GetAphList()) tls_hub = tls_hub || hub.ssl_enabled;
    }
    if (config->tls_enabled() || tls_hub) cert_monitor->Run();
  }

  // 39. Revocation manager as the process-wide connection watcher.
  zyn::rpc::CrlMgr::Install(zyn::rpc::CrlMgr::Global(), provider);

  // 40.
  // The node's health agent; its endpoint is a setting (an empty element
  // takes the default).
  std::string agent_endpoint = proxy_tree.get<std::string>("config.proxy.endpoints.healthAgent", "");
  if (agent_endpoint.empty()) agent_endpoint = zyn::sha::kDefaultAgentEndpoint;
  ZYNProxyObsrvMetrics health_metrics(agent_endpoint);
  health_metrics.SetHubListReader(hub_list);
  health_metrics.SetCcpConnection(ccp_connector);
  MAIN_LOG().put("[PROXY-MAIN] Starting ZYN Health Metrics");
  health_metrics.Start();

  // 41. The main loop.
  MAIN_LOG().put("[PROXY-MAIN] Serving local daemons on %s", kHealthEndpoint);
  MAIN_LOG().put("[PROXY-MAIN] Start main provider");
  provider.Run();

  // Shut-down.
  MAIN_LOG().put("[PROXY-MAIN] Stop zyn proxy");
  // A maintenance switch between its lock tries gives up now, so that the
  // command thread is free to be joined.
  config->StopControllerInfoRewrites();
  MAIN_LOG().put("[PROXY-MAIN] Stop ccp connector");
  if (ccp_connector) ccp_connector->Stop();
  // The command thread reads the configuration manager's store client: it
  // ends before the manager lets go of the client, which must go before the
  // provider (the rest of the client's holders go at the end of this scope).
  cli_server->Stop();
  config->RegisterCavedbClient(nullptr);
  config.reset();
  ZYN_PROXY_AGENT_LOG(LibraryLogLevel::INFO).put("[PROXY-MAIN] Stop MPA");
  // The engine outlives its thread until the provider has closed every
  // connection: the calls of the hubs' connections name the methods of the
  // management plane's service, which goes with the engine.
  boost::shared_ptr<mpa::ForwardingEngine> engine = agent ? agent->engine() : nullptr;
  if (agent) agent->Stop();
  agent.reset();
  frontends.clear();
  provider.Shutdown();
  engine.reset();
  MAIN_LOG().put("[PROXY-MAIN] Stopping ZYN Health Metrics");
  health_metrics.Stop();
  ZYN_PROXY_AGENT_LOG(LibraryLogLevel::INFO).put("[PROXY-MAIN] Stop CRL Manager");
  zyn::rpc::CrlMgr::Global()->Stop();
  provider.metrics().Shutdown();
  ZYN_PROXY_AGENT_LOG(LibraryLogLevel::INFO).put("[PROXY-MAIN] Done");
  return provider.stop_status().value_or(0);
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
