/*
 * Fills the daemon's settings from an XML file and hands out the few that change later.
 * LoadProxyConfig reads the file into a property tree, and ParseProxyConfig copies the keys into
 * members and sets the libraries' global log levels. An unreadable file gives false, while a
 * missing required section leaves by exception. Optional keys go through the small Read helpers,
 * which supply a fallback instead of failing. The parse takes no lock and must finish before other
 * threads start; most of the setters and getters after it share mutex_.
 */
#include "proxy/config_manager.h"

#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>

#include <boost/property_tree/xml_parser.hpp>
#include <boost/thread/lock_guard.hpp>

#include "monitoring/log.h"
#include "platform/metrics/log.h"
#include "platform/net/log.h"
#include "platform/root/bounded_file.h"
#include "platform/root/root_path.h"
#include "platform/runtime/log.h"
#include "proxy/log.h"
#include "rpc/wire/rpc_log.h"
#include "services/cavedb/log.h"

namespace zyn::ZynProxy {

namespace pt = boost::property_tree;

namespace {

constexpr const char* kDefaultListeningEndpoint = "ssl://0.0.0.0:443";

// The property tree converts 0, 1, true and false. Other text, such as "yes", takes the fallback
// just as an absent key does, and nothing is logged.
bool ReadBool(const pt::ptree& tree, const std::string& key, bool fallback) {
  return tree.get_optional<bool>(key).value_or(fallback);
}

// The whole text must convert: "10s" or a number too big for int takes the fallback, while "-5" is
// a valid result that callers have to expect.
int ReadInt(const pt::ptree& tree, const std::string& key, int fallback) {
  return tree.get_optional<int>(key).value_or(fallback);
}

// A decimal number that fits 32 bits; anything else (a sign included) takes
// the fallback.
uint32_t ReadUnsigned(const pt::ptree& tree, const std::string& key, uint32_t fallback) {
  const auto text = tree.get_optional<std::string>(key);
  if (!text || text->empty()) return fallback;
  uint64_t value = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return fallback;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so value never exceeds 32 bits before the next multiplication and
    // the 64-bit sum cannot wrap, however long the text is. "4294967295" is accepted; "4294967296"
    // takes the fallback at its last digit.
    if (value > std::numeric_limits<uint32_t>::max()) return fallback;
  }
  return static_cast<uint32_t>(value);
}

// The fallback covers only an absent key: an element that is present but empty yields an empty
// string.
std::string ReadText(const pt::ptree& tree, const std::string& key, const std::string& fallback) {
  return tree.get<std::string>(key, fallback);
}

// Like ReadText, but an empty element also takes the fallback.
std::string ReadTextNonEmpty(const pt::ptree& tree, const std::string& key, const std::string& fallback) {
  std::string text = ReadText(tree, key, fallback);
  return text.empty() ? fallback : text;
}

// A positive value replaces `*option`; zero or less leaves it.
template <class T>
void SetPositive(int value, T* option) {
  if (value > 0) *option = static_cast<T>(value);
}

const char* TrueFalse(bool value) { return value ? "true" : "false"; }

}  // namespace

// Both address families start with the same port. ParseProxyConfig reads no key for either, so the
// file cannot change them.
ConfigManager::ConfigManager(uint16_t default_ccp_port)
    : rpc_ccp_port_(default_ccp_port), rpc_ccp_port_ipv6_(default_ccp_port) {}

ConfigManager::~ConfigManager() = default;

bool ConfigManager::ReadConfigXml(const std::string& path, const char* what, pt::ptree& tree) {
  try {
    std::istringstream in(ReadBoundedFile(path));
    // Without no_comments, an XML comment would become a child node, and ReadTcpForwarding would
    // take it for an endpoint entry. Trimming matters to ReadUnsigned, which refuses a space: " 10
    // " has to arrive as "10".
    pt::read_xml(in, tree, pt::xml_parser::no_comments | pt::xml_parser::trim_whitespace);
  } catch (const pt::xml_parser_error& e) {
    // This handler must stay ahead of the std::exception one, which would also match the parser
    // error and lose its line number.
    ZYN_PROXY_LOG(LibraryLogLevel::ERROR)
        .tag("PRX0103")
        .put("Caught exception in reading %s file %s: %s at line %lu", what, path.c_str(), e.message().c_str(),
             static_cast<unsigned long>(e.line()));
    return false;
  } catch (const std::exception& e) {
    ZYN_PROXY_LOG(LibraryLogLevel::ERROR)
        .tag("PRX0103")
        .put("Caught exception in reading %s file %s: %s", what, path.c_str(), e.what());
    return false;
  }
  return true;
}

bool ConfigManager::LoadProxyConfig(const std::string& path) {
  ZYN_PROXY_LOG(LibraryLogLevel::DEBUG).put("Opening config file - %s", path.c_str());
  ZYN_PROXY_LOG(LibraryLogLevel::INFO).put("Loading proxy config file %s", path.c_str());
  pt::ptree tree;
  if (!ReadConfigXml(path, "proxy config", tree)) return false;
  // A missing section or a value that does not convert names its key; the
  // file is added so that the error says where to look.
  try {
    return ParseProxyConfig(tree);
  } catch (const pt::ptree_error& e) {
    // Callers therefore see a plain std::runtime_error rather than a property tree type, with text
    // such as "<path>: No such node (config.proxy.ssl)".
    throw std::runtime_error(path + ": " + e.what());
  }
}

// Sections fetched with get_child are required and throw when absent; those fetched with
// get_child_optional may be left out. config.log may be absent too, because its keys are read by
// full path with a fallback.
bool ConfigManager::ParseProxyConfig(const pt::ptree& tree) {
  proxy_config_ = tree;

  // The result is dropped on purpose: the call only throws when the section is absent, so that the
  // error names config.proxy and not a key below it.
  tree.get_child("config.proxy");
  const pt::ptree& manager = tree.get_child("config.proxy.configManager");
  listening_mode_ = ReadBool(manager, "listeningMode", false);
  const pt::ptree& alarm = manager.get_child("ccpConnectionAlarmConfig");
  ccp_connection_alarm_enabled_ = ReadBool(alarm, "ccpConnectionAlarmEnabled", true);
  listening_endpoint_ = zyn::net::Endpoint(ReadText(manager, "listeningEndpoint", kDefaultListeningEndpoint));
  // ReadText applies the default only to an absent element, so an endpoint that comes out with an
  // empty uri is replaced here.
  if (listening_endpoint_.uri().empty()) listening_endpoint_ = zyn::net::Endpoint(kDefaultListeningEndpoint);
  cert_chg_poll_interval_ = ReadUnsigned(manager, "certChgPollInterval", 10);
  // Only the default paths go through RootPath. A path given in the file is kept exactly as
  // written.
  controller_info_file_ = ReadText(manager, "configFile", RootPath("/etc/quorix/zyn/controller-info.xml"));
  version_compatibility_file_ =
      ReadText(manager, "versionCompatibilityFile", RootPath("/etc/quorix/zyn/compatible-versions.json"));
  host_private_key_file_ = ReadText(manager, "hostPrivateKeyFile", RootPath("/etc/quorix/zyn/host-privkey.pem"));
  host_certificate_file_ = ReadText(manager, "hostCertificateFile", RootPath("/etc/quorix/zyn/host-cert.pem"));
  mpa_txn_log_file_ = ReadText(manager, "mpaTxnLogFile", RootPath("/etc/quorix/zyn/mpa-txn"));

  const pt::ptree& connection = manager.get_child("ccpConnectionConfig");
  // Without an rtt section the ping options keep their built-in values. A section without
  // "enabled" turns ping off, whereas a keepalive section without it turns keepalive on.
  if (const auto rtt = connection.get_child_optional("rtt")) {
    ccp_rpc_options_.ping.enabled = ReadBool(*rtt, "enabled", false);
    // An absent pingFrequency sets 60, but an explicit 0 or -5 is ignored by SetPositive and
    // leaves the option's earlier value, which need not be 60.
    SetPositive(ReadInt(*rtt, "pingFrequency", 60), &ccp_rpc_options_.ping.frequency);
  }
  if (const auto keepalive = connection.get_child_optional("keepalive")) {
    auto& options = ccp_rpc_options_.keepalive;
    options.enabled = ReadBool(*keepalive, "enabled", true);
    SetPositive(ReadInt(*keepalive, "maxIdleTime", 30), &options.max_idle_time);
    SetPositive(ReadInt(*keepalive, "probesRetry", 2), &options.probe_max_retry);
    SetPositive(ReadInt(*keepalive, "probesResponseTimeout", 15), &options.probe_rsp_timeout);
    ZYN_PROXY_LOG(LibraryLogLevel::INFO).put("keepalive config: %s", options.to_string().c_str());
  }
  // The timers are stored as read, without SetPositive, so a 0 in the file reaches timers_.
  timers_.connect_timeout = ReadInt(connection, "connectTimeout", 10);
  timers_.tcp_connect_timeout = ReadInt(connection, "tcpConnectTimeout", 0);
  timers_.vmh_start_ack_timeout = ReadInt(connection, "vmhStartAckTimeout", 60);
  timers_.vmh_stop_ack_timeout = ReadInt(connection, "vmhStopAckTimeout", 10);
  timers_.vmh_preparestub_ack_timeout = ReadInt(connection, "vmhPreparestubAckTimeout", 30);
  timers_.min_connect_backoff = ReadInt(connection, "minConnectBackoff", 1);
  timers_.max_connect_backoff = ReadInt(connection, "maxConnectBackoff", 30);
  rpc_cli_listening_endpoint_ = ReadTextNonEmpty(manager, "rpcCliListeningEndpoint", "tcp://127.0.0.1:2080");

  const pt::ptree& ssl = tree.get_child("config.proxy.ssl");
  ssl_protocols_ = ReadText(ssl, "protocols", "tls1.2");

  const pt::ptree& endpoints = tree.get_child("config.proxy.endpoints");
  cavedb_endpoint_ = ReadTextNonEmpty(endpoints, "cavedb", "tcp://127.0.0.1:2480");
  ReadTcpForwarding(endpoints);
  mpa_forwarding_endpoint_ = zyn::net::Endpoint(ReadText(endpoints, "mpaForwarding", "tcp://127.0.0.1:4096"));

  // Every level is set, to 4 when its key is absent.
  log_levels_.metrics = ReadInt(tree, "config.log.metrics", 4);
  log_levels_.monitoring = ReadInt(tree, "config.log.monitoring", 4);
  log_levels_.net = ReadInt(tree, "config.log.net", 4);
  log_levels_.rpc = ReadInt(tree, "config.log.rpc", 4);
  log_levels_.cavedb = ReadInt(tree, "config.log.cavedb", 4);
  log_levels_.core = ReadInt(tree, "config.log.core", 4);
  log_levels_.proxy = ReadInt(tree, "config.log.proxy", 4);
  log_levels_.level = ReadInt(tree, "config.log.level", 4);
  // These are process-wide variables. What was logged earlier in this parse, such as the keepalive
  // line, ran under the previous levels.
  zyn::metrics::library_log_level = log_levels_.metrics;
  zyn::monitoring::library_log_level = log_levels_.monitoring;
  zyn::net::library_log_level = log_levels_.net;
  zyn::rpc::library_log_level = log_levels_.rpc;
  zyn::cavedb::library_log_level = log_levels_.cavedb;
  zyn::core::library_log_level = log_levels_.core;
  proxy_log_level = log_levels_.proxy;
  Logger::logLevel = log_levels_.level;
  // The member starts as false, but a parse without this key makes it true.
  output_to_console_ = ReadBool(tree, "config.log.outputToConsole", true);

  // The section is required even though the key read from it has a fallback.
  const pt::ptree& mock = tree.get_child("config.mock");
  num_dispatchers_ = ReadUnsigned(mock, "numDispatchers", 10);

  // Without this section the members keep their initial values (true, 30, 2000 and 5), which on a
  // first parse equal what an empty section would give.
  if (const auto mpa = tree.get_child_optional("config.mpa")) {
    runtime_sec_ctx_update_enabled_ = ReadBool(*mpa, "runtimeSecCtxUpdateEnabled", true);
    sec_ctx_txn_log_compaction_interval_ = ReadUnsigned(*mpa, "secCtxTxnLogCompactionInterval", 30);
    // Milliseconds for the whole connect, TLS included: an absent key keeps
    // the constructor's 2000.
    aph_connect_timeout_msecs_ = ReadUnsigned(*mpa, "connectTimeoutMsecs", aph_connect_timeout_msecs_);
    aph_max_conn_delay_secs_ = ReadUnsigned(*mpa, "connMaxDelaySecs", 5);
    ZYN_PROXY_LOG(LibraryLogLevel::INFO)
        .put(
            "ConfigMgr MPA properties: runtimeSecCtxUpdateEnabled: %s, secCtxTxnLogCompactionInterval: %u, "
            "aphConnectTimeoutMsecs: %u, aphMaxConnDelaySecs: %u",
            TrueFalse(runtime_sec_ctx_update_enabled_), sec_ctx_txn_log_compaction_interval_,
            aph_connect_timeout_msecs_, aph_max_conn_delay_secs_);
  }
  return true;
}

// A tcpForwarding section replaces the built-in endpoints as a whole: one entry gives one
// endpoint, and an empty section gives none. Only when the section is absent are the master and
// three non-master defaults inserted. The element names of the entries do not matter.
void ConfigManager::ReadTcpForwarding(const pt::ptree& endpoints) {
  const auto list = endpoints.get_child_optional("tcpForwarding");
  if (list) {
    for (const auto& [name, entry] : *list) {
      (void)name;
      const std::string url = ReadText(entry, "url", "");
      const bool master = ReadBool(entry, "master", false);
      ZYN_PROXY_LOG(LibraryLogLevel::INFO).put("tcpForwarding endpoint %s master %s", url.c_str(), TrueFalse(master));
      InsertTcpForwarding(url, master);
    }
    return;
  }
  const char* master = "tcp://127.0.0.1:2081";
  ZYN_PROXY_LOG(LibraryLogLevel::INFO).put("tcpForwarding default master endpoint %s ", master);
  InsertTcpForwarding(master, true);
  for (const char* url : {"tcp://127.0.0.1:2082", "tcp://127.0.0.1:2083", "tcp://127.0.0.1:2084"}) {
    ZYN_PROXY_LOG(LibraryLogLevel::INFO).put("Default tcpForwarding endpoint %s ", url);
    InsertTcpForwarding(url, false);
  }
}

void ConfigManager::InsertTcpForwarding(const std::string& url, bool master) {
  // The first entry for a URL wins, compared as exact text. If a URL is listed with master false
  // and again with master true, it stays false, although ReadTcpForwarding has logged both.
  if (tcp_forwarding_.count(url)) return;
  tcp_forwarding_.emplace(url, std::make_pair(zyn::net::Endpoint(url), master));
}

// Keeps a bare pointer and never deletes it, so the provider has to outlive its use here.
void ConfigManager::RegisterProvider(AsioZynProvider* provider) {
  boost::lock_guard<boost::mutex> lock(mutex_);
  ZYN_PROXY_LOG(LibraryLogLevel::INFO).put("Register provider for config manager.");
  provider_ = provider;
}

// Shares ownership: the client stays alive at least as long as this object holds it.
void ConfigManager::RegisterCavedbClient(boost::shared_ptr<CavedbClient> client) { cavedb_ = std::move(client); }

// Fills the connector's slot; the listener has its own. There is one callback per slot, so a
// second registration replaces the first.
void ConfigManager::RegisterConfigChangeCallback(Callback callback) {
  boost::lock_guard<boost::mutex> lock(mutex_);
  connector_reload_ = std::move(callback);
}

void ConfigManager::RegisterListenerReloadCallback(Callback callback) {
  boost::lock_guard<boost::mutex> lock(mutex_);
  listener_reload_ = std::move(callback);
}

// Built anew and returned by value, so callers share no retry state. The numbers are fixed here:
// the file's minConnectBackoff and maxConnectBackoff go to timers_ and do not affect them.
zyn::RetryPolicy ConfigManager::GetCcpRetryPolicy() const { return zyn::RetryPolicy(1000, 5000, 2.0, 3); }

// Call this after ParseProxyConfig, which overwrites the flag with the file's value, or with false
// when the key is absent.
void ConfigManager::SetListeningMode() {
  boost::lock_guard<boost::mutex> lock(mutex_);
  listening_mode_ = true;
}

// Takes the non-recursive mutex, so code already holding mutex_ must read the member directly or
// it would deadlock.
bool ConfigManager::listening_mode() {
  boost::lock_guard<boost::mutex> lock(mutex_);
  return listening_mode_;
}

void ConfigManager::SetCertMonitorHook(Callback hook) {
  boost::lock_guard<boost::mutex> lock(mutex_);
  cert_monitor_hook_ = std::move(hook);
}

// Index and list are copied under one lock, so they belong together. The copy does not follow
// later changes, and altering it does not move the real rotation.
ConfigManager::HttpProxies ConfigManager::GetHttpProxies() {
  boost::lock_guard<boost::mutex> lock(mutex_);
  return http_proxies_;
}

}  // namespace zyn::ZynProxy
