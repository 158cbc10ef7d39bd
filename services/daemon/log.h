// The log level and component word of the shared daemon services
// (services). One process-wide atomic, 4 (INFO) until changed.
#pragma once

#include "logging/logger.h"

namespace zyn::services {

extern LogLevelVar library_log_level;

inline constexpr const char* kLogComponent = "zyn-services";

}  // namespace zyn::services
