// zyn::system::soak::SoakReport: the soak's figures and its verdict. The
// progress rows are taken while the soak runs (one per interval: time, RSS,
// descriptors, calls so far, faults so far); Print writes them as a table
// with the counts, the faults by kind, the flatness and the verdict.
//
// Pass: every fault was applied and undone (a rotation confirmed by both
// replies); the daemon never crashed and its command socket answered after every
// fault window; every call answered or failed within its deadline (none
// timed out); the daemon answered calls again after the last fault; RSS and
// descriptors flat after warm-up (resource_sampler.h); at the end the
// daemon stops on SIGTERM with status 0 and its stderr holds no sanitizer
// report.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/system/load_clients.h"
#include "bench/system/resource_sampler.h"

namespace zyn::system::soak {

struct ProgressRow {
  double seconds = 0;
  long rss_kb = 0, fds = 0;
  LoadCounts calls;
  long faults = 0;
};

struct SoakReport {
  uint64_t seed = 0;
  double seconds = 0;
  std::vector<ProgressRow> rows;
  LoadCounts calls;
  std::map<std::string, long> faults, fault_errors;
  std::vector<std::string> unhealthy;
  Flatness flatness;
  bool daemon_lost = false;
  bool recovered = false;
  // The daemon's exit status when the soak stopped it (SIGTERM), and the
  // first sanitizer report line of its stderr, if any.
  std::optional<int> exit_status;
  std::string sanitizer;
  std::vector<std::string> failures;  // filled by Judge

  // Fills `failures`; true when there are none.
  bool Judge();
  void Print() const;
};

}  // namespace zyn::system::soak
