// The supported-versions file of the version and mastership handshake: a
// JSON document whose top-level object holds the array "supported_versions"
// of objects with the integer members "major" and "minor" (other members are
// ignored). Read once, when the handshake component starts. Pure file
// reading; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zyn::util {

// (major, minor) pairs in the order of the file.
using SupportedVersions = std::vector<std::pair<int32_t, int32_t>>;

// Empties `versions` and appends the file's pairs in order. On an error (file
// missing or unreadable, bad JSON, no "supported_versions", an element
// without "major" or "minor", a value that is not a 32-bit integer) stops
// there, keeps the pairs appended before, and returns the error's text for
// the caller's WARNING; nullopt when the whole file was read.
std::optional<std::string> ReadSupportedVersions(const std::string& path, SupportedVersions& versions);

}  // namespace zyn::util
