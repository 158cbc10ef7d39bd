// HmquserCompat_POpen: starts a command with a pipe to its standard input,
// in place of the hypervisor compatibility library's popen.
//
// No shell is involved: the command text is split into words on blanks
// (spaces and tabs), the first word is the program (looked up on PATH when it
// holds no "/"), the rest are its arguments. Quotes, variables, redirections
// and other shell syntax have no meaning and are passed on as plain words.
//
// The caller owns the handle: it closes `fd` and reaps `pid` (waitpid) when
// done. The pipe's write end is close-on-exec, so commands started later do
// not inherit it and the child sees end of file once the caller closes it.
// Thread-safe: it keeps no state.
#pragma once

#include <sys/types.h>

namespace zyn {

struct HmquserCompat_POpenHandle {
  pid_t pid = -1;
  int fd = -1;  // write end of the pipe to the child's standard input; -1 once closed
};

// Starts `command` with mode "w" (the only mode offered: the child reads the
// pipe as its standard input). Returns 0 and fills `handle`, or an errno
// value: EINVAL for a null or empty command, a null handle or another mode;
// the error of pipe or fork; the error of exec when the program cannot be
// run (the child is then already reaped).
int HmquserCompat_POpen(const char* command, const char* mode, HmquserCompat_POpenHandle* handle);

}  // namespace zyn
