/*
 * Holds the level that the library's log statements share, initially 4.
 */
#include "platform/runtime/log.h"

namespace zyn::core {

LogLevelVar library_log_level{4};

}  // namespace zyn::core
