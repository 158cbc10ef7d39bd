// zyn::metrics::Serializer: the visitor through which the registry writes out
// its values, one operation per statistic.
//
// MetricRegistry::Serialize brackets each value with BeginValue and EndValue;
// in between, the value hands over its units, its text form and then each
// statistic it keeps, in the order of its text form. `Scope` says whether a
// statistic covers the current collection period ("s~" in texts) or
// everything since the value was created ("v~").
//
// Implementations are used by one thread at a time; the registry calls them
// with no registry lock held but with the value's own lock held, so an
// implementation must not call back into the value it is visiting.
#pragma once

#include <cstdint>
#include <string>

namespace zyn::metrics {

class MetricKey;
class MetricValue;

enum class Scope : uint8_t {
  PERIOD,  // "s~": the collection period
  TOTAL,   // "v~": since the value was created
};

// "s~" or "v~".
const char* ScopePrefix(Scope scope);

class Serializer {
 public:
  virtual ~Serializer() = default;

  // Starts and ends the output of the value held by `key`.
  virtual void BeginValue(const MetricKey& key, const MetricValue& value) = 0;
  virtual void EndValue() = 0;

  // The value's units text, possibly empty; always first.
  virtual void units(const std::string& units) = 0;
  // The value's text form of the record being serialised; always second.
  virtual void text(const std::string& text) = 0;

  // The last value (a gauge's level, or the last sample of the period).
  virtual void last(Scope scope, uint64_t value) = 0;
  // How many updates or events.
  virtual void num(Scope scope, uint64_t count) = 0;
  virtual void min_max(Scope scope, uint64_t min, uint64_t max) = 0;
  virtual void sum(Scope scope, double sum) = 0;
  virtual void avg(Scope scope, double avg) = 0;
  // `percent` is 95 for the 95th percentile.
  virtual void percentile(Scope scope, unsigned percent, double value) = 0;
  // Time-weighted average of a level: the level at its last change, the time
  // of that change (steady clock, ms), the integral of the level over time up
  // to then (level times ms) and the average over the period.
  virtual void twa(Scope scope, uint64_t level, uint64_t changed_at_ms, double integral, double avg) = 0;
  // Events per second.
  virtual void rate(Scope scope, double per_second) = 0;
};

}  // namespace zyn::metrics
