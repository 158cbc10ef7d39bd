/*
 * Checks the delays in milliseconds that RetryPolicy hands out, and its text form. NextDelay both
 * returns a delay and advances the policy, so results depend on how often it was called before; -1
 * means that the attempts are used up.
 */
#include "platform/runtime/retry_policy.h"

#include <gtest/gtest.h>

#include <vector>

namespace zyn {
namespace {

struct DelayCase {
  const char* name;
  RetryPolicy policy;
  std::vector<int64_t> delays;  // NextDelay results from a fresh policy
};

TEST(RetryPolicy, DelaySequences) {
  // The delay starts at the initial value, grows by the factor and is capped at the maximum: 1000,
  // 2000, 4000, then 5000 instead of 8000. The last argument limits how many delays are given.
  // Fractions are cut off, so 225 * 1.5 = 337.5 yields 337.
  const DelayCase cases[] = {
      // What the stub users pass: no retry after the first try.
      {"zero attempts", RetryPolicy(1, 1, 1.0, 0), {-1, -1}},
      {"ccp", RetryPolicy(1000, 5000, 2.0, 3), {1000, 2000, 4000, -1, -1}},
      {"capped", RetryPolicy(1000, 5000, 2.0, 5), {1000, 2000, 4000, 5000, 5000, -1}},
      {"unlimited from -1",
       RetryPolicy(1000, 4000, 2.0, static_cast<uint32_t>(-1)),
       {1000, 2000, 4000, 4000, 4000, 4000}},
      {"single duration", RetryPolicy(5000), {5000, 5000, 5000, 5000}},
      {"chrono duration", RetryPolicy(std::chrono::milliseconds(250)), {250, 250, 250}},
      {"default", RetryPolicy(), {1000, 2000, 4000, 8000, 10000, 10000}},
      {"initial above maximum", RetryPolicy(9000, 3000, 2.0, 2), {3000, 3000, -1}},
      {"fractional factor", RetryPolicy(100, 1000, 1.5, 4), {100, 150, 225, 337, -1}},
      {"negative inputs", RetryPolicy(-5, -5, -2.0, 2), {0, 0, -1}},
  };
  for (const auto& c : cases) {
    // NextDelay changes the policy and the table is const, so each case runs on a copy.
    RetryPolicy p = c.policy;
    std::vector<int64_t> got;
    for (size_t i = 0; i < c.delays.size(); ++i) got.push_back(p.NextDelay());
    EXPECT_EQ(got, c.delays) << c.name;
  }
}

TEST(RetryPolicy, UnlimitedNeverRunsOut) {
  RetryPolicy p(1, 60000, 10.0, RetryPolicy::kUnlimited);
  // The cap is reached at the sixth call (1, 10, 100, 1000, 10000, 60000); the remaining calls
  // show that growth does not overflow into a negative delay.
  for (int i = 0; i < 100000; ++i) ASSERT_GE(p.NextDelay(), 0) << i;
  EXPECT_EQ(p.NextDelay(), 60000);
}

TEST(RetryPolicy, CopyContinuesAndResetStartsOver) {
  RetryPolicy p(1000, 5000, 2.0, 3);
  EXPECT_EQ(p.NextDelay(), 1000);
  RetryPolicy copy = p;
  EXPECT_EQ(copy.NextDelay(), 2000);
  EXPECT_EQ(copy.NextDelay(), 4000);
  EXPECT_EQ(copy.NextDelay(), -1);
  EXPECT_EQ(p.NextDelay(), 2000);  // the original kept its own progress
  copy.Reset();
  EXPECT_EQ(copy.NextDelay(), 1000);
  // Assignment carries progress over: `p` had given two delays and would have returned 4000 next.
  p = copy;
  EXPECT_EQ(p.NextDelay(), 2000);
}

TEST(RetryPolicy, Text) {
  struct Case {
    RetryPolicy policy;
    int advance;
    const char* text;
  };
  const Case cases[] = {
      {RetryPolicy(1000, 5000, 2.0, 3), 0, "{initial:1000ms max:5000ms factor:2 attempts:3 made:0}"},
      {RetryPolicy(1000, 5000, 2.0, 3), 5, "{initial:1000ms max:5000ms factor:2 attempts:3 made:3}"},
      {RetryPolicy(1, 1, 1.0, 0), 1, "{initial:1ms max:1ms factor:1 attempts:0 made:0}"},
      {RetryPolicy(1000, 4000, 2.5, static_cast<uint32_t>(-1)), 2,
       "{initial:1000ms max:4000ms factor:2.5 attempts:unlimited made:2}"},
  };
  for (const auto& c : cases) {
    RetryPolicy p = c.policy;
    // Only delays really given count as made: five calls on three attempts still print made:3.
    for (int i = 0; i < c.advance; ++i) p.NextDelay();
    EXPECT_EQ(p.ToString(), c.text);
  }
}

}  // namespace
}  // namespace zyn
