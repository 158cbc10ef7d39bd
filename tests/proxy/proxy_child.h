// zyn::proxy::testing::ProxyRoot and ProxyProcess: a zyn-proxy run under a
// root directory of its own, for programs that choose their network
// namespace themselves (tests include proxy_process.h, which enters one of
// its own before main). ProxyRoot copies the project's default root
// (scripts/default-root) into a fresh temp dir and lets a test replace
// files in it; ProxyProcess starts the program with ZYN_ROOT set to it, its
// stdout on a pipe read line by line with a deadline and its stderr in a
// file of the root (zyn::testing::PipedChild). The destructor kills and
// reaps a child still running.
//
// One thread uses a ProxyProcess at a time.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <poll.h>
#include <sched.h>

#include "tests/platform/net/net_harness.h"
#include "tests/support/piped_child.h"

namespace zyn::proxy::testing {

constexpr auto kDeadline = std::chrono::seconds(20);

class ProxyRoot {
 public:
  // A fresh temp dir, removed with the root.
  ProxyRoot() : temp_(std::make_unique<zyn::net::testing::TempDir>()), path_(temp_->path()) {
    std::filesystem::copy(ZYN_DEFAULT_ROOT, path_, std::filesystem::copy_options::recursive);
  }
  // The directory `path` (made when missing), kept at the end; the default
  // root's files it lacks are copied in, those it has are left as they are
  // (with `replace_defaults`, written afresh from the default root).
  explicit ProxyRoot(const std::string& path, bool replace_defaults = false)
      : path_(std::filesystem::absolute(path).lexically_normal().string()) {
    std::filesystem::create_directories(path_);
    std::filesystem::copy(
        ZYN_DEFAULT_ROOT, path_,
        std::filesystem::copy_options::recursive | (replace_defaults ? std::filesystem::copy_options::overwrite_existing
                                                                     : std::filesystem::copy_options::skip_existing));
  }
  const std::string& path() const { return path_; }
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
  std::unique_ptr<zyn::net::testing::TempDir> temp_;
  std::string path_;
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
  // `binary`: another build of the daemon (a benchmark's before/after);
  // `env`: "NAME=value" entries added to the daemon's environment (its
  // root and PATH).
  ProxyProcess(const ProxyRoot& root, const std::vector<std::string>& args, const std::string& binary = ZYN_PROXY_PATH,
               const std::vector<std::string>& env = {})
      : stderr_path_(root.File("stderr.txt")), child_(ChildOptions(root, args, stderr_path_, binary, env)) {}

  // Reads stdout until a line contains `text`; that line, or nullopt at the
  // deadline or the end of the output.
  std::optional<std::string> WaitFor(const std::string& text, std::chrono::milliseconds timeout = kDeadline) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      while (next_ < lines_.size()) {
        const std::string& line = lines_[next_++];
        if (line.find(text) != std::string::npos) return line;
      }
      std::optional<std::string> line = child_.ReadLine(deadline);
      if (!line) return std::nullopt;
      lines_.push_back(std::move(*line));
    }
  }

  bool Signal(int signal) { return child_.Signal(signal); }

  // Waits (bounded) for the exit, reading the rest of stdout; the exit
  // status (128 + signal when killed), nullopt at the deadline.
  std::optional<int> Finish(std::chrono::milliseconds timeout = kDeadline) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::optional<std::string> line = child_.ReadLine(deadline)) lines_.push_back(std::move(*line));
    return child_.WaitExit(deadline, [] {
      pollfd none{-1, 0, 0};
      poll(&none, 0, 10);
    });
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
  pid_t pid() const { return child_.pid(); }

 private:
  static zyn::testing::PipedChild::Options ChildOptions(const ProxyRoot& root, const std::vector<std::string>& args,
                                                        const std::string& stderr_path, const std::string& binary,
                                                        const std::vector<std::string>& env) {
    std::vector<std::string> argv{binary};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> environment{"ZYN_ROOT=" + root.path(), "PATH=/usr/bin:/bin"};
    environment.insert(environment.end(), env.begin(), env.end());
    return {argv, environment, false, stderr_path};
  }

  const std::string stderr_path_;
  zyn::testing::PipedChild child_;
  std::vector<std::string> lines_;
  size_t next_ = 0;
};

}  // namespace zyn::proxy::testing
