#include "platform/net/log.h"

namespace zyn::net {

LogLevelVar library_log_level{4};

}  // namespace zyn::net
