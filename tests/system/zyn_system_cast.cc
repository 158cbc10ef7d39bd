// zyn_system_cast: the whole node on this machine, for scripts/run.sh and
// for an operator who wants to look at it.
//
//   zyn_system_cast --root DIR [--node-type TYPE] [--tcp]
//
// Starts the cast of tests/system/cast.h under DIR (kept; the cast rewrites
// the files it lays out) in the host's own network namespace, so that the
// forwarding port 127.0.0.1:4096, the hub-information port 9004 and the
// command socket can be used from the operator's shell. Once the daemon is
// attached it prints where to look, one line each ("cast: ..."): the peers,
// the hubs attached and the master found, the controller handshake and the
// CCP session, a local daemon's call through :4096 (made here, its answer
// shown), the command socket's get/aph-conn-status, the alarms and the logs.
// Then it waits for SIGINT or SIGTERM and stops everything in order: the
// daemon first (its exit status printed), then the peers.
//
// Exit status: the daemon's (0 after an orderly stop); 1 on bad options; 2
// when the cast does not come up.
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "tests/system/cast.h"

namespace {

using zyn::system::testing::Cast;
using zyn::system::testing::CastOptions;
namespace cast_ids = zyn::system::testing;

void Say(const std::string& line) {
  std::printf("cast: %s\n", line.c_str());
  std::fflush(stdout);
}

int Usage() {
  std::fprintf(stderr, "usage: zyn_system_cast --root DIR [--node-type TYPE] [--tcp]\n");
  return 1;
}

std::string OrNone(const std::optional<std::string>& line) { return line ? *line : std::string("(not seen)"); }

void PrintWhereToLook(Cast& cast) {
  const std::string root = cast.root().path();
  std::string peers;
  for (const std::string& role : cast.roles()) {
    peers += (peers.empty() ? "" : ", ") + role + " " + cast.uri(role) + " (pid " +
             std::to_string(cast.peer(role).pid()) + ")";
  }
  Say("root " + root + " (node type " + cast.options().node_type + ", " + (cast.options().tls ? "TLS" : "TCP") +
      "); peers: " + peers);
  Say("zyn-proxy (pid " + std::to_string(cast.daemon().pid()) + "), forwarding port " + cast.uri("daemon"));

  const auto discovery = cast.hub('a').Find("discovery blacklist=", std::chrono::seconds(1));
  Say(std::string("hubs attached, master found (hub A's MP ") + cast_ids::kMpA +
      "): " + OrNone(cast.daemon().Find(cast_ids::kEngineReady, std::chrono::seconds(1))) +
      (discovery ? " (hub A answered discovery)" : " (hub B answered discovery)"));
  Say("controller handshake: " +
      OrNone(cast.daemon().Find(cast_ids::ControllerActive(cast_ids::kControllerA), std::chrono::seconds(1))));
  const auto session = cast.daemon().Find("is_current_controller: true", std::chrono::seconds(30));
  const auto start = cast.controller('a').Find("recv datasync START", std::chrono::seconds(1));
  Say("CCP session with controller A " + std::string(cast_ids::kControllerA) + ": " + OrNone(start) +
      "; stored: " + OrNone(session));

  const auto call = cast.LocalCall("hello from a local daemon");
  Say("a local daemon's call through " + cast.uri("daemon") + " to service://quorix.zyn.test.Echo behind the hubs: " +
      (call.answered ? "answered \"" + call.text + "\"" : "not answered: " + call.status));

  Say(std::string("ovs-appctl -t ") + cast.command_socket() +
      " get/aph-conn-status: " + cast.Appctl("get/aph-conn-status") + " (ovs-appctl: " + ZYN_OVS_APPCTL_PATH + ")");

  cast.health_agent().Command("wait-registration");
  const auto metric = cast.health_agent().Command(
      "collect metric-zyn-proxy-handler kvo-health-monitor.zyn-proxy.zyn-proxy.all", std::chrono::seconds(30));
  Say("health agent " + cast.uri("health-agent") + ", the daemon's health metric: " + OrNone(metric));

  const auto record = cast.alarms().Command("get report 0", std::chrono::seconds(5));
  Say("alarms: the daemon's log lines \"Reporting event\", SNMP trap files in " + root +
      "/var/spool/snmp, the alarms provider on " + cast.uri("alarms") + " (first report: " + OrNone(record) + ")");
  Say("logs: the daemon's " + cast.daemon().log_path() + ", each peer's " + cast.log_dir() +
      "/<role>.log; Ctrl-C or SIGTERM stops everything in order");
}

}  // namespace

int main(int argc, char** argv) {
  CastOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--root" && i + 1 < argc) {
      options.root = argv[++i];
    } else if (arg == "--node-type" && i + 1 < argc) {
      options.node_type = argv[++i];
    } else if (arg == "--tcp") {
      options.tls = false;
    } else {
      return Usage();
    }
  }
  if (options.root.empty()) return Usage();

  // The stop signals are taken by sigwait below, before any thread exists;
  // the children start with none blocked.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::unique_ptr<Cast> cast;
  try {
    cast = std::make_unique<Cast>(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zyn_system_cast: the cast did not come up: %s\n", e.what());
    return 2;
  }
  std::string why;
  if (!cast->WaitAttached(&why)) {
    std::fprintf(stderr, "zyn_system_cast: %s\n", why.c_str());
  }
  try {
    PrintWhereToLook(*cast);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zyn_system_cast: %s\n", e.what());
  }

  int signal = 0;
  sigwait(&stop, &signal);
  Say(std::string("stopping on ") +
      (signal == SIGINT    ? "SIGINT"
       : signal == SIGTERM ? "SIGTERM"
                           : "SIGHUP") +
      ": the daemon first, then the peers");
  const std::optional<int> status = cast->StopDaemon();
  Say("zyn-proxy ended with status " + (status ? std::to_string(*status) : std::string("unknown")));
  const auto roles = cast->roles();
  cast.reset();
  std::string stopped;
  for (auto it = roles.rbegin(); it != roles.rend(); ++it) stopped += (stopped.empty() ? "" : ", ") + *it;
  Say("peers stopped: " + stopped);
  return status.value_or(2);
}
