#include "proxy/management_interface.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <thread>

#include <boost/property_tree/json_parser.hpp>

#include "platform/process/child_signals.h"
#include "platform/root/issue_file.h"
#include "platform/root/root_path.h"
#include "proxy/log.h"

namespace zyn::managementinterface {

namespace pt = boost::property_tree;
using ZynProxy::management_interface_log_level;

#define MI_LOG(level) ZYN_LOG(management_interface_log_level, (level)).subcomp("management-interface")
#define MI_ERROR() MI_LOG(LibraryLogLevel::ERROR).tag("MI0000")

namespace {

constexpr const char* kIp = "/sbin/ip";
constexpr const char* kNetstat = "/usr/bin/netstat";
constexpr const char* kCurl = "/usr/bin/curl";
constexpr const char* kHvtool = "/bin/hvtool";
constexpr int kNapiTries = 100;

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// A descriptor that becomes readable when the child ends; -1 where the
// kernel has none.
int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = syscall(SYS_pidfd_open, pid, 0);
  return fd < 0 ? -1 : static_cast<int>(fd);
#else
  (void)pid;
  return -1;
#endif
}

// Writes `input` to the child without letting a closed pipe's SIGPIPE end
// the process: the signal is blocked on this thread and taken back.
bool WriteInput(int fd, const std::string& input) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  bool ok = true;
  size_t done = 0;
  while (done < input.size()) {
    const ssize_t n = write(fd, input.data() + done, input.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  const int saved = errno;
  if (!ok && saved == EPIPE) {
    const timespec zero{0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = saved;
  return ok;
}

}  // namespace

ManagementInterfaceType TypeFromFlags(bool ipv4, bool ipv6) {
  if (ipv4 && ipv6) return DUAL_STACK;
  if (ipv6) return IPV6_ONLY;
  return IPV4_ONLY;
}

bool IsUsableIpv6(const std::string& address) {
  unsigned char bytes[16];
  if (inet_pton(AF_INET6, address.c_str(), bytes) != 1) return false;
  return !(bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80);
}

std::string Node::ToolPath(const char* path) { return RootPath(path); }

int Node::ExecuteCmd(const std::vector<std::string>& argv, const std::string& input, std::string& out, std::string& err,
                     std::chrono::milliseconds deadline) {
  out.clear();
  err.clear();
  if (argv.empty()) return -1;
  std::fflush(stdout);
  std::fflush(stderr);
  std::cout.flush();
  // Built before the fork: the child only makes async-signal-safe calls.
  std::vector<char*> cargv;
  for (const auto& arg : argv) cargv.push_back(const_cast<char*>(arg.c_str()));
  cargv.push_back(nullptr);
  char* cenv[] = {nullptr};

  int err_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, in_pipe[2] = {-1, -1};
  if (pipe2(err_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(in_pipe, O_CLOEXEC) != 0) {
    MI_ERROR().put("ManagementInterface: ExecuteCmd %s: Pipe failed to open. Err=%s\n", "ExecuteCmd",
                   std::strerror(errno));
    for (int* fds : {err_pipe, out_pipe, in_pipe}) {
      CloseFd(fds[0]);
      CloseFd(fds[1]);
    }
    return -1;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    MI_ERROR().put("ManagementInterface: ExecuteCmd %s: Fork failed. Err=%s\n", "ExecuteCmd", std::strerror(errno));
    for (int* fds : {err_pipe, out_pipe, in_pipe}) {
      CloseFd(fds[0]);
      CloseFd(fds[1]);
    }
    return -1;
  }
  if (pid == 0) {
    // dup2 clears close-on-exec on the copies; the originals close at exec.
    if (dup2(out_pipe[1], STDOUT_FILENO) < 0 || dup2(err_pipe[1], STDERR_FILENO) < 0 ||
        dup2(in_pipe[0], STDIN_FILENO) < 0) {
      _exit(127);
    }
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) fcntl(fd, F_SETFD, 0);
    zyn::ResetSignalsForExec();
    execve(cargv[0], cargv.data(), cenv);
    _exit(127);
  }
  CloseFd(out_pipe[1]);
  CloseFd(err_pipe[1]);
  CloseFd(in_pipe[0]);
  int pid_fd = OpenPidFd(pid);

  const auto until = std::chrono::steady_clock::now() + deadline;
  bool killed = false;
  const bool input_ok = input.empty() || WriteInput(in_pipe[1], input);
  // The child sees the end of its input at once: a command that reads it
  // to the end would otherwise wait on us while we wait on it.
  CloseFd(in_pipe[1]);
  if (!input_ok) {
    MI_ERROR().put("ManagementInterface: ExecuteCmd %s: Input failed. Input=%s, Err=%s\n", "ExecuteCmd", input.c_str(),
                   std::strerror(errno));
  } else {
    try {
      bool out_open = true, err_open = true, child_done = false;
      // Collects until both pipes end and (where a pid descriptor exists)
      // the child has ended, or the deadline.
      while (out_open || err_open || (pid_fd >= 0 && !child_done)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd fds[3] = {{out_open ? out_pipe[0] : -1, POLLIN, 0},
                         {err_open ? err_pipe[0] : -1, POLLIN, 0},
                         {child_done ? -1 : pid_fd, POLLIN, 0}};
        const int ready = left.count() <= 0 ? 0 : poll(fds, 3, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
          MI_LOG(LibraryLogLevel::WARNING)
              .put("Caught signal on Select, retrying, error string [%s]", std::strerror(errno));
          continue;
        }
        if (ready < 0) {
          MI_LOG(LibraryLogLevel::WARNING).put("select failed, error string [%s]", std::strerror(errno));
          break;
        }
        if (ready == 0) {
          MI_LOG(LibraryLogLevel::WARNING).put("timeout invoked on select");
          out.clear();
          err.clear();
          killed = true;
          break;
        }
        if (fds[2].revents) child_done = true;
        struct Stream {
          int fd;
          bool* open;
          std::string* text;
          const char* name;
          short revents;
        };
        bool failed = false;
        for (Stream s : {Stream{out_pipe[0], &out_open, &out, "stdout", fds[0].revents},
                         Stream{err_pipe[0], &err_open, &err, "stderr", fds[1].revents}}) {
          if (!*s.open || s.revents == 0) continue;
          char chunk[4096];
          const ssize_t n = read(s.fd, chunk, sizeof chunk);
          if (n > 0) {
            s.text->append(chunk, static_cast<size_t>(n));
          } else if (n == 0) {
            *s.open = false;
            MI_LOG(LibraryLogLevel::DEBUG).put("end of file on %s", s.name);
          } else if (errno == EINTR) {
            MI_LOG(LibraryLogLevel::WARNING)
                .put("Caught signal while reading from %s, retrying, error string [%s]", s.name, std::strerror(errno));
          } else {
            MI_LOG(LibraryLogLevel::WARNING)
                .put("Could not read from command %s, error string [%s]", s.name, std::strerror(errno));
            failed = true;
          }
        }
        if (failed) break;
        if (out.size() > kMaxOutput || err.size() > kMaxOutput) {
          MI_LOG(LibraryLogLevel::WARNING).put("ManagementInterface: ExecuteCmd output exceeds %zu bytes", kMaxOutput);
          out.clear();
          err.clear();
          killed = true;
          break;
        }
      }
    } catch (const std::exception& e) {
      MI_ERROR().put("ManagementInterface: ExecuteCmd read failed with reason: %s", e.what());
      out.clear();
      err.clear();
      killed = true;
    }
  }
  CloseFd(in_pipe[1]);
  CloseFd(out_pipe[0]);
  CloseFd(err_pipe[0]);
  // A child still running at this point is stopped: nothing more of it is
  // wanted, and an unbounded wait would stall start-up.
  int status = -1;
  pid_t waited = waitpid(pid, &status, WNOHANG);
  if (waited == 0 && killed) {
    kill(pid, SIGKILL);
    waited = -2;
  }
  if (waited == 0 || waited == -2) {
    do {
      waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
  }
  CloseFd(pid_fd);
  if (waited == pid && WIFEXITED(status) && !killed) return WEXITSTATUS(status);
  const int saved = errno;
  MI_ERROR().put("ManagementInterface: ExecuteCmd %s: process terminated abnormally, err=%s, status=%d\n", "ExecuteCmd",
                 waited == pid ? "none" : std::strerror(saved), waited == pid ? status : -1);
  return -1;
}

pt::ptree Node::BuildPTree(const std::string& json) {
  pt::ptree tree;
  try {
    std::istringstream in(json);
    pt::read_json(in, tree);
  } catch (const std::exception& e) {
    MI_ERROR().put("ManagementInterface: BuildPTree failed - reason: %s", e.what());
    return pt::ptree();
  }
  return tree;
}

void Node::LogCommandFailure(const std::string& label, int result, const std::string& out, const std::string& err) {
  MI_ERROR().put("ManagementInterface: Failed %s with ret: %d", label.c_str(), result);
  MI_ERROR().put("ManagementInterface: Failed %s with error: %s", label.c_str(), err.c_str());
  MI_ERROR().put("ManagementInterface: Failed %s with response: %s", label.c_str(),
                 out.empty() ? "empty" : out.c_str());
}

ManagementInterfaceType ManagerNode::GetNodeManagementInterfaceData() {
  std::string out, err;
  const int rc = ExecuteCmd({ToolPath(kIp), "-6", "addr", "show", "scope", "global"}, "", out, err);
  ManagementInterfaceType answer = IPV4_ONLY;
  if (rc != 0) {
    LogCommandFailure("KVO_CMD_IP_INTERFACE_IPV6", rc, out, err);
  } else if (out.empty()) {
    MI_LOG(LibraryLogLevel::WARNING).put("ManagementInterface: ManagerNode response is empty");
  } else {
    MI_LOG(LibraryLogLevel::INFO).put("ManagementInterface: ManagerNode dualStackEnabled true");
    answer = DUAL_STACK;
  }
  MI_LOG(LibraryLogLevel::INFO)
      .put("ManagementInterface: ManagerNode dualStackEnabled value: %d", answer == DUAL_STACK ? 1 : 0);
  return answer;
}

bool EdgeNode::IsNAPIReady() {
  for (int attempt = 0; attempt < kNapiTries; ++attempt) {
    std::string out, err;
    const int rc = ExecuteCmd({ToolPath(kNetstat), "-lnt"}, "", out, err);
    if (rc != 0) {
      LogCommandFailure("netstat -lnt failed", rc, out, err);
      continue;
    }
    if (out.empty()) {
      MI_LOG(LibraryLogLevel::WARNING).put("ManagementInterface: netstat -lnt empty response");
      continue;
    }
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(":7441") != std::string::npos && line.find("LISTEN") != std::string::npos) {
        MI_LOG(LibraryLogLevel::INFO).put("ManagementInterface: NAPI server is ready...");
        return true;
      }
    }
    MI_LOG(LibraryLogLevel::INFO).put("ManagementInterface: NAPI server is not yet available, waiting to start");
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return false;
}

ManagementInterfaceType EdgeNode::GetNodeManagementInterfaceData() {
  bool ipv4 = false, ipv6 = false;
  if (!IsNAPIReady()) {
    MI_LOG(LibraryLogLevel::WARNING).put("ManagementInterface: IsNAPIReady() failed");
  } else {
    std::string out, err;
    // No shell takes quotes off, so the header goes without them.
    const int rc = ExecuteCmd({ToolPath(kCurl), "-v", "-H", "Content-Type: application/json", "-X", "GET",
                               "http://127.0.0.1:7441/api/v1/node/configuration"},
                              "", out, err);
    if (rc != 0) {
      LogCommandFailure("NAPI curl ExecuteCmd failed", rc, out, err);
      std::this_thread::sleep_for(std::chrono::seconds(1));
    } else if (out.empty()) {
      MI_LOG(LibraryLogLevel::WARNING).put("ManagementInterface: EDGECLI_API_IPv6 empty response");
    } else {
      CheckForIPv4AndIPv6Enablement(out, ipv4, ipv6);
    }
  }
  MI_LOG(LibraryLogLevel::INFO)
      .put("ManagementInterface: EDGE: isIPv4Enabled: %d isIPv6Enabled: %d", ipv4 ? 1 : 0, ipv6 ? 1 : 0);
  return TypeFromFlags(ipv4, ipv6);
}

void EdgeNode::CheckForIPv4AndIPv6Enablement(const std::string& json, bool& ipv4, bool& ipv6) {
  try {
    const pt::ptree tree = BuildPTree(json);
    const pt::ptree& management = tree.get_child("management_interface");
    if (const auto list = management.get_child_optional("ip6_addresses")) {
      for (const auto& [key, element] : *list) {
        (void)key;
        const std::string address = element.get<std::string>("ip6_address", "");
        if (address.empty()) {
          MI_LOG(LibraryLogLevel::WARNING).put("ManagementInterface: EdgeNode: Individual IPv6(ip6_address) is empty");
          continue;
        }
        MI_LOG(LibraryLogLevel::INFO).put("ManagementInterface: Edge new IPv6 address found = %s", address.c_str());
        unsigned char bytes[16];
        const int parsed = inet_pton(AF_INET6, address.c_str(), bytes);
        if (parsed != 1) {
          MI_LOG(LibraryLogLevel::INFO)
              .put("ManagementInterface: EDGE inet_pton failure for IPv6 %s, error: %d", address.c_str(), parsed);
          continue;
        }
        if (!IsUsableIpv6(address)) {
          MI_LOG(LibraryLogLevel::INFO)
              .put("ManagementInterface: EDGE Ignoring Link Local IPv6 address %s", address.c_str());
          continue;
        }
        if (GetIpv6DynamicFlag(address)) continue;
        MI_LOG(LibraryLogLevel::INFO)
            .put("ManagementInterface: EDGE Configured IPv6 with address: %s", address.c_str());
        ipv6 = true;
        break;
      }
    } else {
      MI_LOG(LibraryLogLevel::WARNING).put("ManagementInterface: EdgeNode: IPv6(ip6_addresses) node empty");
    }
    MI_LOG(LibraryLogLevel::INFO).put("ManagementInterface: EDGE: isIPv6Enabled value is = %d", ipv6 ? 1 : 0);
    if (const auto list = management.get_child_optional("ip_addresses")) {
      for (const auto& [key, element] : *list) {
        (void)key;
        if (element.get<std::string>("ip_address", "").empty()) {
          MI_LOG(LibraryLogLevel::WARNING).put("ManagementInterface: EdgeNode: individual ip4(ip_address) is empty");
          continue;
        }
        MI_LOG(LibraryLogLevel::INFO).put("ManagementInterface: isIPv4Enabled true");
        ipv4 = true;
        break;
      }
    } else {
      MI_LOG(LibraryLogLevel::WARNING).put("ManagementInterface: EdgeNode: IPv4(ip_addresses) empty");
    }
    MI_LOG(LibraryLogLevel::INFO).put("ManagementInterface: EDGE: isIPv4Enabled value is = %d", ipv4 ? 1 : 0);
  } catch (const std::exception& e) {
    MI_ERROR().put("ManagementInterface: Caught exception in EdgeNode::CheckForIPv4AndIPv6Enablement() - reason: %s",
                   e.what());
  }
}

bool EdgeNode::GetIpv6DynamicFlag(const std::string& address) {
  std::string out, err;
  const int rc = ExecuteCmd({ToolPath(kIp), "-6", "addr", "show", "dynamic"}, "", out, err);
  if (rc != 0) {
    LogCommandFailure("SHOW_DYNAMIC_IPv6", rc, out, err);
    return false;
  }
  if (out.empty()) {
    MI_LOG(LibraryLogLevel::WARNING).put("ManagementInterface: EdgeNode::GetIpv6DynamicFlag output is empty");
    return false;
  }
  // One address per "inet6" line: "inet6 ADDR/PREFIX scope global dynamic
  // mngtmpaddr ..."; the flags are those of that line only.
  unsigned char wanted[16];
  if (inet_pton(AF_INET6, address.c_str(), wanted) != 1) return false;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string word, prefix;
    if (!(words >> word) || word != "inet6" || !(words >> prefix)) continue;
    const std::string text = prefix.substr(0, prefix.find('/'));
    unsigned char listed[16];
    if (inet_pton(AF_INET6, text.c_str(), listed) != 1 || std::memcmp(listed, wanted, sizeof wanted) != 0) continue;
    bool global = false, dynamic = false, mngtmpaddr = false;
    std::string previous;
    while (words >> word) {
      if (previous == "scope" && word == "global") global = true;
      if (word == "dynamic") dynamic = true;
      if (word == "mngtmpaddr") mngtmpaddr = true;
      previous = word;
    }
    if (global && dynamic && mngtmpaddr) {
      MI_LOG(LibraryLogLevel::INFO)
          .put("ManagementInterface: EDGE Ignoring IPV6_DYNAMIC_AUTOCONF_FLAG ipv6 address %s", address.c_str());
      return true;
    }
    return false;
  }
  return false;
}

namespace {

const char* const kHvtoolPrefix[] = {"--formatter=json", "network", "ip", "interface"};

std::vector<std::string> HvtoolCommand(std::initializer_list<std::string> rest) {
  std::vector<std::string> argv{Node::ToolPath(kHvtool)};
  for (const char* word : kHvtoolPrefix) argv.emplace_back(word);
  argv.insert(argv.end(), rest.begin(), rest.end());
  return argv;
}

}  // namespace

ManagementInterfaceType KvoNode::GetNodeManagementInterfaceData() {
  bool ipv4 = false, ipv6 = false;
  try {
    std::string out, err;
    const int rc = ExecuteCmd(HvtoolCommand({"list"}), "", out, err);
    std::optional<std::string> name;
    if (rc != 0) {
      LogCommandFailure("KVO_CMD_IP_INTERFACE_LIST", rc, out, err);
    } else if (out.empty()) {
      MI_LOG(LibraryLogLevel::WARNING).put("ManagementInterface: KVO_CMD_IP_INTERFACE_LIST empty response");
    } else if (!GetManagementInterface(out, name) || !name) {
      MI_LOG(LibraryLogLevel::WARNING).put("ManagementInterface: management is not found");
    } else {
      const int rc4 = ExecuteCmd(HvtoolCommand({"ipv4", "get", "-i", *name}), "", out, err);
      if (rc4 != 0) {
        LogCommandFailure("KVO_CMD_IP_INTERFACE_IPV4", rc4, out, err);
      } else if (out.empty()) {
        MI_LOG(LibraryLogLevel::WARNING).put("ManagementInterface: KVO_CMD_IP_INTERFACE_IPV4 empty response");
      } else {
        ipv4 = IsIPv4Enabled(out, *name);
      }
      const int rc6 = ExecuteCmd(HvtoolCommand({"ipv6", "address", "list"}), "", out, err);
      if (rc6 != 0) {
        LogCommandFailure("KVO_CMD_IP_INTERFACE_IPV6", rc6, out, err);
      } else if (out.empty()) {
        MI_LOG(LibraryLogLevel::WARNING).put("ManagementInterface: KVO_CMD_IP_INTERFACE_IPV6 empty response");
      } else {
        ipv6 = IsIPv6Enabled(out, *name);
      }
    }
    MI_LOG(LibraryLogLevel::INFO)
        .put("ManagementInterface: KVO: isIPv4Enabled: %d isIPv6Enabled: %d", ipv4 ? 1 : 0, ipv6 ? 1 : 0);
    return TypeFromFlags(ipv4, ipv6);
  } catch (const std::exception& e) {
    MI_ERROR().put("ManagementInterface: Caught exception in KvoNode::GetNodeManagementInterfaceData() - reason: %s",
                   e.what());
    return IPV4_ONLY;
  }
}

bool KvoNode::GetManagementInterface(const std::string& json, std::optional<std::string>& name) {
  const pt::ptree list = BuildPTree(json);
  for (const auto& [key, element] : list) {
    (void)key;
    const std::string candidate = element.get<std::string>("Name", "");
    if (candidate.empty()) {
      MI_LOG(LibraryLogLevel::WARNING).put("ManagementInterface: KvoNode::GetManagementInterface Name tag empty");
      continue;
    }
    std::string out, err;
    const int rc = ExecuteCmd(HvtoolCommand({"tag", "get", "-i", candidate}), "", out, err);
    if (rc != 0) {
      LogCommandFailure("KVO_CMD_IP_INTERFACE_TAG", rc, out, err);
      continue;
    }
    if (out.empty()) {
      MI_LOG(LibraryLogLevel::WARNING).put("ManagementInterface: KvoNode::GetManagementInterface empty response");
      continue;
    }
    if (GetManagementTag(out)) {
      MI_LOG(LibraryLogLevel::INFO).put("ManagementInterface: KvoNode::GetManagementInterface true");
      name = candidate;
      return true;
    }
  }
  return false;
}

bool KvoNode::GetManagementTag(const std::string& json) {
  const pt::ptree tree = BuildPTree(json);
  const auto tags = tree.get_child_optional("Tags");
  if (!tags) {
    MI_LOG(LibraryLogLevel::WARNING).put("ManagementInterface: KVO node GetManagementTag(), tags node is empty");
    return false;
  }
  for (const auto& [key, tag] : *tags) {
    (void)key;
    if (tag.data() == "Management") {
      MI_LOG(LibraryLogLevel::INFO).put("ManagementInterface: Kvo [Management] tag found for the management interface");
      return true;
    }
  }
  return false;
}

bool KvoNode::IsIPv4Enabled(const std::string& json, const std::string& name) {
  bool enabled = false;
  for (const auto& [key, element] : BuildPTree(json)) {
    (void)key;
    const std::string address = element.get<std::string>("IPv4 Address", "");
    if (address.empty() || element.get<std::string>("Name", "") != name) continue;
    MI_LOG(LibraryLogLevel::INFO)
        .put("ManagementInterface: KVO node IPv4 is enabled with address: %s", address.c_str());
    enabled = true;
    break;
  }
  MI_LOG(LibraryLogLevel::INFO).put("ManagementInterface: KvoNode::IsIPv4Enabled value is = %d", enabled ? 1 : 0);
  return enabled;
}

bool KvoNode::IsIPv6Enabled(const std::string& json, const std::string& name) {
  bool enabled = false;
  for (const auto& [key, element] : BuildPTree(json)) {
    (void)key;
    const auto address = element.get_optional<std::string>("Address");
    const auto interface = element.get_optional<std::string>("Interface");
    if (!address || !interface || *interface != name) continue;
    unsigned char bytes[16];
    const int parsed = inet_pton(AF_INET6, address->c_str(), bytes);
    if (parsed != 1) {
      MI_LOG(LibraryLogLevel::INFO)
          .put("ManagementInterface: KVO inet_pton failure for ipv6 %s, error: %d", address->c_str(), parsed);
      continue;
    }
    if (!IsUsableIpv6(*address)) {
      MI_LOG(LibraryLogLevel::INFO)
          .put("ManagementInterface: KVO Ignoring Link Local ipv6 address %s", address->c_str());
      continue;
    }
    MI_LOG(LibraryLogLevel::INFO).put("ManagementInterface: KVO IPv6 is enabled with address = %s", address->c_str());
    enabled = true;
    break;
  }
  MI_LOG(LibraryLogLevel::INFO).put("ManagementInterface: KvoNode::IsIPv6Enabled value is = %d", enabled ? 1 : 0);
  return enabled;
}

std::unique_ptr<Node> ManagementInterface::MakeNode(const std::string& node_type) {
  if (node_type.find("zyn-manager") != std::string::npos || node_type.find("global-manager") != std::string::npos ||
      node_type == "zyn-cluster-control-plane") {
    return std::make_unique<ManagerNode>();
  }
  if (node_type == "zyn-edge") return std::make_unique<EdgeNode>();
  if (node_type == "zyn-kvo") return std::make_unique<KvoNode>();
  MI_LOG(LibraryLogLevel::WARNING).put("ManagementInterface: Unknown nodeType");
  return nullptr;
}

ManagementInterface::ManagementInterface() {
  const std::string node_type = ReadNodeType(RootPath("/etc/zyn_issue"));
  MI_LOG(LibraryLogLevel::INFO).put("ManagementInterface: nodeType: %s", node_type.c_str());
  node_ = MakeNode(node_type);
}

ManagementInterface& ManagementInterface::GetInstance() {
  static ManagementInterface instance;
  return instance;
}

void ManagementInterface::FetchManagementInterfaceType() {
  if (!node_) {
    MI_LOG(LibraryLogLevel::WARNING).put("ManagementInterface: FetchManagementInterfaceType node_ nullptr");
    return;
  }
  SetType(node_->GetNodeManagementInterfaceData());
}

std::string ManagementInterface::ReadNodeType(const std::string& path) const { return ReadNodeTypeLine(path); }

}  // namespace zyn::managementinterface
