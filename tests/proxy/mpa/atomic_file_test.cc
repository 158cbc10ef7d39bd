// The atomic file writer: what it keeps of the file it replaces, its
// failures, and the file after a writer killed (SIGKILL) inside a write.
#include "proxy/mpa/util/atomic_file.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace zyn::util {
namespace {

using ::zyn::testing::TempDir;

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Files other than `keep` in the directory: leftover temporary files.
size_t Others(const TempDir& dir, const std::string& keep) {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    if (entry.path().filename() != keep) ++count;
  }
  return count;
}

TEST(AtomicFileTest, ReplacesContentsAndKeepsModeOrUsesNewFileMode) {
  TempDir dir("zyn-atomic");
  const std::string path = dir.Write("f", "old contents");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  WriteFileAtomically(path, "new");
  EXPECT_EQ(Read(path), "new");
  EXPECT_EQ(Mode(path), 0640u);

  const std::string fresh = dir.File("secret");
  AtomicWriteOptions options;
  options.new_file_mode = 0600;
  WriteFileAtomically(fresh, std::string(300000, 'x'), options);
  EXPECT_EQ(Read(fresh), std::string(300000, 'x'));
  EXPECT_EQ(Mode(fresh), 0600u);
  WriteFileAtomically(fresh, "");
  EXPECT_EQ(Read(fresh), "");
  EXPECT_EQ(Others(dir, "f"), 1u);  // only "secret": no temporary file left
}

TEST(AtomicFileTest, FollowsASymbolicLinkAndKeepsIt) {
  TempDir dir("zyn-atomic");
  const std::string target = dir.Write("target", "old");
  const std::string link = dir.File("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  WriteFileAtomically(link, "new");
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(Read(target), "new");

  // A link to a file not written yet gets its file.
  const std::string dangling = dir.File("dangling");
  ASSERT_EQ(::symlink(dir.File("later").c_str(), dangling.c_str()), 0);
  WriteFileAtomically(dangling, "first");
  EXPECT_TRUE(std::filesystem::is_symlink(dangling));
  EXPECT_EQ(Read(dir.File("later")), "first");
}

TEST(AtomicFileTest, FailureLeavesTargetAndNoTemporaryFile) {
  TempDir dir("zyn-atomic");
  EXPECT_THROW(WriteFileAtomically(dir.File("missing/f"), "x"), std::system_error);

  // A directory in the target's place: the rename fails after the write.
  ASSERT_TRUE(std::filesystem::create_directory(dir.File("d")));
  ASSERT_TRUE(std::filesystem::create_directory(dir.File("d/inner")));
  try {
    WriteFileAtomically(dir.File("d"), "x");
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("rename"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir.File("d")));
  EXPECT_EQ(Others(dir, "d"), 0u);
}

// The directory cannot be synced after the rename (it is moved away at that
// moment, so that opening it fails): the write has happened and is reported
// as done.
TEST(AtomicFileTest, DirectorySyncFailureAfterTheRenameIsNoFailure) {
  TempDir dir("zyn-atomic");
  ASSERT_TRUE(std::filesystem::create_directory(dir.File("d")));
  std::ofstream(dir.File("d/f")) << "old";
  AtomicWriteOptions options;
  options.on_step = [&](AtomicWriteStep step) {
    if (step == AtomicWriteStep::kRenamed) std::filesystem::rename(dir.File("d"), dir.File("moved"));
  };
  EXPECT_NO_THROW(WriteFileAtomically(dir.File("d/f"), "new", options));
  EXPECT_EQ(Read(dir.File("moved/f")), "new");
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.File("moved"))) files += entry.is_regular_file();
  EXPECT_EQ(files, 1u);
}

// Temporaries of killed writes of one file go; other files, and another
// file's temporaries, stay.
TEST(AtomicFileTest, RemoveStaleTemporariesTakesOnlyThatFilesLeftovers) {
  TempDir dir("zyn-atomic");
  const std::string path = dir.Write("mpa-txn", "log");
  for (const char* name : {".mpa-txn.tmp.a1B2c3", ".mpa-txn.tmp.zzzzzz", ".other.tmp.a1B2c3", ".mpa-txn.tmp.short",
                           "mpa-txn.tmp.a1B2c3"}) {
    dir.Write(name, "x");
  }
  RemoveStaleTemporaries(path);
  std::set<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) left.insert(entry.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"mpa-txn", ".other.tmp.a1B2c3", ".mpa-txn.tmp.short", "mpa-txn.tmp.a1B2c3"}));
  RemoveStaleTemporaries(dir.File("absent/f"));  // no directory: nothing to do
}

// Runs `body` in a child that reports on `pipe` and is killed by the parent.
pid_t Fork(int report_fd, const std::function<void(int)>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    body(report_fd);
    ::_exit(0);
  }
  return pid;
}

void KillAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
}

// The child stops at each step of a write in turn and is killed there; the
// file then holds the old contents, or the new ones once renamed.
TEST(AtomicFileTest, WriterKilledAtEveryStepLeavesOldOrNewFile) {
  TempDir dir("zyn-atomic");
  const std::string path = dir.File("appliance-info.xml");
  std::string current(200000, 'a');
  WriteFileAtomically(path, current);
  const AtomicWriteStep steps[] = {AtomicWriteStep::kTempCreated, AtomicWriteStep::kPartlyWritten,
                                   AtomicWriteStep::kSynced, AtomicWriteStep::kRenamed};
  for (int round = 0; round < 5; ++round) {
    for (const AtomicWriteStep stop_at : steps) {
      SCOPED_TRACE(::testing::Message() << "round " << round << " step " << static_cast<int>(stop_at));
      const std::string next(200000 + round, static_cast<char>('b' + round));
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      const pid_t pid = Fork(fds[1], [&](int report) {
        AtomicWriteOptions options;
        options.on_step = [&](AtomicWriteStep step) {
          if (step != stop_at) return;
          const char byte = 1;
          (void)!::write(report, &byte, 1);
          for (;;) ::pause();
        };
        WriteFileAtomically(path, next, options);
      });
      ASSERT_GT(pid, 0);
      ::close(fds[1]);
      char byte = 0;
      ASSERT_EQ(::read(fds[0], &byte, 1), 1);
      ::close(fds[0]);
      KillAndReap(pid);
      const std::string seen = Read(path);
      if (stop_at == AtomicWriteStep::kRenamed) {
        EXPECT_TRUE(seen == next) << "size " << seen.size();
        current = next;
      } else {
        EXPECT_TRUE(seen == current) << "size " << seen.size();
      }
    }
  }
}

// A child rewrites the file without pause, two contents in turn; killed at
// a random moment, it leaves one of them whole.
TEST(AtomicFileTest, WriterKilledAtRandomMomentsLeavesAWholeFile) {
  TempDir dir("zyn-atomic");
  const std::string path = dir.File("f");
  const std::string a(1 << 20, 'a');
  const std::string b(1 << 20, 'b');
  WriteFileAtomically(path, a);
  std::mt19937 random(12345);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = Fork(fds[1], [&](int report) {
      for (int i = 0;; ++i) {
        WriteFileAtomically(path, i % 2 ? a : b);
        const char byte = 1;
        (void)!::write(report, &byte, 1);
      }
    });
    ASSERT_GT(pid, 0);
    ::close(fds[1]);
    // Let it finish a few writes, then kill it wherever it is.
    const int writes = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < writes; ++i) {
      char byte = 0;
      ASSERT_EQ(::read(fds[0], &byte, 1), 1);
    }
    KillAndReap(pid);
    ::close(fds[0]);
    const std::string seen = Read(path);
    EXPECT_TRUE(seen == a || seen == b) << "size " << seen.size();
  }
}

}  // namespace
}  // namespace zyn::util
