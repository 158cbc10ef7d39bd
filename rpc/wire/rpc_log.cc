/*
 * Holds the RPC log level and formats stream id tails.
 */
#include "rpc/wire/rpc_log.h"

#include <cstdint>
#include <cstdio>

namespace zyn {
namespace rpc {

::zyn::LogLevelVar library_log_level{4};

std::string UuidTail(const boost::uuids::uuid& id) {
  // Six bytes at two digits each, plus the terminating NUL.
  char text[13];
  const uint8_t* bytes = id.data;
  std::snprintf(text, sizeof(text), "%02x%02x%02x%02x%02x%02x", bytes[10], bytes[11], bytes[12], bytes[13], bytes[14],
                bytes[15]);
  return text;
}

}  // namespace rpc
}  // namespace zyn
