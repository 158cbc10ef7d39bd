#include "platform/process/popen.h"

#include "platform/process/child_signals.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace zyn {

namespace {

std::vector<std::string> SplitOnBlanks(const char* text) {
  std::vector<std::string> words;
  std::string word;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == ' ' || *p == '\t') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.push_back(*p);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

void CloseQuietly(int fd) {
  if (fd >= 0) close(fd);
}

}  // namespace

int HmquserCompat_POpen(const char* command, const char* mode, HmquserCompat_POpenHandle* handle) {
  if (command == nullptr || handle == nullptr || mode == nullptr || std::strcmp(mode, "w") != 0) {
    return EINVAL;
  }
  std::vector<std::string> words = SplitOnBlanks(command);
  if (words.empty()) return EINVAL;
  // Everything the child needs is built before fork: after it, in a process
  // with other threads, the child may only make async-signal-safe calls.
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  int data[2];
  if (pipe2(data, O_CLOEXEC) != 0) return errno;
  // The child writes exec's errno here; a successful exec closes it empty.
  int status_pipe[2];
  if (pipe2(status_pipe, O_CLOEXEC) != 0) {
    const int err = errno;
    CloseQuietly(data[0]);
    CloseQuietly(data[1]);
    return err;
  }

  const pid_t pid = fork();
  if (pid < 0) {
    const int err = errno;
    CloseQuietly(data[0]);
    CloseQuietly(data[1]);
    CloseQuietly(status_pipe[0]);
    CloseQuietly(status_pipe[1]);
    return err;
  }
  if (pid == 0) {
    // dup2 clears close-on-exec on the new descriptor 0.
    if (data[0] == STDIN_FILENO) {
      fcntl(STDIN_FILENO, F_SETFD, 0);
    } else if (dup2(data[0], STDIN_FILENO) < 0) {
      const int err = errno;
      (void)!write(status_pipe[1], &err, sizeof err);
      _exit(127);
    }
    ResetSignalsForExec();
    execvp(argv[0], argv.data());
    const int err = errno;
    (void)!write(status_pipe[1], &err, sizeof err);
    _exit(127);
  }

  CloseQuietly(data[0]);
  CloseQuietly(status_pipe[1]);
  int exec_error = 0;
  ssize_t n;
  do {
    n = read(status_pipe[0], &exec_error, sizeof exec_error);
  } while (n < 0 && errno == EINTR);
  CloseQuietly(status_pipe[0]);
  if (n == static_cast<ssize_t>(sizeof exec_error) && exec_error != 0) {
    CloseQuietly(data[1]);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return exec_error;
  }
  handle->pid = pid;
  handle->fd = data[1];
  return 0;
}

}  // namespace zyn
