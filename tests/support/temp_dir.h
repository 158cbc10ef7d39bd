// zyn::testing::TempDir: a fresh directory under $TMPDIR (or /tmp) for one
// test's files and unix socket paths, removed with its content when the
// TempDir goes. Used from one thread.
#pragma once

#include <string>

namespace zyn::testing {

class TempDir {
 public:
  // `prefix` starts the directory's name, so that a leftover tells which
  // tests made it. Throws std::runtime_error when no directory can be made.
  explicit TempDir(const std::string& prefix = "zyn-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` in the directory.
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Writes `content` to the file `name` in the directory; returns its path.
  // Throws std::runtime_error when it cannot be written.
  std::string Write(const std::string& name, const std::string& content) const;
  // For a directory of a fixture kept for the whole process and never
  // destroyed: removes it when the process exits normally.
  void RemoveAtExit() const;

 private:
  std::string path_;
};

}  // namespace zyn::testing
