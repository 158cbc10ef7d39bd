// UTC time stamps of the form "2024-05-01T10:00:00.123Z", the console echo's.
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <ctime>

namespace zyn::logging {

// Room for the longest stamp FormatUtcTimestamp writes, terminator included.
inline constexpr std::size_t kTimestampBufferSize = 40;

// Writes `t` as year-month-day, "T", hours:minutes:seconds, a dot, three
// digits of milliseconds (truncated) and "Z" into `out`, null-terminated.
// Returns the number of characters written, without the terminator.
std::size_t FormatUtcTimestamp(const struct timespec& t, char* out);

// FormatUtcTimestamp of the real-time clock now.
std::size_t FormatUtcTimestampNow(char* out);

}  // namespace zyn::logging
