// The process's writer to the local system log: one unix datagram per line,
// sent to the syslog socket ("/dev/log" unless configured otherwise).
//
// Each datagram is "<PRI>" followed by an RFC 5424 header ("1", the UTC time
// stamp, the host name) and the line. The record lines of this system
// ("ZYN <pid> - [zyn@32473 ...] text") are the rest of an RFC 5424 message, so
// a syslog daemon that runs its RFC 5424 parser on the socket gets app-name,
// procid and the structured data as fields, and one that reads the socket the
// syslog(3) way still gets the whole line in its message text.
//
// The socket is not connected: every datagram is addressed to the path, so a
// syslog daemon that restarts and binds the path again is found by the next
// line. A datagram waits at most the send time-out for room in the daemon's
// queue; after a time-out the sink stops waiting (drops lines while the queue
// stays full) until a datagram goes through again.
//
// SendSyslogLine and SendSyslogMessage are safe from any thread, take no lock
// and never throw. ConfigureSyslogSink runs at start-up, before other threads
// log (tests call it again between cases).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace zyn::logging {

inline constexpr const char* kDefaultSyslogSocket = "/dev/log";
inline constexpr std::chrono::milliseconds kDefaultSyslogSendTimeout{1000};

// Sends later lines to the unix datagram socket at `socket_path`, waiting at
// most `send_timeout` per datagram, and captures the host name for the
// header. Returns false (and leaves the previous target) when the path does
// not fit a unix socket address.
bool ConfigureSyslogSink(const std::string& socket_path,
                         std::chrono::milliseconds send_timeout);

// Sends `line` at `priority` (a facility or'ed with a severity; a priority
// without facility gets LOG_USER, as syslog(3) gives it). `timestamp` is the
// header's time stamp; null means now. A line too large for one datagram is
// cut to what the socket takes. Failures drop the line silently.
void SendSyslogLine(int priority, const char* line, std::size_t length,
                    const char* timestamp = nullptr) noexcept;

// Formats a plain message (at most 1023 characters of header and text) and
// sends it as "ZYN <pid> - - <message>", a line without structured data.
void SendSyslogMessage(int priority, const char* format, ...) noexcept
    __attribute__((format(printf, 2, 3)));

}  // namespace zyn::logging
