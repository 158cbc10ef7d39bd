// zyn::metrics::FrequencyCounter: counts events and turns them into a rate.
//
// The rate of a period is its event count divided by the period's length in
// seconds, measured on the steady clock from the period's start to its finish
// (the collection, or the text form of the current record, which shows the
// rate so far). A period of zero length has rate 0.
//
// Text form: "s~num, s~rate, v~num" (events in the period, events per
// second, events since creation), preceded by the units when there are any.
// Counting is a spin-locked increment with no allocation. Thread-safe (see
// BaseCounter).
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "platform/metrics/base_counter.h"

namespace zyn::metrics {

struct frequency_aggregators {
  struct data_t {
    uint64_t s_num;
    double s_rate;
    uint64_t v_num;
  };

  void init(data_t&, MetricValue::Clock::time_point) {}
  void finish(data_t& d, MetricValue::Clock::time_point period_start, MetricValue::Clock::time_point now);
  void prepare(data_t& next, const data_t& finished, MetricValue::Clock::time_point);
  void reset(data_t& d, MetricValue::Clock::time_point);
  void format(std::ostream& out, const data_t& d) const;
  void serialize(Serializer& out, const data_t& d) const;
};

class FrequencyCounter : public BaseCounter<uint64_t, Aggregation::none, frequency_aggregators> {
 public:
  static constexpr uint64_t kTypeCode = 0x2080000000;

  explicit FrequencyCounter(std::string units = std::string()) : BaseCounter(kTypeCode, std::move(units)) {}

  static MetricValuePtr create0() { return MetricValuePtr(new FrequencyCounter()); }

  // Counts `events` events (one unless told).
  void update(uint64_t events = 1) {
    std::lock_guard<SpinLock> lock(lock_);
    data_t& d = current_record();
    d.s_num += events;
    d.v_num += events;
  }
};

}  // namespace zyn::metrics
