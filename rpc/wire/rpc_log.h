// The RPC library's log level, its logging macro and `UuidTail`, the short
// form of a stream id in log texts and names.
//
// `library_log_level` is one process-wide atomic (4, INFO, until changed by
// configuration); every RPC log statement gates on it and carries the
// component word "zyn-rpc". Safe to use from any thread.
#pragma once

#include <string>

#include <boost/uuid/uuid.hpp>

#include "logging/logger.h"

namespace zyn {
namespace rpc {

extern ::zyn::LogLevelVar library_log_level;

// The last six bytes of `id` as twelve lower-case hex digits.
std::string UuidTail(const boost::uuids::uuid& id);

}  // namespace rpc
}  // namespace zyn

#define ZYN_RPC_LOG(level) ZYN_LOG(::zyn::rpc::library_log_level, level).s2comp("zyn-rpc")
