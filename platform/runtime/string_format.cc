#include "platform/runtime/string_format.h"

#include <cstdio>

namespace zyn {

void string_vappend(std::string& out, const char* format, va_list args) {
  // Most texts fit in the slack added here, so one vsnprintf usually does;
  // a longer one is measured by the first call and written by a second.
  constexpr size_t kGuess = 256;
  const size_t old_size = out.size();
  va_list retry;
  va_copy(retry, args);
  out.resize(old_size + kGuess);
  // Writing the terminator at out[out.size()] is allowed; it is '\0'.
  int n = std::vsnprintf(&out[old_size], kGuess + 1, format, args);
  if (n < 0) {
    out.resize(old_size);
  } else if (static_cast<size_t>(n) <= kGuess) {
    out.resize(old_size + static_cast<size_t>(n));
  } else {
    out.resize(old_size + static_cast<size_t>(n));
    std::vsnprintf(&out[old_size], static_cast<size_t>(n) + 1, format, retry);
  }
  va_end(retry);
}

std::string string_vformat(const char* format, va_list args) {
  std::string out;
  string_vappend(out, format, args);
  return out;
}

std::string string_format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = string_vformat(format, args);
  va_end(args);
  return out;
}

void string_append(std::string& out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  string_vappend(out, format, args);
  va_end(args);
}

}  // namespace zyn
