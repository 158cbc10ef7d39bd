/*
 * Answers each SmartNIC query by reading and parsing the info file again through Value. Init is a
 * separate check that keeps no state, so the getters do not depend on it.
 */
#include "platform/nicaid/nicaid.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>

#include "platform/root/bounded_file.h"
#include "platform/root/root_path.h"

namespace zyn::NicAid {

namespace {

std::string Trim(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return std::string();
  const auto end = text.find_last_not_of(" \t\r");
  // For " a b " the first and last kept positions are 1 and 3, so three characters, "a b", are
  // returned.
  return text.substr(begin, end - begin + 1);
}

// The value of `key` in the info file; empty when the file or key is absent.
std::string Value(const char* key) {
  std::istringstream in;
  try {
    in.str(ReadBoundedFileIfExists(RootPath(kNicAidInfoPath)));
  } catch (const std::exception&) {
    // A read failure looks the same to callers as an absent key; Init is the function that reports
    // a reason.
    return std::string();
  }
  std::string line;
  std::string value;
  while (std::getline(in, line)) {
    const std::string trimmed = Trim(line);
    if (trimmed.empty() || trimmed[0] == '#') continue;
    // Only the first "=" splits the line, so a value may contain more of them.
    const auto eq = trimmed.find('=');
    if (eq == std::string::npos) continue;
    // The scan goes on after a match, so the last of several lines with the same key wins.
    if (Trim(trimmed.substr(0, eq)) == key) value = Trim(trimmed.substr(eq + 1));
  }
  return value;
}

}  // namespace

bool Init(std::string* error) {
  const std::string path = RootPath(kNicAidInfoPath);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, since building the message could change errno.
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return true;
    if (error) *error = path + ": " + std::strerror(err);
    return false;
  }
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!regular && error) *error = path + ": not a regular file";
  return regular;
}

std::string GetSNUUIDOnSN() { return Value("sn_uuid"); }
std::string GetSNHostUUID() { return Value("sn_host_uuid"); }
std::string GetNodePersona() { return Value("node_persona"); }
std::string GetSNMgmtIPOnSN() { return Value("sn_mgmt_ip"); }

}  // namespace zyn::NicAid
