// ReadBoundedFile: whole files up to the bound, and refusals that name the
// file for a larger one, a missing one and one whose size the kernel does
// not tell.
#include "platform/root/bounded_file.h"

#include <fstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace zyn {
namespace {

std::string ErrorOf(const std::string& path, size_t limit) {
  try {
    ReadBoundedFile(path, limit);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(BoundedFileTest, ReadsUpToTheBoundAndRefusesMoreNamingTheFile) {
  testing::TempDir dir("zyn-bounded");
  const std::string path = dir.Write("f", std::string(100, 'x'));
  EXPECT_EQ(ReadBoundedFile(path, 100), std::string(100, 'x'));
  EXPECT_EQ(ReadBoundedFile(dir.Write("empty", "")), "");
  EXPECT_EQ(ErrorOf(path, 99), path + ": larger than the limit of 99 bytes");
  EXPECT_EQ(ErrorOf(dir.File("absent"), 99).rfind(dir.File("absent") + ": cannot open", 0), 0u);
  // A file whose size stat does not give is bounded as it is read.
  EXPECT_EQ(ErrorOf("/dev/zero", 4096), "/dev/zero: larger than the limit of 4096 bytes");
  // Nothing at the path is an empty file for the readers that allow it;
  // a file there is bounded all the same.
  EXPECT_EQ(ReadBoundedFileIfExists(dir.File("absent")), "");
  EXPECT_THROW(ReadBoundedFileIfExists(path, 99), std::runtime_error);
}

}  // namespace
}  // namespace zyn
