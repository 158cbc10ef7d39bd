/*
 * Gives each aggregation kind its enumerator's name as a static string, and a fixed marker for a
 * value outside the enum.
 */
#include "platform/metrics/base_counter.h"

namespace zyn::metrics {

const char* AggregationToCStr(Aggregation aggregation) {
  switch (aggregation) {
    case Aggregation::none:
      return "none";
    case Aggregation::value_last:
      return "value_last";
    case Aggregation::sample_last:
      return "sample_last";
  }
  return "<Aggregation::INVALID>";
}

}  // namespace zyn::metrics
