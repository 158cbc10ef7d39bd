/*
 * Keeps two sets of latency statistics in one record, one for the period and one since creation,
 * both fed by the same update. Averages wait for finish, which derives them from the sums and
 * counts. When periods turn, prepare copies the finished record and clears only the period set, so
 * the lifetime set and the last value carry on.
 */
#include "platform/metrics/historical_latency_counter.h"

namespace zyn::metrics {

using Clock = MetricValue::Clock;

void historical_latency_aggregators::update(data_t& d, uint64_t v) {
  d.v_last = v;
  // The count is raised first because UpdateMinMax takes a count of 1 as the first sample: after a
  // reset, a sample of 40 sets both bounds to 40, and the 0 left by the reset never counts as a
  // minimum.
  UpdateMinMax(++d.s_num, d.s_min, d.s_max, v);
  d.s_sum += static_cast<double>(v);
  UpdateMinMax(++d.v_num, d.v_min, d.v_max, v);
  d.v_sum += static_cast<double>(v);
}

void historical_latency_aggregators::finish(data_t& d, Clock::time_point, Clock::time_point) {
  // Without samples the average is 0 rather than a division by zero.
  d.s_avg = d.s_num == 0 ? 0.0 : d.s_sum / static_cast<double>(d.s_num);
  d.v_avg = d.v_num == 0 ? 0.0 : d.v_sum / static_cast<double>(d.v_num);
}

void historical_latency_aggregators::prepare(data_t& next, const data_t& finished, Clock::time_point now) {
  next = finished;
  reset(next, now);
}

void historical_latency_aggregators::reset(data_t& d, Clock::time_point) {
  d.s_num = 0;
  d.s_min = 0;
  d.s_max = 0;
  d.s_sum = 0.0;
  d.s_avg = 0.0;
}

void historical_latency_aggregators::format(std::ostream& out, const data_t& d) const {
  FieldWriter{out}("v~last", d.v_last)("s~num", d.s_num)("s~min", d.s_min)("s~max", d.s_max)("s~sum", d.s_sum)(
      "s~avg", d.s_avg)("v~num", d.v_num)("v~min", d.v_min)("v~max", d.v_max)("v~sum", d.v_sum)("v~avg", d.v_avg);
}

void historical_latency_aggregators::serialize(Serializer& out, const data_t& d) const {
  out.last(Scope::TOTAL, d.v_last);
  out.num(Scope::PERIOD, d.s_num);
  out.min_max(Scope::PERIOD, d.s_min, d.s_max);
  out.sum(Scope::PERIOD, d.s_sum);
  out.avg(Scope::PERIOD, d.s_avg);
  out.num(Scope::TOTAL, d.v_num);
  out.min_max(Scope::TOTAL, d.v_min, d.v_max);
  out.sum(Scope::TOTAL, d.v_sum);
  out.avg(Scope::TOTAL, d.v_avg);
}

}  // namespace zyn::metrics
