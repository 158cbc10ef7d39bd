/*
 * Checks how raw wire priorities fold into the four stream priorities and how those print. The
 * tested values below 64, negatives included, read as low, 64 as normal and larger ones as high,
 * except that exactly 127 is pelorin while 126 and 128 are high.
 */
#include "rpc/wire/stream_priority.h"

#include <gtest/gtest.h>

#include <climits>

namespace zyn::rpc {
namespace {

TEST(StreamPriorityTest, WireToStream) {
  const struct {
    int32_t wire;
    RpcStreamPriority expected;
  } cases[] = {
      {0, RPC_STREAM_PRIORITY_LOW},        {32, RPC_STREAM_PRIORITY_LOW},      {63, RPC_STREAM_PRIORITY_LOW},
      {-1, RPC_STREAM_PRIORITY_LOW},       {INT_MIN, RPC_STREAM_PRIORITY_LOW}, {64, RPC_STREAM_PRIORITY_NORMAL},
      {65, RPC_STREAM_PRIORITY_HIGH},      {96, RPC_STREAM_PRIORITY_HIGH},     {100, RPC_STREAM_PRIORITY_HIGH},
      {126, RPC_STREAM_PRIORITY_HIGH},     {127, RPC_STREAM_PRIORITY_PELORIN}, {128, RPC_STREAM_PRIORITY_HIGH},
      {INT_MAX, RPC_STREAM_PRIORITY_HIGH},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Priority_WireToStream(c.wire), c.expected) << c.wire;
  }
}

// Only the four exact values have a text: 65 converts to high when read from the wire, but cast
// directly it prints as invalid.
TEST(StreamPriorityTest, Texts) {
  const struct {
    int32_t value;
    const char* text;
  } cases[] = {
      {32, "low"},
      {64, "normal"},
      {96, "high"},
      {127, "pelorin"},
      {0, "<RpcStreamPriority::INVALID>"},
      {65, "<RpcStreamPriority::INVALID>"},
      {128, "<RpcStreamPriority::INVALID>"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(RpcStreamPriorityToCStr(static_cast<RpcStreamPriority>(c.value)), c.text) << c.value;
  }
}

}  // namespace
}  // namespace zyn::rpc
