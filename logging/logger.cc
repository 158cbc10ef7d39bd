/*
 * Turns a record gathered through chained setter calls into one structured line when the record is
 * destroyed. The setters only store parts and return the record; the destructor calls Write, which
 * checks the level, builds a bracketed element of escaped parameters and tags, and puts the
 * message text after it. The same element serves the syslog line and the console echo, which
 * differ in their prefix and in how newlines in the text are treated. The node type and tag
 * dictionary that Write reads are process-wide and are filled by a static object before main.
 */
#include "logging/logger.h"

#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <exception>
#include <string_view>

#include "logging/logging_startup.h"
#include "logging/syslog_sink.h"
#include "logging/timestamp.h"

namespace zyn {

std::atomic<int> Logger::logLevel{4};
std::string Logger::nodeType = "zyn-kvo";
std::map<std::string, std::set<std::string>> Logger::structuredData;
std::set<std::string> Logger::messageIds;
std::atomic<bool> Logger::outputToConsole{false};

namespace {

constexpr std::size_t kFirstFormatBuffer = 2048;
constexpr int kFormatAttempts = 11;  // 2048 doubled up to 2,097,152

struct LevelInfo {
  const char* word;
  int priority;
};

// Level word and syslog priority (facility LOCAL6) of levels 1 to 6.
constexpr LevelInfo kLevels[] = {
    {"FATAL", LOG_LOCAL6 | LOG_CRIT}, {"ERROR", LOG_LOCAL6 | LOG_ERR},   {"WARNING", LOG_LOCAL6 | LOG_WARNING},
    {"INFO", LOG_LOCAL6 | LOG_INFO},  {"DEBUG", LOG_LOCAL6 | LOG_DEBUG}, {"TRACE", LOG_LOCAL6 | LOG_DEBUG},
};

// Appends an RFC 5424 PARAM-VALUE: '"', '\' and ']' get a backslash.
void AppendParamValue(std::string& out, std::string_view value) {
  // `start` marks the first character not yet copied. At a special character the run before it and
  // a backslash go out, and `start` stays on the character itself, so the next run carries it: a"b
  // gives a, then \, then "b.
  std::size_t start = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '"' || c == '\\' || c == ']') {
      out.append(value.data() + start, i - start);
      out.push_back('\\');
      start = i;
    }
  }
  out.append(value.data() + start, value.size() - start);
}

void AppendParam(std::string& out, std::string_view name, std::string_view value) {
  out.push_back(' ');
  out.append(name.data(), name.size());
  out.append("=\"", 2);
  AppendParamValue(out, value);
  out.push_back('"');
}

void AppendDecimal(std::string& out, long value) {
  char digits[24];
  const int n = std::snprintf(digits, sizeof digits, "%ld", value);
  out.append(digits, static_cast<std::size_t>(n));
}

// The tag's parameter, or false when it is skipped (empty key and value) or
// rejected (`rejected` set) by a non-empty dictionary.
bool SplitTag(const std::string& tag, std::string_view& key, std::string_view& value, bool& rejected) {
  // Only the first colon splits: "a:b:c" gives key "a" and value "b:c". Both views point into
  // `tag`, which must outlive them.
  const std::string_view whole(tag);
  const std::size_t colon = whole.find(':');
  if (colon == std::string_view::npos) {
    key = std::string_view();
    value = whole;
  } else {
    key = whole.substr(0, colon);
    value = whole.substr(colon + 1);
  }
  // A bare "x" and ":x" both become tag="x"; "x:" keeps its key with an empty value.
  if (key.empty()) {
    if (value.empty()) return false;
    key = "tag";
  }
  const auto& dictionary = Logger::structuredData;
  if (dictionary.empty()) return true;
  const auto entry = dictionary.find(std::string(key));
  // A key listed with no values accepts any value. `rejected` is only ever set here, never
  // cleared, so one bad tag marks the whole record.
  if (entry == dictionary.end() || (!entry->second.empty() && entry->second.count(std::string(value)) == 0)) {
    rejected = true;
    return false;
  }
  return true;
}

// Appends `text` with every run of newlines replaced by one blank.
void AppendCollapsingNewlines(std::string& out, std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t newline = text.find('\n', start);
    if (newline == std::string_view::npos) break;
    out.append(text.data() + start, newline - start);
    out.push_back(' ');
    start = text.find_first_not_of('\n', newline);
    // Text that ends in newlines leaves nothing to copy; without this the final append would start
    // from npos, far outside the text.
    if (start == std::string_view::npos) start = text.size();
  }
  out.append(text.data() + start, text.size() - start);
}

// Runs start-up with the default inputs before main. It lives here because
// every binary that logs links this translation unit.
struct StaticStartUp {
  StaticStartUp() { logging::InitLogging(logging::LoggingOptions()); }
};
// Must stay below the Logger statics, since objects of one translation unit are initialised in
// order of definition. Placed above them, start-up would fill containers not yet constructed, and
// the initialiser of nodeType would then replace the value read from the issue file.
const StaticStartUp static_start_up;

}  // namespace

Logger::Logger(LibraryLogLevel level) : level_(level) {}

// An exception that left the destructor would terminate the process, so a failure in Write, such
// as running out of memory, is reported to syslog and the record is lost.
Logger::~Logger() {
  try {
    Write();
  } catch (const std::exception& e) {
    logging::SendSyslogMessage(LOG_ERR, "Failed to log message: %s", e.what());
  } catch (...) {
    logging::SendSyslogMessage(LOG_ERR, "Failed to log message: unknown error");
  }
}

Logger& Logger::s2comp(const char* word) {
  s2comp_ = word;
  return *this;
}

Logger& Logger::subcomp(const char* word) {
  // Null becomes empty, for which Write puts "zyn-proxy".
  subcomp_ = word != nullptr ? word : "";
  return *this;
}

Logger& Logger::entid(const char* id) {
  if (id != nullptr && *id != '\0') entId_ = id;
  return *this;
}

Logger& Logger::tag(const char* t) {
  if (t != nullptr && *t != '\0') tags_.emplace_back(t);
  return *this;
}

Logger& Logger::put() { return *this; }

// Formats straight into the tail of the text: the tail is the attempt's
// buffer, so a text that fits costs no copy. Sizes the formatted length
// already rules out are passed over without formatting again.
Logger& Logger::put(const char* format, ...) {
  if (format == nullptr || *format == '\0') return *this;
  const std::size_t base = text_.size();
  va_list args;
  va_start(args, format);
  try {
    std::size_t size = kFirstFormatBuffer;
    long needed = -1;
    for (int attempt = 0; attempt < kFormatAttempts; ++attempt, size *= 2) {
      // vsnprintf returns the full length even when it cuts the text. For 5000 characters the 2048
      // attempt fails, 4096 is skipped and 8192 succeeds.
      if (needed >= 0 && static_cast<std::size_t>(needed) >= size) continue;
      text_.resize(base + size);
      // vsnprintf uses up the list it is given, so each attempt needs a fresh copy.
      va_list copy;
      va_copy(copy, args);
      const int n = std::vsnprintf(&text_[base], size, format, copy);
      va_end(copy);
      if (n < 0) break;
      // Strictly less, because the terminator takes one byte of `size`; the resize then drops it
      // and the unused tail.
      if (static_cast<std::size_t>(n) < size) {
        text_.resize(base + static_cast<std::size_t>(n));
        va_end(args);
        return *this;
      }
      needed = n;
    }
  } catch (const std::exception&) {
    // Out of memory for the buffer: this call appends nothing.
  }
  va_end(args);
  // Reached when no attempt fitted, on an encoding error or without memory; text from earlier
  // put() calls is kept.
  text_.resize(base);
  return *this;
}

void Logger::Write() {
  const int level = static_cast<int>(level_);
  // The constructors accept any value, so the range is checked before `level - 1` indexes kLevels.
  if (level < FATAL || level > TRACE) {
    logging::SendSyslogMessage(LOG_ERR, "Invalid log level %d", level);
    return;
  }
  const LevelInfo& info = kLevels[level - 1];
  const bool to_syslog = level <= logLevel.load(std::memory_order_relaxed);
  // The echo does not depend on the process level: a TRACE record built directly while logLevel is
  // 4 goes to the console alone.
  const bool to_console = outputToConsole.load(std::memory_order_relaxed);
  if (!to_syslog && !to_console) return;

  std::string element;
  element.reserve(160 + nodeType.size() + subcomp_.size() + entId_.size() + 24 * tags_.size());
  element.append("[zyn@32473");
  AppendParam(element, "comp", nodeType);
  AppendParam(element, "subcomp", subcomp_.empty() ? std::string_view("zyn-proxy") : std::string_view(subcomp_));
  if (s2comp_ != nullptr) AppendParam(element, "s2comp", s2comp_);
  if (!entId_.empty()) AppendParam(element, "entId", entId_);
  element.append(" tid=\"");
  AppendDecimal(element, static_cast<long>(syscall(SYS_gettid)));
  element.push_back('"');
  AppendParam(element, "level", info.word);
  bool rejected = false;
  for (const std::string& t : tags_) {
    std::string_view key;
    std::string_view value;
    if (SplitTag(t, key, value, rejected)) AppendParam(element, key, value);
  }
  if (rejected) element.append(" invalid=\"true\"");
  element.push_back(']');

  // One buffer serves the syslog line, then the echo line.
  std::string line;
  line.reserve(element.size() + text_.size() + 40);
  if (to_syslog) {
    line.append("ZYN ");
    AppendDecimal(line, static_cast<long>(getpid()));
    line.append(" - ");
    line.append(element);
    line.push_back(' ');
    // Newlines are collapsed only for syslog, so that a record stays one line there; the echo
    // below keeps the text as it was written.
    AppendCollapsingNewlines(line, text_);
    logging::SendSyslogLine(info.priority, line.data(), line.size());
  }
  if (to_console) {
    char timestamp[logging::kTimestampBufferSize];
    const std::size_t timestamp_length = logging::FormatUtcTimestampNow(timestamp);
    line.clear();
    line.append(timestamp, timestamp_length);
    line.push_back(' ');
    line.append(element);
    line.push_back(' ');
    line.append(text_);
    line.push_back('\n');
    // A single fwrite holds the stream's lock for the whole line, so echoes from several threads
    // do not mix. The flush matters when stdout is a pipe or file, where the line would otherwise
    // wait in the buffer.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
}

}  // namespace zyn
