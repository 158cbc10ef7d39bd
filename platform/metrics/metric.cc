/*
 * Guards the downcast in GetOrCreateValue: a value of the wrong kind is logged and then thrown, so
 * the cast is never reached.
 */
#include "platform/metrics/metric.h"

#include <stdexcept>
#include <string>

#include "platform/metrics/log.h"

namespace zyn::metrics {

void CheckValueType(const MetricValue* value, uint64_t expected) {
  const uint64_t found = value == nullptr ? 0 : value->type_code();
  // Null is tested separately, since an `expected` of 0 would otherwise match the 0 reported for
  // null.
  if (value != nullptr && found == expected) return;
  ZYN_LOG(library_log_level, LibraryLogLevel::ERROR)
      .s2comp(kLogComponent)
      .tag("errorCode:MXLIB200")
      .put("Metric: wrong value type (%lu != %lu)", static_cast<unsigned long>(found),
           static_cast<unsigned long>(expected));
  throw std::runtime_error("Metric: wrong value type (" + std::to_string(found) + " != " + std::to_string(expected) +
                           ")");
}

}  // namespace zyn::metrics
