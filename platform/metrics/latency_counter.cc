/*
 * Gathers period and lifetime latency figures in the record, while the samples behind the
 * percentiles sit in a reservoir that belongs to the aggregator set and serves both records.
 * Finish must therefore run before prepare or reset: it stores the percentiles in the record, and
 * the other two empty the reservoir.
 */
#include "platform/metrics/latency_counter.h"

#include <algorithm>

namespace zyn::metrics {

using Clock = MetricValue::Clock;

void latency_stats_aggregators::update(data_t& d, uint64_t v) {
  d.s_last = v;
  UpdateMinMax(++d.v_num, d.v_min, d.v_max, v);
  UpdateMinMax(++d.s_num, d.s_min, d.s_max, v);
  d.s_sum += static_cast<double>(v);
  if (reservoir_.size() < kReservoirSize) {
    reservoir_.push_back(v);
    return;
  }
  // `s_num` already includes this sample, so the 513th draws from 0..512 and is kept with
  // probability 512/513. That keeps every sample of the period equally likely to be in the
  // reservoir.
  const uint64_t j = std::uniform_int_distribution<uint64_t>(0, d.s_num - 1)(random_);
  if (j < kReservoirSize) reservoir_[j] = v;
}

// Takes rank h = (n + 1) * p, counted from 1, and interpolates by its fraction; ranks outside the
// samples clamp to the first or last. For the samples 1..100 and p = 0.95, h is 95.95, so the
// result lies 0.95 of the way from 95 to 96. With four samples h is 4.75, r is 4, and the largest
// is returned.
double latency_stats_aggregators::Percentile(const std::vector<uint64_t>& sorted, double p) {
  const size_t n = sorted.size();
  if (n == 0) return 0.0;
  const double h = static_cast<double>(n + 1) * p;
  const size_t r = static_cast<size_t>(h);
  if (r == 0) return static_cast<double>(sorted.front());
  if (r >= n) return static_cast<double>(sorted.back());
  const double low = static_cast<double>(sorted[r - 1]);
  const double high = static_cast<double>(sorted[r]);
  return low + (h - static_cast<double>(r)) * (high - low);
}

void latency_stats_aggregators::finish(data_t& d, Clock::time_point, Clock::time_point) {
  d.s_avg = d.s_num == 0 ? 0.0 : d.s_sum / static_cast<double>(d.s_num);
  // Sorting in place is harmless in mid-period, since update overwrites a uniformly drawn slot and
  // so does not depend on the order.
  std::sort(reservoir_.begin(), reservoir_.end());
  d.s_p95 = Percentile(reservoir_, 0.95);
  d.s_p99 = Percentile(reservoir_, 0.99);
}

void latency_stats_aggregators::prepare(data_t& next, const data_t& finished, Clock::time_point now) {
  next = finished;
  reset(next, now);
}

void latency_stats_aggregators::reset(data_t& d, Clock::time_point) {
  d.s_last = 0;
  d.s_num = 0;
  d.s_min = 0;
  d.s_max = 0;
  d.s_sum = 0.0;
  d.s_avg = 0.0;
  d.s_p95 = 0.0;
  d.s_p99 = 0.0;
  reservoir_.clear();
}

void latency_stats_aggregators::format(std::ostream& out, const data_t& d) const {
  FieldWriter{out}("s~last", d.s_last)("v~num", d.v_num)("v~min", d.v_min)("v~max", d.v_max)("s~num", d.s_num)(
      "s~min", d.s_min)("s~max", d.s_max)("s~sum", d.s_sum)("s~avg", d.s_avg)("s~p95", d.s_p95)("s~p99", d.s_p99);
}

void latency_stats_aggregators::serialize(Serializer& out, const data_t& d) const {
  out.last(Scope::PERIOD, d.s_last);
  out.num(Scope::TOTAL, d.v_num);
  out.min_max(Scope::TOTAL, d.v_min, d.v_max);
  out.num(Scope::PERIOD, d.s_num);
  out.min_max(Scope::PERIOD, d.s_min, d.s_max);
  out.sum(Scope::PERIOD, d.s_sum);
  out.avg(Scope::PERIOD, d.s_avg);
  out.percentile(Scope::PERIOD, 95, d.s_p95);
  out.percentile(Scope::PERIOD, 99, d.s_p99);
}

}  // namespace zyn::metrics
