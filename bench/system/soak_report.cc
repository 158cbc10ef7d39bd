/*
 * Turns the figures of a finished soak into a list of failure reasons and prints them with the
 * tables. Judge rebuilds failures from the other fields, and Print takes its verdict from that
 * list alone. Judge therefore has to run before Print, as an empty list prints as a pass.
 */
#include "bench/system/soak_report.h"

#include <cstdio>

namespace zyn::system::soak {

// Each condition adds its own reason instead of returning at the first, so one run shows all that
// went wrong. Calls that failed with a status are not a reason by themselves; timed-out calls are,
// and so is a run without a single answer.
bool SoakReport::Judge() {
  failures.clear();
  if (daemon_lost) failures.push_back("the daemon's process was gone at a sample (crash)");
  for (const std::string& why : unhealthy) failures.push_back("unhealthy " + why);
  if (calls.timed_out > 0) {
    failures.push_back(std::to_string(calls.timed_out) + " calls neither answered nor failed by deadline + margin");
  }
  // An entry in fault_errors fails the run whatever its count.
  for (const auto& [key, n] : fault_errors) {
    failures.push_back(key + ": " + std::to_string(n) + " times not applied or not undone (see the log)");
  }
  if (calls.answered == 0) failures.push_back("no call was answered");
  if (!recovered) failures.push_back("calls were not answered again after the last fault");
  // Too few samples give this one reason; the two growth checks below are skipped then, because
  // their flags are false without having been measured.
  if (!flatness.judged) failures.push_back("too few samples to judge RSS and descriptors");
  if (flatness.judged && !flatness.rss_flat) failures.push_back("RSS grew after warm-up");
  if (flatness.judged && !flatness.fds_flat) failures.push_back("open descriptors grew after warm-up");
  // An empty exit_status also differs from 0, so a daemon that is still running fails here along
  // with one that ended with another status.
  if (exit_status != std::optional<int>(0)) {
    failures.push_back("the daemon did not stop cleanly on SIGTERM: " +
                       (exit_status ? "status " + std::to_string(*exit_status) : std::string("still running")));
  }
  if (!sanitizer.empty()) failures.push_back("the daemon's stderr: " + sanitizer);
  return failures.empty();
}

void SoakReport::Print() const {
  std::printf("\n== zyn_system_soak: %.0f s, seed %llu\n", seconds, static_cast<unsigned long long>(seed));
  std::printf("%8s %9s %5s %10s %10s %9s %9s %7s\n", "time s", "RSS MiB", "fds", "made", "answered", "failed",
              "timedout", "faults");
  for (const ProgressRow& row : rows) {
    std::printf("%8.0f %9.1f %5ld %10ld %10ld %9ld %9ld %7ld\n", row.seconds, row.rss_kb / 1024.0, row.fds,
                row.calls.made, row.calls.answered, row.calls.failed, row.calls.timed_out, row.faults);
  }
  std::printf("calls: made %ld, answered %ld, failed with a status %ld, timed out %ld; slowest answer %ld ms\n",
              calls.made, calls.answered, calls.failed, calls.timed_out, calls.slowest_answer_ms);
  for (const auto& [status, n] : calls.failures) std::printf("  failed %6ld  %s\n", n, status.c_str());
  long total = 0;
  std::map<std::string, long> by_kind;
  for (const auto& [key, n] : faults) {
    total += n;
    // The kind is the key's text before its first space: "kill hub-a" and "kill hub-b" both add to
    // "kill". A key without a space counts whole.
    by_kind[key.substr(0, key.find(' '))] += n;
  }
  std::printf("faults: %ld;", total);
  for (const auto& [kind, n] : by_kind) std::printf(" %s %ld", kind.c_str(), n);
  std::printf("\n");
  for (const auto& [key, n] : faults) std::printf("  %-22s %ld\n", key.c_str(), n);
  for (const auto& [key, n] : fault_errors) std::printf("  not applied: %-22s %ld\n", key.c_str(), n);
  std::printf("resources: %s\n", flatness.ToString().c_str());
  // The temporary string behind c_str() lives until the end of the full printf expression, so the
  // pointer stays valid for the call.
  std::printf("daemon stop: %s\n",
              exit_status ? ("status " + std::to_string(*exit_status)).c_str() : "no exit (still running)");
  if (failures.empty()) {
    std::printf("SOAK PASS\n");
  } else {
    std::printf("SOAK FAIL\n");
    for (const std::string& why : failures) std::printf("  %s\n", why.c_str());
  }
  std::fflush(stdout);
}

}  // namespace zyn::system::soak
