/*
 * Runs a command with its input fed through a pipe, and holds the descriptor helpers for that.
 * ExecuteCmd opens the pipe, WriteData fills it, and ClosePipeKvo closes it and collects the
 * child's status. IsReadyToBeRead also watches the process-wide descriptor in fdShutdown, which
 * lets a waiting writer give up early.
 */
#include "monitoring/util.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "monitoring/log.h"
#include "platform/process/process_runner.h"

namespace zyn::monitoring {

FdShutdown fdShutdown;

namespace Util {

std::string GetErrMsg(int err) {
  if (err == 0) return std::string();
  char buffer[256];
  // The GNU strerror_r may return a fixed string and leave the buffer untouched, so its return
  // value is used.
  return std::string(strerror_r(err, buffer, sizeof buffer));
}

int ExecuteCmd(const std::string& cmd, const std::string& input, std::string& error) {
  HmquserCompat_POpenHandle handle;
  const int rc = HmquserCompat_POpen(cmd.c_str(), "w", &handle);
  if (rc != 0) {
    ZYN_MON_LOG(ERROR)
        .tag("ERR_FD_POPEN_FAIL")
        .put("HmquserCompat_POpen failed with error [%d] for cmd [%s]", rc, cmd.c_str());
    error = "HmquserCompat_POpen failed";
    return -1;
  }
  if (WriteData(handle.fd, input.data(), static_cast<int>(input.size())) != 0) {
    // WriteData puts errno back before it fails; it is saved here before string building and
    // logging can change it.
    const int err = errno;
    error = "write failed: " + GetErrMsg(err);
    ZYN_MON_LOG(ERROR)
        .tag("ERR_FD_PWRITE_FAIL")
        .put("[%s] failed to write cmd [%s], error [%s]", "ExecuteCmd", cmd.c_str(), GetErrMsg(err).c_str());
    std::string ignored;
    // The child is still waited for, so no zombie remains; its own message goes to `ignored` to
    // keep the write error for the caller.
    ClosePipeKvo(handle, ignored);
    return -1;
  }
  return ClosePipeKvo(handle, error);
}

int WriteData(int fd, const char* data, int length) {
  int total = 0;
  do {
    const ssize_t n = WriteWithoutSigpipe(fd, data + total, static_cast<size_t>(length - total));
    if (n >= 0) {
      total += static_cast<int>(n);
      // Jumps to the loop condition: a partial write goes round again from data + total.
      continue;
    }
    const int err = errno;
    ZYN_MON_LOG(ERROR)
        .tag("ERR_FD_WRITE_FAIL")
        .put("[%s] writing to fd [%d] failed with error [ %s : %d]\n", "WriteData", fd, GetErrMsg(err).c_str(), err);
    // Only an interrupted write is tried again, after a wait of up to 10 seconds on the shutdown
    // descriptor alone; if that becomes readable, the write ends with EINTR.
    if (err != EINTR) {
      errno = err;
      return -1;
    }
    bool stop = false;
    IsReadyToBeRead(-1, &stop, 10);
    if (stop) {
      errno = err;
      return -1;
    }
  } while (total < length);
  ZYN_MON_LOG(TRACE).put("[%s] fd [%d] byteWrite [%d]\n", "WriteData", fd, total);
  return 0;
}

int IsReadyToBeRead(int fd, bool* stop, int timeout) {
  fd_set read_set;
  FD_ZERO(&read_set);
  const int shutdown_fd = fdShutdown.fd.load();
  int highest = -1;
  // FD_SET outside this range would write past the set, so such a descriptor is not watched and
  // counts as not ready.
  if (fd >= 0 && fd < FD_SETSIZE) {
    FD_SET(fd, &read_set);
    highest = fd;
  }
  if (shutdown_fd >= 0 && shutdown_fd < FD_SETSIZE) {
    FD_SET(shutdown_fd, &read_set);
    if (shutdown_fd > highest) highest = shutdown_fd;
  }
  timeval wait{timeout, 0};
  // With nothing to watch, the first argument is 0 and select just sleeps for `timeout` seconds.
  if (select(highest + 1, &read_set, nullptr, nullptr, &wait) < 0) {
    ZYN_MON_LOG(ERROR)
        .tag("ERR_FD_SELECT_FAIL")
        .put("[%s] select failed: [%s]\n", "IsReadyToBeRead", GetErrMsg(errno).c_str());
    return -1;
  }
  // `stop` is set but never cleared here, so the caller starts it at false.
  if (shutdown_fd >= 0 && shutdown_fd < FD_SETSIZE && FD_ISSET(shutdown_fd, &read_set) && stop != nullptr) {
    *stop = true;
  }
  return fd >= 0 && fd < FD_SETSIZE && FD_ISSET(fd, &read_set) ? 1 : 0;
}

int ClosePipeKvo(HmquserCompat_POpenHandle& handle, std::string& error) {
  error.clear();
  if (handle.fd == -1) return 0;
  // Closing first gives the child its end of input; waiting first could hang on a child that is
  // still reading.
  close(handle.fd);
  ZYN_MON_LOG(DEBUG).put("[%s] closed KVO pipe [%d]\n", "ClosePipeKvo", handle.fd);
  handle.fd = -1;
  int status = 0;
  pid_t rc;
  do {
    rc = waitpid(handle.pid, &status, 0);
  } while (rc < 0 && errno == EINTR);
  ZYN_MON_LOG(DEBUG).put("[%s] waitpid returned [%d]\n", "ClosePipeKvo", static_cast<int>(rc));
  if (rc < 0) {
    error = "waitpid failed: " + GetErrMsg(errno);
    return -1;
  }
  // Low seven bits of zero mean a normal exit with the code in the next byte: 0x0300 returns 3.
  // Otherwise the raw status is returned.
  if ((status & 0x7f) == 0) return (status >> 8) & 0xff;
  return status;
}

}  // namespace Util
}  // namespace zyn::monitoring
