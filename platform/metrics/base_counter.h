// zyn::metrics::BaseCounter: the frame of every counter kind.
//
// A counter keeps two records of statistics: the current one, which updates
// go into, and the previous one, the last finished collection period. A
// collection finishes the current record (averages, percentiles), starts a new
// period and turns the records round: the finished record becomes the
// previous one and the old previous one, prepared from it, the new current.
// Every update, collection, reset, text form and serialisation holds the
// counter's spin lock for its whole duration, so the counter is thread-safe.
//
// What the records hold and how they change is the aggregator set's:
// `Aggregators` is a class instantiated once per counter (so it may keep
// state of its own, such as a sample reservoir) with a nested `data_t`, the
// record, and these members, all called with the lock held:
//
//   void init(data_t& current, Clock::time_point now);
//   void finish(data_t& record, Clock::time_point period_start,
//               Clock::time_point now);
//   void prepare(data_t& next, const data_t& finished, Clock::time_point now);
//   void reset(data_t& current, Clock::time_point now);
//   void format(std::ostream& out, const data_t& record) const;
//   void serialize(Serializer& out, const data_t& record) const;
//
// `format` writes the fields as "name: value" joined by ", "; `serialize`
// hands them to the serializer in the same order. A kind derives from
// BaseCounter, gives its type code and its units, and adds its update
// operations, which take `lock_` and change `current_record()`.
#pragma once

#include <cstdint>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>

#include "platform/metrics/metric_value.h"
#include "platform/metrics/serializer.h"
#include "platform/metrics/spin_lock.h"

namespace zyn::metrics {

// What the "last" field of a kind means.
enum class Aggregation : uint8_t {
  none,         // no last field (a frequency counter)
  value_last,   // a level that carries over from period to period
  sample_last,  // the last sample of the period, cleared at collection
};

const char* AggregationToCStr(Aggregation aggregation);

template <typename V, Aggregation A, typename Aggregators>
class BaseCounter : public MetricValue {
 public:
  using value_type = V;
  using aggregators_type = Aggregators;
  using data_t = typename Aggregators::data_t;
  static constexpr Aggregation kAggregation = A;

  const std::string& units() const { return units_; }

  std::string string(bool current) override {
    std::lock_guard<SpinLock> lock(lock_);
    if (current) aggregators_.finish(data_[current_], period_start(), Clock::now());
    return Format(current ? data_[current_] : data_[previous_]);
  }

 protected:
  BaseCounter(uint64_t type_code, std::string units) : MetricValue(type_code), units_(std::move(units)) {
    aggregators_.init(data_[current_], Clock::now());
  }

  void reset_impl() override {
    std::lock_guard<SpinLock> lock(lock_);
    reset_base();
    aggregators_.reset(data_[current_], Clock::now());
  }

  void collect_impl() override {
    std::lock_guard<SpinLock> lock(lock_);
    const Clock::time_point now = Clock::now();
    aggregators_.finish(data_[current_], period_start(), now);
    reset_base();
    aggregators_.prepare(data_[previous_], data_[current_], now);
    std::swap(current_, previous_);
  }

  void serialize_impl(Serializer& out, bool current) override {
    std::lock_guard<SpinLock> lock(lock_);
    const data_t& record = current ? data_[current_] : data_[previous_];
    out.units(units_);
    out.text(Format(record));
    aggregators_.serialize(out, record);
  }

  // The record that updates go into; only with `lock_` held.
  data_t& current_record() { return data_[current_]; }

  SpinLock lock_;
  const std::string units_;
  data_t data_[2]{};
  uint8_t current_ = 0;
  uint8_t previous_ = 1;
  Aggregators aggregators_;

 private:
  std::string Format(const data_t& record) const {
    std::ostringstream out;
    if (!units_.empty()) out << "units: " << units_ << ", ";
    aggregators_.format(out, record);
    return out.str();
  }
};

// Writes "name: value" fields joined by ", " for the aggregator sets' format.
class FieldWriter {
 public:
  explicit FieldWriter(std::ostream& out) : out_(out) {}

  template <typename T>
  FieldWriter& operator()(const char* name, const T& value) {
    if (!first_) out_ << ", ";
    first_ = false;
    out_ << name << ": " << value;
    return *this;
  }

 private:
  std::ostream& out_;
  bool first_ = true;
};

// Shared by the aggregator sets: the running minimum and maximum of a count
// of updates `num` that already includes `v`.
template <typename T, typename V>
inline void UpdateMinMax(uint64_t num, T& min, T& max, V v) {
  if (num == 1) {
    min = max = v;
  } else {
    if (v < min) min = v;
    if (v > max) max = v;
  }
}

}  // namespace zyn::metrics
