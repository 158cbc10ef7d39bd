// Placeholder until the logger lands: records are dropped.
#include "logging/logger.h"

namespace zyn {

std::atomic<int> Logger::logLevel{4};
std::string Logger::nodeType = "zyn-kvo";
std::map<std::string, std::set<std::string>> Logger::structuredData;
std::set<std::string> Logger::messageIds;
std::atomic<bool> Logger::outputToConsole{false};

Logger::Logger(LibraryLogLevel level) : level_(level), text_(new std::ostringstream) {}
Logger::~Logger() = default;
Logger& Logger::s2comp(const char* w) { s2comp_ = w; return *this; }
Logger& Logger::subcomp(const char* w) { subcomp_ = w ? w : ""; return *this; }
Logger& Logger::entid(const char* id) { if (id && *id) entId_ = id; return *this; }
Logger& Logger::tag(const char* t) { if (t && *t) tags_.emplace_back(t); return *this; }
Logger& Logger::put() { return *this; }
Logger& Logger::put(const char*, ...) { return *this; }

}  // namespace zyn
