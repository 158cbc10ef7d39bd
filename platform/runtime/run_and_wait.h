// zyn::RunAndWait: runs a function on a dispatcher's loop and waits for it,
// for the callers outside the loop that need a result from its state (a
// count, a listening port, a shut-down step) before they go on.
//
// Called on the dispatcher's own loop thread it runs the function inline,
// so a task that calls it never waits for itself. From any other thread it
// posts the function and blocks until it has run or `deadline` has passed.
// When it returns false the posted function may still run later: what it
// touches must then outlive the call (capture shared state, not the
// caller's locals), or the caller must treat false as fatal.
#pragma once

#include <chrono>
#include <functional>

#include "platform/runtime/dispatcher.h"

namespace zyn {

// Runs `fn` once on `dispatcher`'s loop. True once it has run; false when it
// had not run by `deadline`. An exception thrown by `fn` is rethrown to the
// caller (it never leaves the loop's task).
bool RunAndWait(Dispatcher& dispatcher, std::function<void()> fn, std::chrono::steady_clock::time_point deadline);

}  // namespace zyn
