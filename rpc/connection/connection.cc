/*
 * Counts the holders of a connection under a mutex and ties a deferred close to that count. The
 * step from 1 to 0 stores a new timer handle, and the step from 0 to 1 takes it out again. The
 * receive hooks are neutral defaults for an implementation to override.
 */
#include "rpc/connection/connection.h"

#include "rpc/wire/rpc_log.h"

namespace zyn::rpc {

Connection::Connection(uint32_t id, ConnectionPriority priority) : id_(id), priority_(priority) {}

Connection::~Connection() {
  TimerHandle pending;
  std::lock_guard<std::mutex> lock(hold_mutex_);
  pending.swap(deferred_close_);
}

void Connection::OnRxMsgQueued() {}
void Connection::OnRxMsgDequeued() {}
void Connection::OnRxMsgConsumed(const ZynRpcMessage&) {}
bool Connection::IsLocalFlowControlEnabled() const { return false; }
bool Connection::IsFlowControlGlobalFlagSet() const { return false; }

void Connection::Retain() {
  // Declared before the lock guard, so it is destroyed after the mutex is released: the old timer
  // handle is dropped outside hold_mutex_.
  TimerHandle cancelled;
  std::lock_guard<std::mutex> lock(hold_mutex_);
  if (hold_count_++ == 0) cancelled.swap(deferred_close_);
}

void Connection::Unretain() {
  TimerHandle replaced;
  std::lock_guard<std::mutex> lock(hold_mutex_);
  if (hold_count_ == 0) {
    // A wrap to 2^32 - 1 would leave the connection held for ever.
    ZYN_RPC_LOG(zyn::ERROR).put("Connection[%u] Unretain without a matching Retain - ignored", id_);
    return;
  }
  if (--hold_count_ == 0) {
    replaced = std::move(deferred_close_);
    deferred_close_ = ScheduleClose();
  }
}

uint32_t Connection::hold_count() const {
  std::lock_guard<std::mutex> lock(hold_mutex_);
  return hold_count_;
}

}  // namespace zyn::rpc
