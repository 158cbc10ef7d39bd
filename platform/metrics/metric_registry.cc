/*
 * Walks a tree of metric keys depth-first and applies one operation to the values it finds:
 * visiting, writing out, finishing a period or clearing statistics. Serialize, Collect and Reset
 * go through ForEach to the shared walk, while the timer set up by StartCollection runs that walk
 * directly on a root it holds itself.
 */
#include "platform/metrics/metric_registry.h"

#include "platform/metrics/serializer.h"

namespace zyn::metrics {

namespace {

void Walk(const MetricKeyPtr& key, const MetricRegistry::Visitor& visit) {
  // The local pointer holds a reference for the length of the visit, so the value cannot die under
  // the visitor.
  if (MetricValuePtr value = key->value()) visit(*key, *value);
  for (const MetricKeyPtr& inst : key->instances()) Walk(inst, visit);
  for (const MetricKeyPtr& child : key->children()) Walk(child, visit);
}

}  // namespace

std::string MetricRegistry::Options::to_string() const {
  return "MetricRegistry::Options[collection_period=" + std::to_string(collection_period.count()) + "s]";
}

MetricRegistry::MetricRegistry() : root_(new MetricKey(std::string(), std::string(), std::string())) {}

MetricRegistry::~MetricRegistry() { Shutdown(); }

MetricKeyPtr MetricRegistry::key(const std::string& path) { return root_->key(path); }

void MetricRegistry::ForEach(const Visitor& visit) const { Walk(root_, visit); }

void MetricRegistry::Serialize(Serializer& serializer, bool current) const {
  ForEach([&](const MetricKey& key, MetricValue& value) {
    serializer.BeginValue(key, value);
    value.serialize(serializer, current);
    serializer.EndValue();
  });
}

void MetricRegistry::Collect() {
  ForEach([](const MetricKey&, MetricValue& value) { value.collect(); });
}

void MetricRegistry::Reset() {
  ForEach([](const MetricKey&, MetricValue& value) { value.reset(); });
}

void MetricRegistry::StartCollection(TimerFactory& timers, const Options& options) {
  // Cancelling first keeps two schedules from finishing periods side by side. It also means that a
  // period of zero or less ends a running schedule.
  Shutdown();
  if (options.collection_period.count() <= 0) return;
  const int64_t period_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(options.collection_period).count();
  // The callback holds the root itself: a cancelled timer may still fire once
  // on its loop after the registry is gone.
  MetricKeyPtr root = root_;
  collection_timer_ = timers.ScheduleRepeated(
      period_ns, [root] { Walk(root, [](const MetricKey&, MetricValue& value) { value.collect(); }); });
}

void MetricRegistry::Shutdown() {
  // Dropping the handle makes a second call do nothing, so the destructor may follow an explicit
  // Shutdown.
  if (collection_timer_) {
    collection_timer_->Cancel();
    collection_timer_.reset();
  }
}

}  // namespace zyn::metrics
