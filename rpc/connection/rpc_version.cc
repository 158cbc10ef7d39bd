/*
 * Picks a protocol version by merging two descending lists, or by capping a single number.
 */
#include "rpc/connection/rpc_version.h"

#include <algorithm>
#include <functional>
#include <vector>

namespace zyn::rpc {

uint32_t SelectRpcVersion(const google::protobuf::RepeatedField<uint32_t>& peer_versions) {
  static constexpr int32_t kOurs[] = {3, 2, 1};
  std::vector<int32_t> theirs;
  theirs.reserve(static_cast<size_t>(peer_versions.size()));
  // An offer above 2147483647 turns negative here and sorts last, so it never matches.
  for (uint32_t v : peer_versions) theirs.push_back(static_cast<int32_t>(v));
  std::sort(theirs.begin(), theirs.end(), std::greater<int32_t>());

  // Walk both descending lists, dropping whichever candidate is larger.
  size_t i = 0;
  size_t j = 0;
  // For an offer of {5, 2}, 5 is dropped against 3, then 3 against 2, and 2 matches.
  while (i < std::size(kOurs) && j < theirs.size()) {
    if (kOurs[i] > theirs[j]) {
      ++i;
    } else if (theirs[j] > kOurs[i]) {
      ++j;
    } else {
      return static_cast<uint32_t>(kOurs[i]);
    }
  }
  return 0;
}

uint32_t SelectRpcVersion(uint32_t version) { return std::min(version, kMaxSupportedRpcVersion); }

}  // namespace zyn::rpc
