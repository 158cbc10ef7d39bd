/*
 * Defines two process-wide log levels, both starting at INFO.
 */
#include "proxy/log.h"

namespace zyn::ZynProxy {

LogLevelVar cert_monitor_log_level{LibraryLogLevel::INFO};
LogLevelVar management_interface_log_level{LibraryLogLevel::INFO};

}  // namespace zyn::ZynProxy
