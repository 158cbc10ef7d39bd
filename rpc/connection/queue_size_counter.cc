/*
 * Maintains one record of a queue's size, range and time-weighted average. Each change charges the
 * old level for the time it was held before storing the new one. At the end of a period, finish
 * divides that integral by the elapsed time, and prepare copies the record and clears its period
 * part.
 */
#include "rpc/connection/queue_size_counter.h"

#include <chrono>

namespace zyn::queue::detail {

uint64_t queue_size_agg::ToMs(time_point t) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

namespace {

// Adds the level held from the last change up to `now_ms` to the integral.
void Advance(queue_size_agg::data_t& d, uint64_t now_ms) {
  // An equal or earlier clock reading adds nothing; the unsigned subtraction below would otherwise
  // wrap.
  if (now_ms <= d.changed_ms) return;
  d.integral += static_cast<double>(d.level) * static_cast<double>(now_ms - d.changed_ms);
  d.changed_ms = now_ms;
}

}  // namespace

void queue_size_agg::init(data_t& current, time_point now) { current.changed_ms = ToMs(now); }

void queue_size_agg::change(data_t& d, uint64_t size, time_point now) {
  d.v_last = size;
  metrics::UpdateMinMax(++d.v_num, d.v_min, d.v_max, size);
  metrics::UpdateMinMax(++d.s_num, d.s_min, d.s_max, size);
  // Runs before level is overwritten, so the elapsed time counts at the old size: 2 held for 10 ms
  // adds 20.
  Advance(d, ToMs(now));
  d.level = size;
}

void queue_size_agg::finish(data_t& d, time_point period_start, time_point now) {
  const uint64_t now_ms = ToMs(now);
  const uint64_t start_ms = ToMs(period_start);
  Advance(d, now_ms);
  // Start and finish in the same millisecond give 0, and the average is then 0 instead of a
  // division by zero.
  const uint64_t elapsed = now_ms > start_ms ? now_ms - start_ms : 0;
  d.s_twa = elapsed == 0 ? 0.0 : d.integral / static_cast<double>(elapsed);
}

void queue_size_agg::prepare(data_t& next, const data_t& finished, time_point now) {
  next = finished;
  reset(next, now);
}

void queue_size_agg::reset(data_t& d, time_point now) {
  d.s_num = 0;
  d.s_min = 0;
  d.s_max = 0;
  d.integral = 0.0;
  d.s_twa = 0.0;
  d.changed_ms = ToMs(now);
}

void queue_size_agg::format(std::ostream& out, const data_t& d) const {
  metrics::FieldWriter{out}("v~last", d.v_last)("v~num", d.v_num)("v~min", d.v_min)("v~max", d.v_max)("s~num", d.s_num)(
      "s~min", d.s_min)("s~max", d.s_max)("s~twa", d.s_twa);
}

void queue_size_agg::serialize(metrics::Serializer& out, const data_t& d) const {
  using metrics::Scope;
  out.last(Scope::TOTAL, d.v_last);
  out.num(Scope::TOTAL, d.v_num);
  out.min_max(Scope::TOTAL, d.v_min, d.v_max);
  out.num(Scope::PERIOD, d.s_num);
  out.min_max(Scope::PERIOD, d.s_min, d.s_max);
  out.twa(Scope::PERIOD, d.level, d.changed_ms, d.integral, d.s_twa);
}

}  // namespace zyn::queue::detail
