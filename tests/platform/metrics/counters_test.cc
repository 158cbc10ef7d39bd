/*
 * Feeds known samples to the latency, unit and frequency counters and compares the text they
 * print. An update goes into two sets of figures: those marked s~ cover one period, those marked
 * v~ run on across periods. Calling collect closes the period, after which string(true) prints the
 * new one and string(false) the one just finished. The expected strings therefore depend on the
 * order of the calls before them.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/metrics/frequency_counter.h"
#include "platform/metrics/historical_latency_counter.h"
#include "platform/metrics/latency_counter.h"
#include "platform/metrics/unit_counter.h"

namespace zyn::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

template <class T>
boost::intrusive_ptr<T> Make() {
  // The pointer from create0 lives until the end of this expression, so the new intrusive_ptr
  // takes its own reference before that one goes.
  return boost::intrusive_ptr<T>(static_cast<T*>(T::create0().get()));
}

TEST(HistoricalLatencyCounterTest, PeriodAndTotalStatistics) {
  auto c = Make<HistoricalLatencyCounterT>();
  EXPECT_EQ(c->type_code(), 0xd8000d800u);
  // The bytes c2 b5 are the micro sign in UTF-8. Before the first sample the minimum prints as 0
  // too, not as some starting extreme.
  EXPECT_EQ(c->string(true),
            "units: \xc2\xb5s, v~last: 0, s~num: 0, s~min: 0, s~max: 0, s~sum: 0, s~avg: 0, "
            "v~num: 0, v~min: 0, v~max: 0, v~sum: 0, v~avg: 0");
  c->update(30);
  c->update(10);
  c->update(20);
  EXPECT_EQ(c->string(true),
            "units: \xc2\xb5s, v~last: 20, s~num: 3, s~min: 10, s~max: 30, s~sum: 60, s~avg: 20, "
            "v~num: 3, v~min: 10, v~max: 30, v~sum: 60, v~avg: 20");

  c->collect();
  // The sample 40 is alone in the new period, while the totals go on: 60 + 40 = 100 over 4 samples
  // gives the average 25.
  c->update(40);
  EXPECT_EQ(c->string(true),
            "units: \xc2\xb5s, v~last: 40, s~num: 1, s~min: 40, s~max: 40, s~sum: 40, s~avg: 40, "
            "v~num: 4, v~min: 10, v~max: 40, v~sum: 100, v~avg: 25");
  EXPECT_THAT(c->string(false), HasSubstr("s~num: 3, s~min: 10, s~max: 30"));

  c->reset();
  EXPECT_EQ(c->string(true),
            "units: \xc2\xb5s, v~last: 40, s~num: 0, s~min: 0, s~max: 0, s~sum: 0, s~avg: 0, "
            "v~num: 4, v~min: 10, v~max: 40, v~sum: 100, v~avg: 25");
}

TEST(LatencyCounterTest, Percentiles) {
  struct Case {
    std::vector<uint64_t> samples;
    double p95;
    double p99;
  };
  std::vector<uint64_t> to10, to100, one = {42};
  for (uint64_t i = 1; i <= 10; ++i) to10.push_back(i);
  for (uint64_t i = 100; i >= 1; --i) to100.push_back(i);  // order of arrival does not matter
  // The figures fit a rank of p * (n + 1) with interpolation: for 1..100, 0.95 * 101 = 95.95 lies
  // between the samples 95 and 96. For ten samples 0.95 * 11 = 10.45 is past the end, so the
  // largest is expected.
  const std::vector<Case> cases = {
      {{}, 0, 0},
      {one, 42, 42},
      {to10, 10, 10},
      {to100, 95.95, 99.99},
  };
  for (const Case& c : cases) {
    std::vector<uint64_t> sorted = c.samples;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_NEAR(latency_stats_aggregators::Percentile(sorted, 0.95), c.p95, 1e-9);
    EXPECT_NEAR(latency_stats_aggregators::Percentile(sorted, 0.99), c.p99, 1e-9);
  }

  auto counter = Make<LatencyCounterT>();
  for (uint64_t v : to100) counter->update(v);
  EXPECT_EQ(counter->string(true),
            "units: \xc2\xb5s, s~last: 1, v~num: 100, v~min: 1, v~max: 100, s~num: 100, s~min: 1, "
            "s~max: 100, s~sum: 5050, s~avg: 50.5, s~p95: 95.95, s~p99: 99.99");
}

TEST(LatencyCounterTest, CollectionStartsAnEmptyPeriodAndKeepsTotals) {
  auto c = Make<LatencyCounterT>();
  c->update(5);
  c->update(7);
  c->collect();
  // Unlike in HistoricalLatencyCounterT, the last value belongs to the period here and returns to
  // 0 at collect.
  EXPECT_EQ(c->string(true),
            "units: \xc2\xb5s, s~last: 0, v~num: 2, v~min: 5, v~max: 7, s~num: 0, s~min: 0, "
            "s~max: 0, s~sum: 0, s~avg: 0, s~p95: 0, s~p99: 0");
  EXPECT_THAT(c->string(false), HasSubstr("s~num: 2, s~min: 5, s~max: 7, s~sum: 12, s~avg: 6"));

  // The samples of the finished period no longer feed the percentiles.
  c->update(100);
  EXPECT_THAT(c->string(true), HasSubstr("s~p95: 100, s~p99: 100"));
}

TEST(LatencyCounterTest, ReservoirKeepsBoundedSampleOfLongPeriods) {
  auto c = Make<LatencyCounterT>();
  // 10000 samples of 1..10000: the reservoir's percentiles stay near the true
  // ones (9500.95 and 9900.99) even though only 512 samples are kept.
  for (uint64_t i = 1; i <= 10000; ++i) c->update(i);
  const std::string text = c->string(true);
  EXPECT_THAT(text, HasSubstr("s~num: 10000, s~min: 1, s~max: 10000"));
  const double p95 = std::stod(text.substr(text.find("s~p95: ") + 7));
  // For 512 samples drawn evenly, the p95 has a standard error of about 96, so the bounds lie some
  // five errors below and four above the true figure.
  EXPECT_GT(p95, 9000);
  EXPECT_LT(p95, 9900);
}

TEST(UnitCounterTest, LevelChangesCountAsUpdates) {
  UnitCounterT<uint64_t> c;
  EXPECT_THAT(c.string(true), StartsWith("v~last: "));
  ++c;
  ++c;
  ++c;
  --c;
  // The levels run 1, 2, 3, 2: four updates, with a minimum of 1 because the starting 0 is not a
  // sample.
  EXPECT_EQ(c.string(true), "v~last: 2, v~num: 4, v~min: 1, v~max: 3, s~num: 4, s~min: 1, s~max: 3");
  c.collect();
  c -= 2;
  EXPECT_EQ(c.string(true), "v~last: 0, v~num: 5, v~min: 0, v~max: 3, s~num: 1, s~min: 0, s~max: 0");
  c.update(9);
  c.reset();
  EXPECT_EQ(c.string(true), "v~last: 9, v~num: 6, v~min: 0, v~max: 9, s~num: 0, s~min: 0, s~max: 0");

  UnitCounterT<uint8_t> narrow("items");
  narrow -= 1;  // unsigned: wraps, printed as a number rather than a character
  EXPECT_EQ(narrow.string(true),
            "units: items, v~last: 255, v~num: 1, v~min: 255, v~max: 255, s~num: 1, s~min: 255, "
            "s~max: 255");
}

TEST(FrequencyCounterTest, CountsAndRate) {
  auto c = Make<FrequencyCounter>();
  EXPECT_EQ(c->string(true).substr(0, 9), "s~num: 0,");
  c->update();
  c->update(4);
  c->collect();
  c->update();
  EXPECT_THAT(c->string(true), StartsWith("s~num: 1, s~rate: "));
  EXPECT_THAT(c->string(true), HasSubstr("v~num: 6"));
  const std::string finished = c->string(false);
  // update() counts one event and update(4) four, which makes 5 here; the one after collect brings
  // the total to 6.
  EXPECT_THAT(finished, StartsWith("s~num: 5, s~rate: "));
  const double rate = std::stod(finished.substr(finished.find("s~rate: ") + 8));
  EXPECT_GT(rate, 0.0);  // five events over a period of positive length
}

}  // namespace
}  // namespace zyn::metrics
