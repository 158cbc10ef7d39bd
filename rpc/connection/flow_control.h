// The flow-control window test, and the stream flow-control coherence check
// that connections and the stub factory run before a stream is created.
// Thread-safe.
#pragma once

#include <cstdint>
#include <memory>

namespace zyn::rpc {

class Connection;

namespace flowcontrol {

// A receive window of 0 means flow control is off.
inline bool IsFlowControlEnabledForWindow(uint64_t rx_window) { return rx_window != 0; }

// Whether a stream with receive window `rx_window` may be created on
// `connection`: always on a connection without local flow control; with it,
// only for a non-zero window. A refusal is logged (RPC57).
bool IsConnectionAcceptStreamWithWindow(const std::shared_ptr<Connection>& connection, uint64_t rx_window);

}  // namespace flowcontrol
}  // namespace zyn::rpc
