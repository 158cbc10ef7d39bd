// zyn::metrics::HistoricalLatencyCounterT: a latency counter that keeps
// statistics both per collection period and since its creation, without
// percentiles. Used for round-trip times in microseconds.
//
// Text form: "units: µs, v~last: …, s~num, s~min, s~max, s~sum, s~avg, v~num,
// v~min, v~max, v~sum, v~avg". Averages are computed when a record is
// finished, not on update. Thread-safe (see BaseCounter).
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "platform/metrics/base_counter.h"

namespace zyn::metrics {

struct historical_latency_aggregators {
  struct data_t {
    uint64_t v_last;
    uint64_t s_num;
    uint64_t s_min;
    uint64_t s_max;
    double s_sum;
    double s_avg;
    uint64_t v_num;
    uint64_t v_min;
    uint64_t v_max;
    double v_sum;
    double v_avg;
  };

  void init(data_t&, MetricValue::Clock::time_point) {}
  void update(data_t& d, uint64_t v);
  void finish(data_t& d, MetricValue::Clock::time_point, MetricValue::Clock::time_point);
  void prepare(data_t& next, const data_t& finished, MetricValue::Clock::time_point);
  void reset(data_t& d, MetricValue::Clock::time_point);
  void format(std::ostream& out, const data_t& d) const;
  void serialize(Serializer& out, const data_t& d) const;
};

class HistoricalLatencyCounterT
    : public BaseCounter<unsigned long, Aggregation::value_last, historical_latency_aggregators> {
 public:
  static constexpr uint64_t kTypeCode = 0xd8000d800;

  explicit HistoricalLatencyCounterT(std::string units = "\xc2\xb5s") : BaseCounter(kTypeCode, std::move(units)) {}

  static MetricValuePtr create0() { return MetricValuePtr(new HistoricalLatencyCounterT()); }

  void update(uint64_t value) {
    std::lock_guard<SpinLock> lock(lock_);
    aggregators_.update(current_record(), value);
  }
};

}  // namespace zyn::metrics
