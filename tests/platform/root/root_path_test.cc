/*
 * Checks how RootPath() combines ZYN_ROOT with a path: absolute paths move under the root,
 * relative and empty ones stay unchanged.
 */
#include "platform/root/root_path.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace zyn {
namespace {

// Sets ZYN_ROOT for one case (unsets it when `value` is null) and puts the
// previous value back afterwards.
class ScopedRoot {
 public:
  explicit ScopedRoot(const char* value) {
    // Copies the value at once, because the setenv below may invalidate the pointer from getenv.
    // had_ keeps a variable that was set but empty apart from one that was unset.
    if (const char* old = std::getenv("ZYN_ROOT")) saved_ = old, had_ = true;
    if (value)
      setenv("ZYN_ROOT", value, 1);
    else
      unsetenv("ZYN_ROOT");
  }
  ~ScopedRoot() {
    if (had_)
      setenv("ZYN_ROOT", saved_.c_str(), 1);
    else
      unsetenv("ZYN_ROOT");
  }

 private:
  std::string saved_;
  bool had_ = false;
};

TEST(RootPathTest, PlacesAbsolutePathsUnderTheRoot) {
  struct Case {
    const char* root;
    const char* path;
    const char* expected;
  } cases[] = {
      {nullptr, "/etc/zyn_issue", "/etc/zyn_issue"},
      {"", "/etc/zyn_issue", "/etc/zyn_issue"},
      {"/", "/etc/zyn_issue", "/etc/zyn_issue"},
      {"/tmp/r", "/etc/zyn_issue", "/tmp/r/etc/zyn_issue"},
      {"/tmp/r//", "/var/run/x", "/tmp/r/var/run/x"},
      {"/tmp/r", "relative/file", "relative/file"},
      {"/tmp/r", "", ""},
  };
  for (const Case& c : cases) {
    // Lives for one round, so every case starts from the original environment.
    ScopedRoot root(c.root);
    EXPECT_EQ(RootPath(c.path), c.expected) << (c.root ? c.root : "(unset)") << " " << c.path;
  }
}

}  // namespace
}  // namespace zyn
