/*
 * Measures how close the process is to its soft descriptor limit and keeps count of a listener's
 * refusals. The limit is read anew at each check, so a change at run time takes effect.
 * DescriptorShortage probes before a connection is taken, InDescriptorReserve judges a descriptor
 * already taken, and both draw the same boundary.
 */
#include "platform/net/descriptor_reserve.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zyn::net {

namespace {

// The soft descriptor limit; 0 when there is none to keep below.
uint64_t SoftLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return limit.rlim_cur;
}

}  // namespace

// A limit of 256 gives 32, 1024 gives 128 cut to 64, and 40 gives 5 raised to 8.
uint64_t DescriptorReserve(uint64_t limit) { return std::clamp<uint64_t>(limit / 8, 8, 64); }

std::string DescriptorShortage(int fd) {
  const int lowest = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (lowest < 0) return std::strerror(errno);
  close(lowest);
  const uint64_t limit = SoftLimit();
  if (limit == 0) return std::string();
  const uint64_t reserve = DescriptorReserve(limit);
  // Adding the reserve instead of subtracting it avoids unsigned wraparound when the limit is
  // smaller than the reserve. With limit 1024, descriptor 959 passes and 960 does not.
  if (static_cast<uint64_t>(lowest) + reserve < limit) return std::string();
  return "descriptor " + std::to_string(lowest) + " is the lowest free of " + std::to_string(limit) + "; the last " +
         std::to_string(reserve) + " are kept for the process itself";
}

bool InDescriptorReserve(int fd) {
  const uint64_t limit = SoftLimit();
  return fd >= 0 && limit != 0 && static_cast<uint64_t>(fd) + DescriptorReserve(limit) >= limit;
}

bool IsDescriptorShortage(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category() && ec.category() != boost::system::generic_category()) {
    return false;
  }
  const int value = ec.value();
  return value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM;
}

bool AcceptPause::Refuse() {
  // Only the first refusal sets the start time, so the episode's length runs from there.
  if (refusals_++ != 0) return false;
  since_ = std::chrono::steady_clock::now();
  return true;
}

AcceptPause::Episode AcceptPause::Resume() {
  Episode episode;
  if (refusals_ == 0) return episode;
  episode.refusals = refusals_;
  episode.length = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since_);
  refusals_ = 0;
  return episode;
}

}  // namespace zyn::net
