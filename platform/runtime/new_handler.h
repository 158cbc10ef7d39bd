// zyn::terminating_new_handler: a new-handler (for std::set_new_handler) that
// ends the process when memory cannot be obtained.
//
// It writes one line to standard error without allocating and aborts, so the
// failure leaves a core dump instead of an exception thrown from wherever the
// allocation happened. Safe to call from any thread.
#pragma once

namespace zyn {

[[noreturn]] void terminating_new_handler();

}  // namespace zyn
