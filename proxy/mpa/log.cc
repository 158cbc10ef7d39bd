/*
 * Holds the single definition of the level that ZYN_MPA_LOG passes to ZYN_LOG.
 */
#include "proxy/mpa/log.h"

namespace zyn::mpa {

LogLevelVar library_log_level{LibraryLogLevel::INFO};

}  // namespace zyn::mpa
