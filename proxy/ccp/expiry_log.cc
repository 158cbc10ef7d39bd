/*
 * Defines the shared expiry log level, which starts at INFO.
 */
#include "proxy/ccp/expiry_log.h"

namespace zyn::ZynProxy {

LogLevelVar cert_expiry_log_level{LibraryLogLevel::INFO};

}  // namespace zyn::ZynProxy
