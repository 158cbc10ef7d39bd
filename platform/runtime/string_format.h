// printf-style formatting into std::string: zyn::string_format returns the
// text, zyn::string_append appends it. Output of any length is written in full.
//
// A format that the C library rejects (an encoding error) yields no text: an
// empty string from string_format, an unchanged string from string_append.
// Stateless; callable from any thread.
#pragma once

#include <cstdarg>
#include <string>

namespace zyn {

std::string string_format(const char* format, ...) __attribute__((format(printf, 1, 2)));

void string_append(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The va_list forms of the two above; `args` is consumed.
std::string string_vformat(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
void string_vappend(std::string& out, const char* format, va_list args) __attribute__((format(printf, 2, 0)));

}  // namespace zyn
