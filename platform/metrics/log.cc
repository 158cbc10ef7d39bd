/*
 * Defines the one log level variable that the library's log lines share.
 */
#include "platform/metrics/log.h"

namespace zyn::metrics {

LogLevelVar library_log_level{4};

}  // namespace zyn::metrics
