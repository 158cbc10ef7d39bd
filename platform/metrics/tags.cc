/*
 * Builds the text that names a metric instance from its tag pairs.
 */
#include "platform/metrics/tags.h"

namespace zyn::metrics {

namespace {

void AppendEscaped(std::string& out, const std::string& text) {
  for (char c : text) {
    if (c == '\\' || c == ',' || c == '=' || c == '{' || c == '}') out += '\\';
    out += c;
  }
}

}  // namespace

// The pairs ("a", "1,2") and ("b", "x") give a=1\,2,b=x; only the unescaped comma separates pairs.
std::string tags::to_string() const {
  std::string out;
  for (const auto& [name, value] : pairs_) {
    if (!out.empty()) out += ',';
    AppendEscaped(out, name);
    out += '=';
    AppendEscaped(out, value);
  }
  return out;
}

}  // namespace zyn::metrics
