// The RPC protocol versions this side speaks (1, 2 and 3) and the choice of a
// version against a peer's offer. Pure functions, thread-safe.
#pragma once

#include <cstdint>

#include <google/protobuf/repeated_field.h>

namespace quorix::zyn::rpc {
// Generated from the quorix.zyn.rpc protocol; declared here so that the
// interfaces need not pull in the generated headers.
enum RpcVersion : int;
}  // namespace quorix::zyn::rpc

namespace zyn::rpc {

inline constexpr uint32_t kMaxSupportedRpcVersion = 3;

// The highest version both in {1, 2, 3} and in `peer_versions` (compared as
// signed 32-bit values); 0 when none is common.
uint32_t SelectRpcVersion(const google::protobuf::RepeatedField<uint32_t>& peer_versions);

// The same choice against the list 1 .. `version`: the smaller of `version`
// and 3, and 0 for 0.
uint32_t SelectRpcVersion(uint32_t version);

}  // namespace zyn::rpc
