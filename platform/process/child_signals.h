// zyn::ResetSignalsForExec: called in a forked child just before exec, so the
// program starts with the signal state a freshly started process has: no
// signal blocked (the daemon's threads block its stop signals, and a mask
// survives exec) and SIGPIPE at its default action (the daemon ignores it,
// and an ignored signal survives exec too). Async-signal-safe.
#pragma once

namespace zyn {

void ResetSignalsForExec();

}  // namespace zyn
