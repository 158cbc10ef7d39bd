#include "logging/syslog_sink.h"

#include <errno.h>  // program_invocation_short_name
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
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace zyn::logging {
namespace {

// Target. Constant-initialised so that lines logged during other
// translation units' static initialisation already go to "/dev/log". Written
// only by ConfigureSyslogSink (start-up).
sockaddr_un g_address = {AF_UNIX, "/dev/log"};
socklen_t g_address_length = offsetof(sockaddr_un, sun_path) + sizeof("/dev/log");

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

}  // namespace

std::size_t FormatSyslogTimestamp(std::time_t when, char (&out)[kSyslogTimestampSize]) noexcept {
  static constexpr char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm local{};
  if (localtime_r(&when, &local) == nullptr || local.tm_mon < 0 || local.tm_mon > 11) {
    out[0] = '\0';
    return 0;
  }
  const int n = std::snprintf(out, sizeof out, "%s %2d %02d:%02d:%02d", kMonths[local.tm_mon], local.tm_mday,
                              local.tm_hour, local.tm_min, local.tm_sec);
  return n == 15 ? 15 : (out[0] = '\0', 0);
}

bool ConfigureSyslogSink(const std::string& socket_path, std::chrono::milliseconds send_timeout) {
  if (socket_path.empty() || socket_path.size() >= sizeof g_address.sun_path) {
    return false;
  }
  std::memset(g_address.sun_path, 0, sizeof g_address.sun_path);
  std::memcpy(g_address.sun_path, socket_path.data(), socket_path.size());
  g_address_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_path.size() + 1);
  const long us = send_timeout.count() > 0 ? static_cast<long>(send_timeout.count()) * 1000
                                           : 1;  // zero would mean "wait forever" to the kernel
  g_timeout_us.store(us, std::memory_order_relaxed);
  g_congested.store(false, std::memory_order_relaxed);
  const int fd = g_fd.load(std::memory_order_acquire);
  if (fd >= 0) ApplyTimeout(fd);
  return true;
}

void SendSyslogLine(int priority, const char* line, std::size_t length) noexcept {
  priority &= LOG_PRIMASK | LOG_FACMASK;
  if ((priority & LOG_FACMASK) == 0) priority |= LOG_USER;

  // "<PRI>" and the stamp with its blank; then the tag, ": " and the line, as
  // syslog(3) writes them for a process without openlog (tag: the program's
  // short name, no pid).
  char stamp[kSyslogTimestampSize];
  const std::size_t stamp_length = FormatSyslogTimestamp(std::time(nullptr), stamp);
  char header[8 + kSyslogTimestampSize];
  const int header_length = stamp_length > 0 ? std::snprintf(header, sizeof header, "<%d>%s ", priority, stamp)
                                             : std::snprintf(header, sizeof header, "<%d>", priority);
  if (header_length < 0 || static_cast<std::size_t>(header_length) >= sizeof header) return;
  const char* tag = program_invocation_short_name != nullptr ? program_invocation_short_name : "";

  iovec parts[4];
  parts[0].iov_base = header;
  parts[0].iov_len = static_cast<std::size_t>(header_length);
  parts[1].iov_base = const_cast<char*>(tag);
  parts[1].iov_len = std::strlen(tag);
  parts[2].iov_base = const_cast<char*>(": ");
  parts[2].iov_len = 2;
  parts[3].iov_base = const_cast<char*>(line);
  parts[3].iov_len = length;
  iovec& text = parts[3];
  msghdr message{};
  message.msg_name = &g_address;
  message.msg_namelen = g_address_length;
  message.msg_iov = parts;
  message.msg_iovlen = 4;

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
        if (text.iov_len <= kMinimumCutLength) return;
        text.iov_len /= 2;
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

// Short messages are formatted on the stack; a longer one (a start-up message
// quoting a long environment value) gets a heap buffer of its size, so that
// it goes out whole, as syslog(3) sends it.
void SendSyslogMessage(int priority, const char* format, ...) noexcept {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (length >= 0 && static_cast<std::size_t>(length) < sizeof buffer) {
    SendSyslogLine(priority, buffer, static_cast<std::size_t>(length));
  } else if (length >= 0) {
    const std::size_t size = static_cast<std::size_t>(length) + 1;
    char* large = static_cast<char*>(std::malloc(size));
    if (large != nullptr && std::vsnprintf(large, size, format, again) == length) {
      SendSyslogLine(priority, large, static_cast<std::size_t>(length));
    }
    std::free(large);
  }
  va_end(again);
}

}  // namespace zyn::logging
