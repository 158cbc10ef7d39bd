// zyn::SpawnChild and zyn::RunProcess: the one place that forks and execs.
//
// SpawnChild starts a program with each standard stream inherited, on a
// pipe, on /dev/null or (stderr) on a file, and hands the pipes and the pid
// to the caller, who reaps the child. It reports a program that cannot be
// run (exec's errno) before it returns, with that child already reaped.
//
// RunProcess runs a command to its end: it feeds `input` to the child's
// standard input while it collects its standard output and error, all with
// poll, so neither side waits on the other. A command that passes its
// deadline or writes more than its output cap is killed (SIGKILL) and
// reaped; RunProcess never returns with its child still running.
//
// Both keep no state and may be called from any thread. Every descriptor
// they make is close-on-exec, so commands started meanwhile by other threads
// do not inherit them. The child starts with no signal blocked and SIGPIPE
// at its default action (ResetSignalsForExec). Writing to a child that has
// closed its standard input gives EPIPE, never a SIGPIPE in this process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace zyn {

// Where one of the child's standard streams goes.
enum class ChildStream {
  kInherit,  // the parent's own descriptor
  kPipe,     // a pipe to (stdin) or from (stdout, stderr) the parent
  kNull,     // /dev/null
  kFile,     // stderr only: the file SpawnOptions::err_path, truncated
};

struct SpawnOptions {
  // argv[0] is the program: a path, or with `search_path` a name looked up
  // on PATH when it holds no "/".
  std::vector<std::string> argv;
  bool search_path = false;
  // The child's whole environment; none: the parent's.
  std::optional<std::vector<std::string>> env;
  ChildStream in = ChildStream::kInherit;
  ChildStream out = ChildStream::kInherit;
  ChildStream err = ChildStream::kInherit;
  std::string err_path;
  // The child leads a process group of its own (setpgid).
  bool own_process_group = false;
};

struct SpawnedChild {
  pid_t pid = -1;
  int in = -1;   // write end of the pipe to the child's stdin
  int out = -1;  // read end of the pipe from its stdout
  int err = -1;  // read end of the pipe from its stderr
};

// Starts the child. Returns 0 and fills `child` (its pipe ends for the
// streams that are kPipe, -1 for the others), or an errno value with
// `child` untouched: EINVAL for an empty argv or a kFile stream other than
// stderr; the error of pipe, open or fork; the error of exec when the
// program cannot be run (the child is then already reaped), with
// `*exec_failed` set when given.
int SpawnChild(const SpawnOptions& options, SpawnedChild* child, bool* exec_failed = nullptr);

struct RunOptions {
  // The command; its three standard streams are pipes whatever `spawn`
  // says about them.
  SpawnOptions spawn;
  // All of it is written to the child's stdin, which is then closed (at
  // once when empty).
  std::string input;
  // From the start to the child reaped.
  std::chrono::milliseconds deadline{60000};
  // The most bytes kept of each of stdout and stderr; one more ends it.
  size_t output_cap = 1 << 20;
};

struct RunResult {
  enum class Outcome {
    kExited,       // exit_code holds its status
    kSignaled,     // killed by `signal`, not by us
    kDeadline,     // the deadline passed first; we killed it
    kOutputCap,    // stdout or stderr passed the cap; we killed it
    kCannotRun,    // exec failed with `error` (nothing ran)
    kStartFailed,  // pipe, open or fork failed with `error`
    kIoFailed,     // polling or reading its output failed with `error`; we killed it
  };
  Outcome outcome = Outcome::kStartFailed;
  // The child's, once reaped (-1 when none started).
  pid_t pid = -1;
  int exit_code = -1;
  int signal = 0;
  int error = 0;
  // False when the child closed its stdin before taking all of `input`
  // (input_error then holds the write's errno, EPIPE for that).
  bool input_complete = true;
  int input_error = 0;
  // What it wrote, up to the cap (the part read before it was killed for a
  // deadline or the cap).
  std::string out;
  std::string err;
};

RunResult RunProcess(const RunOptions& options);

// write(2) with SIGPIPE blocked on this thread, so that a reader that is
// gone gives EPIPE instead of ending the process; a SIGPIPE this write
// raised is taken off the pending set before the old mask returns (one
// pending before is left alone).
ssize_t WriteWithoutSigpipe(int fd, const char* data, size_t length);

// The outcome's name, for log lines ("exited", "deadline", ...).
const char* OutcomeName(RunResult::Outcome outcome);

}  // namespace zyn
