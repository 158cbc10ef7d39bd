// zyn::metrics::TextSerializer: the plain text form of a registry, one line
// per value:
//
//   /cli/msg/rx v~last=3 v~num=3 v~min=1 v~max=3 s~num=3 s~min=1 s~max=3
//   /zyn/rpc/connection/rtt{ep=tcp://127.0.0.1:4096} units=µs v~last=80 ...
//
// The key's path, then " units=" and the units when there are any, then each
// statistic as " name=value" in the value's order (a minimum and maximum as
// "~min" and "~max", a time-weighted entry as "~twa" with its level, change
// time and integral as "~level", "~changed", "~integral"). Doubles print in
// the standard stream's default notation. The value's own text form is not
// repeated.
//
// One instance serves one thread at a time.
#pragma once

#include <sstream>
#include <string>

#include "platform/metrics/serializer.h"

namespace zyn::metrics {

class TextSerializer : public Serializer {
 public:
  void BeginValue(const MetricKey& key, const MetricValue& value) override;
  void EndValue() override;

  void units(const std::string& units) override;
  void text(const std::string& text) override;
  void last(Scope scope, uint64_t value) override;
  void num(Scope scope, uint64_t count) override;
  void min_max(Scope scope, uint64_t min, uint64_t max) override;
  void sum(Scope scope, double sum) override;
  void avg(Scope scope, double avg) override;
  void percentile(Scope scope, unsigned percent, double value) override;
  void twa(Scope scope, uint64_t level, uint64_t changed_at_ms, double integral, double avg) override;
  void rate(Scope scope, double per_second) override;

  // Everything written so far.
  std::string str() const { return out_.str(); }

 private:
  template <typename T>
  void Field(Scope scope, const char* name, const T& value) {
    out_ << ' ' << ScopePrefix(scope) << name << '=' << value;
  }

  std::ostringstream out_;
};

}  // namespace zyn::metrics
