/*
 * Renders a time as UTC text by breaking it into calendar fields with gmtime_r and writing them
 * one after another as zero-padded decimals.
 */
#include "logging/timestamp.h"

#include <cstdio>

namespace zyn::logging {
namespace {

// Fills the field from its last digit backwards, so 7 at width 3 becomes 007. Digits beyond the
// width are lost from the left; the result points just past the field.
char* PutDigits(char* p, unsigned value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return p + width;
}

}  // namespace

std::size_t FormatUtcTimestamp(const struct timespec& t, char* out) {
  struct tm tm {};
  gmtime_r(&t.tv_sec, &tm);
  const long year = 1900L + tm.tm_year;
  char* p = out;
  if (year >= 0 && year <= 9999) {
    p = PutDigits(p, static_cast<unsigned>(year), 4);
  } else {
    // PutDigits would cut the year 10000 to 0000. An int tm_year gives at most ten digits and a
    // sign, which fits the limit of 16.
    p += std::snprintf(p, 16, "%04ld", year);
  }
  *p++ = '-';
  p = PutDigits(p, static_cast<unsigned>(tm.tm_mon + 1), 2);
  *p++ = '-';
  p = PutDigits(p, static_cast<unsigned>(tm.tm_mday), 2);
  *p++ = 'T';
  p = PutDigits(p, static_cast<unsigned>(tm.tm_hour), 2);
  *p++ = ':';
  p = PutDigits(p, static_cast<unsigned>(tm.tm_min), 2);
  *p++ = ':';
  p = PutDigits(p, static_cast<unsigned>(tm.tm_sec), 2);
  *p++ = '.';
  p = PutDigits(p, static_cast<unsigned>(t.tv_nsec / 1000000) % 1000, 3);
  *p++ = 'Z';
  *p = '\0';
  return static_cast<std::size_t>(p - out);
}

std::size_t FormatUtcTimestampNow(char* out) {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return FormatUtcTimestamp(now, out);
}

}  // namespace zyn::logging
