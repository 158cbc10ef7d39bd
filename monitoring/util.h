// zyn::monitoring::Util: run a command with its standard input fed from a
// string, and the descriptor helpers behind it. fdShutdown: a descriptor
// whose readability tells a waiting write to give up (-1, none, unless the
// embedding program sets it).
//
// The functions keep no state and may be called from any thread; each
// command's pipe belongs to the call that started it. A write to a command
// that has exited fails with EPIPE and never raises SIGPIPE in the process.
#pragma once

#include <atomic>
#include <string>

#include "platform/process/popen.h"

namespace zyn::monitoring {

struct FdShutdown {
  std::atomic<int> fd{-1};
};
extern FdShutdown fdShutdown;

namespace Util {

// "" for 0, else the system's text for `err`.
std::string GetErrMsg(int err);

// Starts `cmd` (no shell: words split on blanks), writes all of `input` to
// its standard input, closes it and waits for the command. Returns its exit
// status, the raw wait status when it did not exit normally (killed), or -1
// with `error` set.
int ExecuteCmd(const std::string& cmd, const std::string& input, std::string& error);

// Writes all `length` bytes to `fd`; 0 on success, -1 on failure (errno
// set). After EINTR it pauses up to 10 s for fdShutdown and gives up when
// that became readable.
int WriteData(int fd, const char* data, int length);

// Waits up to `timeout` seconds for `fd` (when not negative) or fdShutdown
// to become readable; sets *stop when fdShutdown did. 1 when `fd` is
// readable, 0 when not, -1 when the wait failed.
int IsReadyToBeRead(int fd, bool* stop, int timeout);

// Closes the handle's pipe and reaps its command: 0 when the pipe was
// already closed, the exit status, the raw wait status, or -1 with `error`.
int ClosePipeKvo(HmquserCompat_POpenHandle& handle, std::string& error);

}  // namespace Util
}  // namespace zyn::monitoring
