/*
 * Fills a small registry, closes one period, and compares the text that Serialize writes for the
 * finished and the current period. Each value gives one line, its path followed by name=value
 * figures, sorted by path rather than by creation.
 */
#include "platform/metrics/text_serializer.h"

#include <gtest/gtest.h>

#include "platform/metrics/frequency_counter.h"
#include "platform/metrics/historical_latency_counter.h"
#include "platform/metrics/latency_counter.h"
#include "platform/metrics/metric.h"
#include "platform/metrics/unit_counter.h"

namespace zyn::metrics {
namespace {

TEST(TextSerializerTest, SmallRegistry) {
  MetricRegistry registry;
  Metric<UnitCounterT<uint64_t>> rx(registry, "cli/msg/rx");
  Metric<LatencyCounterT> duration(registry, "cli/procedure/duration");
  Metric<HistoricalLatencyCounterT> rtt(registry, "/zyn/rpc/connection/rtt", tags{{"ep", "tcp://127.0.0.1:4096"}});
  // Never updated, so its rate is a fixed 0 and the line can be compared whole.
  Metric<FrequencyCounter> ingress(registry, "/zyn/rpc/connection/queue/ingress");
  ++*rx;
  ++*rx;
  duration->update(10);
  duration->update(30);
  rtt->update(80);
  registry.Collect();
  // Falls after Collect, so the finished period still shows v~last=2 and v~num=2, while the
  // current one shows 3 for both.
  ++*rx;

  TextSerializer previous;
  registry.Serialize(previous, false);
  // Rates depend on the clock; every other figure is fixed.
  EXPECT_EQ(previous.str(),
            "/cli/msg/rx v~last=2 v~num=2 v~min=1 v~max=2 s~num=2 s~min=1 s~max=2\n"
            "/cli/procedure/duration units=\xc2\xb5s s~last=30 v~num=2 v~min=10 v~max=30 s~num=2 "
            "s~min=10 s~max=30 s~sum=40 s~avg=20 s~p95=30 s~p99=30\n"
            "/zyn/rpc/connection/queue/ingress s~num=0 s~rate=0 v~num=0\n"
            "/zyn/rpc/connection/rtt units=\xc2\xb5s v~last=0 s~num=0 s~min=0 s~max=0 s~sum=0 "
            "s~avg=0 v~num=0 v~min=0 v~max=0 v~sum=0 v~avg=0\n"
            "/zyn/rpc/connection/rtt{ep=tcp://127.0.0.1:4096} units=\xc2\xb5s v~last=80 s~num=1 "
            "s~min=80 s~max=80 s~sum=80 s~avg=80 v~num=1 v~min=80 v~max=80 v~sum=80 v~avg=80\n");

  TextSerializer current;
  registry.Serialize(current, true);
  // Only the first line is compared, the one for the counter changed since Collect.
  EXPECT_EQ(current.str().substr(0, current.str().find('\n')),
            "/cli/msg/rx v~last=3 v~num=3 v~min=1 v~max=3 s~num=1 s~min=3 s~max=3");
}

}  // namespace
}  // namespace zyn::metrics
