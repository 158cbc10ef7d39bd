/*
 * Serves the local administration commands on a thread of its own. Start makes the eventfd and the
 * thread; Run then creates the socket, registers a handler for each command and alternates between
 * processing requests and waiting, until Stop clears running_ and signals the eventfd. Handlers
 * run inside RunOnce, read or change the log levels, the configuration manager, the hub list and
 * the agent report, and answer in plain text or JSON. server_mutex_ covers the creation and the
 * teardown of the server and the wake-up, not the serving loop.
 */
#include "proxy/cli_server.h"

#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include <boost/json.hpp>

#include "platform/metrics/log.h"
#include "platform/net/log.h"
#include "platform/root/root_path.h"
#include "proxy/config_manager.h"
#include "proxy/health/daemon_health.h"
#include "proxy/log.h"
#include "proxy/mpa/aph_config.h"
#include "rpc/wire/rpc_log.h"
#include "services/cavedb/log.h"

namespace zyn::ZynProxy {

namespace {

// The constructor passes this through RootPath, so socket_path_ may differ from it.
constexpr const char* kSocketPath = "/var/run/quorix/zyn-proxy/zyn-proxy-cli";
// The index of a name is its numeric level, so the order matters, and the upper bound 6 in
// LogLevelToName must follow any change in length.
constexpr const char* kLevelNames[] = {"off", "fatal", "error", "warn", "info", "debug", "trace"};

// All lines here, failures included, are logged at INFO under the proxy level: "set-proxy/loglevel
// warn" (3, below 4) silences them.
#define CLI_LOG() ZYN_PROXY_LOG(LibraryLogLevel::INFO)

// Creates each missing directory of `dir` with mode 0750; existing ones are
// left as they are. False (errno set) when one cannot be made.
bool MakeSocketDirectory(const std::string& dir) {
  // The empty path ends the recursion and counts as present.
  if (dir.empty()) return true;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return true;
  const std::string::size_type slash = dir.find_last_of('/');
  // Parents come first because mkdir makes a single level. For "/a/b/c" with nothing there, the
  // calls go down to "/a", whose only slash is at 0, and then create "/a", "/a/b" and "/a/b/c" on
  // the way back.
  if (slash != std::string::npos && slash > 0 && !MakeSocketDirectory(dir.substr(0, slash))) return false;
  // EEXIST counts as success, since another process may make the directory between the stat and
  // the mkdir.
  return ::mkdir(dir.c_str(), 0750) == 0 || errno == EEXIST;
}

std::string Serialize(const boost::json::value& value) { return boost::json::serialize(value); }

}  // namespace

int LogLevelFromName(const std::string& name) {
  for (int level = 0; level < static_cast<int>(sizeof(kLevelNames) / sizeof(kLevelNames[0])); ++level) {
    if (name == kLevelNames[level]) return level;
  }
  return -1;
}

std::string LogLevelToName(int level) {
  // The level indexes the table, so a value outside it must be turned away first.
  if (level < 0 || level > 6) return std::string();
  return kLevelNames[level];
}

// Opens nothing yet: the eventfd comes with Start and the socket with Run, on the command thread.
CliServer::CliServer(metrics::MetricRegistry& registry, HubListReader hubs, boost::shared_ptr<ConfigManager> config,
                     AgentReportReader agents)
    : socket_path_(RootPath(kSocketPath)),
      rx_(registry, "cli/msg/rx"),
      tx_(registry, "cli/msg/tx"),
      duration_(registry, "cli/procedure/duration"),
      hubs_(std::move(hubs)),
      config_(std::move(config)),
      agents_(std::move(agents)) {}

CliServer::~CliServer() {
  // An exception that left the destructor would end the process, so it is swallowed here.
  try {
    Stop();
  } catch (const std::exception&) {
  }
  // Closed only after Stop has joined the thread, which waits on this descriptor.
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void CliServer::Start() {
  CLI_LOG().put("CliServer: Starting");
  // Made once and kept for later starts. Non-blocking, so the write in WakeUp cannot hang.
  if (wake_fd_ < 0) {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) throw std::runtime_error(std::string("CliServer: eventfd: ") + std::strerror(errno));
  }
  // Set before the thread exists; otherwise Run could find it false and leave its loop at once.
  running_ = true;
  if (thread_) {
    if (thread_->joinable()) thread_->detach();
    thread_.reset();
  }
  thread_ = std::make_unique<std::thread>([this] { Run(); });
}

void CliServer::Stop() {
  // Makes a second Stop, or one before Start, do nothing.
  if (!running_) return;
  CLI_LOG().put("CliServer: Stopping");
  // Cleared before the wake-up, so the thread finds it false once it returns from its wait.
  running_ = false;
  WakeUp();
  if (thread_ && thread_->joinable()) thread_->join();
  thread_.reset();
}

void CliServer::WakeUp() {
  // Shared with Run's set-up and teardown, so a wake-up waits until socket creation is over.
  std::lock_guard<std::mutex> lock(server_mutex_);
  const uint64_t one = 1;
  // EAGAIN means the eventfd's counter is full. It is then readable anyway, so the wake-up is not
  // lost.
  if (::write(wake_fd_, &one, sizeof(one)) != static_cast<ssize_t>(sizeof(one)) && errno != EAGAIN) {
    CLI_LOG().put("CliServer: wake-up failed: %s", std::strerror(errno));
  }
}

void CliServer::Run() {
  CLI_LOG().put("CliServer: Creating unixctl server");
  {
    // Held for creation only; if it covered the loop below, WakeUp would block and Stop could not
    // end the thread.
    std::lock_guard<std::mutex> lock(server_mutex_);
    const std::string::size_type slash = socket_path_.find_last_of('/');
    if (slash != std::string::npos && !MakeSocketDirectory(socket_path_.substr(0, slash))) {
      CLI_LOG().put("CliServer: Cannot create unixctl server: %s", std::strerror(errno));
      // This and the return below leave running_ set, so a later Stop still joins the finished
      // thread.
      return;
    }
    // Returns 0 or an errno value, which the log line turns into text.
    const int error = UnixctlServer::Create(socket_path_, unixctl_server_);
    if (error) {
      CLI_LOG().put("CliServer: Cannot create unixctl server: %s", std::strerror(error));
      return;
    }
  }
  unixctl_server_->SetFailureHandler([](const char*) { CLI_LOG().put("failed to process command"); });
  unixctl_server_->SetNoticeHandler([](const std::string& text) { CLI_LOG().put("CliServer: %s", text.c_str()); });
  RegisterCommands(*unixctl_server_);
  CLI_LOG().put("CliServer: Started");

  while (running_) {
    ++*rx_;
    const auto start = std::chrono::steady_clock::now();
    // An exception that escaped the thread function would terminate the process; here it costs one
    // log line and the loop goes on.
    try {
      unixctl_server_->RunOnce();
    } catch (...) {
      CLI_LOG().put("failed to process command");
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Nanoseconds divided by 1000 give microseconds: 2,500,000 ns is recorded as 2500. The time is
    // taken before Wait, so idle waiting is not part of it.
    duration_->update(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) /
                      1000);
    // A stop that arrives during RunOnce ends the loop without another wait.
    if (!running_) break;
    unixctl_server_->Wait(wake_fd_);
  }

  std::lock_guard<std::mutex> lock(server_mutex_);
  // The server is destroyed on the command thread, under the lock that WakeUp also takes.
  unixctl_server_.reset();
  CLI_LOG().put("CliServer: Stopped");
}

void CliServer::RegisterCommands(UnixctlServer& server) {
  struct Level {
    const char* set_name;
    const char* get_name;
    std::atomic<int>* level;
    const char* set_line;
    const char* reply_prefix;
    const char* get_line;
  };
  // One row per adjustable level gives a set and a get command. The log lines are format strings:
  // the set line needs two %s (old, new), the get line one.
  const Level levels[] = {
      {"set/loglevel", "get/loglevel", &Logger::logLevel, "CliServer: setting central log level from %s to %s",
       "Setting central logging level from ", "CliServer: getting central log level %s"},
      {"set-proxy/loglevel", "get-proxy/loglevel", &proxy_log_level, "CliServer: setting proxy log level from %s to %s",
       "Setting proxy logging level from ", "CliServer: getting proxy log level %s"},
      {"set-metrics/loglevel", "get-metrics/loglevel", &metrics::library_log_level,
       "CliServer: setting metrics log level from %s to %s", "Setting metrics logging level from ",
       "CliServer: getting metrics log level %s"},
      {"set-net/loglevel", "get-net/loglevel", &net::library_log_level,
       "CliServer: setting net log level from %s to %s", "Setting net logging level from ",
       "CliServer: getting net log level %s"},
      {"set-rpc/loglevel", "get-rpc/loglevel", &rpc::library_log_level,
       "CliServer: setting rpc log level from %s to %s", "Setting rpc logging level from ",
       "CliServer: getting rpc log level %s"},
      {"set-cavedb/loglevel", "get-cavedb/loglevel", &cavedb::library_log_level,
       "CliServer: setting caveDb log level from %s to %s", "Setting caveDb logging level from ",
       "CliServer: getting caveDb log level %s"},
  };
  // Commands registered with 1, 1 read their single argument as args()[1]; a handler that reads it
  // must keep that minimum.
  server.Register("controller-info/reload", "", 1, 1, [this](UnixctlRequest& r) { Reload(r); });
  for (const Level& l : levels) {
    // The row is captured by value because the table is gone when this method returns; its
    // pointers lead to literals and global atomics, which stay.
    server.Register(l.set_name, "LOG_LEVEL", 1, 1,
                    [this, l](UnixctlRequest& r) { SetLevel(r, *l.level, l.set_line, l.reply_prefix); });
    server.Register(l.get_name, "", 0, 0, [this, l](UnixctlRequest& r) { GetLevel(r, *l.level, l.get_line); });
  }
  server.Register("set/maintenance-mode", "", 1, 1, [this](UnixctlRequest& r) { SetMaintenanceMode(r); });
  server.Register("get/maintenance-mode", "", 0, 0, [this](UnixctlRequest& r) { GetMaintenanceMode(r); });
  server.Register("get/monitor-status", "", 0, 0, [this](UnixctlRequest& r) { GetMonitorStatus(r); });
  server.Register("get/aph-conn-status", "", 0, 0, [this](UnixctlRequest& r) { GetAphConnStatus(r); });
}

void CliServer::ReplyCounted(UnixctlRequest& request, const std::string& text) {
  request.Reply(text);
  ++*tx_;
}

void CliServer::Reload(UnixctlRequest& request) {
  // Without a configuration manager the answer is FAIL.
  if (config_ && config_->LoadControllerInfo(request.args()[1])) {
    // The reply goes out before the replay, so "OK" speaks for the load alone and the client does
    // not wait for the replay.
    ReplyCounted(request, "OK");
    config_->ConfigReplay(true);
  } else {
    ReplyCounted(request, "FAIL");
  }
}

void CliServer::SetLevel(UnixctlRequest& request, std::atomic<int>& level, const char* log_name,
                         const char* reply_prefix) {
  const std::string& name = request.args()[1];
  const int old_level = level.load(std::memory_order_relaxed);
  // An unknown name gives -1: "verbose" at level info is logged by the first branch, leaves the
  // level as it was and is answered "... from info to verbose failed". Going from "info" (4) to
  // "debug" (5) stores first, then logs.
  const int new_level = LogLevelFromName(name);
  const std::string old_name = LogLevelToName(old_level);
  // Logged on the side of the change that lets the line through.
  if (new_level <= old_level) {
    CLI_LOG().put(log_name, old_name.c_str(), name.c_str());
  }
  std::string reply = std::string(reply_prefix) + old_name + " to " + name;
  if (new_level == -1) {
    reply += " failed";
  } else {
    level.store(new_level, std::memory_order_relaxed);
    reply += " successfully";
  }
  if (new_level > old_level) {
    CLI_LOG().put(log_name, old_name.c_str(), name.c_str());
  }
  ReplyCounted(request, reply);
}

void CliServer::GetLevel(UnixctlRequest& request, const std::atomic<int>& level, const char* log_name) {
  // A stored level outside 0 to 6 is shown as an empty string.
  const std::string name = LogLevelToName(level.load(std::memory_order_relaxed));
  boost::json::object object;
  object["level"] = name;
  const std::string text = Serialize(object);
  CLI_LOG().put(log_name, name.c_str());
  ReplyCounted(request, text);
}

void CliServer::SetMaintenanceMode(UnixctlRequest& request) {
  const std::string& word = request.args()[1];
  CLI_LOG().put("CLI: Set Maintenance Mode %s", word.c_str());
  // Only the two words switch the mode; anything else (a typo) leaves it.
  const bool enable = word == "enabled";
  std::string error;
  // The word is tested first, so a typo never reaches ReloadControllerInfo and is answered without
  // a reason after the failure text.
  if ((enable || word == "disabled") && config_ && config_->ReloadControllerInfo(enable, &error)) {
    ReplyCounted(request, "Maintenance Mode: " + word);
  } else {
    ReplyCounted(request, "Maintenance Mode setting failed" + (error.empty() ? std::string() : ": " + error));
  }
}

void CliServer::GetMaintenanceMode(UnixctlRequest& request) {
  // Reads as "disabled" when there is no configuration manager.
  const char* mode = config_ && config_->IsMaintenanceModeEnabled() ? "enabled" : "disabled";
  CLI_LOG().put("CliServer: getting maintenance mode %s", mode);
  boost::json::object object;
  object["Maintenance Mode"] = mode;
  ReplyCounted(request, Serialize(object));
}

void CliServer::GetMonitorStatus(UnixctlRequest& request) {
  using quorix::zyn::daemon::TnThreatMsg;
  using quorix::zyn::daemon::TnThreatStateMsg;
  quorix::zyn::daemon::AgentStatusReportMsg report;
  // Without a reader the report stays empty and the reply is {"agent status":[],"threat
  // state":{}}.
  if (agents_) agents_(report);
  boost::json::array agents;
  for (const auto& agent : report.agent_statuses()) {
    boost::json::object entry;
    entry["NAME"] = AgentTypeToName(agent.agent_type());
    entry["STATUS"] = AgentStatusToString(static_cast<int32_t>(agent.agent_status()));
    agents.push_back(std::move(entry));
  }
  boost::json::object threat;
  if (report.has_threat_state()) {
    const TnThreatStateMsg& state = report.threat_state();
    // "TNSTATE" and "THREAT" appear only when the report carries them, so a client must accept
    // either one missing.
    if (state.has_state()) {
      boost::json::object tn_state;
      tn_state["STATE"] = TnThreatStateMsg::TnState_Name(state.state());
      threat["TNSTATE"] = std::move(tn_state);
    }
    if (state.threats_size() > 0) {
      boost::json::array threats;
      for (const TnThreatMsg& t : state.threats()) {
        boost::json::object entry;
        entry["ENTITY"] = TnThreatMsg::TnThreatEntityType_Name(t.entity_type());
        entry["TYPE"] = TnThreatMsg::TnThreatType_Name(t.threat_type());
        threats.push_back(std::move(entry));
      }
      threat["THREAT"] = std::move(threats);
    }
  }
  boost::json::object object;
  object["agent status"] = std::move(agents);
  object["threat state"] = std::move(threat);
  const std::string text = Serialize(object);
  CLI_LOG().put("CliServer: getting agent monitor status %s", text.c_str());
  request.Reply(text);
}

void CliServer::GetAphConnStatus(UnixctlRequest& request) {
  boost::json::array list;
  std::optional<std::vector<mpa::AphInfo>> hubs;
  if (hubs_) hubs = hubs_();
  // No reader and no cluster configuration both end here. The client sees an empty list, just as
  // for a cluster without hubs; only the log tells them apart.
  if (!hubs) {
    CLI_LOG().put("CliServer: aph cluster configuration not available");
  } else {
    list.reserve(hubs->size());
    for (const mpa::AphInfo& hub : *hubs) {
      boost::json::object entry;
      entry["UUID"] = hub.uuid;
      entry["STATUS"] = mpa::AphConnectionStateToString(hub.connection_state);
      list.push_back(std::move(entry));
    }
  }
  boost::json::object object;
  object["aph connection status"] = std::move(list);
  const std::string text = Serialize(object);
  CLI_LOG().put("CliServer: getting mpa aph connection status %s", text.c_str());
  request.Reply(text);
}

}  // namespace zyn::ZynProxy
