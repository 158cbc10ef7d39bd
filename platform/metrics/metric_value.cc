/*
 * Counts the references to a metric value, which deletes itself when the last one is released, and
 * stamps the start of its collection period in steady-clock ticks.
 */
#include "platform/metrics/metric_value.h"

namespace zyn::metrics {

MetricValue::MetricValue(uint64_t type_code)
    : type_code_(type_code), period_start_(Clock::now().time_since_epoch().count()) {}

MetricValue::~MetricValue() = default;

void MetricValue::add_ref() const { refs_.fetch_add(1, std::memory_order_relaxed); }

void MetricValue::release() const {
  // acq_rel: see MetricKey::release.
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void MetricValue::reset_base() {
  period_start_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

}  // namespace zyn::metrics
