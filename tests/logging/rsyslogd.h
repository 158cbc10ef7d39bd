// Rsyslogd: a real rsyslogd run as a child with a stock input configuration
// and its socket and output files in a temp dir, for tests that check what
// reaches a syslog daemon. Its local input is imuxsock's system socket with
// every parsing option at its default, only moved to "log" in the temp dir.
// Every message goes to "syslog" in the stock file format
// (RSYSLOG_FileFormat) and to "fields" as the properties rsyslog parsed,
// "%pri%|%programname%|%syslogtag%|%msg%", one line per message. Used from
// one test thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "tests/logging/logging_harness.h"

namespace zyn::logging::testing {

inline constexpr const char* kRsyslogd = "/usr/sbin/rsyslogd";

// True when rsyslogd is installed (tests skip otherwise).
bool RsyslogdInstalled();

class Rsyslogd {
 public:
  // `extra_conf`: more configuration after the stock part (further inputs,
  // templates, rulesets and actions).
  explicit Rsyslogd(const TempDir& dir, const std::string& extra_conf = "");
  ~Rsyslogd();
  Rsyslogd(const Rsyslogd&) = delete;
  Rsyslogd& operator=(const Rsyslogd&) = delete;

  // The path of its local socket.
  std::string socket() const { return dir_ + "/log"; }
  // Waits (up to ten seconds) until the socket exists.
  bool Ready() const;
  // The lines of one output file ("syslog", "fields" or one `extra_conf`
  // writes in the temp dir) once `count` have
  // been written (or after ten seconds, with fewer).
  std::vector<std::string> Written(const std::string& file, std::size_t count) const;
  std::string Errors() const;
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace zyn::logging::testing
