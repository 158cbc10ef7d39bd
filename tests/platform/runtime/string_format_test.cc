/*
 * Checks printf-style formatting into a std::string, either as a new string or appended to an
 * existing one, including long output and failed conversions.
 */
#include "platform/runtime/string_format.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <string>

namespace zyn {
namespace {

TEST(StringFormat, StandardConversions) {
  EXPECT_EQ(string_format("id: %u, pr: %s", 7u, "high"), "id: 7, pr: high");
  EXPECT_EQ(string_format("max_idle_time:%ld", static_cast<long>(-60)), "max_idle_time:-60");
  EXPECT_EQ(string_format("0x%04x|%5.2f|%-3c|%%", 5, 3.14159, 'z'), "0x0005| 3.14|z  |%");
  EXPECT_EQ(string_format("%s", ""), "");
  EXPECT_EQ(string_format("%.3s", "abcdef"), "abc");
}

TEST(StringFormat, LongOutputIsNotTruncated) {
  // The brackets add two characters, so the results are 257, 258, 259 and 100002 long.
  for (size_t len : {255u, 256u, 257u, 100000u}) {
    std::string big(len, 'x');
    std::string out = string_format("<%s>", big.c_str());
    ASSERT_EQ(out.size(), len + 2) << len;
    EXPECT_EQ(out, "<" + big + ">");
  }
}

TEST(StringAppend, AppendsKeepingTheExistingText) {
  std::string s = "{";
  string_append(s, "enabled:%s", "true");
  string_append(s, " frequency:%ld", 60L);
  s += "}";
  EXPECT_EQ(s, "{enabled:true frequency:60}");

  std::string prefix(300, 'p');
  std::string out = prefix;
  string_append(out, "%s", std::string(1000, 'q').c_str());
  EXPECT_EQ(out, prefix + std::string(1000, 'q'));
}

TEST(StringFormat, EncodingErrorYieldsNoText) {
  // The C locale has no multibyte form for 0x10ffff, which makes the %ls conversion fail.
  std::setlocale(LC_ALL, "C");
  const wchar_t bad[] = {static_cast<wchar_t>(0x10ffff), 0};
  EXPECT_EQ(string_format("a%lsb", bad), "");
  std::string s = "kept";
  // The "a" comes before the failing conversion, so an unchanged string shows that no partial
  // output was appended.
  string_append(s, "a%lsb", bad);
  EXPECT_EQ(s, "kept");
}

}  // namespace
}  // namespace zyn
