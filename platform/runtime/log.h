// The platform core library's log level and component word, shared by the
// runtime's own log lines (providers, timers).
#pragma once

#include "logging/logger.h"

namespace zyn::core {

// Level of the runtime's own log lines; 4 (INFO) unless changed.
extern LogLevelVar library_log_level;

inline constexpr const char* kLogComponent = "zyn-core";

}  // namespace zyn::core
