/*
 * Reports an allocation failure with a raw write, since stdio or logging might allocate again,
 * then aborts.
 */
#include "platform/runtime/new_handler.h"

#include <unistd.h>

#include <cstdlib>

namespace zyn {

void terminating_new_handler() {
  static const char kMessage[] = "zyn: out of memory, terminating\n";
  ssize_t ignored = ::write(STDERR_FILENO, kMessage, sizeof(kMessage) - 1);
  (void)ignored;
  std::abort();
}

}  // namespace zyn
