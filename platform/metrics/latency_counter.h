// zyn::metrics::LatencyCounterT: latency statistics of samples (such as the
// time an item waited in a queue, or a command took), with the 95th and 99th
// percentiles of the period.
//
// Percentiles come from a reservoir of at most 512 samples of the period:
// the first 512 are kept; after that the n-th sample replaces a uniformly
// drawn slot j of 0..n-1 when j < 512 (a Mersenne-Twister generator with its
// default seed picks j). The reservoir is sorted and the averages and
// percentiles computed only when a record is finished (collection, or the
// text form of the current record), never on update; an update allocates
// only while the reservoir first grows.
//
// Text form: "units: µs, s~last, v~num, v~min, v~max, s~num, s~min, s~max,
// s~sum, s~avg, s~p95, s~p99". Thread-safe (see BaseCounter).
#pragma once

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "platform/metrics/base_counter.h"

namespace zyn::metrics {

class latency_stats_aggregators {
 public:
  static constexpr size_t kReservoirSize = 512;

  struct data_t {
    uint64_t s_last;
    uint64_t v_num;
    uint64_t v_min;
    uint64_t v_max;
    uint64_t s_num;
    uint64_t s_min;
    uint64_t s_max;
    double s_sum;
    double s_avg;
    double s_p95;
    double s_p99;
  };

  void init(data_t&, MetricValue::Clock::time_point) {}
  void update(data_t& d, uint64_t v);
  void finish(data_t& d, MetricValue::Clock::time_point, MetricValue::Clock::time_point);
  void prepare(data_t& next, const data_t& finished, MetricValue::Clock::time_point);
  void reset(data_t& d, MetricValue::Clock::time_point);
  void format(std::ostream& out, const data_t& d) const;
  void serialize(Serializer& out, const data_t& d) const;

  // The percentile `p` (0.95 for the 95th) of ascending `sorted` samples,
  // interpolated between neighbours; 0 without samples.
  static double Percentile(const std::vector<uint64_t>& sorted, double p);

 private:
  std::vector<uint64_t> reservoir_;
  std::mt19937 random_;
};

class LatencyCounterT : public BaseCounter<unsigned long, Aggregation::sample_last, latency_stats_aggregators> {
 public:
  static constexpr uint64_t kTypeCode = 0x180d80001801;

  explicit LatencyCounterT(std::string units = "\xc2\xb5s") : BaseCounter(kTypeCode, std::move(units)) {}

  static MetricValuePtr create0() { return MetricValuePtr(new LatencyCounterT()); }

  void update(uint64_t sample) {
    std::lock_guard<SpinLock> lock(lock_);
    aggregators_.update(current_record(), sample);
  }
};

}  // namespace zyn::metrics
