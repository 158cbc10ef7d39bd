// zyn::rpc::peer::PeerProcess: a child process (normally zyn_test_peer)
// with pipes to its stdin and from its stdout, for tests and benchmarks that
// put the other end of a connection in another process. Lines are read with
// a deadline (poll on the pipe), commands written a line at a time; the
// process can be stopped (Stop returns once it is) and continued. The
// destructor kills the child and reaps it, so no peer outlives its owner;
// closing its stdin also ends a zyn_test_peer on its own.
//
// One thread uses a PeerProcess at a time.
#pragma once

#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zyn::rpc::peer {

class PeerProcess {
 public:
  explicit PeerProcess(const std::vector<std::string>& argv) {
    // Built before the fork: the child of a threaded parent may only make
    // async-signal-safe calls until it execs.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execv(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~PeerProcess() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0 && !exit_status_) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    close(stdout_);
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // The next line of the child's stdout, without its newline; nullopt at
  // the end of its output or when `timeout` passes first.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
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
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Reads lines until one starts with `prefix` and returns it (skipping the
  // others); nullopt at the deadline or the end of the output.
  std::optional<std::string> WaitFor(const std::string& prefix,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto line = ReadLine(left);
      if (!line) return std::nullopt;
      if (line->rfind(prefix, 0) == 0) return line;
      skipped_.push_back(*line);
    }
  }

  bool Send(const std::string& line) {
    const std::string data = line + "\n";
    return write(stdin_, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  }
  bool Signal(int signal) { return kill(pid_, signal) == 0; }

  // SIGSTOP, then waits until the child has stopped. kill() only queues the
  // signal: the kernel wakes one of the child's threads to start the stop,
  // and until that thread gets a CPU the others run on and may still answer
  // on their sockets. The parent hears of the stop once every thread is
  // held.
  bool Stop() {
    if (!Signal(SIGSTOP)) return false;
    for (;;) {
      int status = 0;
      const pid_t done = waitpid(pid_, &status, WUNTRACED);
      if (done < 0 && errno == EINTR) continue;
      if (done != pid_) return false;
      if (WIFSTOPPED(status)) return true;
      if (WIFEXITED(status) || WIFSIGNALED(status)) {
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
      }
    }
  }
  // Lets a stopped child run again; the kernel resumes every thread before
  // kill() returns.
  bool Continue() { return Signal(SIGCONT); }

  // Closes the child's stdin and waits (bounded) for it to exit; its exit
  // status, or nullopt when it had to be killed.
  std::optional<int> Finish(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    if (stdin_ >= 0) {
      close(stdin_);
      stdin_ = -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exit_status_) {
      int status = 0;
      const pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      // Drain the output meanwhile so that a chatty child cannot block.
      ReadLine(std::chrono::milliseconds(10));
    }
    return exit_status_;
  }

  pid_t pid() const { return pid_; }
  // Lines WaitFor passed over.
  const std::vector<std::string>& skipped() const { return skipped_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffer_;
  std::vector<std::string> skipped_;
  std::optional<int> exit_status_;
};

}  // namespace zyn::rpc::peer
