// Test helpers for the logging tests: a private temp dir, a unix datagram
// socket that stands in for the syslog daemon, and a capture of standard
// output. Each helper is used from one test thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace zyn::logging::testing {

using ::zyn::testing::TempDir;

// One datagram as the sink (and syslog(3)) frames it:
// "<PRI>Mmm dd hh:mm:ss TAG: LINE".
struct Datagram {
  int priority = -1;
  std::string timestamp;
  std::string tag;
  std::string line;
  std::string raw;
};

// Splits a datagram; the fields stay empty when the frame is malformed.
Datagram ParseDatagram(const std::string& raw);

// A bound unix datagram socket at `path`, read like a syslog daemon would.
class SyslogReceiver {
 public:
  explicit SyslogReceiver(std::string path);
  ~SyslogReceiver();
  SyslogReceiver(const SyslogReceiver&) = delete;
  SyslogReceiver& operator=(const SyslogReceiver&) = delete;

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  // The next datagram, or nothing when none arrives within `timeout`.
  std::optional<Datagram> Next(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Closes the socket and removes its path (a daemon going away).
  void Close();

 private:
  std::string path_;
  int fd_ = -1;
};

// Sends a marker line through the sink and returns the texts of every
// datagram received before it: what the code under test sent, with no
// waiting for absence. Datagrams of one sender arrive in order.
struct Received {
  std::vector<Datagram> datagrams;
  bool marker_seen = false;
};
Received DrainUntilMarker(SyslogReceiver& receiver);

// Redirects file descriptor 1 to a temp file while alive.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Ends the capture (once) and returns everything written meanwhile.
  std::string Finish();

 private:
  TempDir dir_;
  int saved_ = -1;
  int file_ = -1;
  std::string text_;
};

// The kernel id of the calling thread.
long ThreadId();

// This host's name.
std::string HostName();

// The tag the sink writes: this program's short name.
std::string ProgramName();

}  // namespace zyn::logging::testing
