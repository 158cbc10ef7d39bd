// ReadNodeTypeLine: the node type that the node's issue file
// ("/etc/zyn_issue" under the root) names. Stateless and thread-safe.
#pragma once

#include <string>

namespace zyn {

// The node type from `issue_file`: the first line that contains
// "node-type: ", without its first 11 characters; empty when the file cannot
// be read or no line has the marker.
std::string ReadNodeTypeLine(const std::string& issue_file);

}  // namespace zyn
