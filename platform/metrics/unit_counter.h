// zyn::metrics::UnitCounterT: a level (a count of things, a size) that is set,
// incremented or decremented, with the number of changes and the range it
// took, both since creation and in the current collection period.
//
// Every operation is one update: the new level becomes "v~last" and counts
// once in "v~num" and "s~num" with its minimum and maximum. Unsigned
// arithmetic: decrementing below zero wraps. The level carries over from
// period to period.
//
// Text form: "v~last, v~num, v~min, v~max, s~num, s~min, s~max", preceded by
// the units when there are any. Thread-safe (see BaseCounter).
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <type_traits>

#include "platform/metrics/base_counter.h"

namespace zyn::metrics {

template <typename V>
struct unit_counter_aggregators {
  struct data_t {
    V v_last;
    uint64_t v_num;
    V v_min;
    V v_max;
    uint64_t s_num;
    V s_min;
    V s_max;
  };

  void init(data_t&, MetricValue::Clock::time_point) {}

  void update(data_t& d, V v) {
    d.v_last = v;
    UpdateMinMax(++d.v_num, d.v_min, d.v_max, v);
    UpdateMinMax(++d.s_num, d.s_min, d.s_max, v);
  }

  void finish(data_t&, MetricValue::Clock::time_point, MetricValue::Clock::time_point) {}

  void prepare(data_t& next, const data_t& finished, MetricValue::Clock::time_point now) {
    next = finished;
    reset(next, now);
  }

  void reset(data_t& d, MetricValue::Clock::time_point) {
    d.s_num = 0;
    d.s_min = 0;
    d.s_max = 0;
  }

  void format(std::ostream& out, const data_t& d) const {
    FieldWriter{out}("v~last", uint64_t{d.v_last})("v~num", d.v_num)("v~min", uint64_t{d.v_min})(
        "v~max", uint64_t{d.v_max})("s~num", d.s_num)("s~min", uint64_t{d.s_min})("s~max", uint64_t{d.s_max});
  }

  void serialize(Serializer& out, const data_t& d) const {
    out.last(Scope::TOTAL, d.v_last);
    out.num(Scope::TOTAL, d.v_num);
    out.min_max(Scope::TOTAL, d.v_min, d.v_max);
    out.num(Scope::PERIOD, d.s_num);
    out.min_max(Scope::PERIOD, d.s_min, d.s_max);
  }
};

template <typename V>
class UnitCounterT : public BaseCounter<V, Aggregation::value_last, unit_counter_aggregators<V>> {
  static_assert(std::is_unsigned_v<V> && sizeof(V) <= sizeof(uint64_t),
                "a unit counter's level is an unsigned integer of at most 64 bits");
  using Base = BaseCounter<V, Aggregation::value_last, unit_counter_aggregators<V>>;

 public:
  // One code per level width, so counters of different widths never share a key.
  static constexpr uint64_t kTypeCode = 0x1d8000001800 | (uint64_t{sizeof(V)} << 56);

  explicit UnitCounterT(std::string units = std::string()) : Base(kTypeCode, std::move(units)) {}

  static MetricValuePtr create0() { return MetricValuePtr(new UnitCounterT()); }

  void update(V value) {
    std::lock_guard<SpinLock> lock(this->lock_);
    this->aggregators_.update(this->current_record(), value);
  }
  UnitCounterT& operator+=(V n) {
    std::lock_guard<SpinLock> lock(this->lock_);
    this->aggregators_.update(this->current_record(), static_cast<V>(this->current_record().v_last + n));
    return *this;
  }
  UnitCounterT& operator-=(V n) {
    std::lock_guard<SpinLock> lock(this->lock_);
    this->aggregators_.update(this->current_record(), static_cast<V>(this->current_record().v_last - n));
    return *this;
  }
  UnitCounterT& operator++() { return *this += 1; }
  UnitCounterT& operator--() { return *this -= 1; }
};

}  // namespace zyn::metrics
