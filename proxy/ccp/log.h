// The proxy level and its macros. The control-plane objects log as the
// daemon does (sub-component "zyn-proxy"), gated by the daemon's proxy
// level: one process-wide atomic, 4 (INFO) at start, read without a lock,
// set from the proxy configuration file and by the command socket.
#pragma once

#include "logging/logger.h"
#include "proxy/mpa/log.h"

namespace zyn::ZynProxy {

extern LogLevelVar proxy_log_level;

inline constexpr const char* kSubComponent = "zyn-proxy";

}  // namespace zyn::ZynProxy

// A statement of the daemon's own code, gated by the proxy level.
#define ZYN_PROXY_LOG(level) ZYN_LOG(::zyn::ZynProxy::proxy_log_level, (level)).subcomp(::zyn::ZynProxy::kSubComponent)

// A statement of the daemon that belongs to the management-plane agent:
// component word "mpa-proxy-lib", gated by the agent's level.
#define ZYN_PROXY_AGENT_LOG(level)                \
  ZYN_LOG(::zyn::mpa::library_log_level, (level)) \
      .s2comp(::zyn::mpa::kLogComponent)          \
      .subcomp(::zyn::ZynProxy::kSubComponent)
