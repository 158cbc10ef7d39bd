/*
 * Holds the one log threshold that client and server lines share.
 */
#include "services/cavedb/log.h"

namespace zyn::cavedb {

LogLevelVar library_log_level{4};

}  // namespace zyn::cavedb
