// The zyn-metrics library's log level and its component word.
#pragma once

#include "logging/logger.h"

namespace zyn::metrics {

// Level of the metrics library's own log lines; 4 (INFO) unless changed.
extern LogLevelVar library_log_level;

inline constexpr const char* kLogComponent = "zyn-metrics";

}  // namespace zyn::metrics
