/*
 * Defines the one log level variable that these services share.
 */
#include "services/daemon/log.h"

namespace zyn::services {

LogLevelVar library_log_level{LibraryLogLevel::INFO};

}  // namespace zyn::services
