/*
 * Resets only SIGPIPE's action and the mask, because exec itself returns signals with handlers to
 * default.
 */
#include "platform/process/child_signals.h"

#include <csignal>

namespace zyn {

void ResetSignalsForExec() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace zyn
