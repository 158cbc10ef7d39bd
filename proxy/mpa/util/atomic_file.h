// WriteFileAtomically: replaces a file's contents so that a reader, or the
// file after a crash at any moment, sees either the old contents or the new
// ones in full, never a mix or a truncated file.
//
// The new contents go to a temporary file in the target's directory, which
// takes the target's owner, group and mode (or `new_file_mode` when there is
// no target yet, or when the options say not to keep the mode); the
// temporary file is synced, renamed over the target and the directory
// synced (a failure of that last sync is only logged). A symbolic link at the path is followed: the file it
// names is replaced and the link stays. Stateless; safe from any thread, but
// two concurrent writers of one path leave one of the two contents.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

namespace zyn::util {

// The points of a write at which the test hook runs, in order.
enum class AtomicWriteStep {
  kTempCreated,    // the temporary file exists, empty
  kPartlyWritten,  // part of the contents is in the temporary file
  kSynced,         // all of it is written and synced, not yet renamed
  kRenamed,        // the target names the new contents; directory not synced
};

struct AtomicWriteOptions {
  // Permission bits of a file that does not exist yet.
  mode_t new_file_mode = 0644;
  // False: the file gets new_file_mode also when it exists, so that a
  // secret never keeps a wider mode the old file had.
  bool keep_mode = true;
  // Called at every step; for tests that stop a writer inside a write.
  std::function<void(AtomicWriteStep)> on_step;
};

// Throws std::system_error (its what() names the failing step and the path)
// when the contents cannot be written; the target is then unchanged and the
// temporary file removed. Once the temporary file is renamed over the target
// the write has happened: a directory that cannot be synced after it is
// logged as a WARNING and the call returns normally.
void WriteFileAtomically(const std::string& path, std::string_view contents, const AtomicWriteOptions& options = {});

// Removes the temporary files that writes of `path` killed before their
// rename left in its directory (".<name>.tmp.XXXXXX"). For start-up, before
// anything writes `path`: a write in progress would lose its temporary.
void RemoveStaleTemporaries(const std::string& path);

}  // namespace zyn::util
