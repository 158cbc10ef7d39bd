/*
 * Maps the scope of a statistic to its text prefix.
 */
#include "platform/metrics/serializer.h"

namespace zyn::metrics {

const char* ScopePrefix(Scope scope) { return scope == Scope::PERIOD ? "s~" : "v~"; }

}  // namespace zyn::metrics
