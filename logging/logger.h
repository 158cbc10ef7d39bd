// zyn::Logger: one structured log record, built by one statement and written
// to the system log (and optionally echoed to standard output) when it goes out
// of scope at the end of that statement.
//
// A record is private to the thread that builds it; logging takes no lock.
// The process-wide level, the library levels and the console flag are atomics
// that other threads (command socket, signal handler) may change at any time.
// The node type and the dictionaries are filled by logging start-up
// (logging/logging_startup.h) before other threads exist and only read after.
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
  // Starts an empty record of `level`; any value is accepted here.
  explicit Logger(LibraryLogLevel level);
  explicit Logger(int level) : Logger(static_cast<LibraryLogLevel>(level)) {}
  // Writes the record (syslog line when the process level allows, console
  // echo when on) and frees it. Never throws.
  virtual ~Logger();

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Sets the component word; only the pointer is kept (pass a literal).
  Logger& s2comp(const char* word);
  // Copies the sub-component word, replacing an earlier one.
  Logger& subcomp(const char* word);
  // Copies the entity id when it is non-null and non-empty.
  Logger& entid(const char* id);
  Logger& entid(const std::string& id) { return entid(id.c_str()); }
  // Appends "key:value" or a bare word when non-null and non-empty.
  Logger& tag(const char* tag);
  Logger& tag(const std::string& t) { return tag(t.c_str()); }
  Logger& put();
  // Appends printf-formatted text; text that needs 2,097,152 bytes or more,
  // and an encoding error, append nothing.
  Logger& put(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // True when a statement of `level` passes both the library's and the
  // process level.
  static bool Enabled(const LogLevelVar& library_level, int level) {
    return level <= library_level.load(std::memory_order_relaxed) && level <= logLevel.load(std::memory_order_relaxed);
  }

  // Process-wide state, filled by InitLogging (logging/logging_startup.h).
  static std::atomic<int> logLevel;
  static std::string nodeType;
  static std::map<std::string, std::set<std::string>> structuredData;
  static std::set<std::string> messageIds;
  static std::atomic<bool> outputToConsole;

 private:
  void Write();

  LibraryLogLevel level_;
  std::string entId_;
  std::vector<std::string> tags_;
  std::string text_;  // the message text, appended to by put()
  std::string subcomp_;
  const char* s2comp_ = nullptr;
};

}  // namespace zyn

// Builds a record only when `level` passes `library_level` and the process
// level. The dangling-else form keeps the macro safe inside if/else.
#define ZYN_LOG(library_level, level)                      \
  if (!::zyn::Logger::Enabled((library_level), (level))) { \
  } else                                                   \
    ::zyn::Logger(level)
