/*
 * Decides whether a stream may be created by checking its receive window against the connection's
 * local flow-control setting.
 */
#include "rpc/connection/flow_control.h"

#include <cinttypes>

#include "rpc/connection/connection.h"
#include "rpc/wire/rpc_log.h"
#include "rpc/wire/status.h"

namespace zyn::rpc::flowcontrol {

bool IsConnectionAcceptStreamWithWindow(const std::shared_ptr<Connection>& connection, uint64_t rx_window) {
  // Without local flow control the window is not looked at, so 0 passes here; with it, 0 is logged
  // and refused while 1 is accepted.
  if (!connection->IsLocalFlowControlEnabled()) return true;
  if (IsFlowControlEnabledForWindow(rx_window)) return true;
  ZYN_RPC_LOG(zyn::ERROR)
      .tag("errorCode:RPC57")
      .put("StreamFlowControl configuration coherence check failed (stream receive window %" PRIu64
           "), stream won't be created",
           rx_window);
  return false;
}

}  // namespace zyn::rpc::flowcontrol
