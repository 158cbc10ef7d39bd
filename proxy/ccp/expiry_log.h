// The log level of the node-certificate expiry objects (the connection
// expiry scheduler and the certificate-expiry alarm), whose statements carry
// the sub-component "zyn-proxy". One process-wide atomic, 4 (INFO) at start,
// read by every thread without a lock.
#pragma once

#include "logging/logger.h"

namespace zyn::ZynProxy {

extern LogLevelVar cert_expiry_log_level;

inline constexpr const char* kCertExpirySubComponent = "zyn-proxy";

}  // namespace zyn::ZynProxy

#define ZYN_CERT_EXPIRY_LOG(level)                                               \
  ZYN_LOG(::zyn::ZynProxy::cert_expiry_log_level, ::zyn::LibraryLogLevel::level) \
      .subcomp(::zyn::ZynProxy::kCertExpirySubComponent)
