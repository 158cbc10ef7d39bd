// The daemon's own log levels and its logging macros. Each level is one
// process-wide atomic, 4 (INFO) at start, read by every thread without a
// lock: the proxy level (proxy/ccp/log.h, with the macros; set from the
// proxy configuration file and by the command socket), and the
// certificate-monitor and management-interface levels, which nothing
// changes.
#pragma once

#include "logging/logger.h"
#include "proxy/ccp/log.h"

namespace zyn::ZynProxy {

extern LogLevelVar cert_monitor_log_level;
extern LogLevelVar management_interface_log_level;

}  // namespace zyn::ZynProxy
