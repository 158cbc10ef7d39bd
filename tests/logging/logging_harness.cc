/*
 * Gives the logging tests both ends of the logger's output. Start-up is pointed at a
 * SyslogReceiver's path; Next takes one datagram off that socket and ParseDatagram cuts it into
 * fields. DrainUntilMarker sends its marker through the same sink as the code under test, so
 * start-up must have run against the receiver first. StdoutCapture swaps file descriptor 1 itself,
 * so it also catches output that bypasses stdio.
 */
#include "tests/logging/logging_harness.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "logging/syslog_sink.h"

namespace zyn::logging::testing {

namespace {
constexpr const char* kMarker = "--drain-marker--";
}

Datagram ParseDatagram(const std::string& raw) {
  Datagram d;
  d.raw = raw;
  constexpr std::size_t kStamp = 15;  // "Mmm dd hh:mm:ss"
  if (raw.size() < 3 || raw[0] != '<') return d;
  const std::size_t close = raw.find('>');
  // Checks the length before indexing the blank after the stamp. In "<14>Mar  5 10:20:30 prog: x"
  // the bracket is at 3, that blank at 19 and the tag at 20.
  if (close == std::string::npos || raw.size() < close + 1 + kStamp + 1 || raw[close + 1 + kStamp] != ' ') {
    return d;
  }
  const std::size_t tag_begin = close + 1 + kStamp + 1;
  const std::size_t tag_end = raw.find(": ", tag_begin);
  if (tag_end == std::string::npos) return d;
  d.priority = std::atoi(raw.substr(1, close - 1).c_str());
  d.timestamp = raw.substr(close + 1, kStamp);
  d.tag = raw.substr(tag_begin, tag_end - tag_begin);
  d.line = raw.substr(tag_end + 2);
  return d;
}

SyslogReceiver::SyslogReceiver(std::string path) : path_(std::move(path)) {
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
  // bind fails on a path that already exists.
  unlink(path_.c_str());
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("cannot bind " + path_);
  }
}

SyslogReceiver::~SyslogReceiver() { Close(); }

void SyslogReceiver::Close() {
  // Makes a second call, such as the destructor's after an explicit Close, do nothing.
  if (fd_ < 0) return;
  close(fd_);
  fd_ = -1;
  unlink(path_.c_str());
}

std::optional<Datagram> SyslogReceiver::Next(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  // recv discards what does not fit of a datagram, hence 4 MiB.
  std::string buffer(1 << 22, '\0');
  const ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
  if (n < 0) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(n));
  return ParseDatagram(buffer);
}

Received DrainUntilMarker(SyslogReceiver& receiver) {
  SendSyslogMessage(LOG_DEBUG, "%s", kMarker);
  Received received;
  while (auto d = receiver.Next()) {
    if (d->line.size() >= std::strlen(kMarker) &&
        d->line.compare(d->line.size() - std::strlen(kMarker), std::string::npos, kMarker) == 0) {
      received.marker_seen = true;
      break;
    }
    received.datagrams.push_back(*d);
  }
  return received;
}

StdoutCapture::StdoutCapture() {
  // Text buffered earlier would otherwise end up in the capture.
  std::fflush(stdout);
  const std::string file = dir_.Write("stdout", "");
  file_ = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  saved_ = dup(STDOUT_FILENO);
  dup2(file_, STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture() { Finish(); }

std::string StdoutCapture::Finish() {
  if (saved_ < 0) return text_;
  std::fflush(stdout);
  dup2(saved_, STDOUT_FILENO);
  close(saved_);
  saved_ = -1;
  std::string text;
  char chunk[4096];
  // file_ shares its offset with the redirected descriptor, so it stands at the end of what was
  // written.
  lseek(file_, 0, SEEK_SET);
  ssize_t n;
  while ((n = read(file_, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(n));
  close(file_);
  text_ = text;
  return text_;
}

long ThreadId() { return static_cast<long>(syscall(SYS_gettid)); }

std::string ProgramName() { return program_invocation_short_name; }

std::string HostName() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

}  // namespace zyn::logging::testing
