/*
 * Holds the pointer through which the health code finds its log level, aimed at a local default
 * until replaced.
 */
#include "proxy/health/log.h"

namespace zyn::ZynProxy {

namespace {

LogLevelVar own_level{LibraryLogLevel::INFO};
const LogLevelVar* level_in_use = &own_level;

}  // namespace

const LogLevelVar& HealthLogLevel() { return *level_in_use; }

void UseHealthLogLevel(const LogLevelVar& level) { level_in_use = &level; }

}  // namespace zyn::ZynProxy
