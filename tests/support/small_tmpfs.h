// RunOnSmallTmpfs: runs a test body in a child process that has a private
// mount namespace in which a tmpfs of `bytes` is mounted over `dir` (an
// empty directory the test made), so that the body meets a full disk
// without filling any real one; the rest of the machine never sees the
// mount. The body's result becomes the child's exit status (0 for success,
// anything else names the failed check); 77 when no namespace can be made
// (no privilege), for the test to skip.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace zyn::testing {

inline constexpr int kNoMountNamespace = 77;

inline int RunOnSmallTmpfs(const std::string& dir, size_t bytes, const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0) _exit(kNoMountNamespace);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(kNoMountNamespace);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) _exit(kNoMountNamespace);
    const int result = body();
    std::fflush(nullptr);
    _exit(result);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Fills the file system that holds `dir` with a file `dir`/fill, then frees
// `leave` bytes of it again; false when that fails.
inline bool FillLeaving(const std::string& dir, size_t leave) {
  const std::string path = dir + "/fill";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  static const char block[4096] = {};
  size_t written = 0;
  for (ssize_t n; (n = write(fd, block, sizeof block)) > 0;) written += static_cast<size_t>(n);
  close(fd);
  if (written < leave) return false;
  return truncate(path.c_str(), static_cast<off_t>(written - leave)) == 0;
}

}  // namespace zyn::testing
