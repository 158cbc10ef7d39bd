// The CCP-session reason codes of a closed and of a failed controller
// connection, and the retry backoff of one controller: the tables as the
// session records carry them.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "proxy/ccp/handshake_manager.h"

namespace zyn::ZynProxy {
namespace {

// Checks three pure mappings row by row, each against a table of inputs and expected results, with
// no connection or database involved. Close and failure reasons share one code space and overlap
// only at 19, the fallback, so a new code must be free in both tables.
TEST(SessionReasonTest, CloseReasonsMapToTheirCodesAndTheRestTo19) {
  using R = rpc::CloseReason;
  // The three certificate reasons have no code of their own, and the cast 99 stands for a value
  // outside the listed reasons; both must fall back to 19.
  const std::vector<std::pair<R, uint32_t>> table = {
      {R::UNKNOWN, 19},
      {R::NETWORK_ERROR, 8},
      {R::SETTINGS_TIMEOUT, 10},
      {R::PROTOCOL_ERROR, 9},
      {R::CLOSED_BY_REMOTE, 2},
      {R::CLOSED_BY_USER, 3},
      {R::SHUTDOWN, 11},
      {R::KEEPALIVE_EXPIRED, 6},
      {R::KEEPALIVE_ERROR, 5},
      {R::ACK_STREAM_TIMEOUT, 1},
      {R::STREAM_CONGESTED, 12},
      {R::CONNECTION_CONGESTED, 4},
      {R::VERSION_NOT_SUPPORTED, 13},
      {R::CERTIFICATES_REVOKED, 19},
      {R::CRL_VALIDATION_FAILED, 19},
      {R::SELF_SIGNED_VALIDATION_FAILED, 19},
      {static_cast<R>(99), 19},
  };
  for (const auto& [reason, code] : table) {
    EXPECT_EQ(CloseReasonToSessionReason(reason), code) << static_cast<int>(reason);
  }
}

TEST(SessionReasonTest, FailureReasonsMapToTheirCodesAndTheRestTo19) {
  using K = rpc::ConnectionKeeper;
  // Zero must give 19, so no reason with a code of its own may take the value 0.
  const std::vector<std::pair<K::FailureReason, uint32_t>> table = {
      {K::TIMED_OUT, 14},
      {K::CONNECTION_REFUSED, 15},
      {K::LOCAL_CERTIFICATE_REJECTED, 16},
      {K::PEER_CERTIFICATE_INVALID, 17},
      {K::HOST_UNREACHABLE, 20},
      {K::TLS_ERROR, 18},
      {K::OTHER_ERROR, 19},
      {static_cast<K::FailureReason>(0), 19},
  };
  for (const auto& [reason, code] : table) {
    EXPECT_EQ(FailureReasonToSessionReason(reason), code) << static_cast<int>(reason);
  }
}

TEST(SessionReasonTest, RetriesOfOneControllerBackOffToTheDelay) {
  // The delay doubles from 100 ms and is capped at 5000: retry 6 gives 100 * 2^5 = 3200, retry 7
  // would give 6400 and is cut. The row for 1000 requires the cap to hold where plain doubling
  // would overflow.
  const std::vector<std::pair<uint32_t, int64_t>> table = {
      {0, 0}, {1, 100}, {2, 200}, {3, 400}, {6, 3200}, {7, 5000}, {8, 5000}, {1000, 5000},
  };
  for (const auto& [retries, ms] : table) {
    EXPECT_EQ(VersionMastershipHandshakeManager::RetryBackoffMs(retries), ms) << retries;
  }
}

}  // namespace
}  // namespace zyn::ZynProxy
