// The RPC library's log level and its logging macro.
//
// `library_log_level` is one process-wide atomic (4, INFO, until changed by
// configuration); every RPC log statement gates on it and carries the
// component word "zyn-rpc". Safe to use from any thread.
#pragma once

#include "logging/logger.h"

namespace zyn {
namespace rpc {

extern ::zyn::LogLevelVar library_log_level;

}  // namespace rpc
}  // namespace zyn

#define ZYN_RPC_LOG(level) \
  ZYN_LOG(::zyn::rpc::library_log_level, level).s2comp("zyn-rpc")
