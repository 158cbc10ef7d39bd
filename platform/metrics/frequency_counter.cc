/*
 * Keeps an event count per period beside a running total, and derives the period's rate only when
 * its record is finished. The total crosses from record to record because prepare copies the
 * finished record before clearing the period fields.
 */
#include "platform/metrics/frequency_counter.h"

namespace zyn::metrics {

using Clock = MetricValue::Clock;

// The count stays untouched, so finishing a running period again just recomputes the rate: 30
// events after 4 s give 7.5.
void frequency_aggregators::finish(data_t& d, Clock::time_point period_start, Clock::time_point now) {
  const double seconds = std::chrono::duration<double>(now - period_start).count();
  d.s_rate = seconds > 0.0 ? static_cast<double>(d.s_num) / seconds : 0.0;
}

void frequency_aggregators::prepare(data_t& next, const data_t& finished, Clock::time_point now) {
  next = finished;
  reset(next, now);
}

void frequency_aggregators::reset(data_t& d, Clock::time_point) {
  d.s_num = 0;
  d.s_rate = 0.0;
}

void frequency_aggregators::format(std::ostream& out, const data_t& d) const {
  FieldWriter{out}("s~num", d.s_num)("s~rate", d.s_rate)("v~num", d.v_num);
}

void frequency_aggregators::serialize(Serializer& out, const data_t& d) const {
  out.num(Scope::PERIOD, d.s_num);
  out.rate(Scope::PERIOD, d.s_rate);
  out.num(Scope::TOTAL, d.v_num);
}

}  // namespace zyn::metrics
