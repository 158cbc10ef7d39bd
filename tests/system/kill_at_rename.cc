// A fault injector for the system scenarios, loaded into a program with
// LD_PRELOAD: the process kills itself (SIGKILL) as it is about to rename a
// file over the path in ZYN_TEST_KILL_AT_RENAME, so that a test stops it at
// exactly that step of an atomic replacement (the temporary file written
// and synced, the target not yet replaced). Every other rename passes on to
// the C library unchanged.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

bool IsTarget(const char* to) {
  const char* target = getenv("ZYN_TEST_KILL_AT_RENAME");
  return target != nullptr && to != nullptr && strcmp(to, target) == 0;
}

void KillIfTarget(const char* to) {
  if (IsTarget(to)) kill(getpid(), SIGKILL);
}

}  // namespace

extern "C" int rename(const char* from, const char* to) {
  using Rename = int (*)(const char*, const char*);
  static const Rename real = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
  KillIfTarget(to);
  return real(from, to);
}

extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  using Renameat = int (*)(int, const char*, int, const char*);
  static const Renameat real = reinterpret_cast<Renameat>(dlsym(RTLD_NEXT, "renameat"));
  KillIfTarget(to);
  return real(from_dir, from, to_dir, to);
}
