#include "proxy/mpa/util/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "logging/logger.h"

namespace zyn::util {
namespace {

constexpr size_t kChunk = 64 * 1024;

[[noreturn]] void Fail(const std::string& what, const std::string& path, int error) {
  throw std::system_error(error, std::generic_category(), what + " " + path);
}

// Closes the descriptor and removes the temporary file unless released.
class TempFile {
 public:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  int Close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }
  void Keep() { path_.clear(); }

 private:
  int fd_;
  std::string path_;
};

void WriteAll(const TempFile& file, std::string_view contents, const AtomicWriteOptions& options) {
  size_t done = 0;
  while (done < contents.size()) {
    const size_t want = std::min(kChunk, contents.size() - done);
    const ssize_t n = ::write(file.fd(), contents.data() + done, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("cannot write", file.path(), errno);
    }
    done += static_cast<size_t>(n);
    if (options.on_step && done < contents.size() && done <= kChunk) options.on_step(AtomicWriteStep::kPartlyWritten);
  }
}

}  // namespace

void WriteFileAtomically(const std::string& path, std::string_view contents, const AtomicWriteOptions& options) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path target(path);
  // Follow links (also one to a file not written yet) to the file itself.
  for (int hops = 0; fs::is_symlink(target, ec); ++hops) {
    if (hops == 40) Fail("too many links at", path, ELOOP);
    const fs::path next = fs::read_symlink(target, ec);
    if (ec) Fail("cannot resolve link", path, ec.value());
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");

  std::string pattern = (dir / ("." + target.filename().string() + ".tmp.XXXXXX")).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) Fail("cannot create a temporary file for", target.string(), errno);
  TempFile temp(fd, name.data());
  if (options.on_step) options.on_step(AtomicWriteStep::kTempCreated);

  // The new file takes the old one's owner, group and mode. Only a
  // privileged writer can give it another owner; otherwise it stays ours.
  struct stat old {};
  mode_t mode = options.new_file_mode;
  if (::stat(target.c_str(), &old) == 0) {
    if (options.keep_mode) mode = old.st_mode & 07777;
    if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
      if (::fchown(temp.fd(), old.st_uid, old.st_gid) != 0 && errno != EPERM) {
        Fail("cannot set the owner of", temp.path(), errno);
      }
    }
  } else if (errno != ENOENT) {
    Fail("cannot stat", target.string(), errno);
  }
  if (::fchmod(temp.fd(), mode) != 0) Fail("cannot set the mode of", temp.path(), errno);

  WriteAll(temp, contents, options);
  if (::fsync(temp.fd()) != 0) Fail("cannot sync", temp.path(), errno);
  if (temp.Close() != 0) Fail("cannot close", temp.path(), errno);
  if (options.on_step) options.on_step(AtomicWriteStep::kSynced);

  if (::rename(temp.path().c_str(), target.c_str()) != 0) Fail("cannot rename over", target.string(), errno);
  temp.Keep();
  if (options.on_step) options.on_step(AtomicWriteStep::kRenamed);

  // The rename is the write: from here the target holds the new contents,
  // and a reader already sees them. A directory that cannot be synced only
  // leaves the rename less durable across a power loss; reporting that as a
  // failed write would have the caller act on a state the file is not in.
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int sync_error = 0;
  if (dir_fd < 0) {
    sync_error = errno;
  } else {
    if (::fsync(dir_fd) != 0) sync_error = errno;
    ::close(dir_fd);
  }
  if (sync_error != 0) {
    ZYN_LOG(Logger::logLevel, LibraryLogLevel::WARNING)
        .s2comp("mpa-proxy-lib")
        .put("%s was replaced, but its directory %s could not be synced: %s", target.c_str(), dir.c_str(),
             std::strerror(sync_error));
  }
}

void RemoveStaleTemporaries(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path target(path);
  for (int hops = 0; hops < 40 && fs::is_symlink(target, ec); ++hops) {
    const fs::path next = fs::read_symlink(target, ec);
    if (ec) return;
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  // The names mkostemp gives: the prefix and six characters.
  const std::string prefix = "." + target.filename().string() + ".tmp.";
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    std::error_code removed;
    if (fs::remove(it->path(), removed)) {
      ZYN_LOG(Logger::logLevel, LibraryLogLevel::INFO)
          .s2comp("mpa-proxy-lib")
          .put("Removed %s, left by an interrupted write of %s", it->path().c_str(), target.c_str());
    }
  }
}

}  // namespace zyn::util
