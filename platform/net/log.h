// The zyn-net library's log level and its component word.
#pragma once

#include "logging/logger.h"

namespace zyn::net {

// Level of the network layer's own log lines; 4 (INFO) unless changed.
extern LogLevelVar library_log_level;

inline constexpr const char* kLogComponent = "zyn-net";

}  // namespace zyn::net
