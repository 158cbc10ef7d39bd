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
// Then it waits for SIGINT, SIGTERM or SIGHUP and stops everything in order:
// the daemon first (its exit status printed), then the peers. A stop signal
// is taken at any moment (while the peers start, while it waits for the
// attachment, while it prints) and stops in order what has started. When
// the daemon ends by itself, it prints how (exit status or signal) and the
// daemon's last lines, and stops the peers.
//
// Exit status: the daemon's after a stop signal (0 after an orderly stop),
// 0 when stopped before the daemon started; 1 on bad options; 2 when the
// cast does not come up; when the daemon ended by itself, its status, or 3
// if that was 0.
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/flags.h"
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

// A daemon log line as an operator reads it: the time and the message
// without the record's structured data, and the message's uuids
// ("{ high: H low: L }") and IPv4 addresses ("{ ipv4: N }") in their usual
// text forms.
std::string Readable(std::string line) {
  static const std::regex header(R"(^(\S+) \[zyn@[0-9]+ [^\]]*\] )");
  line = std::regex_replace(line, header, "$1 ");
  static const std::regex uuid(R"( \{ high: ([0-9]+) low: ([0-9]+) \})");
  static const std::regex ipv4(R"( \{ ipv4: ([0-9]+) \})");
  std::string out;
  std::smatch m;
  while (std::regex_search(line, m, uuid)) {
    const uint64_t high = std::stoull(m[1]), low = std::stoull(m[2]);
    char text[40];
    std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(high >> 32),
                  static_cast<unsigned>((high >> 16) & 0xffff), static_cast<unsigned>(high & 0xffff),
                  static_cast<unsigned>(low >> 48), static_cast<unsigned long long>(low & 0xffffffffffffULL));
    out += m.prefix().str() + ": " + text;
    line = m.suffix().str();
  }
  line = out + line;
  out.clear();
  while (std::regex_search(line, m, ipv4)) {
    const uint32_t address = static_cast<uint32_t>(std::stoul(m[1]));
    out += m.prefix().str() + ": " + std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xff) +
           "." + std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
    line = m.suffix().str();
  }
  return out + line;
}

// "a0000000-0000-4000-8000-00000000000a" as a uuid message's text form.
std::string RawUuid(const std::string& uuid) {
  std::string hex;
  for (char c : uuid) {
    if (c != '-') hex += c;
  }
  return "{ high: " + std::to_string(std::stoull(hex.substr(0, 16), nullptr, 16)) +
         " low: " + std::to_string(std::stoull(hex.substr(16, 16), nullptr, 16)) + " }";
}

std::string OrNone(const std::optional<std::string>& line) {
  return line ? Readable(*line) : std::string("(not seen)");
}

// How many of the daemon's last lines are shown when it ends by itself.
constexpr size_t kLastLines = 20;

std::string SignalName(int signal) {
  const char* abbrev = signal > 0 ? sigabbrev_np(signal) : nullptr;
  return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(signal);
}

// "status 1", or "signal 11 (Segmentation fault)" for a process the
// signal killed (its status is 128 + the signal).
std::string ExitText(const std::optional<int>& status) {
  if (!status) return "exit status unknown";
  if (*status > 128 && *status < 128 + NSIG) {
    return "killed by " + SignalName(*status - 128) + " (" + strsignal(*status - 128) + "), status " +
           std::to_string(*status);
  }
  return "exit status " + std::to_string(*status);
}

// The thread that takes the stop signals (blocked in every thread) with
// sigwait and turns the first into an interrupt of the cast's waits.
class SignalThread {
 public:
  SignalThread(sigset_t stop, std::shared_ptr<cast_ids::CastInterrupt> interrupt)
      : thread_([stop, interrupt] {
          int signal = 0;
          if (sigwait(&stop, &signal) == 0) interrupt->Request(signal);
        }) {}
  ~SignalThread() {
    // Directed at the thread, so its sigwait takes it even when no signal
    // came; a thread that already took one has ended and ignores it.
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }
  SignalThread(const SignalThread&) = delete;
  SignalThread& operator=(const SignalThread&) = delete;

 private:
  std::thread thread_;
};

void StopPeers(std::unique_ptr<Cast>& cast) {
  const auto roles = cast->roles();
  cast.reset();
  std::string stopped;
  for (auto it = roles.rbegin(); it != roles.rend(); ++it) stopped += (stopped.empty() ? "" : ", ") + *it;
  Say("peers stopped: " + stopped);
}

// Each step ends early on a stop signal; the rest is then left out.
void PrintWhereToLook(Cast& cast, const cast_ids::CastInterrupt& interrupt) {
  const std::string root = cast.root().path();
  std::string peers;
  for (const std::string& role : cast.roles()) {
    peers += (peers.empty() ? "" : ", ") + role + " " + cast.uri(role) + " (pid " +
             std::to_string(cast.peer(role).pid()) + ")";
  }
  Say("root " + root + " (node type " + cast.options().node_type + ", " + (cast.options().tls ? "TLS" : "TCP") +
      "); peers: " + peers);
  Say("zyn-proxy (pid " + std::to_string(cast.daemon().pid()) + "), forwarding port " + cast.uri("daemon"));

  if (interrupt.requested()) return;
  const auto discovery = cast.hub('a').Find("discovery blacklist=", std::chrono::seconds(1));
  Say(std::string("hubs attached, master found (hub A's MP ") + cast_ids::kMpA +
      "): " + OrNone(cast.daemon().Find(cast_ids::kEngineReady, std::chrono::seconds(1))) +
      (discovery ? " (hub A answered discovery)" : " (hub B answered discovery)"));
  if (interrupt.requested()) return;
  Say("controller handshake: " +
      OrNone(cast.daemon().Find(cast_ids::ControllerActive(cast_ids::kControllerA), std::chrono::seconds(1))));
  if (interrupt.requested()) return;
  // The stored session that names controller A current (the daemon logs
  // the message's text form).
  std::optional<std::string> session;
  if (cast.daemon().Find("is_current_controller: true", std::chrono::seconds(30))) {
    const std::string a = RawUuid(cast_ids::kControllerA);
    for (const std::string& line : cast.daemon().lines()) {
      if (line.find(a) != std::string::npos && line.find("is_current_controller: true") != std::string::npos) {
        session = line;
      }
    }
  }
  const auto start = cast.controller('a').Find("recv datasync START", std::chrono::seconds(1));
  Say("CCP session with controller A " + std::string(cast_ids::kControllerA) + ": " + OrNone(start) +
      "; stored: " + OrNone(session));

  if (interrupt.requested()) return;
  const auto call = cast.LocalCall("hello from a local daemon");
  Say("a local daemon's call through " + cast.uri("daemon") + " to service://quorix.zyn.test.Echo behind the hubs: " +
      (call.answered ? "answered \"" + call.text + "\"" : "not answered: " + call.status));

  if (interrupt.requested()) return;
  // Shown once both hubs are connected (or as it stands after kLong).
  std::string status;
  cast.WaitHubsConnected(&status, cast_ids::kLong, [&] { return interrupt.requested(); });
  if (interrupt.requested()) return;
  Say(std::string("ovs-appctl -t ") + cast.command_socket() + " get/aph-conn-status: " + status +
      " (ovs-appctl: " + ZYN_OVS_APPCTL_PATH + ")");

  if (interrupt.requested()) return;
  cast.health_agent().Command("wait-registration");
  const auto metric = cast.health_agent().Command(
      "collect metric-zyn-proxy-handler kvo-health-monitor.zyn-proxy.zyn-proxy.all", std::chrono::seconds(30));
  Say("health agent " + cast.uri("health-agent") + ", the daemon's health metric: " + OrNone(metric));

  if (interrupt.requested()) return;
  const auto record = cast.alarms().Command("get report 0", std::chrono::seconds(5));
  Say("alarms: the daemon's log lines \"Reporting event\", SNMP trap files in " + root +
      "/var/spool/snmp, the alarms provider on " + cast.uri("alarms") + " (first report: " + OrNone(record) + ")");
  if (interrupt.requested()) return;
  Say("logs: the daemon's " + cast.daemon().log_path() + ", each peer's " + cast.log_dir() +
      "/<role>.log; Ctrl-C or SIGTERM stops everything in order");
}

}  // namespace

int main(int argc, char** argv) {
  CastOptions options;
  zyn::testing::Flags flags;
  flags.Value("--root", &options.root).Value("--node-type", &options.node_type).Switch("--tcp", &options.tls, false);
  if (!flags.Parse(argc, argv) || options.root.empty()) return Usage();

  // The stop signals are blocked before any thread exists and taken by a
  // thread of their own at any moment: it interrupts whatever the cast waits
  // for (a peer's start, the attachment, an answer), and the main thread
  // stops in order from there. The children start with none blocked.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // Started by scripts/run.sh (or a shell) that is gone: stop in order too,
  // rather than stay behind holding the node's ports.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  const auto interrupt = std::make_shared<cast_ids::CastInterrupt>();
  options.interrupt = interrupt;
  // A run that ends otherwise wakes it with a SIGTERM of its own.
  SignalThread signals(stop, interrupt);

  std::unique_ptr<Cast> cast;
  try {
    cast = std::make_unique<Cast>(options);
  } catch (const cast_ids::CastInterrupted&) {
    Say("stopped on " + SignalName(interrupt->signal()) + " while starting; what had started is stopped");
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zyn_system_cast: the cast did not come up: %s\n", e.what());
    return 2;
  }
  std::string why;
  const bool attached = cast->WaitAttached(&why);
  if (!attached && !interrupt->requested() && !cast->daemon().WaitEnded(std::chrono::milliseconds(0))) {
    std::fprintf(stderr, "zyn_system_cast: %s\n", why.c_str());
  }
  if (attached && !interrupt->requested()) {
    try {
      PrintWhereToLook(*cast, *interrupt);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "zyn_system_cast: %s\n", e.what());
    }
  }

  // Until a stop signal, or the daemon ends by itself.
  while (!interrupt->requested() && !cast->daemon().WaitEnded(std::chrono::seconds(1))) {
  }
  if (!interrupt->requested()) {
    const std::optional<int> status = cast->daemon().Stop();
    Say("zyn-proxy ended by itself: " + ExitText(status) + "; the last lines of " + cast->daemon().log_path() + ":");
    const std::vector<std::string> lines = cast->daemon().lines();
    for (size_t i = lines.size() > kLastLines ? lines.size() - kLastLines : 0; i < lines.size(); ++i) {
      std::printf("  %s\n", lines[i].c_str());
    }
    const std::string err = cast->daemon().Stderr();
    if (!err.empty()) std::printf("  (stderr, %s)\n%s", cast->daemon().err_path().c_str(), err.c_str());
    std::fflush(stdout);
    Say("stopping the peers");
    StopPeers(cast);
    return status && *status != 0 ? *status : 3;
  }

  Say("stopping on " + SignalName(interrupt->signal()) + ": the daemon first, then the peers");
  const std::optional<int> status = cast->StopDaemon();
  Say("zyn-proxy ended with status " + (status ? std::to_string(*status) : std::string("unknown")));
  StopPeers(cast);
  return status.value_or(2);
}
