/*
 * Defines the single level variable that every ZYN_MON_LOG line consults.
 */
#include "monitoring/log.h"

namespace zyn::monitoring {

LogLevelVar library_log_level{4};

}  // namespace zyn::monitoring
