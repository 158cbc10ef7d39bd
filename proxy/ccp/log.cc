/*
 * Defines the process-wide proxy log level, which starts at INFO.
 */
#include "proxy/ccp/log.h"

namespace zyn::ZynProxy {

LogLevelVar proxy_log_level{LibraryLogLevel::INFO};

}  // namespace zyn::ZynProxy
