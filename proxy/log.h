// The daemon's own log levels and its logging macros. Each level is one
// process-wide atomic, 4 (INFO) at start, read by every thread without a
// lock: the proxy level (sub-component "zyn-proxy"; set from the proxy
// configuration file and by the command socket), and the certificate-monitor
// and management-interface levels, which nothing changes.
#pragma once

#include "logging/logger.h"

namespace zyn::ZynProxy {

extern LogLevelVar proxy_log_level;
extern LogLevelVar cert_monitor_log_level;
extern LogLevelVar management_interface_log_level;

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
