// zyn_system_soak: the whole daemon under faults for a given time. It lays
// out the full cast (zyn::system::testing::Cast) with the daemon as a
// "zyn-kvo" node, so the client-certificate rotation runs, the hubs and
// controllers each in a network namespace of its own joined to the node's
// (PeerNetworks); local clients call through :4096 without pause
// (LoadClients); a FaultDriver kills, stops and restarts the peers, drops
// their connections, cuts them off, reloads the controller list and rotates
// the certificate; the daemon's RSS and descriptors are sampled throughout.
// It prints a progress row per interval, then the table, the counts and the
// verdict (soak_report.h), and exits 0 on pass, 1 on fail, 2 when it could
// not run.
//
//   zyn_system_soak [--seconds N] [--seed S] [--clients N] [--deadline-ms MS]
//                   [--sample-ms MS] [--rows N] [--root DIR]
//
// --root keeps the cast's root (logs of every process under var/log/cast).
//
// Needs root (network namespaces, nftables): it runs in a network namespace
// of its own, like every program that starts the daemon.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/system/fault_driver.h"
#include "bench/system/load_clients.h"
#include "bench/system/peer_networks.h"
#include "bench/system/resource_sampler.h"
#include "bench/system/soak_report.h"
#include "tests/proxy/proxy_process.h"
#include "tests/system/cast.h"

namespace zyn::system::soak {
namespace {

using Clock = std::chrono::steady_clock;
// Set by SIGINT or SIGTERM: the soak ends early through its ordinary end, so
// the cast and the namespaces are taken down.
std::atomic<bool> interrupted{false};
void OnSignal(int) { interrupted = true; }
using zyn::system::testing::Cast;
using zyn::system::testing::CastCert;
using zyn::system::testing::CastOptions;
using zyn::system::testing::CastProcess;

struct Settings {
  int seconds = 1800;
  uint64_t seed = 0;
  bool seeded = false;
  int clients = 4;
  int deadline_ms = 40000;
  int sample_ms = 0;  // 0: by the run's length
  int rows = 15;
  std::string root;  // kept there when given
  std::string command_line;
};

int Usage() {
  std::fprintf(stderr,
               "usage: zyn_system_soak [--seconds N] [--seed S] [--clients N] [--deadline-ms MS] [--sample-ms MS] "
               "[--rows N] [--root DIR]\n");
  return 2;
}

void Log(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// The peers cut off by the network and the ones the driver acts on.
const std::vector<std::string> kNetworkRoles = {"hub-a", "hub-b", "controller-a", "controller-b"};

class CastTargets : public SoakTargets {
 public:
  CastTargets(Cast& cast, PeerNetworks& networks) : cast_(cast), networks_(networks) {}

  std::vector<std::string> Roles(const std::string& kind) override {
    if (kind == "kill" || kind == "stop") return cast_.roles();
    if (kind == "cut") return kNetworkRoles;
    if (kind == "drop") {
      std::vector<std::string> roles = kNetworkRoles;
      for (const char* local : {"opsd", "cfgd"}) {
        for (const std::string& role : cast_.roles()) {
          if (role == local) roles.push_back(role);
        }
      }
      return roles;
    }
    if (kind == "reload") return {"daemon"};
    if (kind == "rotate") return {"hub-a"};
    return {};
  }
  bool Kill(const std::string& role) override {
    return Try([&] { cast_.Kill(role); });
  }
  bool Restart(const std::string& role) override {
    return Try([&] { cast_.Restart(role); });
  }
  bool Pause(const std::string& role) override {
    return Try([&] { cast_.Pause(role); });
  }
  bool Resume(const std::string& role) override {
    return Try([&] { cast_.Resume(role); });
  }
  // Hubs close every connection on "close" and say "closed-all"; the
  // controllers' "drop" and the local daemons' "close" answer "ok".
  bool Drop(const std::string& role) override {
    CastProcess& peer = cast_.peer(role);
    if (role.rfind("hub-", 0) == 0) {
      const size_t before = peer.Count("closed-all");
      return peer.Send("close") && peer.WaitForCount("closed-all", before + 1, std::chrono::seconds(30));
    }
    return peer.Ok(role.rfind("controller-", 0) == 0 ? "drop" : "close");
  }
  bool Cut(const std::string& role) override { return networks_.Cut(role); }
  bool Mend(const std::string& role) override { return networks_.Mend(role); }
  bool ReloadControllers() override {
    return cast_.Appctl("controller-info/reload " + cast_.root().File("etc/quorix/zyn/controller-info.xml")) == "OK";
  }
  // PREPARE and COMMIT from hub A's MP, alternating between the two node
  // certificates the peers accept, each under a new version.
  bool RotateCertificate(std::string* why) override {
    const CastCert& next = next_is_second_ ? cast_.next_node_cert() : cast_.node_cert();
    const std::string version = std::to_string(++version_);
    for (const std::string& command :
         {"cert prepare " + version + " " + next.cert + " " + next.key, "cert commit " + version}) {
      const std::string reply = MpCall(command);
      if (reply.find("success=true") == std::string::npos) {
        *why = command.substr(0, command.find(' ', 5)) + ": " + reply;
        return false;
      }
    }
    next_is_second_ = !next_is_second_;
    return true;
  }
  bool DaemonHealthy(std::string* why) override {
    CastProcess& daemon = cast_.daemon();
    if (const std::optional<int> status = daemon.Exited()) {
      *why = "the daemon ended with status " + std::to_string(*status);
      return false;
    }
    if (!ReadResources(daemon.pid())) {
      *why = "the daemon's process is gone";
      return false;
    }
    const std::string out = cast_.Appctl("get/aph-conn-status");
    if (out.empty() || out.find("ovs-appctl") != std::string::npos) {
      *why = "the command socket did not answer: " + out;
      return false;
    }
    return true;
  }

 private:
  template <typename F>
  static bool Try(F f) {
    try {
      f();
      return true;
    } catch (const std::exception& e) {
      Log(std::string("  ") + e.what());
      return false;
    }
  }
  // Sends `command` ("cert …") to hub A and gives its reply line. A call
  // that found no connection to the node (it is being remade) is sent again
  // once the hub has a new one, for up to 90 s.
  std::string MpCall(const std::string& command) {
    CastProcess& hub = cast_.hub('a');
    const std::string name = "reply cert-" + command.substr(5, command.find(' ', 5) - 5) + " ";
    const auto give_up = Clock::now() + std::chrono::seconds(90);
    std::string reply = "no reply";
    while (Clock::now() < give_up) {
      const size_t before = hub.Count(name);
      const size_t connections = hub.Count("connected ");
      hub.Send(command);
      if (!hub.WaitForCount(name, before + 1, std::chrono::seconds(60))) return "no reply";
      for (const std::string& line : hub.lines()) {
        if (line.rfind(name, 0) == 0) reply = line;
      }
      if (reply.find(" NO_STUB ") == std::string::npos) return reply;
      hub.WaitForCount("connected ", connections + 1, std::chrono::seconds(30));
    }
    return reply;
  }

  Cast& cast_;
  PeerNetworks& networks_;
  bool next_is_second_ = true;
  int version_ = 0;
};

// The first line of a sanitizer's report in `err`, or "".
std::string SanitizerReport(const std::string& err) {
  for (const char* mark :
       {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "WARNING: ThreadSanitizer"}) {
    const size_t at = err.find(mark);
    if (at == std::string::npos) continue;
    const size_t begin = err.rfind('\n', at);
    const size_t start = begin == std::string::npos ? 0 : begin + 1;
    return err.substr(start, err.find('\n', at) - start);
  }
  return "";
}

// Waits (bounded) until a call through the node is answered, by polling
// the clients' count.
bool WaitForAnswers(const LoadClients& clients, long more_than, std::chrono::seconds timeout) {
  const auto give_up = Clock::now() + timeout;
  while (Clock::now() < give_up) {
    if (clients.counts().answered > more_than) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

int Soak(const Settings& settings) {
  SoakReport report;
  report.seed = settings.seed;
  report.seconds = settings.seconds;
  Log(settings.command_line);
  Log("zyn_system_soak: " + std::to_string(settings.seconds) + " s, seed " + std::to_string(settings.seed) + ", " +
      std::to_string(settings.clients) + " clients, call deadline " + std::to_string(settings.deadline_ms) + " ms");

  PeerNetworks networks(kNetworkRoles);
  CastOptions options;
  options.node_type = "zyn-kvo";
  options.root = settings.root;
  options.launch_prefix = [&networks](const std::string& role) {
    return networks.Has(role) ? networks.LaunchPrefix(role) : std::vector<std::string>{};
  };
  options.peer_address = [&networks](const std::string& role) {
    return networks.Has(role) ? networks.PeerAddress(role) : std::string("127.0.0.1");
  };
  const auto cast_start = Clock::now();
  Cast cast(options);
  Log("cast up in " +
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - cast_start).count()) +
      " ms, daemon pid " + std::to_string(cast.daemon().pid()));

  std::string why;
  if (!cast.WaitAttached(&why)) {
    Log("SOAK FAIL: the daemon did not attach: " + why);
    return 1;
  }
  Log("attached");

  LoadClients::Options load;
  for (int i = 0; i < settings.clients; ++i) load.destinations.push_back("service://quorix.zyn.test.Echo");
  load.deadline = std::chrono::milliseconds(settings.deadline_ms);
  LoadClients clients(load);
  clients.Start();
  if (!WaitForAnswers(clients, 0, std::chrono::seconds(90))) {
    clients.Stop();
    Log("SOAK FAIL: no call through the node was answered within 90 s of start-up");
    return 1;
  }

  const int sample_ms = settings.sample_ms > 0 ? settings.sample_ms : (settings.seconds <= 300 ? 2000 : 10000);
  ResourceSampler sampler(cast.daemon().pid(), std::chrono::milliseconds(sample_ms));
  sampler.Start();
  const auto start = Clock::now();
  const auto until = start + std::chrono::seconds(settings.seconds);

  CastTargets targets(cast, networks);
  FaultDriver driver(targets, settings.seed);
  std::atomic<bool> done{false};
  std::mutex rows_mutex;
  std::thread progress([&] {
    const auto step = std::chrono::milliseconds(settings.seconds * 1000 / std::max(1, settings.rows));
    auto next = start + step;
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (Clock::now() < next) continue;
      next += step;
      ProgressRow row;
      row.seconds = std::chrono::duration<double>(Clock::now() - start).count();
      if (const auto sample = ReadResources(cast.daemon().pid())) {
        row.rss_kb = sample->rss_kb;
        row.fds = sample->fds;
      }
      row.calls = clients.counts();
      row.faults = driver.windows();
      char line[160];
      std::snprintf(line, sizeof(line),
                    "progress %6.0f s  RSS %7.1f MiB  fds %4ld  calls %ld answered %ld failed %ld timed-out %ld  "
                    "faults %ld",
                    row.seconds, row.rss_kb / 1024.0, row.fds, row.calls.made, row.calls.answered, row.calls.failed,
                    row.calls.timed_out, row.faults);
      Log(line);
      std::lock_guard<std::mutex> lock(rows_mutex);
      report.rows.push_back(row);
    }
  });

  driver.Run(until, interrupted, Log);
  if (interrupted) Log("interrupted: ending early");
  // After the last fault the node answers again.
  report.recovered = WaitForAnswers(clients, clients.counts().answered, std::chrono::seconds(60));
  clients.Stop();
  if (!targets.DaemonHealthy(&why)) report.unhealthy.push_back("at the end: " + why);
  done = true;
  progress.join();
  sampler.Stop();

  report.calls = clients.counts();
  report.faults = driver.counts();
  report.fault_errors = driver.errors();
  for (const std::string& line : driver.unhealthy()) report.unhealthy.push_back(line);
  report.daemon_lost = sampler.lost();
  report.flatness = JudgeFlatness(sampler.samples(), settings.seconds);
  report.exit_status = cast.StopDaemon();
  report.sanitizer = SanitizerReport(cast.daemon().Stderr());
  const bool pass = report.Judge();
  report.Print();
  return pass ? 0 : 1;
}

}  // namespace
}  // namespace zyn::system::soak

int main(int argc, char** argv) {
  zyn::system::soak::Settings settings;
  for (int i = 0; i < argc; ++i) settings.command_line += (i ? " " : "") + std::string(argv[i]);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return zyn::system::soak::Usage();
    const char* value = argv[++i];
    if (arg == "--seconds") {
      settings.seconds = std::atoi(value);
    } else if (arg == "--seed") {
      settings.seed = std::strtoull(value, nullptr, 10);
      settings.seeded = true;
    } else if (arg == "--clients") {
      settings.clients = std::atoi(value);
    } else if (arg == "--deadline-ms") {
      settings.deadline_ms = std::atoi(value);
    } else if (arg == "--sample-ms") {
      settings.sample_ms = std::atoi(value);
    } else if (arg == "--rows") {
      settings.rows = std::atoi(value);
    } else if (arg == "--root") {
      settings.root = value;
    } else {
      return zyn::system::soak::Usage();
    }
  }
  if (settings.seconds < 30 || settings.clients < 1 || settings.deadline_ms < 1000 || settings.rows < 1) {
    std::fprintf(stderr, "zyn_system_soak: at least 30 s, one client, a deadline of 1000 ms and one row\n");
    return 2;
  }
  if (!settings.seeded) settings.seed = std::random_device()();
  if (!zyn::proxy::testing::kInOwnNetworkNamespace) {
    std::fprintf(stderr, "zyn_system_soak: needs a network namespace of its own (run as root)\n");
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = zyn::system::soak::OnSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  try {
    return zyn::system::soak::Soak(settings);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zyn_system_soak: %s\n", e.what());
    std::printf("SOAK FAIL: %s\n", e.what());
    return 2;
  }
}
