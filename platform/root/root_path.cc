/*
 * Prefixes absolute paths with the directory in ZYN_ROOT, read anew on each call.
 */
#include "platform/root/root_path.h"

#include <cstdlib>

namespace zyn {

std::string RootDir() {
  const char* value = std::getenv("ZYN_ROOT");
  if (value == nullptr) return std::string();
  std::string root(value);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // A root of "/" or "///" becomes empty, so RootPath("/etc/x") stays "/etc/x" instead of
  // "//etc/x".
  if (root == "/") return std::string();
  return root;
}

std::string RootPath(std::string_view path) {
  std::string root = RootDir();
  if (root.empty() || path.empty() || path.front() != '/') return std::string(path);
  root.append(path);
  return root;
}

}  // namespace zyn
