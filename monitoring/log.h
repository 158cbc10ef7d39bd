// The monitoring library's log level and component word.
#pragma once

#include "logging/logger.h"

namespace zyn::monitoring {

// Level of the monitoring library's own log lines; 4 (INFO) unless changed
// ("config.log" of the proxy file). The event lines themselves are gated by
// the process level alone (event_logger.h).
extern LogLevelVar library_log_level;

inline constexpr const char* kLogComponent = "zyn-monitoring";

}  // namespace zyn::monitoring

#define ZYN_MON_LOG(level) ZYN_LOG(::zyn::monitoring::library_log_level, level).s2comp(::zyn::monitoring::kLogComponent)
