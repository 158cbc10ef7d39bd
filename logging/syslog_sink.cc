#include "logging/syslog_sink.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "logging/timestamp.h"

namespace zyn::logging {
namespace {

// Target and header state. Constant-initialised so that lines logged during
// other translation units' static initialisation already go to "/dev/log".
// Written only by ConfigureSyslogSink (start-up).
sockaddr_un g_address = {AF_UNIX, "/dev/log"};
socklen_t g_address_length = offsetof(sockaddr_un, sun_path) + sizeof("/dev/log");
char g_host[256] = "-";

std::atomic<int> g_fd{-1};
std::atomic<long> g_timeout_us{1000000};
std::atomic<bool> g_congested{false};

// A datagram smaller than this is not cut further when the socket refuses it
// as too large.
constexpr std::size_t kMinimumCutLength = 512;

void ApplyTimeout(int fd) {
  const long us = g_timeout_us.load(std::memory_order_relaxed);
  timeval tv{};
  tv.tv_sec = us / 1000000;
  tv.tv_usec = us % 1000000;
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The process's one datagram socket, created on first use. Never closed: a
// line in flight on another thread may still be using it.
int GetSocket() {
  int fd = g_fd.load(std::memory_order_acquire);
  if (fd >= 0) return fd;
  const int created = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (created < 0) return -1;
  ApplyTimeout(created);
  int expected = -1;
  if (g_fd.compare_exchange_strong(expected, created, std::memory_order_acq_rel)) {
    return created;
  }
  close(created);
  return expected;
}

// The descriptor was closed behind our back (for example by code that closes
// every descriptor): forget it, without closing a number that may now belong
// to someone else.
void ForgetSocket(int fd) {
  int expected = fd;
  g_fd.compare_exchange_strong(expected, -1, std::memory_order_acq_rel);
}

void CaptureHostName() {
  char name[sizeof g_host] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
    std::strcpy(g_host, "-");
    return;
  }
  // The header field is one token of visible ASCII.
  for (char* p = name; *p; ++p) {
    if (*p <= ' ' || *p > '~') *p = '_';
  }
  std::memcpy(g_host, name, sizeof name);
}

}  // namespace

bool ConfigureSyslogSink(const std::string& socket_path,
                         std::chrono::milliseconds send_timeout) {
  if (socket_path.empty() || socket_path.size() >= sizeof g_address.sun_path) {
    return false;
  }
  std::memset(g_address.sun_path, 0, sizeof g_address.sun_path);
  std::memcpy(g_address.sun_path, socket_path.data(), socket_path.size());
  g_address_length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_path.size() + 1);
  const long us = send_timeout.count() > 0
                      ? static_cast<long>(send_timeout.count()) * 1000
                      : 1;  // zero would mean "wait forever" to the kernel
  g_timeout_us.store(us, std::memory_order_relaxed);
  g_congested.store(false, std::memory_order_relaxed);
  const int fd = g_fd.load(std::memory_order_acquire);
  if (fd >= 0) ApplyTimeout(fd);
  CaptureHostName();
  return true;
}

void SendSyslogLine(int priority, const char* line, std::size_t length,
                    const char* timestamp) noexcept {
  priority &= LOG_PRIMASK | LOG_FACMASK;
  if ((priority & LOG_FACMASK) == 0) priority |= LOG_USER;

  char now[kTimestampBufferSize];
  if (timestamp == nullptr) {
    FormatUtcTimestampNow(now);
    timestamp = now;
  }
  char header[16 + kTimestampBufferSize + sizeof g_host];
  int header_length =
      std::snprintf(header, sizeof header, "<%d>1 %s %s ", priority, timestamp, g_host);
  if (header_length < 0) return;
  if (static_cast<std::size_t>(header_length) >= sizeof header) {
    header_length = sizeof header - 1;
  }

  iovec parts[2];
  parts[0].iov_base = header;
  parts[0].iov_len = static_cast<std::size_t>(header_length);
  parts[1].iov_base = const_cast<char*>(line);
  parts[1].iov_len = length;
  msghdr message{};
  message.msg_name = &g_address;
  message.msg_namelen = g_address_length;
  message.msg_iov = parts;
  message.msg_iovlen = 2;

  int fd = GetSocket();
  for (int attempt = 0; fd >= 0 && attempt < 32; ++attempt) {
    const int flags = g_congested.load(std::memory_order_relaxed) ? MSG_DONTWAIT : 0;
    if (sendmsg(fd, &message, flags) >= 0) {
      if (flags != 0) g_congested.store(false, std::memory_order_relaxed);
      return;
    }
    switch (errno) {
      case EINTR:
        continue;
      case EAGAIN:
        g_congested.store(true, std::memory_order_relaxed);
        return;
      case EMSGSIZE:
        if (parts[1].iov_len <= kMinimumCutLength) return;
        parts[1].iov_len /= 2;
        continue;
      case EBADF:
      case ENOTSOCK:
        ForgetSocket(fd);
        fd = GetSocket();
        continue;
      default:
        // Nobody listening on the path right now (ENOENT, ECONNREFUSED):
        // the next line addresses the path afresh.
        return;
    }
  }
}

void SendSyslogMessage(int priority, const char* format, ...) noexcept {
  char buffer[1024];
  int length = std::snprintf(buffer, sizeof buffer, "ZYN %d - - ", static_cast<int>(getpid()));
  if (length < 0) return;
  va_list args;
  va_start(args, format);
  const int text = std::vsnprintf(buffer + length, sizeof buffer - length, format, args);
  va_end(args);
  if (text < 0) return;
  length += text;
  if (static_cast<std::size_t>(length) >= sizeof buffer) length = sizeof buffer - 1;
  SendSyslogLine(priority, buffer, static_cast<std::size_t>(length));
}

}  // namespace zyn::logging
