/*
 * Turns a command text into an argument list and hands it to SpawnChild with only standard input
 * piped; output and error keep the SpawnOptions defaults. The handle is filled only on success.
 */
#include "platform/process/popen.h"

#include <errno.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/process/process_runner.h"

namespace zyn {

namespace {

std::vector<std::string> SplitOnBlanks(const char* text) {
  std::vector<std::string> words;
  std::string word;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == ' ' || *p == '\t') {
      // Runs of blanks produce no empty words: "a  b" gives two.
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before reuse.
      word.clear();
    } else {
      word.push_back(*p);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

}  // namespace

int HmquserCompat_POpen(const char* command, const char* mode, HmquserCompat_POpenHandle* handle) {
  if (command == nullptr || handle == nullptr || mode == nullptr || std::strcmp(mode, "w") != 0) {
    return EINVAL;
  }
  SpawnOptions options;
  options.argv = SplitOnBlanks(command);
  if (options.argv.empty()) return EINVAL;
  options.search_path = true;
  options.in = ChildStream::kPipe;
  SpawnedChild child;
  const int rc = SpawnChild(options, &child);
  if (rc != 0) return rc;
  handle->pid = child.pid;
  handle->fd = child.in;
  return 0;
}

}  // namespace zyn
