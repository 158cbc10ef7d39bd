/*
 * Starts child processes and, in RunProcess, feeds them input and collects their output under a
 * deadline and a size cap. SpawnChild does the fork and exec and learns over a close-on-exec
 * status pipe whether exec worked. RunProcess then drives the three stream pipes and, where
 * available, a pid descriptor from one poll loop. Whichever way that loop ends, the descriptors
 * are closed and the child is reaped before the result is returned.
 */
#include "platform/process/process_runner.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "platform/process/child_signals.h"

namespace zyn {

namespace {

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  // The -1 makes a second close harmless and makes poll skip the entry.
  fd = -1;
}

// The descriptors made for one spawn; those not handed to the caller close
// with it.
struct SpawnFds {
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  int status[2] = {-1, -1};
  int null = -1;
  int err_file = -1;
  ~SpawnFds() {
    for (int* pair : {in, out, err, status}) {
      CloseFd(pair[0]);
      CloseFd(pair[1]);
    }
    CloseFd(null);
    CloseFd(err_file);
  }
};

// In the child: puts `source` on `target`, clearing close-on-exec there.
// Async-signal-safe. False when it cannot.
bool MoveTo(int source, int target) {
  // dup2 onto the same number changes nothing and would leave close-on-exec set, so the flag is
  // cleared by hand.
  if (source == target) return fcntl(target, F_SETFD, 0) == 0;
  return dup2(source, target) == target;
}

// A descriptor that becomes readable when the child ends; -1 where the
// kernel has none.
int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = syscall(SYS_pidfd_open, pid, 0);
  // The call can also fail at run time, for example on a kernel without it; RunProcess then works
  // from the pipes alone.
  return fd < 0 ? -1 : static_cast<int>(fd);
#else
  (void)pid;
  return -1;
#endif
}

// The wait status as a result.
void SetExit(int status, RunResult& result) {
  if (WIFEXITED(status)) {
    result.outcome = RunResult::Outcome::kExited;
    result.exit_code = WEXITSTATUS(status);
  } else {
    result.outcome = RunResult::Outcome::kSignaled;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
}

// Returns the pid once reaped, 0 when WNOHANG is given and the child still runs, or -1 on error.
// Interrupted waits are repeated.
pid_t Reap(pid_t pid, int* status, int flags) {
  pid_t done;
  do {
    done = waitpid(pid, status, flags);
  } while (done < 0 && errno == EINTR);
  return done;
}

}  // namespace

// Writes to a pipe whose reader may be gone without letting SIGPIPE reach the process. The signal
// is blocked in this thread, a SIGPIPE raised by the write is consumed, and the mask is restored,
// so the caller just sees -1 with EPIPE.
ssize_t WriteWithoutSigpipe(int fd, const char* data, size_t length) {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  // A SIGPIPE already pending belongs to someone else and must not be swallowed below.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t old_mask;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  const ssize_t n = write(fd, data, length);
  const int saved = errno;
  if (!was_pending) {
    sigemptyset(&pending);
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      const timespec zero{0, 0};
      // The zero timeout makes this take the pending signal without waiting; it has to happen
      // before the mask is restored, or the signal would be delivered then.
      while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  // The signal calls may have changed errno, and callers examine the value left by write.
  errno = saved;
  return n;
}

int SpawnChild(const SpawnOptions& options, SpawnedChild* child, bool* exec_failed) {
  if (exec_failed != nullptr) *exec_failed = false;
  // kFile is accepted for standard error only, the one stream that has a path in the options.
  if (child == nullptr || options.argv.empty() || options.in == ChildStream::kFile ||
      options.out == ChildStream::kFile) {
    return EINVAL;
  }
  // Everything the child needs is built before fork: after it, in a process
  // with other threads, the child may only make async-signal-safe calls.
  std::vector<std::string> words = options.argv;
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_words = options.env.value_or(std::vector<std::string>());
  std::vector<char*> env;
  for (std::string& e : env_words) env.push_back(e.data());
  env.push_back(nullptr);

  SpawnFds fds;
  if ((options.in == ChildStream::kPipe && pipe2(fds.in, O_CLOEXEC) != 0) ||
      (options.out == ChildStream::kPipe && pipe2(fds.out, O_CLOEXEC) != 0) ||
      (options.err == ChildStream::kPipe && pipe2(fds.err, O_CLOEXEC) != 0) || pipe2(fds.status, O_CLOEXEC) != 0) {
    // The return value is copied before the SpawnFds destructor closes what was opened, so those
    // closes cannot alter the reported error.
    return errno;
  }
  if (options.in == ChildStream::kNull || options.out == ChildStream::kNull || options.err == ChildStream::kNull) {
    fds.null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fds.null < 0) return errno;
  }
  if (options.err == ChildStream::kFile) {
    fds.err_file = open(options.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fds.err_file < 0) return errno;
  }
  // The descriptor each standard stream gets in the child; -1: inherited.
  auto source = [&fds](ChildStream stream, const int* pipe_end) {
    switch (stream) {
      case ChildStream::kPipe:
        return *pipe_end;
      case ChildStream::kNull:
        return fds.null;
      case ChildStream::kFile:
        return fds.err_file;
      case ChildStream::kInherit:
        break;
    }
    return -1;
  };
  // The child reads from the input pipe and writes to the other two, so it gets end 0 of the first
  // and end 1 of the others.
  int sources[3] = {source(options.in, &fds.in[0]), source(options.out, &fds.out[1]), source(options.err, &fds.err[1])};
  const bool search = options.search_path;
  const bool own_env = options.env.has_value();
  const bool own_group = options.own_process_group;

  const pid_t pid = fork();
  if (pid < 0) return errno;
  if (pid == 0) {
    int err = 0;
    if (own_group) setpgid(0, 0);
    // A source below 3 could be overwritten by an earlier move: each is
    // first lifted above the standard three.
    for (int& s : sources) {
      if (s >= 0 && s < 3) {
        // With sources {5, 0, 7}, moving 5 onto 0 would destroy the source meant for 1; lifting 0
        // to a free number from 3 up keeps it intact.
        s = fcntl(s, F_DUPFD_CLOEXEC, 3);
        if (s < 0) err = errno;
      }
    }
    for (int target = 0; target < 3 && err == 0; ++target) {
      if (sources[target] >= 0 && !MoveTo(sources[target], target)) err = errno;
    }
    if (err == 0) {
      ResetSignalsForExec();
      if (search) {
        if (own_env) {
          execvpe(argv[0], argv.data(), env.data());
        } else {
          execvp(argv[0], argv.data());
        }
      } else if (own_env) {
        execve(argv[0], argv.data(), env.data());
      } else {
        execv(argv[0], argv.data());
      }
      err = errno;
    }
    (void)!write(fds.status[1], &err, sizeof err);
    // _exit skips the parent's exit handlers, stdio flushing and destructors, which must not run
    // in the forked copy.
    _exit(127);
  }

  // While the parent held this end open, the read below would never see end of file after a
  // successful exec.
  CloseFd(fds.status[1]);
  int exec_error = 0;
  ssize_t n;
  do {
    n = read(fds.status[0], &exec_error, sizeof exec_error);
  } while (n < 0 && errno == EINTR);
  // A successful exec closes the child's end, so the read returns 0 bytes. A full int is the errno
  // of a failed set-up step or exec; the child is then exiting and is reaped here, leaving the
  // caller no pid to wait for.
  if (n == static_cast<ssize_t>(sizeof exec_error) && exec_error != 0) {
    Reap(pid, nullptr, 0);
    if (exec_failed != nullptr) *exec_failed = true;
    return exec_error;
  }
  child->pid = pid;
  child->in = fds.in[1];
  child->out = fds.out[0];
  child->err = fds.err[0];
  // These ends now belong to the caller; -1 keeps the SpawnFds destructor from closing them.
  fds.in[1] = fds.out[0] = fds.err[0] = -1;
  return 0;
}

RunResult RunProcess(const RunOptions& options) {
  RunResult result;
  SpawnOptions spawn = options.spawn;
  // Overrides whatever stream choices the options hold, since the loop below needs all three
  // pipes.
  spawn.in = spawn.out = spawn.err = ChildStream::kPipe;
  // Taken before the spawn, so the time spent starting the child counts against the deadline.
  const auto until = std::chrono::steady_clock::now() + options.deadline;
  SpawnedChild child;
  bool exec_failed = false;
  const int rc = SpawnChild(spawn, &child, &exec_failed);
  if (rc != 0) {
    result.outcome = exec_failed ? RunResult::Outcome::kCannotRun : RunResult::Outcome::kStartFailed;
    result.error = rc;
    return result;
  }
  result.pid = child.pid;
  int pid_fd = OpenPidFd(child.pid);
  bool reaped = false;
  size_t written = 0;
  if (options.input.empty()) {
    CloseFd(child.in);
  } else {
    // A blocking write of large input could hang while the child itself is stuck writing output
    // nobody reads.
    fcntl(child.in, F_SETFL, fcntl(child.in, F_GETFL) | O_NONBLOCK);
  }
  // Set when we stop the child before it ends on its own.
  std::optional<RunResult::Outcome> stopped;

  // Runs until both output pipes end and (where a pid descriptor exists)
  // the child has ended, or it has to be stopped.
  while (!stopped && (child.in >= 0 || child.out >= 0 || child.err >= 0 || (pid_fd >= 0 && !reaped))) {
    // Rounded up so that 0.4 ms left becomes a 1 ms poll; rounding down would give 0 and end the
    // run early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      stopped = RunResult::Outcome::kDeadline;
      break;
    }
    pollfd p[4] = {
        {child.in, POLLOUT, 0}, {child.out, POLLIN, 0}, {child.err, POLLIN, 0}, {reaped ? -1 : pid_fd, POLLIN, 0}};
    const int ready = poll(p, 4, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      result.error = errno;
      stopped = RunResult::Outcome::kIoFailed;
      break;
    }
    if (ready == 0) continue;  // the deadline, seen at the top
    if (p[0].revents != 0) {
      const ssize_t n = WriteWithoutSigpipe(child.in, options.input.data() + written, options.input.size() - written);
      if (n > 0) {
        written += static_cast<size_t>(n);
        if (written == options.input.size()) CloseFd(child.in);
      } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
        // A child may stop reading early and still succeed, so a failed write is only recorded and
        // its output is still collected.
        result.input_complete = false;
        result.input_error = errno;
        CloseFd(child.in);
      }
    }
    struct Stream {
      int* fd;
      std::string* text;
      short revents;
    };
    for (Stream s : {Stream{&child.out, &result.out, p[1].revents}, Stream{&child.err, &result.err, p[2].revents}}) {
      if (*s.fd < 0 || s.revents == 0 || stopped) continue;
      char chunk[4096];
      const ssize_t n = read(*s.fd, chunk, sizeof chunk);
      if (n > 0) {
        s.text->append(chunk, static_cast<size_t>(n));
        // Output of exactly the cap is accepted; one byte more is cut off and stops the run.
        if (s.text->size() > options.output_cap) {
          s.text->resize(options.output_cap);
          stopped = RunResult::Outcome::kOutputCap;
        }
      } else if (n == 0) {
        CloseFd(*s.fd);
      } else if (errno != EINTR && errno != EAGAIN) {
        result.error = errno;
        stopped = RunResult::Outcome::kIoFailed;
      }
    }
    if (!stopped && p[3].revents != 0) {
      int status = 0;
      // WNOHANG keeps a wakeup without an ended child from blocking the loop.
      if (Reap(child.pid, &status, WNOHANG) == child.pid) {
        SetExit(status, result);
        reaped = true;
      }
    }
  }
  CloseFd(child.in);
  CloseFd(child.out);
  CloseFd(child.err);
  CloseFd(pid_fd);
  if (!reaped) {
    int status = 0;
    if (stopped) {
      // SIGKILL reaches a child that has already ended as a no-op.
      kill(child.pid, SIGKILL);
      // The status is dropped because the outcome names the reason for stopping. Until this reap
      // the pid cannot be reused, so the kill cannot hit another process.
      Reap(child.pid, &status, 0);
    } else {
      // No pid descriptor: both pipes have ended, the child is waited for.
      Reap(child.pid, &status, 0);
      SetExit(status, result);
    }
  }
  // Applied last, so it also replaces the outcome of a child that ended by itself while its pipes
  // stayed open past the deadline.
  if (stopped) result.outcome = *stopped;
  return result;
}

const char* OutcomeName(RunResult::Outcome outcome) {
  switch (outcome) {
    case RunResult::Outcome::kExited:
      return "exited";
    case RunResult::Outcome::kSignaled:
      return "signaled";
    case RunResult::Outcome::kDeadline:
      return "deadline";
    case RunResult::Outcome::kOutputCap:
      return "output cap";
    case RunResult::Outcome::kCannotRun:
      return "cannot run";
    case RunResult::Outcome::kStartFailed:
      return "start failed";
    case RunResult::Outcome::kIoFailed:
      return "i/o failed";
  }
  // Reached only for a value outside the enumerators above.
  return "unknown";
}

}  // namespace zyn
