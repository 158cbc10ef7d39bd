// zyn::system::testing::Cast: the whole simulated platform of one node as
// real processes of the project's test programs, with zyn-proxy among them,
// for the system scenarios, the fault soak and scripts/run.sh.
//
// The cast lays out a root (scripts/default-root plus the files below) and
// starts, in this order, each as a process of its own:
//   "database"      zyn-cavedb-server on <address>:2480 (the proxy file's
//                   database endpoint)
//   "alarms"        zyn-test-alarms-provider on 127.0.0.1:4999; the root's
//                   SmartNIC facts name it, so the daemon's alarms reach it
//   "health-agent"  zyn_test_health_agent on 127.0.0.1:4993, the node's
//                   health agent the daemon registers with
//   "hub-a", "hub-b"  zyn_test_hub playing the management plane (TLS or
//                   TCP); both answer discovery with hub A's MP as master,
//                   hub A sends heartbeats; listed in appliance-info.xml
//   "controller-a", "controller-b"  zyn_test_controller (TLS or TCP), both
//                   naming controller A master; listed in controller-info.xml
//   local daemons   zyn_health_peer at the fixed health endpoints of the
//                   node type: "opsd" (127.0.0.1:4098) always, "cfgd"
//                   (127.0.0.1:4097) on "zyn-kvo", "agent" (its unix socket)
//                   on "zyn-kvm", "threat" (the threat detector's socket,
//                   answering state 2) on "zyn-bms"
//   "daemon"        zyn-proxy under the root (unless options say otherwise)
// Every port is chosen when the cast is made (the hubs' and controllers'
// below the kernel's range for outgoing connections) and kept: Restart
// brings a peer back on the same one. Each process's stdout is read as it comes
// (nothing blocks on a full pipe however long the cast runs), kept in memory
// and appended to var/log/cast/<role>.log under the root (the daemon's log:
// var/log/cast/daemon.log); stderr goes to <role>.err beside it.
//
// The destructor stops the daemon (SIGTERM, waits), then the peers in the
// reverse order of their start (stdin closed, then SIGKILL after a
// deadline). A process that must bind the fixed ports (4096, 9004, 4098,
// 4993, 4999, 2480, 2080) needs a network namespace of its own: a test includes
// tests/proxy/proxy_process.h, which enters one before main. This file does
// not, so that zyn_system_cast runs in the host's namespace.
//
// A Cast and its processes are driven by one thread at a time; LocalCall
// and a process's Find, Count, WaitForCount, lines, Stdout and Stderr may
// be called from any thread at once (each process's reader thread appends
// its lines under the process's lock).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/proxy/proxy_child.h"

namespace zyn::testing {
class PipedChild;
}

namespace zyn::system::testing {

using zyn::proxy::testing::ProxyRoot;

// The bound of the cast's own waits (start-up, attach, stop): generous,
// since CI runs the scenarios in parallel and under the sanitizers.
inline constexpr std::chrono::milliseconds kLong = std::chrono::seconds(120);

// The cast's identities.
inline constexpr const char* kNodeUuid = "6f1d2c3b-4a59-4e68-8f7a-0b1c2d3e4f50";  // the default root's
inline constexpr const char* kHubA = "aaaaaaaa-0000-4000-8000-00000000000a";
inline constexpr const char* kHubB = "bbbbbbbb-0000-4000-8000-00000000000b";
inline constexpr const char* kMpA = "aaaaaaaa-1111-4000-8000-00000000000a";
inline constexpr const char* kMpB = "bbbbbbbb-1111-4000-8000-00000000000b";
inline constexpr const char* kControllerA = "a0000000-0000-4000-8000-00000000000a";
inline constexpr const char* kControllerB = "b0000000-0000-4000-8000-00000000000b";
inline constexpr const char* kSnUuid = "5e000000-0000-4000-8000-0000000000d1";
inline constexpr const char* kSnHostUuid = "40000000-0000-4000-8000-0000000000f1";
// The configuration hash of the hubs' scenarios and heartbeats.
inline constexpr const char* kConfigHash = "h1";

// Daemon lines the scenarios wait for.
inline constexpr const char* kEngineReady = "ForwardingEngine: State transition 'WAIT' -> 'RDY'";
// The second-generation handshake client of `controller` entering `state`.
std::string HandshakeState(const std::string& controller, const std::string& state);
// The line of `controller` becoming the node's active controller.
std::string ControllerActive(const std::string& controller);

// A stop asked for from another thread (the cast program's signal thread):
// it ends every wait of the cast's processes that share it at once. Start
// (and so the Cast's constructor, which then stops what it started, in
// order) throws CastInterrupted; the other waits give what they have.
class CastInterrupt {
 public:
  void Request(int signal = 0);
  bool requested() const;
  int signal() const;
  // Blocks until a request, or `timeout`; true on a request.
  bool Wait(std::chrono::milliseconds timeout);

 private:
  friend class CastProcess;
  void Add(std::mutex* mutex, std::condition_variable* cv);
  void Remove(std::condition_variable* cv);

  // Lock order: mutex_, then a waiter's mutex. A waiter reads the request
  // under its own mutex, so the request is an atomic, read without mutex_.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::atomic<bool> requested_{false};                                     // set under mutex_
  std::atomic<int> signal_{0};                                             // set under mutex_
  std::vector<std::pair<std::mutex*, std::condition_variable*>> waiters_;  // under mutex_
};

struct CastInterrupted : std::runtime_error {
  CastInterrupted() : std::runtime_error("stopped while starting") {}
};

struct CastOptions {
  std::string node_type = "zyn-bms";
  bool tls = true;     // hubs and controllers over TLS (certificates made with openssl)
  bool daemon = true;  // start zyn-proxy at the end (false: the caller starts it via StartDaemon)
  std::string root;    // empty: a fresh temp dir, removed at the end; else kept
  // Per role: an argv prefix to launch it with (e.g. {"ip", "netns", "exec",
  // "ns-hub-a"}); none by default.
  std::function<std::vector<std::string>(const std::string& role)> launch_prefix;
  // Per role ("hub-a", "hub-b", "controller-a", "controller-b",
  // "database"): the address it listens on and the daemon dials; 127.0.0.1
  // by default. The other roles listen where the daemon looks for them.
  std::function<std::string(const std::string& role)> peer_address;
  // Further arguments of zyn-proxy.
  std::vector<std::string> daemon_args;
  // Environment entries of zyn-proxy besides ZYN_ROOT and PATH (e.g.
  // "ZYN_LOG_LEVEL=...").
  std::vector<std::string> daemon_env;
  // Shared by every process of the cast; none: nothing interrupts.
  std::shared_ptr<CastInterrupt> interrupt;
};

// One process of the cast: started, stopped, killed, paused and restarted
// with the same arguments; its output lines as they come.
class CastProcess {
 public:
  struct Spec {
    std::string role;
    std::vector<std::string> argv;  // prefix included
    std::optional<std::vector<std::string>> env;
    bool stdin_pipe = true;
    std::string ready;  // the line start that says it serves ("" : none)
    std::string log_dir;
    std::shared_ptr<CastInterrupt> interrupt;  // may be null
  };
  explicit CastProcess(Spec spec);
  ~CastProcess();
  CastProcess(const CastProcess&) = delete;
  CastProcess& operator=(const CastProcess&) = delete;

  // Starts the program (again) and waits for its ready line; throws
  // std::runtime_error when it ends or says nothing within kLong. Lines of an
  // earlier run are dropped (the log keeps them).
  void Start();
  // Closes stdin and waits for the exit; SIGKILL once `timeout` passes. The
  // exit status (nullopt: not running).
  std::optional<int> Stop(std::chrono::milliseconds timeout = kLong);
  // SIGTERM and waits for the exit (SIGKILL after `timeout`).
  std::optional<int> Terminate(std::chrono::milliseconds timeout = kLong);
  // SIGKILL and reaps it.
  void Kill();
  // SIGSTOP (returns once stopped) and SIGCONT.
  bool Pause();
  bool Resume();
  // Started and not stopped, killed or reaped by the cast (it may have
  // ended on its own: see Exited).
  bool running() const;
  // The exit status once a running process has ended by itself (a crash
  // shows as 128 + the signal); nullopt while it runs or when not running.
  std::optional<int> Exited();
  bool paused() const { return paused_; }
  pid_t pid() const;

  // One line on its stdin.
  bool Send(const std::string& line);
  // Sends `line` and gives the answer: the first line after it that starts
  // with "ok", "error", "count ", "record ", "none", "connections " or
  // "timeout"; nullopt when none comes within `timeout`.
  std::optional<std::string> Command(const std::string& line, std::chrono::milliseconds timeout = kLong);
  // True when Command(line) answered exactly "ok".
  bool Ok(const std::string& line) { return Command(line) == std::optional<std::string>("ok"); }

  // The next line holding `text` after the one the previous WaitFor gave
  // (from the start of this run); nullopt at `timeout` or at the end of
  // the output.
  std::optional<std::string> WaitFor(const std::string& text, std::chrono::milliseconds timeout = kLong);
  // A line of this run holding `text`, wherever it is (WaitFor's place
  // stays); nullopt at `timeout`.
  std::optional<std::string> Find(const std::string& text, std::chrono::milliseconds timeout = kLong);
  // Lines of this run holding `text` so far; and a wait for `n` of them.
  size_t Count(const std::string& text) const;
  bool WaitForCount(const std::string& text, size_t n, std::chrono::milliseconds timeout = kLong);
  // Waits until the output of this run ends (the process has ended or
  // closed its stdout); false at `timeout` or on an interrupt.
  bool WaitEnded(std::chrono::milliseconds timeout);

  std::vector<std::string> lines() const;
  std::string Stdout() const;  // the lines of this run, each with its line feed
  std::string Stderr() const;
  const std::string& role() const { return spec_.role; }
  // The ready line's rest ("listening <uri>": the uri).
  const std::string& uri() const { return uri_; }
  std::string log_path() const;
  std::string err_path() const;

 private:
  void Read(std::shared_ptr<zyn::testing::PipedChild> child);
  void Reap(std::chrono::milliseconds timeout);
  bool Interrupted() const { return spec_.interrupt && spec_.interrupt->requested(); }

  const Spec spec_;
  std::shared_ptr<zyn::testing::PipedChild> child_;
  std::thread reader_;
  bool paused_ = false;
  std::optional<int> exit_status_;
  std::string uri_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;  // under mutex_
  bool ended_ = false;              // the output ended; under mutex_
  size_t next_ = 0;                 // WaitFor's place
};

// The ERROR lines of `process`'s run, each with its line feed, once its
// output has ended (a note when it does not end within kLong).
std::string ErrorLines(CastProcess& process);

// A certificate and key made for the cast, as files and text.
struct CastCert {
  std::string cert, key, pem;
};

// What a local daemon's call through the forwarding port came back with.
struct LocalCallResult {
  bool answered = false;  // a response came and the call ended with success
  std::string text;       // the echoed text
  std::string status;     // the call's final status
};

class Cast {
 public:
  explicit Cast(CastOptions options = {});  // starts everything, waits until each peer serves
  ~Cast();                                  // stops the daemon (SIGTERM, waits), then the peers, in order
  Cast(const Cast&) = delete;
  Cast& operator=(const Cast&) = delete;

  // Each peer by role: kill (SIGKILL), stop/continue (SIGSTOP/SIGCONT),
  // stop in order (stdin closed), restart on the same port (a running peer
  // is stopped first). A restarted hub A resumes its heartbeats; a
  // restarted controller names the cast's master controller again.
  void Kill(const std::string& role);
  void Pause(const std::string& role);
  void Resume(const std::string& role);
  void Stop(const std::string& role);
  void Restart(const std::string& role);
  CastProcess& peer(const std::string& role);
  CastProcess& hub(char which) { return peer(std::string("hub-") + which); }
  CastProcess& controller(char which) { return peer(std::string("controller-") + which); }
  CastProcess& database() { return peer("database"); }
  CastProcess& alarms() { return peer("alarms"); }
  CastProcess& health_agent() { return peer("health-agent"); }
  // Every peer role in start order.
  std::vector<std::string> roles() const;

  // The daemon. StartDaemon starts it (again); StopDaemon sends SIGTERM and
  // gives the exit status; KillDaemon sends SIGKILL.
  CastProcess& daemon();
  void StartDaemon();
  std::optional<int> StopDaemon();
  void KillDaemon();

  // Waits until the daemon is attached: the forwarding engine ready (hubs
  // attached, master found) and controller A active. False with the reason
  // in `why` at kLong.
  bool WaitAttached(std::string* why = nullptr);
  // ovs-appctl on the daemon's command socket (output and errors, without
  // the last line feed).
  std::string Appctl(const std::string& command);
  // Asks get/aph-conn-status until both hubs are CONNECTED (a hub's
  // connection may still be coming up right after the engine is ready),
  // until `stop` holds, or for `timeout`; the last answer in `status`.
  bool WaitHubsConnected(std::string* status, std::chrono::milliseconds timeout = kLong,
                         const std::function<bool()>& stop = {});
  // A local daemon's echo call through the daemon's forwarding port
  // (tcp://127.0.0.1:4096) to `destination` (by default the management
  // plane's echo service behind the hubs).
  LocalCallResult LocalCall(const std::string& text, const std::string& destination = "service://quorix.zyn.test.Echo");

  const ProxyRoot& root() const { return *root_; }
  const CastOptions& options() const { return options_; }
  // Where each role listens ("hub-a" → "ssl://127.0.0.1:40123"; the local
  // daemons at their fixed endpoints).
  std::string uri(const std::string& role) const;
  std::string command_socket() const;
  std::string log_dir() const;

  // The hubs' discovery answer with hub `master`'s MP as master (a file of
  // the root, written on first use): for "scenario FILE" and "config FILE".
  std::string HubScenario(char master, const std::string& hash = kConfigHash);
  // Which controller the controllers name as master; sent to both.
  bool SetMasterController(char which);
  // The node's certificate now, and the second one the hubs and
  // controllers also accept (for rotation).
  const CastCert& node_cert() const { return node_cert_; }
  const CastCert& next_node_cert() const { return next_node_cert_; }
  const CastCert& peer_cert(const std::string& role) const { return peer_certs_.at(role); }

 private:
  struct Role {
    std::string name;
    std::unique_ptr<CastProcess> process;
  };
  void LayOut();
  void MakeCertificates();
  // The daemon (SIGTERM), then the peers in the reverse order of their start.
  void StopAll();
  std::string Address(const std::string& role) const;
  std::vector<std::string> Prefix(const std::string& role) const;
  void AddPeer(const std::string& name, std::vector<std::string> argv, const std::string& ready = "listening ");
  void StartPeer(Role& role);
  void AfterStart(const std::string& role);
  Role& Find(const std::string& role);

  CastOptions options_;
  std::unique_ptr<ProxyRoot> root_;
  std::map<std::string, uint16_t> ports_;
  std::set<std::string> scenarios_;  // written by this cast (an earlier run's name other ports)
  std::map<std::string, CastCert> peer_certs_;
  CastCert node_cert_, next_node_cert_;
  std::vector<Role> peers_;
  std::unique_ptr<CastProcess> daemon_;
  char master_controller_ = 'a';
};

}  // namespace zyn::system::testing
