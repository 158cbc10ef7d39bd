/*
 * Streams each value as one line of text: BeginValue writes the key's path, the statistics append
 * fields that start with a space, and EndValue ends the line. Nothing is held back per value, so
 * the output order is simply the order of the calls.
 */
#include "platform/metrics/text_serializer.h"

#include "platform/metrics/metric_key.h"

namespace zyn::metrics {

void TextSerializer::BeginValue(const MetricKey& key, const MetricValue&) { out_ << key.path(); }

void TextSerializer::EndValue() { out_ << '\n'; }

void TextSerializer::units(const std::string& units) {
  if (!units.empty()) out_ << " units=" << units;
}

void TextSerializer::text(const std::string&) {}

void TextSerializer::last(Scope scope, uint64_t value) { Field(scope, "last", value); }

void TextSerializer::num(Scope scope, uint64_t count) { Field(scope, "num", count); }

void TextSerializer::min_max(Scope scope, uint64_t min, uint64_t max) {
  Field(scope, "min", min);
  Field(scope, "max", max);
}

void TextSerializer::sum(Scope scope, double sum) { Field(scope, "sum", sum); }

void TextSerializer::avg(Scope scope, double avg) { Field(scope, "avg", avg); }

// The number is part of the name, so Field's fixed name does not fit: PERIOD, 95 and 12.5 give "
// s~p95=12.5".
void TextSerializer::percentile(Scope scope, unsigned percent, double value) {
  out_ << ' ' << ScopePrefix(scope) << 'p' << percent << '=' << value;
}

void TextSerializer::twa(Scope scope, uint64_t level, uint64_t changed_at_ms, double integral, double avg) {
  Field(scope, "level", level);
  Field(scope, "changed", changed_at_ms);
  Field(scope, "integral", integral);
  Field(scope, "twa", avg);
}

void TextSerializer::rate(Scope scope, double per_second) { Field(scope, "rate", per_second); }

}  // namespace zyn::metrics
