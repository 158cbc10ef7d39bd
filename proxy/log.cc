#include "proxy/log.h"

namespace zyn::ZynProxy {

LogLevelVar proxy_log_level{LibraryLogLevel::INFO};
LogLevelVar cert_monitor_log_level{LibraryLogLevel::INFO};
LogLevelVar management_interface_log_level{LibraryLogLevel::INFO};

}  // namespace zyn::ZynProxy
