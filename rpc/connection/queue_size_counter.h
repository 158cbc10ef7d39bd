// zyn::queue::QueueSizeCounterT: the number of items waiting in a queue (or
// in all queues that share the counter), with its range and its
// time-weighted average over the collection period.
//
// Every change of the size (an increment, a subtraction, a decrement by one;
// unsigned arithmetic) counts once in "v~num" and "s~num" with the new size's
// minimum and maximum. The time-weighted average integrates the size over
// steady-clock milliseconds: each change adds the previous size times the
// time it was held, and finishing a record adds the size held since the last
// change up to the finish, so a queue that stayed at 5 for the whole period
// averages 5. The size and the "v~" statistics carry over from period to
// period; a collection or a reset restarts the integral at the current size.
//
// Text form: "v~last, v~num, v~min, v~max, s~num, s~min, s~max, s~twa" (no
// units). Updates are one spin-locked change and one steady-clock read, with
// no allocation. Thread-safe (see zyn::metrics::BaseCounter).
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <type_traits>

#include "platform/metrics/base_counter.h"

namespace zyn::queue {
namespace detail {

struct queue_size_agg {
  using time_point = metrics::MetricValue::Clock::time_point;

  // Field order is the record layout: size, changes and range since creation,
  // changes and range in the period, then the time-weighted entry.
  struct data_t {
    uint64_t v_last;
    uint64_t v_num;
    uint64_t v_min;
    uint64_t v_max;
    uint64_t s_num;
    uint64_t s_min;
    uint64_t s_max;
    uint64_t level;       // size at the last change
    uint64_t changed_ms;  // time of the last change, steady clock
    double integral;      // size times milliseconds, up to changed_ms
    double s_twa;
  };

  // Milliseconds of `t` on the steady clock.
  static uint64_t ToMs(time_point t);

  void init(data_t& current, time_point now);
  // The size is now `size`.
  void change(data_t& d, uint64_t size, time_point now);
  void finish(data_t& d, time_point period_start, time_point now);
  void prepare(data_t& next, const data_t& finished, time_point now);
  void reset(data_t& d, time_point now);
  void format(std::ostream& out, const data_t& d) const;
  void serialize(metrics::Serializer& out, const data_t& d) const;
};

}  // namespace detail

template <typename V = unsigned long>
class QueueSizeCounterT : public metrics::BaseCounter<V, metrics::Aggregation::value_last, detail::queue_size_agg> {
  static_assert(std::is_unsigned_v<V> && sizeof(V) == sizeof(uint64_t),
                "a queue size counter keeps 64-bit unsigned sizes");
  using Base = metrics::BaseCounter<V, metrics::Aggregation::value_last, detail::queue_size_agg>;

 public:
  static constexpr uint64_t kTypeCode = 0x2180001800;

  explicit QueueSizeCounterT(std::string units = std::string()) : Base(kTypeCode, std::move(units)) {}

  static metrics::MetricValuePtr create0() { return metrics::MetricValuePtr(new QueueSizeCounterT()); }

  QueueSizeCounterT& operator++() { return *this += 1; }
  QueueSizeCounterT& operator--() { return *this -= 1; }

  QueueSizeCounterT& operator+=(V n) {
    std::lock_guard<metrics::SpinLock> lock(this->lock_);
    auto& d = this->current_record();
    this->aggregators_.change(d, d.v_last + n, metrics::MetricValue::Clock::now());
    return *this;
  }

  QueueSizeCounterT& operator-=(V n) {
    std::lock_guard<metrics::SpinLock> lock(this->lock_);
    auto& d = this->current_record();
    this->aggregators_.change(d, d.v_last - n, metrics::MetricValue::Clock::now());
    return *this;
  }

  // The current size.
  V size() {
    std::lock_guard<metrics::SpinLock> lock(this->lock_);
    return this->current_record().v_last;
  }
};

}  // namespace zyn::queue
