// zyn::rpc::ReconnectPolicy: whether a kept connection is opened again after
// it closes, and the retry policy that spaces the attempts.
//
// A value type owned by each connection keeper (and copied into it from the
// keeper's builder and the connection manager's parameters). The retry
// policy's progress lives in the copy: a copy taken later continues where the
// original stood. Not thread-safe; each owner works on its own copy.
#pragma once

#include <cstdint>

#include "platform/runtime/retry_policy.h"

namespace zyn::rpc {

class ReconnectPolicy {
 public:
  enum ReconnectBehavior : int32_t {
    NO_RECONNECT = 0,
    RECONNECT = 1,
  };

  // Any behaviour other than RECONNECT is kept as NO_RECONNECT.
  ReconnectPolicy(ReconnectBehavior behavior, const zyn::RetryPolicy& retry_policy);

  ReconnectBehavior GetBehavior() const { return behavior_; }

  // The delay before the next attempt in milliseconds; negative once the
  // attempts are spent. Advances the retry policy whatever the behaviour:
  // deciding not to reconnect is the keeper's, by GetBehavior.
  int64_t NextRetryPolicyDelay();

  // Starts the delays again from the first.
  void ResetRetryPolicy();

 private:
  ReconnectBehavior behavior_;
  zyn::RetryPolicy retry_policy_;
};

}  // namespace zyn::rpc
