// The process's writer to the local system log: one unix datagram per line,
// sent to the syslog socket ("/dev/log" unless configured otherwise).
//
// Each datagram holds exactly what syslog(3) sends for the same call from a
// process that never called openlog: "<PRI>", the local time as
// "Mmm dd hh:mm:ss" (English month, day padded with a blank), a blank, the
// program's short name as tag, a colon, a blank and the line. A stock syslog
// daemon therefore records the program name as the tag and the line, the
// record lines of this system included ("ZYN <pid> - [zyn@32473 ...] text"),
// as the message text.
//
// The socket is not connected: every datagram is addressed to the path, so a
// syslog daemon that restarts and binds the path again is found by the next
// line. A datagram waits at most the send time-out for room in the daemon's
// queue; after a time-out the sink stops waiting (drops lines while the queue
// stays full) until a datagram goes through again. These bounds, and a line
// cut to what one datagram takes, are where the sink differs from syslog(3),
// which waits without bound and drops a line too large for the socket.
//
// SendSyslogLine and SendSyslogMessage are safe from any thread, take no lock
// and never throw. ConfigureSyslogSink runs at start-up, before other threads
// log (tests call it again between cases).
#pragma once

#include <chrono>
#include <cstddef>
#include <ctime>
#include <string>

namespace zyn::logging {

inline constexpr const char* kDefaultSyslogSocket = "/dev/log";
inline constexpr std::chrono::milliseconds kDefaultSyslogSendTimeout{1000};

// Room for the header's time stamp, terminator included.
inline constexpr std::size_t kSyslogTimestampSize = 16;

// Sends later lines to the unix datagram socket at `socket_path`, waiting at
// most `send_timeout` per datagram. Returns false (and leaves the previous
// target) when the path does not fit a unix socket address.
bool ConfigureSyslogSink(const std::string& socket_path, std::chrono::milliseconds send_timeout);

// Writes `when` in local time as syslog(3) stamps its header,
// "Mmm dd hh:mm:ss" (15 characters), into `out`, null-terminated; the month
// is English whatever the locale. Returns the length, 0 when the time cannot
// be broken down.
std::size_t FormatSyslogTimestamp(std::time_t when, char (&out)[kSyslogTimestampSize]) noexcept;

// Sends `line` at `priority` (a facility or'ed with a severity; a priority
// without facility gets LOG_USER, as syslog(3) gives it) with the header
// described above, stamped now. A line too large for one datagram is cut to
// what the socket takes. Failures drop the line silently.
void SendSyslogLine(int priority, const char* line, std::size_t length) noexcept;

// Formats a message as syslog(3) formats its arguments and sends it: the
// start-up messages and the logger's own failures, which are plain texts.
void SendSyslogMessage(int priority, const char* format, ...) noexcept __attribute__((format(printf, 2, 3)));

}  // namespace zyn::logging
