// The root directory under which the daemon opens its fixed paths (the issue
// file, configuration under /etc, /var/run, /var/spool/snmp, /opt, /common).
//
// The environment variable ZYN_ROOT, when set and not empty, names a directory
// that every fixed path is placed under: RootPath("/etc/zyn_issue") with
// ZYN_ROOT=/tmp/r is "/tmp/r/etc/zyn_issue". Unset or empty, fixed paths are
// the real ones. Tests and the one-machine run give each process its own root.
//
// The environment is read on every call and nothing here is a static with a
// constructor, so it is safe during static initialisation (the logger reads
// the issue file then). Thread-safe as long as nobody changes ZYN_ROOT while
// other threads run.
#pragma once

#include <string>
#include <string_view>

namespace zyn {

// The value of ZYN_ROOT without trailing slashes; empty when unset or empty.
std::string RootDir();

// `path` placed under RootDir(). Only absolute paths are moved; a relative
// path (or any path when no root is set) comes back as it is.
std::string RootPath(std::string_view path);

}  // namespace zyn
