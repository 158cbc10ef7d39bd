// JsonEscape: a text as the inside of a JSON string literal, for the JSON
// feature contexts of alarms that embed addresses and names taken from
// configuration files and peers. Quote and backslash are escaped, control
// characters written as \n, \t ... or \u00XX (so the result holds no line
// break); every other byte, UTF-8 sequences included, is copied. Pure; safe
// from any thread.
#pragma once

#include <string>
#include <string_view>

namespace zyn::util {

std::string JsonEscape(std::string_view text);

}  // namespace zyn::util
