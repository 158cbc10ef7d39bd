#include "rpc/wire/rpc_log.h"

namespace zyn {
namespace rpc {

::zyn::LogLevelVar library_log_level{4};

}  // namespace rpc
}  // namespace zyn
