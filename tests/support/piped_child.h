// zyn::testing::PipedChild: a program a test runs as a child, its stdout
// on a pipe read line by line with a deadline (poll on the pipe), its stdin
// a pipe or /dev/null, its stderr the parent's or a file. The environment is
// the parent's or the one given. The exit status is 128 + the signal for a
// child killed by one. The destructor closes the pipes and kills and reaps a
// child still running, so no child outlives its owner.
//
// Header-only, for the process wrappers of the test folders (PeerProcess,
// ProxyProcess). One thread uses a PipedChild at a time.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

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
    // Built before the fork: the child of a threaded parent may only make
    // async-signal-safe calls until it execs.
    std::vector<char*> argv, env;
    for (auto& a : options.argv) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (options.env) {
      for (auto& e : *options.env) env.push_back(e.data());
      env.push_back(nullptr);
    }
    int in[2] = {-1, -1}, out[2];
    if (pipe2(out, O_CLOEXEC) != 0 || (options.stdin_pipe && pipe2(in, O_CLOEXEC) != 0)) {
      throw std::runtime_error("pipe failed");
    }
    int err = -1;
    if (!options.stderr_path.empty()) {
      err = open(options.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (err < 0) throw std::runtime_error("cannot open " + options.stderr_path);
    }
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      if (options.own_process_group) setpgid(0, 0);
      // A parent that waits for its stop signals blocks them; the program
      // starts with none blocked.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      if (options.stdin_pipe) {
        dup2(in[0], 0);
      } else {
        const int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, 0);
      }
      dup2(out[1], 1);
      if (err >= 0) dup2(err, 2);
      if (options.env) {
        execve(argv[0], argv.data(), env.data());
      } else {
        execv(argv[0], argv.data());
      }
      _exit(127);
    }
    close(out[1]);
    stdout_ = out[0];
    if (options.stdin_pipe) {
      close(in[0]);
      stdin_ = in[1];
    }
    if (err >= 0) close(err);
  }
  ~PipedChild() {
    CloseStdin();
    if (pid_ > 0 && !exit_status_) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    close(stdout_);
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
      if (left.count() <= 0) return std::nullopt;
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
    const std::string data = line + "\n";
    return write(stdin_, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  }
  void CloseStdin() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }

  bool Signal(int signal) { return kill(pid_, signal) == 0; }

  // Waits until the child is stopped (true) or has exited (false).
  bool WaitStopped() {
    for (;;) {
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
