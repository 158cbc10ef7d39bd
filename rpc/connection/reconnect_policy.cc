/*
 * Holds a reconnect decision and its own copy of a retry policy, forwarding delay requests and
 * resets to that copy.
 */
#include "rpc/connection/reconnect_policy.h"

namespace zyn::rpc {

ReconnectPolicy::ReconnectPolicy(ReconnectBehavior behavior, const zyn::RetryPolicy& retry_policy)
    : behavior_(behavior == RECONNECT ? RECONNECT : NO_RECONNECT), retry_policy_(retry_policy) {}

int64_t ReconnectPolicy::NextRetryPolicyDelay() { return retry_policy_.NextDelay(); }

void ReconnectPolicy::ResetRetryPolicy() { retry_policy_.Reset(); }

}  // namespace zyn::rpc
