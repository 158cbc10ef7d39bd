// The configuration database client's log level and its component word.
#pragma once

#include "logging/logger.h"

namespace zyn::cavedb {

// Level of the database client's (and the database server's) own log lines;
// 4 (INFO) unless changed ("config.log.cavedb", the command socket).
extern LogLevelVar library_log_level;

inline constexpr const char* kLogComponent = "zyn-cavedb";

}  // namespace zyn::cavedb

#define ZYN_CAVEDB_LOG(level) ZYN_LOG(::zyn::cavedb::library_log_level, level).s2comp(::zyn::cavedb::kLogComponent)
