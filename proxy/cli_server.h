// zyn::ZynProxy::CliServer: the daemon's local administration socket
// "/var/run/quorix/zyn-proxy/zyn-proxy-cli" (under the root helper), served
// with the unixctl protocol on a thread of its own: reload of the
// controller-info file, six log levels, maintenance mode, the hubs'
// connection states and the local agents' health with the threat state.
//
// The socket's directory is created 0750 when it is missing (an existing
// one is left as it is), and the socket is made 0770 whatever the umask, so
// only the owner and group reach it. Stop wakes the thread through an
// eventfd in its poll set, so it ends even when the socket file was removed.
// While the process is out of descriptors the thread pauses its accepts
// instead of spinning, and a connection that sends more than 64 KiB without
// a newline is closed; both are logged.
//
// Threading: Start, Stop and the destructor on one thread (the main thread),
// never on the command thread; every handler runs on the command thread and
// reaches the configuration manager, the hub list and the agent report
// through their own locks. One server serves at a time per process (the
// library's command table is process-wide).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/shared_ptr.hpp>

#include "platform/metrics/latency_counter.h"
#include "platform/metrics/metric.h"
#include "platform/metrics/unit_counter.h"
#include "proxy/subsystem_views.h"
#include "proxy/unixctl.h"

namespace zyn::ZynProxy {

class ConfigManager;

// "off" 0, "fatal" 1, "error" 2, "warn" 3, "info" 4, "debug" 5, "trace" 6;
// -1 for any other text (case-sensitive, whole text).
int LogLevelFromName(const std::string& name);
// The name of `level`; empty outside 0 to 6.
std::string LogLevelToName(int level);

class CliServer {
 public:
  // `hubs` and `agents` may be empty (no hub cluster, no daemon-health
  // manager). Creates or looks up "cli/msg/rx", "cli/msg/tx" and
  // "cli/procedure/duration" in `registry`; throws std::runtime_error when
  // one of those names holds another kind of metric.
  CliServer(metrics::MetricRegistry& registry, HubListReader hubs, boost::shared_ptr<ConfigManager> config,
            AgentReportReader agents);
  ~CliServer();

  CliServer(const CliServer&) = delete;
  CliServer& operator=(const CliServer&) = delete;

  // Starts the command thread, which creates the socket and serves it.
  void Start();
  // Ends the command thread and waits for it; nothing before Start.
  void Stop();

  const std::string& socket_path() const { return socket_path_; }

 private:
  void Run();
  void WakeUp();
  void RegisterCommands(UnixctlServer& server);

  void Reload(UnixctlRequest& request);
  void SetLevel(UnixctlRequest& request, std::atomic<int>& level, const char* log_name, const char* reply_prefix);
  void GetLevel(UnixctlRequest& request, const std::atomic<int>& level, const char* log_name);
  void SetMaintenanceMode(UnixctlRequest& request);
  void GetMaintenanceMode(UnixctlRequest& request);
  void GetMonitorStatus(UnixctlRequest& request);
  void GetAphConnStatus(UnixctlRequest& request);
  // Replies and counts the reply in "cli/msg/tx".
  void ReplyCounted(UnixctlRequest& request, const std::string& text);

  std::unique_ptr<UnixctlServer> unixctl_server_;
  std::atomic<bool> running_{false};
  const std::string socket_path_;
  std::unique_ptr<std::thread> thread_;
  metrics::Metric<metrics::UnitCounterT<uint64_t>> rx_;
  metrics::Metric<metrics::UnitCounterT<uint64_t>> tx_;
  metrics::Metric<metrics::LatencyCounterT> duration_;
  HubListReader hubs_;
  boost::shared_ptr<ConfigManager> config_;
  AgentReportReader agents_;
  std::mutex server_mutex_;
  int wake_fd_ = -1;
};

}  // namespace zyn::ZynProxy
