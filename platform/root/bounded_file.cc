/*
 * Reads a file in chunks into one string and refuses it once it proves larger than the limit.
 * Failures leave through Fail, which throws with the path in front, after any open descriptor is
 * closed.
 */
#include "platform/root/bounded_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace zyn {
namespace {

[[noreturn]] void Fail(const std::string& path, const std::string& why) { throw std::runtime_error(path + ": " + why); }

std::string TooLarge(size_t limit) { return "larger than the limit of " + std::to_string(limit) + " bytes"; }

}  // namespace

std::string ReadBoundedFile(const std::string& path, size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Fail(path, std::string("cannot open: ") + std::strerror(errno));
  struct stat st {};
  // An early refusal only; when fstat fails or the file is not regular, the loop below still
  // enforces the limit.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<unsigned long long>(st.st_size) > limit) {
    ::close(fd);
    Fail(path, TooLarge(limit));
  }
  // Read one byte past the bound: a file that grew since fstat, or one
  // whose size the kernel does not tell (procfs, a pipe), is caught too.
  std::string text;
  char chunk[16384];
  for (;;) {
    // Never 0, as `text` holds at most `limit` bytes here: with a limit of 20000, a full first
    // read of 16384 leaves 3617 to ask for.
    const size_t want = std::min(sizeof chunk, limit + 1 - text.size());
    const ssize_t n = ::read(fd, chunk, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may change errno.
      const int error = errno;
      ::close(fd);
      Fail(path, std::string("cannot read: ") + std::strerror(error));
    }
    if (n == 0) break;
    text.append(chunk, static_cast<size_t>(n));
    if (text.size() > limit) {
      ::close(fd);
      Fail(path, TooLarge(limit));
    }
  }
  ::close(fd);
  return text;
}

std::string ReadBoundedFileIfExists(const std::string& path, size_t limit) {
  struct stat st {};
  // Only ENOENT counts as absent; after another stat error the open below decides.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::string();
  return ReadBoundedFile(path, limit);
}

}  // namespace zyn
