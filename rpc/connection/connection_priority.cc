/*
 * Maps a connection priority to a string literal, so the returned pointer stays valid and must not
 * be freed.
 */
#include "rpc/connection/connection_priority.h"

namespace zyn::rpc {

const char* ConnectionPriorityToCStr(ConnectionPriority priority) {
  switch (priority) {
    case CONNECTION_PRIORITY_LOW:
      return "low";
    case CONNECTION_PRIORITY_NORMAL:
      return "normal";
    case CONNECTION_PRIORITY_HIGH:
      return "high";
  }
  return "<ConnectionPriority::INVALID>";
}

}  // namespace zyn::rpc
