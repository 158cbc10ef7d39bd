/*
 * Pins the exact text that RpcConnectionOptions and its nested records produce, and checks how a
 * ReconnectPolicy reports its behavior and spends its retry delays. The text tests are tables
 * whose whole strings are compared, so a changed default, separator or field order fails them. The
 * copy tests cover two opposite rules: copied options share one internal record, while a copied
 * policy goes on from the point already reached but counts separately from then on.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "rpc/connection/reconnect_policy.h"
#include "rpc/connection/rpc_connection_options.h"

namespace zyn::rpc {
namespace {

using Internal = RpcConnectionOptions::Internal;
using Gateway = RpcConnectionOptions::Gateway;

// The record is filled in while mutable and handed out as pointer to const, so holders can share
// it but not change it. A false `legacy` and an empty `version` both leave their entry out of the
// text.
std::shared_ptr<const Internal> MakeInternal(bool legacy, std::optional<uint32_t> version) {
  auto internal = std::make_shared<Internal>();
  internal->force_legacy_format = legacy;
  internal->rpc_version = version;
  return internal;
}

TEST(RpcConnectionOptionsTest, NestedRecordTexts) {
  RpcKeepaliveOptions keepalive;
  keepalive.enabled = false;
  // Edge values: the text has to keep the minus sign here, and to print the retry count below as
  // unsigned, where a signed 32-bit conversion would give -1.
  keepalive.max_idle_time = -1;
  keepalive.probe_rsp_timeout = 5;
  keepalive.probe_max_retry = 4294967295u;
  RpcPingOptions ping;
  ping.enabled = true;
  ping.frequency = 15;

  const struct {
    std::string actual;
    const char* expected;
  } cases[] = {
      {RpcKeepaliveOptions().to_string(), "{ enabled:true max_idle_time:60 probe_rsp_timeout:60 probe_max_retry:2}"},
      {keepalive.to_string(), "{ enabled:false max_idle_time:-1 probe_rsp_timeout:5 probe_max_retry:4294967295}"},
      {RpcPingOptions().to_string(), "{ enabled:false frequency:60}"},
      {ping.to_string(), "{ enabled:true frequency:15}"},
      {Gateway(true, true).to_string(), "{endpoint service}"},
      {Gateway(true, false).to_string(), "{endpoint}"},
      {Gateway(false, true).to_string(), "{service}"},
      {Gateway(false, false).to_string(), "{}"},
      {MakeInternal(false, std::nullopt)->to_string(), "{}"},
      {MakeInternal(true, std::nullopt)->to_string(), "{force_legacy_format:true}"},
      {MakeInternal(false, 2)->to_string(), "{rpc_version:2}"},
      {MakeInternal(true, 3)->to_string(), "{force_legacy_format:true rpc_version:3}"},
  };
  // `actual` is a std::string, so this compares contents although `expected` is a plain pointer.
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST(RpcConnectionOptionsTest, Text) {
  const std::string ka = "keepalive:{ enabled:true max_idle_time:60 probe_rsp_timeout:60 probe_max_retry:2}";
  const std::string ping = "ping:{ enabled:false frequency:60}";
  // Optional entries appear around these two parts: gw in front of `mid`, the others between `mid`
  // and `end`. `end` includes the closing brace, so a case that changes a trailing field spells
  // out its own tail.
  const std::string mid = "negotiation_timeout:60 " + ka + " " + ping;
  const std::string end = "log_cooldown_timeout:60 rpc_trace_logging:true trace_latency_threshold:3}";

  const struct {
    std::function<void(RpcConnectionOptions&)> change;
    std::string expected;
  } cases[] = {
      {[](RpcConnectionOptions&) {}, "{" + mid + " " + end},
      {[](RpcConnectionOptions& o) { o.gateway = Gateway(true, false); }, "{gw:{endpoint} " + mid + " " + end},
      {[](RpcConnectionOptions& o) { o.gateway = Gateway(false, false); }, "{gw:{} " + mid + " " + end},
      {[](RpcConnectionOptions& o) { o.gateway = Gateway(true, true); }, "{gw:{endpoint service} " + mid + " " + end},
      {[](RpcConnectionOptions& o) {
         // Zero drops the threshold and the cooldown from the text, while rpc_trace_logging is
         // printed even when false, so one entry is left of the tail.
         o.trace_latency_threshold = 0;
         o.log_cooldown_timeout = 0;
         o.rpc_trace_logging = false;
       },
       "{" + mid + " rpc_trace_logging:false}"},
      {[](RpcConnectionOptions& o) {
         // A negative timeout is printed with its sign. All three parts of `mid` differ from the
         // defaults here, so the case writes them out.
         o.negotiation_timeout = -5;
         o.keepalive.enabled = false;
         o.ping.enabled = true;
         o.ping.frequency = 30;
       },
       "{negotiation_timeout:-5 keepalive:{ enabled:false max_idle_time:60 probe_rsp_timeout:60 "
       "probe_max_retry:2} ping:{ enabled:true frequency:30} " +
           end},
      {[](RpcConnectionOptions& o) {
         // Four entries that the default text lacks, set together to pin their order; rx_window
         // takes the largest 64-bit value, which must come out unsigned.
         o.register_remote_net_endpoint_id = true;
         o.flow_control.rx_window = 18446744073709551615u;
         o.internal = MakeInternal(true, 2);
         o.max_receive_window = 1000;
       },
       "{" + mid +
           " register_remote_net_endpoint_id:true flow_control:{rx_window:18446744073709551615}"
           " internal:{force_legacy_format:true rpc_version:2} max_receive_window:1000 " +
           end},
      {[](RpcConnectionOptions& o) { o.internal = MakeInternal(false, std::nullopt); },
       "{" + mid + " internal:{} " + end},
      {[](RpcConnectionOptions& o) {
         o.gateway = Gateway(false, true);
         o.internal = MakeInternal(false, 1);
         // The cooldown alone is zero here, which shows that the two trailing numbers drop out
         // independently.
         o.log_cooldown_timeout = 0;
         o.trace_latency_threshold = 10;
       },
       "{gw:{service} " + mid + " internal:{rpc_version:1} rpc_trace_logging:true trace_latency_threshold:10}"},
  };
  for (const auto& c : cases) {
    RpcConnectionOptions options;
    c.change(options);
    EXPECT_EQ(options.to_string(), c.expected);
  }
}

TEST(RpcConnectionOptionsTest, CopiesShareTheInternalRecord) {
  RpcConnectionOptions copy;
  {
    // The source is destroyed before the checks, so the record can be reached only through the
    // copy's share in it.
    RpcConnectionOptions options;
    options.internal = MakeInternal(true, 2);
    copy = options;
  }
  ASSERT_TRUE(copy.internal);
  EXPECT_TRUE(copy.internal->force_legacy_format);
  EXPECT_EQ(copy.internal->rpc_version, 2u);
}

TEST(ReconnectPolicyTest, BehaviorIsReconnectOnlyForOne) {
  const zyn::RetryPolicy retry;
  EXPECT_EQ(ReconnectPolicy(ReconnectPolicy::RECONNECT, retry).GetBehavior(), ReconnectPolicy::RECONNECT);
  EXPECT_EQ(ReconnectPolicy(ReconnectPolicy::NO_RECONNECT, retry).GetBehavior(), ReconnectPolicy::NO_RECONNECT);
  // These values match neither enumerator and must read back as NO_RECONNECT.
  for (int32_t value : {2, -1, 100}) {
    EXPECT_EQ(ReconnectPolicy(static_cast<ReconnectPolicy::ReconnectBehavior>(value), retry).GetBehavior(),
              ReconnectPolicy::NO_RECONNECT)
        << value;
  }
}

TEST(ReconnectPolicyTest, DelaysSpendAndResetWhateverTheBehavior) {
  for (auto behavior : {ReconnectPolicy::NO_RECONNECT, ReconnectPolicy::RECONNECT}) {
    // Two delays are available: 100, then 100 * 2.0 = 200. After that the result is negative.
    ReconnectPolicy policy(behavior, zyn::RetryPolicy(100, 1000, 2.0, 2));
    EXPECT_EQ(policy.NextRetryPolicyDelay(), 100);
    EXPECT_EQ(policy.NextRetryPolicyDelay(), 200);
    EXPECT_LT(policy.NextRetryPolicyDelay(), 0);
    // Asked twice, because a spent policy has to stay spent until it is reset.
    EXPECT_LT(policy.NextRetryPolicyDelay(), 0);
    policy.ResetRetryPolicy();
    EXPECT_EQ(policy.NextRetryPolicyDelay(), 100);
  }
}

TEST(ReconnectPolicyTest, CopiesCarryProgress) {
  zyn::RetryPolicy retry(100, 1000, 2.0, 3);
  // Three delays exist, 100, 200 and 400. This spends the first before the policy takes `retry`,
  // so `original` starts at 200.
  retry.NextDelay();
  ReconnectPolicy original(ReconnectPolicy::RECONNECT, retry);
  EXPECT_EQ(original.NextRetryPolicyDelay(), 200);

  ReconnectPolicy copy(original);
  EXPECT_EQ(copy.NextRetryPolicyDelay(), 400);
  EXPECT_LT(copy.NextRetryPolicyDelay(), 0);
  // The original's progress is its own.
  EXPECT_EQ(original.NextRetryPolicyDelay(), 400);

  ReconnectPolicy assigned(ReconnectPolicy::NO_RECONNECT, zyn::RetryPolicy());
  // `original` has spent all its delays by now. Assignment must bring over that state as well as
  // the behavior, so the next delay is negative at once.
  assigned = original;
  EXPECT_EQ(assigned.GetBehavior(), ReconnectPolicy::RECONNECT);
  EXPECT_LT(assigned.NextRetryPolicyDelay(), 0);
}

}  // namespace
}  // namespace zyn::rpc
