// zyn::metrics::MetricValue: the base of every value the registry holds.
//
// A value is counted intrusively (add_ref/release, held by MetricValuePtr)
// and is owned jointly by the key that holds it and by every handle to it;
// it dies with the last reference. It carries the type code of its kind,
// which MetricKey users check before they cast (see metric.h), and the start
// of its current collection period.
//
// The registry may call string, reset, collect and serialize from any thread
// at any time while other threads update the value; every kind guards its own
// state, so all of these are thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include <boost/intrusive_ptr.hpp>

namespace zyn::metrics {

class Serializer;

class MetricValue {
 public:
  using Clock = std::chrono::steady_clock;

  MetricValue(const MetricValue&) = delete;
  MetricValue& operator=(const MetricValue&) = delete;

  // Relaxed increment; release decrement, and the one that reaches zero takes
  // an acquire fence and deletes the value.
  virtual void add_ref() const;
  virtual void release() const;

  // Text form of the current record (brought up to date first) when `current`
  // is true, else of the record of the last finished period.
  virtual std::string string(bool current) = 0;

  uint64_t type_code() const { return type_code_; }
  Clock::time_point period_start() const {
    return Clock::time_point(Clock::duration(period_start_.load(std::memory_order_relaxed)));
  }

  // Clears the period statistics of the current record and starts a new
  // period; statistics since creation are kept.
  void reset() { reset_impl(); }
  // Finishes the current period: its record becomes the previous one and a
  // new period starts.
  void collect() { collect_impl(); }
  // Hands the current record (as it stands, not brought up to date) or the
  // previous one to `serializer`.
  void serialize(Serializer& serializer, bool current) { serialize_impl(serializer, current); }

  uint32_t use_count() const { return refs_.load(std::memory_order_relaxed); }

 protected:
  explicit MetricValue(uint64_t type_code);
  virtual ~MetricValue();

  // A new collection period starts now.
  void reset_base();

  virtual void reset_impl() = 0;
  virtual void collect_impl() = 0;
  virtual void serialize_impl(Serializer& serializer, bool current) = 0;

 private:
  mutable std::atomic<uint32_t> refs_{0};
  const uint64_t type_code_;
  std::atomic<Clock::rep> period_start_;
};

using MetricValuePtr = boost::intrusive_ptr<MetricValue>;

inline void intrusive_ptr_add_ref(const MetricValue* value) { value->add_ref(); }
inline void intrusive_ptr_release(const MetricValue* value) { value->release(); }

}  // namespace zyn::metrics
