// zyn::queue::detail::QueueMetricsT: the QueueMetrics hook that publishes a
// queue's traffic into a metric registry as four children of one key:
// "size" (QueueSizeCounterT), "ingress" and "egress" (FrequencyCounter, items
// entering and leaving) and "duration" (a latency-statistics counter of the
// time each item waited, in microseconds).
//
// The registry holds the values; every hook built on the same key and tag set
// updates the same four counters, so hooks of many queues add up. The hook
// owns references on its keys and values, not the values themselves.
//
// Construction may throw std::runtime_error when a key already holds a value
// of another kind (see zyn::metrics::Metric). The operations may be called
// from any thread; each takes only the counters' spin locks.
#pragma once

#include <cstdint>

#include "platform/metrics/frequency_counter.h"
#include "platform/metrics/metric.h"
#include "platform/metrics/metric_key.h"
#include "platform/metrics/tags.h"
#include "rpc/connection/queue_metrics.h"
#include "rpc/connection/queue_size_counter.h"

namespace zyn::queue::detail {

template <class DurationCounter>
class QueueMetricsT : public QueueMetrics {
 public:
  using SizeMetric = metrics::Metric<QueueSizeCounterT<unsigned long>>;
  using RateMetric = metrics::Metric<metrics::FrequencyCounter>;
  using DurationMetric = metrics::Metric<DurationCounter>;

  QueueMetricsT(metrics::MetricKey& key, const metrics::tags& instance_tags)
      : size_(key, "size", instance_tags),
        ingress_(key, "ingress", instance_tags),
        egress_(key, "egress", instance_tags),
        duration_(key, "duration", instance_tags) {}

  QueueMetricsT(const QueueMetricsT&) = delete;
  QueueMetricsT& operator=(const QueueMetricsT&) = delete;

  void enqueue() override {
    ++*size_;
    ingress_->update();
  }

  void dequeue(int64_t latency_ns) override {
    --*size_;
    egress_->update();
    duration_->update(static_cast<uint64_t>(latency_ns / 1000));
  }

  void reset(uint64_t count) override { *size_ -= count; }

  const SizeMetric& size() const { return size_; }
  const RateMetric& ingress() const { return ingress_; }
  const RateMetric& egress() const { return egress_; }
  const DurationMetric& duration() const { return duration_; }

 private:
  SizeMetric size_;
  RateMetric ingress_;
  RateMetric egress_;
  DurationMetric duration_;
};

}  // namespace zyn::queue::detail
