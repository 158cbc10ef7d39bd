// Rsyslogd: a real rsyslogd run as a child with its own configuration,
// sockets and output files in a temp dir, for tests that check what reaches
// a syslog daemon. Two local sockets: "rfc5424.sock" runs the regular parser
// chain (RFC 5424 first, host names expected), "plain.sock" the special
// parser meant for what syslog(3) sends; each writes the fields it parsed,
// "%pri%|%app-name%|%procid%|%msgid%|%hostname%|%structured-data%|%msg%",
// one line per message, to "<input>.log". Used from one test thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "tests/logging/test_support.h"

namespace zyn::logging::testing {

inline constexpr const char* kRsyslogd = "/usr/sbin/rsyslogd";

// True when rsyslogd is installed (tests skip otherwise).
bool RsyslogdInstalled();

class Rsyslogd {
 public:
  explicit Rsyslogd(const TempDir& dir);
  ~Rsyslogd();
  Rsyslogd(const Rsyslogd&) = delete;
  Rsyslogd& operator=(const Rsyslogd&) = delete;

  // Waits (up to ten seconds) until both sockets exist.
  bool Ready() const;
  // The socket path of `input` ("rfc5424" or "plain").
  std::string Socket(const std::string& input) const { return dir_ + "/" + input + ".sock"; }
  // The parsed lines of one input once `count` have been written (or after
  // ten seconds, with fewer).
  std::vector<std::string> Parsed(const std::string& input, std::size_t count) const;
  std::string Errors() const;

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace zyn::logging::testing
