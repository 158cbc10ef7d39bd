// zyn::testing::PipedChild: a program a test runs as a child, its stdout
// on a pipe read line by line with a deadline (poll on the pipe), its stdin
// a pipe or /dev/null, its stderr the parent's or a file. The environment is
// the parent's or the one given. The exit status is 128 + the signal for a
// child killed by one. The destructor closes the pipes and kills and reaps a
// child still running, so no child outlives its owner. It is started by
// zyn::SpawnChild; a program that cannot be run is a child that exited with
// 127 and wrote nothing.
//
// Header-only (link zyn_process), for the process wrappers of the test folders (PeerProcess,
// ProxyProcess). One thread uses a PipedChild at a time.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/process/process_runner.h"

namespace zyn::testing {

class PipedChild {
 public:
  struct Options {
    std::vector<std::string> argv;
    // The child's whole environment; none: the parent's.
    std::optional<std::vector<std::string>> env;
    // A pipe the parent writes with Send; otherwise /dev/null.
    bool stdin_pipe = false;
    // The file the child's stderr goes to (truncated); empty: the parent's.
    std::string stderr_path;
    // The child leads a process group of its own. For a child a test stops
    // (SIGSTOP) that must end with its stdin: a group that loses its last
    // parent outside it while a member is stopped is hung up by the kernel
    // (SIGHUP, then SIGCONT, to every member), and the test's own group loses
    // it when the shell that started the run exits first (a run started in
    // the background). A group of the child alone keeps the test as that
    // parent while it runs. Keys from a terminal (Ctrl-C) no longer reach
    // the child, which ends when the test's end closes its stdin.
    bool own_process_group = false;
  };

  explicit PipedChild(Options options) {
    SpawnOptions spawn;
    spawn.argv = std::move(options.argv);
    spawn.env = std::move(options.env);
    spawn.in = options.stdin_pipe ? ChildStream::kPipe : ChildStream::kNull;
    spawn.out = ChildStream::kPipe;
    spawn.err = options.stderr_path.empty() ? ChildStream::kInherit : ChildStream::kFile;
    spawn.err_path = options.stderr_path;
    spawn.own_process_group = options.own_process_group;
    SpawnedChild child;
    bool exec_failed = false;
    const int rc = SpawnChild(spawn, &child, &exec_failed);
    if (rc != 0 && !exec_failed) throw std::runtime_error("cannot start " + spawn.argv[0] + ": " + std::strerror(rc));
    if (exec_failed) {
      // Seen as a child that ran and exited at once, as a shell reports a
      // program it cannot run.
      exit_status_ = 127;
      return;
    }
    pid_ = child.pid;
    stdin_ = child.in;
    stdout_ = child.out;
  }
  ~PipedChild() {
    CloseStdin();
    if (pid_ > 0 && !exit_status_) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (stdout_ >= 0) close(stdout_);
  }
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;

  // The next line of the child's stdout, without its newline (a last line
  // without one when the output ends); nullopt at the end of the output or
  // at `deadline`.
  std::optional<std::string> ReadLine(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      const size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || stdout_ < 0) return std::nullopt;
      pollfd p{stdout_, POLLIN, 0};
      const int ready = poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = read(stdout_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (buffer_.empty()) return std::nullopt;
        std::string last;
        last.swap(buffer_);
        return last;
      }
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Writes `line` and a newline to the child's stdin pipe.
  bool Send(const std::string& line) {
    if (stdin_ < 0) return false;
    const std::string data = line + "\n";
    return write(stdin_, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  }
  void CloseStdin() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }

  bool Signal(int signal) { return pid_ > 0 && kill(pid_, signal) == 0; }

  // Waits until the child is stopped (true) or has exited (false).
  bool WaitStopped() {
    while (!exit_status_) {
      int status = 0;
      const pid_t done = waitpid(pid_, &status, WUNTRACED);
      if (done < 0 && errno == EINTR) continue;
      if (done != pid_) return false;
      if (WIFSTOPPED(status)) return true;
      if (WIFEXITED(status) || WIFSIGNALED(status)) {
        exit_status_ = ExitStatus(status);
        return false;
      }
    }
    return false;
  }

  // Reaps the child once it has exited, calling `meanwhile` between looks;
  // its exit status, or nullopt when `deadline` passes first.
  std::optional<int> WaitExit(std::chrono::steady_clock::time_point deadline, const std::function<void()>& meanwhile) {
    while (!exit_status_) {
      int status = 0;
      const pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        exit_status_ = ExitStatus(status);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      meanwhile();
    }
    return exit_status_;
  }

  pid_t pid() const { return pid_; }

 private:
  static int ExitStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffer_;
  std::optional<int> exit_status_;
};

}  // namespace zyn::testing
