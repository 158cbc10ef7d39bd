#include "platform/root/issue_file.h"

#include <exception>
#include <sstream>

#include "platform/root/bounded_file.h"

namespace zyn {

namespace {

constexpr const char* kNodeTypeMarker = "node-type: ";

}  // namespace

std::string ReadNodeTypeLine(const std::string& issue_file) {
  // An issue file that cannot be read, or one far larger than any, gives no
  // node type, as a missing one does.
  std::istringstream in;
  try {
    in.str(ReadBoundedFileIfExists(issue_file));
  } catch (const std::exception&) {
    return std::string();
  }
  std::string line;
  while (in && std::getline(in, line)) {
    if (line.find(kNodeTypeMarker) != std::string::npos)
      return line.substr(std::char_traits<char>::length(kNodeTypeMarker));
  }
  return std::string();
}

}  // namespace zyn
