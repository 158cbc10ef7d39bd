// zyn::testing::HeldDescriptors: runs the calling process out of file
// descriptors for a test. It lowers the soft descriptor limit to a little
// above the descriptors in use and takes every free one below it (copies of
// /dev/null), leaving `spare` free; the destructor closes them and puts the
// limit back. Descriptors of other threads opened meanwhile count against
// the same limit.
//
// Header-only. One thread uses a HeldDescriptors; one lives at a time.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace zyn::testing {

class HeldDescriptors {
 public:
  // Room left between the descriptors in use and the lowered limit, taken
  // by the copies.
  static constexpr int kHeadroom = 64;

  explicit HeldDescriptors(int spare = 0) {
    if (getrlimit(RLIMIT_NOFILE, &saved_) != 0) throw std::runtime_error("getrlimit failed");
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0) throw std::runtime_error("cannot open /dev/null");
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(null + 1 + kHeadroom);
    if (lowered.rlim_cur > saved_.rlim_cur || setrlimit(RLIMIT_NOFILE, &lowered) != 0) {
      close(null);
      throw std::runtime_error("cannot lower the descriptor limit");
    }
    limit_ = static_cast<int>(lowered.rlim_cur);
    held_.push_back(null);
    for (int fd; (fd = fcntl(null, F_DUPFD_CLOEXEC, 0)) >= 0;) held_.push_back(fd);
    Free(spare);
  }
  ~HeldDescriptors() {
    for (int fd : held_) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  HeldDescriptors(const HeldDescriptors&) = delete;
  HeldDescriptors& operator=(const HeldDescriptors&) = delete;

  // Closes `n` of the held descriptors, the highest first.
  void Free(int n) {
    for (; n > 0 && !held_.empty(); --n) {
      close(held_.back());
      held_.pop_back();
    }
  }
  // The lowered soft limit.
  int limit() const { return limit_; }

 private:
  rlimit saved_{};
  int limit_ = 0;
  std::vector<int> held_;
};

}  // namespace zyn::testing
