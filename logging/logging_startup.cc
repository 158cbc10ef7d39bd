#include "logging/logging_startup.h"

#include <sys/stat.h>
#include <syslog.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>
#include <vector>

#include "logging/logger.h"
#include "platform/root/bounded_file.h"

namespace zyn::logging {
namespace {

constexpr const char* kDefaultNodeType = "zyn-kvo";
constexpr std::size_t kIssueLineBuffer = 256;
constexpr std::size_t kMessageIdLineBuffer = 256;
constexpr std::size_t kStructuredDataLineBuffer = 512;
constexpr std::size_t kLevelNameCompareLength = 9;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Splits at `separator`, a run of separators counting as one. An empty
// input, a leading and a trailing separator each give an empty piece.
std::vector<std::string_view> Split(std::string_view s, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = s.find(separator, start);
    if (at == std::string_view::npos) {
      pieces.push_back(s.substr(start));
      return pieces;
    }
    pieces.push_back(s.substr(start, at - start));
    start = at;
    while (start < s.size() && s[start] == separator) ++start;
  }
}

// Calls `handle` with each non-comment line of `path`, read through a fixed
// buffer of `buffer_size` characters. Reading ends with the stream leaving
// the good state: at the end of the file, or right after a line too long for
// the buffer (whose cut first part is still handled). Returns false when the
// file cannot be opened, or is larger than any such file (said on stderr:
// the logger is not set up yet); nothing of it is then taken.
template <typename Handler>
bool ForEachLine(const std::string& path, std::size_t buffer_size, Handler handle) {
  std::ifstream in(path);
  if (!in.is_open()) return false;
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && static_cast<unsigned long long>(st.st_size) > kMaxInputFileSize) {
    std::fprintf(stderr, "%s: larger than the limit of %zu bytes; not read\n", path.c_str(), kMaxInputFileSize);
    return false;
  }
  std::vector<char> buffer(buffer_size);
  while (in.good()) {
    buffer[0] = '\0';
    in.getline(buffer.data(), static_cast<std::streamsize>(buffer_size));
    if (buffer[0] == '#') continue;
    handle(std::string_view(buffer.data()));
  }
  return true;
}

struct LevelName {
  const char* name;
  int level;
};

constexpr LevelName kLevelNames[] = {
    {"PANIC", 1}, {"ERROR", 2}, {"WARNING", 3}, {"INFO", 4}, {"VERBOSE", 5}, {"TRIVIA", 6},
};

void ApplyLogLevelVariable() {
  const char* value = std::getenv("ZYN_LOG_LEVEL");
  if (value == nullptr) return;
  const std::string cut(value, strnlen(value, kLevelNameCompareLength));
  const char* name = nullptr;
  for (const LevelName& entry : kLevelNames) {
    if (cut == entry.name) {
      Logger::logLevel.store(entry.level, std::memory_order_relaxed);
      name = entry.name;
      break;
    }
  }
  if (name == nullptr) {
    SendSyslogMessage(LOG_ERR, "Invalid log level %s, ignore", cut.c_str());
    Logger::logLevel.store(INFO, std::memory_order_relaxed);
    name = "INFO";
  }
  SendSyslogMessage(LOG_INFO, "Set log level to %s", name);
}

// An optional sign and one or more decimal digits whose value fits an int.
bool IsInt32(const char* value) {
  const char* digits = value;
  if (*digits == '+' || *digits == '-') ++digits;
  if (*digits == '\0') return false;
  for (const char* p = digits; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  errno = 0;
  const long long parsed = std::strtoll(value, nullptr, 10);
  return errno == 0 && parsed >= INT_MIN && parsed <= INT_MAX;
}

void CheckSyslogMethodVariable() {
  const char* value = std::getenv("ZYN_SYSLOG_METHOD");
  if (value != nullptr && std::strcmp(value, "DEVLOG") != 0 && !IsInt32(value)) {
    SendSyslogMessage(LOG_ERR,
                      "Invalid UDP port provided in ZYN_SYSLOG_METHOD environment variable: "
                      "%s. Using default syslog UDP port",
                      value);
  }
  SendSyslogMessage(LOG_INFO, "Use default syslog");
}

}  // namespace

std::string ReadNodeType(const std::string& issue_file) {
  std::string node_type = kDefaultNodeType;
  ForEachLine(issue_file, kIssueLineBuffer, [&](std::string_view line) {
    const std::vector<std::string_view> pieces = Split(line, ':');
    if (pieces.size() != 2 || pieces[0] != "node-type") return;
    const std::vector<std::string_view> words = Split(Trim(pieces[1]), ' ');
    node_type = std::string(Trim(words.front()));
  });
  return node_type;
}

void LoadStructuredData(const std::string& path, std::map<std::string, std::set<std::string>>& dictionary) {
  dictionary.clear();
  ForEachLine(path, kStructuredDataLineBuffer, [&](std::string_view line) {
    const std::vector<std::string_view> pieces = Split(line, ':');
    if (pieces.size() != 2) return;
    std::set<std::string>& values = dictionary[std::string(pieces[0])];
    values.clear();
    const std::string_view list = Trim(pieces[1]);
    if (list.empty()) return;
    for (std::string_view value : Split(list, ',')) values.emplace(value);
  });
}

void LoadMessageIds(const std::string& path, std::set<std::string>& ids) {
  ids.clear();
  ForEachLine(path, kMessageIdLineBuffer, [&](std::string_view line) {
    const std::string_view id = Trim(line);
    if (!id.empty()) ids.emplace(id);
  });
}

void InitLogging(const LoggingOptions& options) {
  ConfigureSyslogSink(options.syslog_socket, options.syslog_send_timeout);
  LoadMessageIds(options.message_ids_file, Logger::messageIds);
  LoadStructuredData(options.structured_data_file, Logger::structuredData);
  ApplyLogLevelVariable();
  Logger::nodeType = ReadNodeType(options.issue_file);
  CheckSyslogMethodVariable();
}

}  // namespace zyn::logging
