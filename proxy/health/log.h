// The log statements of the daemon-health manager and its monitors: the
// daemon's own sub-component "zyn-proxy", gated by the level start-up names
// with UseHealthLogLevel (the daemon's proxy level, which the command socket
// changes). Until then the health code's own level, INFO, gates them.
//
// UseHealthLogLevel is called once, on the main thread before the manager
// exists; afterwards the level is read by every thread without a lock.
#pragma once

#include "logging/logger.h"

namespace zyn::ZynProxy {

inline constexpr const char* kHealthSubComponent = "zyn-proxy";

// The level that gates the health code's statements.
const LogLevelVar& HealthLogLevel();
// Gates them by `level` from now on; `level` lives as long as the process.
void UseHealthLogLevel(const LogLevelVar& level);

}  // namespace zyn::ZynProxy

#define ZYN_HEALTH_LOG(level) \
  ZYN_LOG(::zyn::ZynProxy::HealthLogLevel(), (level)).subcomp(::zyn::ZynProxy::kHealthSubComponent)
