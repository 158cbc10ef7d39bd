// zyn::Logger: one structured log record, built by one statement and written
// to the system log (and optionally echoed to standard output) when it goes out
// of scope at the end of that statement.
//
// A record is private to the thread that builds it; logging takes no lock.
// The process-wide level, the library levels and the console flag are atomics
// that other threads (command socket, signal handler) may change at any time.
//
// Call sites gate on the level before building a record, so a suppressed
// statement costs two integer comparisons and evaluates none of its arguments:
//
//   ZYN_LOG(zyn::rpc::library_log_level, zyn::LibraryLogLevel::WARNING)
//       .s2comp("zyn-rpc").tag("errorCode:RPC60").put("%s failed", name);
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace zyn {

enum LibraryLogLevel : int {
  FATAL = 1,
  ERROR = 2,
  WARNING = 3,
  INFO = 4,
  DEBUG = 5,
  TRACE = 6,
};

// A library's (or proxy component's) own level; 4 (INFO) unless changed.
using LogLevelVar = std::atomic<int>;

class Logger {
 public:
  explicit Logger(LibraryLogLevel level);
  explicit Logger(int level) : Logger(static_cast<LibraryLogLevel>(level)) {}
  virtual ~Logger();

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  Logger& s2comp(const char* word);
  Logger& subcomp(const char* word);
  Logger& entid(const char* id);
  Logger& entid(const std::string& id) { return entid(id.c_str()); }
  Logger& tag(const char* tag);
  Logger& tag(const std::string& t) { return tag(t.c_str()); }
  Logger& put();
  Logger& put(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // True when a statement of `level` passes both the library's and the
  // process level.
  static bool Enabled(const LogLevelVar& library_level, int level) {
    return level <= library_level.load(std::memory_order_relaxed) &&
           level <= logLevel.load(std::memory_order_relaxed);
  }

  // Process-wide state (see logging start-up).
  static std::atomic<int> logLevel;
  static std::string nodeType;
  static std::map<std::string, std::set<std::string>> structuredData;
  static std::set<std::string> messageIds;
  static std::atomic<bool> outputToConsole;

 private:
  LibraryLogLevel level_;
  std::string entId_;
  std::vector<std::string> tags_;
  std::unique_ptr<std::ostringstream> text_;
  std::string subcomp_;
  const char* s2comp_ = nullptr;
};

}  // namespace zyn

// Builds a record only when `level` passes `library_level` and the process
// level. The dangling-else form keeps the macro safe inside if/else.
#define ZYN_LOG(library_level, level)                     \
  if (!::zyn::Logger::Enabled((library_level), (level))) { \
  } else                                                  \
    ::zyn::Logger(level)
