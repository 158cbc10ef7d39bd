/*
 * Runs a test deployment as child processes: a Cast lays out a root directory of configuration and
 * certificates, starts the peers in list order and then the daemon, and stops the daemon first and
 * the peers in reverse. Each child is a CastProcess whose reader thread appends the output to a
 * log file and, under a mutex, to a list of lines; the commands and waits of the test thread work
 * on that list. A CastInterrupt can wake those waits from another thread, so that a start or a
 * long wait is given up early. Ports and certificates are settled first, since the files and
 * command lines are built from them.
 */
#include "tests/system/cast.h"
#include "tests/proxy/mpa/mp_scenario.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <google/protobuf/text_format.h>

#include "proto/util/uuid_msg.h"
#include "quorix/zyn/messaging/messaging.pb.h"
#include "tests/platform/net/net_harness.h"
#include "tests/proxy/mpa/aph_file.h"
#include "tests/proxy/mpa/hub_harness.h"
#include "tests/rpc/peer/echo_client.h"
#include "tests/rpc/peer/peer_node.h"
#include "tests/support/piped_child.h"
#include "tests/support/wait.h"

namespace zyn::system::testing {
namespace {

namespace msg = quorix::zyn::messaging;

constexpr const char* kLocalAddress = "127.0.0.1";
// These ports are fixed, unlike those picked for hubs and controllers, so two casts in one network
// namespace cannot run side by side on the same addresses.
constexpr uint16_t kDatabasePort = 2480;
constexpr const char* kAlarmsEndpoint = "tcp://127.0.0.1:4999";
constexpr const char* kHealthAgentEndpoint = "tcp://127.0.0.1:4993";
constexpr const char* kOpsdEndpoint = "tcp://127.0.0.1:4098";
constexpr const char* kCfgdEndpoint = "tcp://127.0.0.1:4097";
// The socket paths are relative: uri() and command_socket() put the cast's root in front of them.
constexpr const char* kThreatSocket = "var/run/quorix/zyn-agent/threat-detector.sock";
constexpr const char* kAgentSocket = "var/run/quorix/zyn-agent/zyn-agent-dh.sock";
constexpr const char* kCommandSocket = "var/run/quorix/zyn-proxy/zyn-proxy-cli";
constexpr const char* kForwarding = "tcp://127.0.0.1:4096";
constexpr const char* kDaemonStarted = "[PROXY-MAIN] Start main provider";

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// poll skips a negative descriptor, which leaves a sleep of at most 10 ms. Reap hands this
// function to WaitExit.
void Pause10ms() {
  pollfd none{-1, 0, 0};
  poll(&none, 0, 10);
}

// Tells a reply to a command from the other lines a peer prints, by prefix alone. The trailing
// spaces matter: "connections 2" is an answer, while an event line such as "connected x" is not
// and Command skips it.
bool IsAnswer(const std::string& line) {
  for (const char* start : {"ok", "error", "count ", "record ", "none", "connections ", "timeout"}) {
    if (line.rfind(start, 0) == 0) return true;
  }
  return false;
}

// Replaces the first occurrence. A missing one throws, so a default file whose wording has changed
// stops the layout instead of leaving the daemon with the wrong address.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at == std::string::npos) throw std::runtime_error("no " + from + " to replace");
  return text.replace(at, from.size(), to);
}

// `count` distinct ports that nothing on 127.0.0.1 holds, below the
// kernel's range for outgoing connections' local ports: a peer restarted
// after a kill finds its port free even when the daemon has connected out
// meanwhile.
std::vector<uint16_t> PickPorts(size_t count) {
  // Reads the first number of the file, the low end of the range; the preset value stands when the
  // file cannot be opened.
  int ephemeral_low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_low;
  // With a low end of 32768 the draw runs from 12768 to 32767. With a low end of 1024, high is
  // raised to 2048 and the draw runs from 1024 to 2047.
  const int high = std::max(ephemeral_low, 2048);
  const int low = std::max(1024, high - 20000);
  std::mt19937 random(std::random_device{}());
  std::vector<uint16_t> ports;
  std::vector<int> held;  // open until every port is chosen, so none is chosen twice
  for (int attempt = 0; ports.size() < count && attempt < 10000; ++attempt) {
    const auto port = static_cast<uint16_t>(std::uniform_int_distribution<int>(low, high - 1)(random));
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A successful bind proves the port free on loopback. A port in use, or one already held by
    // this loop, fails here and costs one of the 10000 attempts.
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      ports.push_back(port);
      held.push_back(fd);
    } else if (fd >= 0) {
      close(fd);
    }
  }
  // Closed before the check below, so that the throw leaks no descriptor and the peers can bind
  // the chosen ports.
  for (int fd : held) close(fd);
  if (ports.size() < count) throw std::runtime_error("no free ports for the cast");
  return ports;
}

}  // namespace

std::string HandshakeState(const std::string& controller, const std::string& state) {
  return "VersionMastershipHandshakeClientV2[" + controller + " " + state + "]";
}

// The text the daemon logs when the handshake with a controller moves from DataSyncStart to
// Active. WaitAttached looks for it as a substring, so wording and spacing must match the log
// exactly.
std::string ControllerActive(const std::string& controller) {
  return HandshakeState(controller, "DataSyncStart") + " Changing state to Active";
}

// ---------------------------------------------------------------- interrupt

void CastInterrupt::Request(int signal) {
  // Lock order: this mutex first, then a waiter's. Code that holds a waiter's mutex must therefore
  // not call Request, Add, Remove or Wait, or the two threads could block each other; requested()
  // takes no lock and can be read there.
  std::lock_guard<std::mutex> lock(mutex_);
  if (requested_) return;
  // The signal is stored before the flag, so a thread that sees requested() true also reads the
  // matching signal(). A later request returns above and leaves the first signal in place.
  signal_ = signal;
  requested_ = true;
  cv_.notify_all();
  // Under each waiter's own lock, so that none checks the request and then
  // sleeps past the notification.
  for (const auto& [waiter_mutex, waiter_cv] : waiters_) {
    std::lock_guard<std::mutex> waiter_lock(*waiter_mutex);
    waiter_cv->notify_all();
  }
}

bool CastInterrupt::requested() const { return requested_; }

int CastInterrupt::signal() const { return signal_; }

bool CastInterrupt::Wait(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return requested_.load(); });
}

void CastInterrupt::Add(std::mutex* mutex, std::condition_variable* cv) {
  std::lock_guard<std::mutex> lock(mutex_);
  waiters_.emplace_back(mutex, cv);
}

void CastInterrupt::Remove(std::condition_variable* cv) {
  // Waits for a Request in progress to finish its walk over the waiters. Once Remove has returned,
  // no pointer to the caller's mutex or condition variable is in use, and both may be destroyed.
  std::lock_guard<std::mutex> lock(mutex_);
  waiters_.erase(std::remove_if(waiters_.begin(), waiters_.end(), [&](const auto& w) { return w.second == cv; }),
                 waiters_.end());
}

// ---------------------------------------------------------------- process

CastProcess::CastProcess(Spec spec) : spec_(std::move(spec)) {
  // Registers the addresses of this object's own members, which the destructor takes out again
  // before they go away.
  if (spec_.interrupt) spec_.interrupt->Add(&mutex_, &cv_);
}

CastProcess::~CastProcess() {
  if (spec_.interrupt) spec_.interrupt->Remove(&cv_);
  if (running()) Kill();
  // A std::thread that is still joinable when destroyed terminates the program.
  if (reader_.joinable()) reader_.join();
}

std::string ErrorLines(CastProcess& process) {
  // Without the end of the output, later ERROR lines could be missed. The text returned here is
  // not empty, so a test that compares the result with "" fails instead of passing on half a log.
  if (!process.WaitEnded(kLong)) return "(the output of " + process.role() + " did not end)\n";
  std::string errors;
  for (const std::string& line : process.lines()) {
    if (line.find("level=\"ERROR\"") != std::string::npos) errors += line + "\n";
  }
  return errors;
}

std::string CastProcess::log_path() const { return spec_.log_dir + "/" + spec_.role + ".log"; }
std::string CastProcess::err_path() const { return spec_.log_dir + "/" + spec_.role + ".err"; }

void CastProcess::Start() {
  // The object can be started again. The old child is stopped and its reader joined before the
  // lines are cleared, otherwise leftover output of the earlier run could land in the new list.
  if (running()) Stop();
  if (reader_.joinable()) reader_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
    ended_ = false;
  }
  next_ = 0;
  uri_.clear();
  exit_status_.reset();
  paused_ = false;
  std::filesystem::create_directories(spec_.log_dir);
  // A peer with a stdin pipe ends with it, so it may lead a process group of
  // its own (own_process_group): the fault driver stops such peers.
  child_ = std::make_shared<zyn::testing::PipedChild>(
      zyn::testing::PipedChild::Options{spec_.argv, spec_.env, spec_.stdin_pipe, err_path(), spec_.stdin_pipe});
  reader_ = std::thread([this, child = child_] { Read(child); });
  // Without a ready prefix there is nothing to wait for. The daemon is started this way, and
  // StartDaemon then looks for its start line itself.
  if (spec_.ready.empty()) return;
  std::unique_lock<std::mutex> lock(mutex_);
  std::optional<std::string> ready;
  cv_.wait_for(lock, kLong, [&] {
    for (const auto& line : lines_) {
      if (line.rfind(spec_.ready, 0) == 0) {
        ready = line;
        return true;
      }
    }
    return ended_ || Interrupted();
  });
  // A ready line that did arrive wins over an interrupt. Both throws leave the child running: the
  // catch in Cast's constructor stops it, or else the destructor kills it.
  if (!ready && Interrupted()) throw CastInterrupted();
  if (!ready) {
    // Put together by hand because Stdout() would lock mutex_ again, which this thread already
    // holds.
    std::string out;
    for (const auto& line : lines_) out += line + "\n";
    lock.unlock();
    throw std::runtime_error(spec_.role + " did not start:\n" + out + Stderr());
  }
  uri_ = ready->substr(spec_.ready.size());
}

void CastProcess::Read(std::shared_ptr<zyn::testing::PipedChild> child) {
  // Opened for appending, so the log file keeps the output of earlier runs across a restart, while
  // lines_ holds just the current one.
  std::ofstream log(log_path(), std::ios::app);
  for (;;) {
    // ReadLine gives no line both at the deadline and at the end of the output. The clock tells
    // the two apart, so a child that is silent for an hour merely starts another round.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
    std::optional<std::string> line = child->ReadLine(deadline);
    if (!line) {
      if (std::chrono::steady_clock::now() < deadline) break;  // the end of the output
      continue;
    }
    // Written and flushed before the line is published, so a test that has seen a line also finds
    // it in the log file.
    log << *line << '\n';
    log.flush();
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(*line));
    cv_.notify_all();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Wakes waiters whose line can no longer come; they return at once instead of sitting out their
  // timeout.
  ended_ = true;
  cv_.notify_all();
}

void CastProcess::Reap(std::chrono::milliseconds timeout) {
  if (!child_) return;
  // Gives the child `timeout` to end by itself, then kills it and waits once more. The status
  // stays empty if even that wait brings none.
  exit_status_ = child_->WaitExit(std::chrono::steady_clock::now() + timeout, Pause10ms);
  if (!exit_status_) {
    child_->Signal(SIGKILL);
    exit_status_ = child_->WaitExit(std::chrono::steady_clock::now() + kLong, Pause10ms);
  }
  // The reader runs until the output ends, so after Stop, Terminate or Kill the list of lines is
  // complete.
  if (reader_.joinable()) reader_.join();
  child_.reset();
  paused_ = false;
}

std::optional<int> CastProcess::Stop(std::chrono::milliseconds timeout) {
  if (!running()) return std::nullopt;
  // A stopped process neither notices the closed pipe nor handles SIGTERM until it is continued.
  // Without this, a paused child would use up the whole timeout and then be killed.
  if (paused_) Resume();
  child_->CloseStdin();
  Reap(timeout);
  return exit_status_;
}

std::optional<int> CastProcess::Terminate(std::chrono::milliseconds timeout) {
  if (!running()) return std::nullopt;
  if (paused_) Resume();
  child_->Signal(SIGTERM);
  Reap(timeout);
  return exit_status_;
}

void CastProcess::Kill() {
  if (!running()) return;
  // Needs no Resume first, as SIGKILL ends a stopped process too.
  child_->Signal(SIGKILL);
  Reap(kLong);
}

bool CastProcess::Pause() {
  if (!running() || paused_) return false;
  // The pause counts only after WaitStopped has confirmed it; sending SIGSTOP alone does not mean
  // that the process has stopped yet.
  if (!child_->Signal(SIGSTOP) || !child_->WaitStopped()) return false;
  paused_ = true;
  return true;
}

bool CastProcess::Resume() {
  if (!running() || !paused_) return false;
  paused_ = false;
  return child_->Signal(SIGCONT);
}

// True from Start until Reap, even when the child has meanwhile ended by itself. Exited() is the
// way to notice that; it leaves child_ in place, so the process still has to be reaped by Stop,
// Terminate or Kill.
bool CastProcess::running() const { return child_ != nullptr; }

std::optional<int> CastProcess::Exited() {
  if (!child_) return std::nullopt;
  return child_->WaitExit(std::chrono::steady_clock::now(), [] {});
}
pid_t CastProcess::pid() const { return child_ ? child_->pid() : -1; }

bool CastProcess::Send(const std::string& line) { return child_ && child_->Send(line); }

std::optional<std::string> CastProcess::Command(const std::string& line, std::chrono::milliseconds timeout) {
  size_t from;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Marked before sending, so that a quick answer is not missed and an older one is not taken
    // for this command's. With 5 lines present the search starts at index 5. Answers carry no link
    // to their command, so commands to one process must go one at a time.
    from = lines_.size();
  }
  if (!Send(line)) return std::nullopt;
  std::unique_lock<std::mutex> lock(mutex_);
  std::optional<std::string> answer;
  cv_.wait_for(lock, timeout, [&] {
    for (; from < lines_.size(); ++from) {
      if (IsAnswer(lines_[from])) {
        answer = lines_[from];
        return true;
      }
    }
    return ended_ || Interrupted();
  });
  return answer;
}

std::optional<std::string> CastProcess::WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  std::optional<std::string> found;
  cv_.wait_for(lock, timeout, [&] {
    // The position outlives the call, so each match is handed out once, and lines passed over are
    // gone for later calls, also after a failed wait. For "x", "connected 1", "connected 2", the
    // first wait for "connected " returns index 1 and leaves next_ at 2, and the second returns
    // index 2.
    for (; next_ < lines_.size(); ++next_) {
      if (lines_[next_].find(text) != std::string::npos) {
        found = lines_[next_++];
        return true;
      }
    }
    return ended_ || Interrupted();
  });
  return found;
}

std::optional<std::string> CastProcess::Find(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  std::optional<std::string> found;
  // Local, unlike next_: each call searches the whole output since the last Start and does not
  // disturb WaitFor. Within one call a line is looked at once, however often the wait wakes.
  size_t from = 0;
  cv_.wait_for(lock, timeout, [&] {
    for (; from < lines_.size(); ++from) {
      if (lines_[from].find(text) != std::string::npos) {
        found = lines_[from];
        return true;
      }
    }
    return ended_ || Interrupted();
  });
  return found;
}

size_t CastProcess::Count(const std::string& text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counts lines, not occurrences, and does not wait: a line still on its way is not included.
  return static_cast<size_t>(std::count_if(
      lines_.begin(), lines_.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

bool CastProcess::WaitForCount(const std::string& text, size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  size_t from = 0, seen = 0;
  // The wait also ends on the end of output or an interrupt, so the count is checked again after
  // it. With n = 0 it succeeds at once.
  return cv_.wait_for(lock, timeout, [&] {
    for (; from < lines_.size(); ++from) seen += lines_[from].find(text) != std::string::npos ? 1 : 0;
    return seen >= n || ended_ || Interrupted();
  }) && seen >= n;
}

bool CastProcess::WaitEnded(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return ended_ || Interrupted(); }) && ended_;
}

std::vector<std::string> CastProcess::lines() const {
  // Returns a copy, so that callers can walk it while the reader goes on appending.
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::string CastProcess::Stdout() const {
  std::string all;
  for (const auto& line : lines()) all += line + "\n";
  return all;
}

std::string CastProcess::Stderr() const { return ReadText(err_path()); }

// ---------------------------------------------------------------- cast

Cast::Cast(CastOptions options) : options_(std::move(options)) {
  // A kept root is laid out afresh: nothing of an earlier run (its ports,
  // its certificates) is read by this one.
  root_ = options_.root.empty() ? std::make_unique<ProxyRoot>() : std::make_unique<ProxyRoot>(options_.root, true);
  const std::vector<uint16_t> ports = PickPorts(4);
  size_t next = 0;
  for (const char* role : {"hub-a", "hub-b", "controller-a", "controller-b"}) ports_[role] = ports[next++];
  ports_["database"] = kDatabasePort;
  // Must come before LayOut, which writes the peers' PEM text into the configuration, and before
  // the command lines below, whose peer_certs_.at() throws for a role without a certificate.
  if (options_.tls) MakeCertificates();
  LayOut();

  // AddPeer merely records a peer. The order of these calls is the start order, and its reverse is
  // the stop order.
  AddPeer("database", {ZYN_CAVEDB_SERVER_PATH, "--listen", uri("database"), "--control-stdin"});
  AddPeer("alarms", {ZYN_TEST_ALARMS_PROVIDER_PATH, "--listen", kAlarmsEndpoint, "--host-uuid", kSnHostUuid,
                     "--sn-uuid", kSnUuid, "--node-id", kNodeUuid});
  AddPeer("health-agent", {ZYN_TEST_HEALTH_AGENT_PATH, "--listen", kHealthAgentEndpoint});
  for (char which : {'a', 'b'}) {
    const std::string role = std::string("hub-") + which;
    std::vector<std::string> argv{ZYN_TEST_HUB_PATH, "--uuid",  which == 'a' ? kHubA : kHubB,
                                  "--listen",        uri(role), "--scenario",
                                  HubScenario('a')};
    if (options_.tls) {
      const CastCert& cert = peer_certs_.at(role);
      argv.insert(argv.end(), {"--cert", cert.cert, "--key", cert.key, "--ca", root_->File("cast/certs/nodes.pem")});
    }
    AddPeer(role, argv);
  }
  for (char which : {'a', 'b'}) {
    const std::string role = std::string("controller-") + which;
    std::vector<std::string> argv{ZYN_TEST_CONTROLLER_PATH, "--uuid", which == 'a' ? kControllerA : kControllerB,
                                  "--listen", uri(role)};
    if (options_.tls) {
      const CastCert& cert = peer_certs_.at(role);
      argv.insert(argv.end(), {"--cert", cert.cert, "--key", cert.key, "--ca", root_->File("cast/certs/nodes.pem")});
    }
    AddPeer(role, argv);
  }
  AddPeer("opsd", {ZYN_HEALTH_PEER_PATH, "daemon", "zyn-opsd", kOpsdEndpoint});
  // The node type decides which further local peer is present: zyn-cfgd for zyn-kvo, zyn-agent for
  // zyn-kvm, the threat detector for zyn-bms. Asking peer() for one that was not added throws.
  if (options_.node_type == "zyn-kvo") AddPeer("cfgd", {ZYN_HEALTH_PEER_PATH, "daemon", "zyn-cfgd", kCfgdEndpoint});
  if (options_.node_type == "zyn-kvm") {
    AddPeer("agent", {ZYN_HEALTH_PEER_PATH, "daemon", "zyn-agent", uri("agent")});
  }
  if (options_.node_type == "zyn-bms") AddPeer("threat", {ZYN_HEALTH_PEER_PATH, "threat", uri("threat")});

  std::vector<std::string> env{"ZYN_ROOT=" + root_->path(), "PATH=/usr/bin:/bin"};
  env.insert(env.end(), options_.daemon_env.begin(), options_.daemon_env.end());
  std::vector<std::string> argv{ZYN_PROXY_PATH};
  argv.insert(argv.end(), options_.daemon_args.begin(), options_.daemon_args.end());
  // The daemon gets no stdin pipe, so closing its input cannot end it and it is stopped with
  // SIGTERM. Its empty ready prefix makes Start return without waiting.
  daemon_ =
      std::make_unique<CastProcess>(CastProcess::Spec{"daemon", argv, env, false, "", log_dir(), options_.interrupt});

  try {
    for (Role& role : peers_) {
      if (options_.interrupt && options_.interrupt->requested()) throw CastInterrupted();
      StartPeer(role);
    }
    if (options_.daemon) StartDaemon();
  } catch (...) {
    // The destructor does not run for an object whose constructor throws. Stopping here gives the
    // peers already started an orderly end, where their own destructors would kill them.
    StopAll();
    throw;
  }
}

Cast::~Cast() { StopAll(); }

void Cast::StopAll() {
  // The daemon goes while its peers still answer, so that its shutdown is not mixed up with lost
  // connections.
  if (daemon_ && daemon_->running()) daemon_->Terminate();
  for (auto it = peers_.rbegin(); it != peers_.rend(); ++it) {
    if (it->process->running()) it->process->Stop(std::chrono::seconds(20));
  }
}

std::string Cast::Address(const std::string& role) const {
  // The option can move just the hubs, the controllers and the database to another address, and an
  // empty answer means loopback. The other peers keep their fixed endpoints or unix sockets.
  if (options_.peer_address &&
      (role.rfind("hub-", 0) == 0 || role.rfind("controller-", 0) == 0 || role == "database")) {
    const std::string address = options_.peer_address(role);
    if (!address.empty()) return address;
  }
  return kLocalAddress;
}

std::vector<std::string> Cast::Prefix(const std::string& role) const {
  return options_.launch_prefix ? options_.launch_prefix(role) : std::vector<std::string>{};
}

std::string Cast::uri(const std::string& role) const {
  const std::string scheme = options_.tls ? "ssl://" : "tcp://";
  if (role.rfind("hub-", 0) == 0 || role.rfind("controller-", 0) == 0) {
    return scheme + Address(role) + ":" + std::to_string(ports_.at(role));
  }
  // Plain TCP whatever options_.tls says; the TLS switch covers hubs and controllers.
  if (role == "database") return "tcp://" + Address(role) + ":" + std::to_string(kDatabasePort);
  if (role == "alarms") return kAlarmsEndpoint;
  if (role == "health-agent") return kHealthAgentEndpoint;
  if (role == "opsd") return kOpsdEndpoint;
  if (role == "cfgd") return kCfgdEndpoint;
  if (role == "agent") return "unix://" + root_->File(kAgentSocket);
  if (role == "threat") return "unix://" + root_->File(kThreatSocket);
  if (role == "daemon") return kForwarding;
  throw std::runtime_error("the cast has no role " + role);
}

std::string Cast::command_socket() const { return root_->File(kCommandSocket); }
std::string Cast::log_dir() const { return root_->File("var/log/cast"); }

void Cast::MakeCertificates() {
  const std::string dir = root_->File("cast/certs");
  std::filesystem::create_directories(dir);
  auto make = [&](const std::string& name, const std::string& address) {
    const mpa::testing::CertPair pair = mpa::testing::SelfSigned(dir, name, address);
    // A failed generation shows as a PEM text without its header. Caught here, it names the
    // certificate instead of surfacing later as a failed handshake.
    if (pair.pem.find("BEGIN CERTIFICATE") == std::string::npos) {
      throw std::runtime_error("openssl made no certificate for " + name);
    }
    return CastCert{pair.cert, pair.key, pair.pem};
  };
  node_cert_ = make("node", kLocalAddress);
  next_node_cert_ = make("node-next", kLocalAddress);
  for (const char* role : {"hub-a", "hub-b", "controller-a", "controller-b"})
    peer_certs_[role] = make(role, Address(role));
  // TLS peers get this file with --ca. It holds the node's next certificate beside the current
  // one, so a switch between the two needs no new file on their side.
  root_->Write("cast/certs/nodes.pem", node_cert_.pem + next_node_cert_.pem);
  root_->Write("etc/quorix/zyn/host-cert.pem", node_cert_.pem);
  root_->Write("etc/quorix/zyn/host-privkey.pem", ReadText(node_cert_.key));
  std::filesystem::permissions(root_->File("etc/quorix/zyn/host-privkey.pem"),
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

void Cast::LayOut() {
  const ProxyRoot& root = *root_;
  root.Write("etc/zyn_issue", "version: 4.2.0.0.1\nnode-type: " + options_.node_type + "\n");
  // The proxy file from the default one, whatever an earlier run left.
  const std::string proxy = ReadText(std::string(ZYN_DEFAULT_ROOT) + "/" + ProxyRoot::kProxyConfig);
  root.Write(ProxyRoot::kProxyConfig,
             Replace(proxy, "<cavedb>tcp://127.0.0.1:2480</cavedb>", "<cavedb>" + uri("database") + "</cavedb>"));
  // The events catalogue and varbind map of the build.
  for (const char* data : {"events.json", "varbinds.json"}) {
    root.Write(std::string("opt/quorix/zyn-monitoring/python/zyn_monitoring/") + data,
               ReadText(std::string(ZYN_SOURCE_DIR) + "/monitoring/data/" + data));
  }
  // The SmartNIC facts name the alarms provider's host.
  root.Write("etc/quorix/zyn/smartnic.conf",
             std::string("sn_uuid = ") + kSnUuid + "\nsn_host_uuid = " + kSnHostUuid + "\n");
  for (const char* dir :
       {"var/run/quorix/zyn", "var/run/quorix/zyn-agent", "var/spool/snmp", "var/log/quorix/zyn", "var/log/cast"}) {
    std::filesystem::create_directories(root.File(dir));
  }

  mpa::testing::AphFile aph;
  for (char which : {'a', 'b'}) {
    const std::string role = std::string("hub-") + which;
    // The ports and certificates are the same ones the hub command lines use, and hub A's entry
    // carries the "true", in step with the HubScenario('a') both hubs start with.
    aph.hubs.push_back(mpa::testing::Hub{which == 'a' ? kHubA : kHubB,
                                         Address(role),
                                         "",
                                         "",
                                         "",
                                         std::to_string(ports_.at(role)),
                                         options_.tls ? "true" : "false",
                                         options_.tls ? peer_certs_.at(role).pem : "",
                                         {{"MP", which == 'a' ? kMpA : kMpB, which == 'a' ? "true" : "false"}}});
  }
  root.Write("etc/quorix/zyn/appliance-info.xml", aph.Xml());

  std::string info = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<config>\n  <connectionList>\n";
  for (char which : {'a', 'b'}) {
    const std::string role = std::string("controller-") + which;
    // The values are inserted unescaped, so none may contain XML markup characters. Without TLS
    // the sslEnabled element is left out, whereas the hub entries spell out "false".
    info += "    <c><uuid>" + std::string(which == 'a' ? kControllerA : kControllerB) + "</uuid><server>" +
            Address(role) + "</server><port>" + std::to_string(ports_.at(role)) + "</port>";
    if (options_.tls) info += "<sslEnabled>true</sslEnabled><pemKey>" + peer_certs_.at(role).pem + "</pemKey>";
    info += "</c>\n";
  }
  info += std::string("  </connectionList>\n  <transportNode><UUID>") + kNodeUuid +
          "</UUID></transportNode>\n  <maintenanceMode>false</maintenanceMode>\n</config>\n";
  root.Write("etc/quorix/zyn/controller-info.xml", info);
}

std::string Cast::HubScenario(char master, const std::string& hash) {
  const std::string name = std::string("cast/scenario-") + master + "-" + hash + ".cfg";
  // Each pair of master and hash is written once: 'b' with hash "h1" gives cast/scenario-b-h1.cfg,
  // and a second request returns the path of the existing file. In the constructor, both hubs
  // share one file this way.
  if (!scenarios_.insert(name).second) return root_->File(name);
  std::vector<mpa::testing::ScenarioHub> hubs;
  for (char which : {'a', 'b'}) {
    const std::string role = std::string("hub-") + which;
    in_addr address{};
    if (inet_pton(AF_INET, Address(role).c_str(), &address) != 1) {
      throw std::runtime_error("not an IPv4 address: " + Address(role));
    }
    hubs.push_back({which == 'a' ? kHubA : kHubB, ports_.at(role), which == 'a' ? kMpA : kMpB, which == master,
                    options_.tls ? peer_certs_.at(role).pem : std::string(), ntohl(address.s_addr)});
  }
  std::filesystem::create_directories(std::filesystem::path(root_->File(name)).parent_path());
  mpa::testing::WriteScenario(root_->File(name), mpa::testing::ScenarioConfiguration(hubs, hash));
  return root_->File(name);
}

void Cast::AddPeer(const std::string& name, std::vector<std::string> argv, const std::string& ready) {
  // The launch prefix goes in front of the program: {"nice", "-n", "5"} would run the peer as
  // "nice -n 5 program ...".
  std::vector<std::string> full = Prefix(name);
  full.insert(full.end(), argv.begin(), argv.end());
  peers_.push_back(Role{name, std::make_unique<CastProcess>(CastProcess::Spec{name, full, std::nullopt, true, ready,
                                                                              log_dir(), options_.interrupt})});
}

void Cast::StartPeer(Role& role) {
  role.process->Start();
  // Repeated after each start, because a restarted peer is a new process that knows nothing of the
  // commands sent to the one before it.
  AfterStart(role.name);
}

void Cast::AfterStart(const std::string& role) {
  CastProcess& process = peer(role);
  if (role == "hub-a") {
    // The master MP's heartbeats keep the node's engine from starting over.
    process.Send(std::string("heartbeats 1000 ") + kConfigHash);
  } else if (role.rfind("controller-", 0) == 0) {
    // Uses the master set last, not the initial one: after SetMasterController('b'), a restarted
    // controller-a is told controller B.
    const std::string master = master_controller_ == 'a' ? kControllerA : kControllerB;
    if (!process.Ok("master " + master)) throw std::runtime_error(role + " refused its master");
  } else if (role == "threat") {
    if (!process.Ok("state 2 1:1")) throw std::runtime_error("the threat detector refused its state");
  }
}

Cast::Role& Cast::Find(const std::string& role) {
  for (Role& r : peers_) {
    if (r.name == role) return r;
  }
  // The daemon is not in the list, so its name ends here too; it is reached through daemon().
  throw std::runtime_error("the cast has no peer " + role);
}

CastProcess& Cast::peer(const std::string& role) { return *Find(role).process; }

std::vector<std::string> Cast::roles() const {
  std::vector<std::string> names;
  for (const Role& r : peers_) names.push_back(r.name);
  return names;
}

void Cast::Kill(const std::string& role) { peer(role).Kill(); }
void Cast::Pause(const std::string& role) { peer(role).Pause(); }
void Cast::Resume(const std::string& role) { peer(role).Resume(); }
void Cast::Stop(const std::string& role) { peer(role).Stop(); }
// The command line is unchanged, so the peer comes back on the same port. One that is still
// running is stopped first by Start.
void Cast::Restart(const std::string& role) { StartPeer(Find(role)); }

bool Cast::SetMasterController(char which) {
  // Kept even when a controller is down, so that AfterStart can tell it on its restart.
  master_controller_ = which;
  const std::string master = which == 'a' ? kControllerA : kControllerB;
  bool ok = true;
  for (char c : {'a', 'b'}) {
    // Ok stands left of the && so that the second controller is told even when the first has
    // refused.
    if (controller(c).running()) ok = controller(c).Ok("master " + master) && ok;
  }
  return ok;
}

CastProcess& Cast::daemon() { return *daemon_; }

void Cast::StartDaemon() {
  daemon_->Start();
  // Start has emptied the list of lines, so the start line of an earlier run cannot match here.
  if (!daemon_->Find(kDaemonStarted)) {
    if (options_.interrupt && options_.interrupt->requested()) throw CastInterrupted();
    throw std::runtime_error("zyn-proxy did not start:\n" + daemon_->Stdout() + daemon_->Stderr());
  }
}

std::optional<int> Cast::StopDaemon() { return daemon_->Terminate(); }
void Cast::KillDaemon() { daemon_->Kill(); }

bool Cast::WaitAttached(std::string* why) {
  // The two lines may come in either order, since Find searches from the first line each time.
  // Each has a timeout of its own, so the whole wait can take twice as long as one.
  for (const std::string& line : {std::string(kEngineReady), ControllerActive(kControllerA)}) {
    if (!daemon_->Find(line)) {
      if (why) *why = "no \"" + line + "\" in the daemon's log " + daemon_->log_path();
      return false;
    }
  }
  return true;
}

std::string Cast::Appctl(const std::string& command) {
  return zyn::proxy::testing::Appctl(ZYN_OVS_APPCTL_PATH, command_socket(), command);
}

bool Cast::WaitHubsConnected(std::string* status, std::chrono::milliseconds timeout,
                             const std::function<bool()>& stop) {
  const auto connected = [](const std::string& answer, const char* hub) {
    // Plain text matching: STATUS must follow UUID directly and without spaces, as in
    // "UUID":"<hub>","STATUS":"CONNECTED". Another field order or layout would count as not
    // connected.
    return answer.find(std::string("\"UUID\":\"") + hub + "\",\"STATUS\":\"CONNECTED\"") != std::string::npos;
  };
  // Kept apart from WaitUntil's result, because `stop` can end the polling too and that is no
  // success. `status` must not be null; it is left with the last answer, for the test's failure
  // message.
  bool both = false;
  zyn::testing::WaitUntil(
      [&] {
        *status = Appctl("get/aph-conn-status");
        both = connected(*status, kHubA) && connected(*status, kHubB);
        return both || (stop && stop());
      },
      timeout);
  return both;
}

LocalCallResult Cast::LocalCall(const std::string& text, const std::string& destination) {
  LocalCallResult result;
  // Plays a daemon on the same host: a node of its own connects to the forwarding port and opens a
  // stream addressed to `destination`, which the daemon has to forward. Each failure on the way
  // returns early with its reason in status.
  rpc::peer::PeerNode local(rpc::peer::PeerNode::Options{});
  std::string error;
  auto connection = local.Connect(zyn::net::Endpoint(kForwarding), &error);
  if (!connection) {
    result.status = "no connection to " + std::string(kForwarding) + ": " + error;
    return result;
  }
  auto channel = local.OpenChannel(connection, quorix::zyn::test::Echo::Stub::kFullName, &error, destination);
  if (!channel) {
    result.status = "no stream to " + destination + ": " + error;
    return result;
  }
  {
    // The block ends the client's life before CloseAll shuts the connections beneath it.
    rpc::peer::EchoClient client("cast-local-daemon", destination, channel);
    const rpc::peer::EchoOutcome outcome = client.Say(text);
    result.status = outcome.finished ? outcome.status.ToString() : "no answer within the deadline";
    if (!outcome.responses.empty()) result.text = outcome.responses.front().text();
    // A call that finished with an error, or finished well without a response, does not count as
    // answered. The text comes from the first response.
    result.answered = outcome.finished && outcome.status.ok() && !outcome.responses.empty();
  }
  local.CloseAll(rpc::CloseReason::CLOSED_BY_USER);
  return result;
}

}  // namespace zyn::system::testing
