// The management-plane agent's log level and component word. The level is
// one process-wide atomic, 4 (INFO) at start; the SIGUSR1 toggle of the
// daemon switches it between 4 and 5. Read by every thread without a lock.
#pragma once

#include "logging/logger.h"

namespace zyn::mpa {

extern LogLevelVar library_log_level;

inline constexpr const char* kLogComponent = "mpa-proxy-lib";

}  // namespace zyn::mpa

// A statement of the agent library: component word "mpa-proxy-lib", gated by
// the agent's level.
#define ZYN_MPA_LOG(level) ZYN_LOG(::zyn::mpa::library_log_level, (level)).s2comp(::zyn::mpa::kLogComponent)
