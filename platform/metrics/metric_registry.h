// zyn::metrics::MetricRegistry: the tree of metric keys of one event loop and
// the values they hold.
//
// Paths are '/'-separated names under one root; "/zyn/rpc/connection" and
// "zyn/rpc/connection" name the same key. Values are enumerated depth-first:
// a key's own value, then its instances in tag-text order, then its children
// in name order.
//
// Collection: every value keeps two records, the current period's and the
// last finished one. Collect() finishes the period of every value; with
// StartCollection the registry does so itself once per collection period on
// the given timer factory's loop. Without it, periods last until someone calls
// Collect() or Reset().
//
// Thread-safe: keys, values, enumeration, collection and serialisation may be
// used from any thread at once. Shutdown and the destructor must not race
// with StartCollection.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "platform/metrics/metric_key.h"
#include "platform/metrics/metric_value.h"
#include "platform/runtime/timer.h"

namespace zyn::metrics {

class Serializer;

class MetricRegistry {
 public:
  struct Options {
    // Period of the automatic collection; zero or less means none.
    std::chrono::seconds collection_period{60};

    std::string to_string() const;
  };

  using Visitor = std::function<void(const MetricKey& key, MetricValue& value)>;

  MetricRegistry();
  ~MetricRegistry();

  MetricRegistry(const MetricRegistry&) = delete;
  MetricRegistry& operator=(const MetricRegistry&) = delete;

  // The key at `path`, created with its ancestors when missing.
  MetricKeyPtr key(const std::string& path);
  MetricKey& root() { return *root_; }

  // Calls `visit` for every key that holds a value, in enumeration order.
  // Keys and values created meanwhile may or may not be visited.
  void ForEach(const Visitor& visit) const;

  // Every value, in enumeration order, between BeginValue and EndValue.
  void Serialize(Serializer& serializer, bool current) const;

  // Finishes the collection period of every value.
  void Collect();
  // Clears the period statistics of every value.
  void Reset();

  // Collects every `options.collection_period` on `timers`' loop until
  // Shutdown; replaces an earlier schedule.
  void StartCollection(TimerFactory& timers, const Options& options);
  // Stops the automatic collection; keys and values stay usable.
  void Shutdown();

 private:
  MetricKeyPtr root_;
  TimerHandle collection_timer_;
};

}  // namespace zyn::metrics
