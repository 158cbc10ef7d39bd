// zyn::proxy::testing::ProxyRoot and ProxyProcess: a zyn-proxy run under a
// root directory of its own. ProxyRoot copies the project's default root
// (scripts/default-root) into a fresh temp dir and lets a test replace
// files in it; ProxyProcess starts the program with ZYN_ROOT set to it, its
// stdout on a pipe read line by line with a deadline and its stderr in a
// file of the root. The destructor kills and reaps a child still running.
//
// One thread uses a ProxyProcess at a time.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/platform/net/test_support.h"

namespace zyn::proxy::testing {

constexpr auto kDeadline = std::chrono::seconds(20);

class ProxyRoot {
 public:
  ProxyRoot() { std::filesystem::copy(ZYN_DEFAULT_ROOT, path(), std::filesystem::copy_options::recursive); }
  const std::string& path() const { return temp_.path(); }
  // `relative` ("etc/quorix/zyn/zyn-proxy.xml") under the root.
  std::string File(const std::string& relative) const { return path() + "/" + relative; }
  void Write(const std::string& relative, const std::string& content) const {
    std::filesystem::create_directories(std::filesystem::path(File(relative)).parent_path());
    std::ofstream(File(relative)) << content;
  }
  std::string Read(const std::string& relative) const {
    std::ifstream in(File(relative));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Replaces the first `from` of the proxy configuration file by `to`.
  void EditProxyConfig(const std::string& from, const std::string& to) const {
    std::string text = Read(kProxyConfig);
    const size_t at = text.find(from);
    if (at == std::string::npos) throw std::runtime_error("proxy configuration has no " + from);
    text.replace(at, from.size(), to);
    Write(kProxyConfig, text);
  }

  static constexpr const char* kProxyConfig = "etc/quorix/zyn/zyn-proxy.xml";

 private:
  zyn::net::testing::TempDir temp_;
};

// Moves the calling process into a network namespace of its own with the
// loopback up, so that the daemons it starts hold the fixed daemon-health
// port 4096 without meeting other test runs on the machine. Only the calling
// thread moves: call it before any thread exists. False where no namespace
// can be made (the shared port is then used, and the tests hold its
// resource lock).
inline bool EnterOwnNetworkNamespace() {
  static const bool entered = unshare(CLONE_NEWNET) == 0 && std::system("/bin/ip link set lo up") == 0;
  return entered;
}

// Every program that runs the daemon enters its namespace before main.
inline const bool kInOwnNetworkNamespace = EnterOwnNetworkNamespace();

// Runs `appctl -t socket command` (the Open vSwitch unixctl client) and
// gives its output, standard error included, without the last line feed.
// The client gives up on a reply after 30 s.
inline std::string Appctl(const std::string& appctl, const std::string& socket, const std::string& command) {
  const std::string line = appctl + " --timeout=30 -t '" + socket + "' " + command + " 2>&1";
  std::string out;
  FILE* pipe = ::popen(line.c_str(), "r");
  if (!pipe) return out;
  char buffer[1024];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class ProxyProcess {
 public:
  ProxyProcess(const ProxyRoot& root, const std::vector<std::string>& args) : stderr_path_(root.File("stderr.txt")) {
    std::vector<std::string> argv{ZYN_PROXY_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env{"ZYN_ROOT=" + root.path(), "PATH=/usr/bin:/bin"};
    // Built before the fork: the child of a threaded parent may only make
    // async-signal-safe calls until it execs.
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const int err = open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (err < 0) throw std::runtime_error("cannot open " + stderr_path_);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err, 2);
      const int null = open("/dev/null", O_RDONLY);
      if (null >= 0) dup2(null, 0);
      execve(cargv[0], cargv.data(), cenv.data());
      _exit(127);
    }
    close(out[1]);
    close(err);
    stdout_ = out[0];
  }
  ~ProxyProcess() {
    if (pid_ > 0 && !exit_status_) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    close(stdout_);
  }
  ProxyProcess(const ProxyProcess&) = delete;
  ProxyProcess& operator=(const ProxyProcess&) = delete;

  // Reads stdout until a line contains `text`; that line, or nullopt at the
  // deadline or the end of the output.
  std::optional<std::string> WaitFor(const std::string& text, std::chrono::milliseconds timeout = kDeadline) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      while (next_ < lines_.size()) {
        const std::string& line = lines_[next_++];
        if (line.find(text) != std::string::npos) return line;
      }
      if (!ReadMore(deadline)) return std::nullopt;
    }
  }

  bool Signal(int signal) { return kill(pid_, signal) == 0; }

  // Waits (bounded) for the exit, reading the rest of stdout; the exit
  // status (128 + signal when killed), nullopt at the deadline.
  std::optional<int> Finish(std::chrono::milliseconds timeout = kDeadline) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (ReadMore(deadline)) {
    }
    while (!exit_status_) {
      int status = 0;
      const pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      pollfd p{stdout_, 0, 0};
      poll(&p, 0, 10);
    }
    return exit_status_;
  }

  // Every stdout line read so far.
  const std::vector<std::string>& lines() const { return lines_; }
  std::string Stdout() const {
    std::string all;
    for (const auto& line : lines_) all += line + "\n";
    return all;
  }
  std::string Stderr() const {
    std::ifstream in(stderr_path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  pid_t pid() const { return pid_; }

 private:
  // Reads what stdout has; false at its end or the deadline.
  bool ReadMore(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{stdout_, POLLIN, 0};
      const int ready = poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      char chunk[4096];
      const ssize_t n = read(stdout_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (!partial_.empty()) lines_.push_back(std::move(partial_));
        partial_.clear();
        return false;
      }
      partial_.append(chunk, static_cast<size_t>(n));
      size_t nl;
      bool any = false;
      while ((nl = partial_.find('\n')) != std::string::npos) {
        lines_.push_back(partial_.substr(0, nl));
        partial_.erase(0, nl + 1);
        any = true;
      }
      if (any) return true;
    }
  }

  pid_t pid_ = -1;
  int stdout_ = -1;
  const std::string stderr_path_;
  std::string partial_;
  std::vector<std::string> lines_;
  size_t next_ = 0;
  std::optional<int> exit_status_;
};

}  // namespace zyn::proxy::testing
