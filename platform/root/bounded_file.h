// ReadBoundedFile: the whole text of one of the daemon's input files, read
// with a size bound so that a huge or endless file is refused before it is
// parsed. Every file the daemon reads (configuration, hub and controller
// lists, certificates, keys, logs of its own) is a few kilobytes; the bound
// is far above any real one. Stateless and thread-safe.
#pragma once

#include <cstddef>
#include <string>

namespace zyn {

// The bound of a file the daemon reads when the reader gives none.
inline constexpr size_t kMaxInputFileSize = size_t{1} << 20;

// The content of the file at `path`. Throws std::runtime_error whose text
// starts with the path when the file cannot be opened or read, or holds
// more than `limit` bytes (a file still growing counts as what it held when
// `limit` + 1 bytes were read).
std::string ReadBoundedFile(const std::string& path, size_t limit = kMaxInputFileSize);

// As ReadBoundedFile, but empty when nothing exists at `path`.
std::string ReadBoundedFileIfExists(const std::string& path, size_t limit = kMaxInputFileSize);

}  // namespace zyn
