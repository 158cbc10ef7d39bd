/*
 * Turns raise and clear requests into samples for the monitoring library, subject to the settings
 * that library passes back. The constructor fixes the set of known event types; Create then builds
 * the source and installs the callbacks before starting it. ConfigCallBack updates the shared maps
 * that Report and Threshold consult, all under lock_. Log takes no lock itself, so it can be
 * called with lock_ held.
 */
#include "proxy/mpa/util/alarm_reporter.h"

#include <cstdarg>
#include <cstdio>

#include <boost/json.hpp>

#include "proto/util/uuid_msg.h"

namespace zyn::util {

// A repeated id overwrites the earlier entry, so the last one counts. LogTarget is copied with its
// raw pointers: the level variable and the component words must outlive the reporter.
AlarmReporter::AlarmReporter(std::string prefix, LogTarget log, std::vector<EventType> events)
    : prefix_(std::move(prefix)), log_(log) {
  for (const EventType& type : events) types_[type.id] = TypeState{type.name, type.threshold, type.has_threshold};
}

// Members are destroyed after this body, so a config callback that arrives before Destroy still
// finds the maps and the mutex. The test is on event_source_ because Create makes the API object
// even when the source then fails.
AlarmReporter::~AlarmReporter() {
  if (event_source_) event_source_api_->Destroy();
}

void AlarmReporter::Log(LibraryLogLevel level, const std::string& text) const {
  static const LogLevelVar kAlways{6};
  const LogLevelVar& gate = log_.level ? *log_.level : kAlways;
  if (!Logger::Enabled(gate, level)) return;
  Logger line(level);
  if (log_.s2comp) line.s2comp(log_.s2comp);
  if (log_.subcomp) line.subcomp(log_.subcomp);
  // The text is passed as an argument, not as the format, so a percent sign in it is printed as it
  // stands.
  line.put("%s: %s", prefix_.c_str(), text.c_str());
}

namespace {
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Cuts the result to 511 characters plus the terminating zero. The invalid-uuid message puts the
// entity text last, so an overlong one loses its own tail.
std::string Format(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}
}  // namespace

void AlarmReporter::Create(const monitoring::SourceIdentity& identity, const std::string& start_failure_text,
                           const monitoring::EventSource::Options* options, const Polls* polls) {
  event_source_api_ = std::make_unique<monitoring::EventSourceAPI>();
  event_source_ = options ? event_source_api_->CreateEx(&identity, *options) : event_source_api_->CreateEx(&identity);
  if (!event_source_) {
    Log(LibraryLogLevel::WARNING, "Event Handle Creation Failed");
    return;
  }
  // The source calls back only while it lives, and the destructor destroys
  // it first: the raw `this` is safe.
  if (event_source_api_->SetConfigCallback([this](const monitoring::EventTypeCfgSampleChg* records, int count) {
        return ConfigCallBack(records, count);
      }) != 0) {
    Log(LibraryLogLevel::WARNING, "Setting ConfigCallback Failed");
  }
  // The number of ids is passed in 16 bits, so the list must not exceed 65535.
  if (polls && event_source_api_->SetPollCallback(polls->callback, polls->ids.data(),
                                                  static_cast<uint16_t>(polls->ids.size())) != 0) {
    Log(LibraryLogLevel::WARNING, "Setting PollCallback Failed");
  }
  // Must follow both registrations and run with lock_ free: the config callback can run inside
  // this call and locks that mutex, which is not recursive.
  if (event_source_api_->Start() != 0) Log(LibraryLogLevel::WARNING, start_failure_text);
}

// Holds lock_ for the whole batch, so a report sees none or all of its changes. Ids the
// constructor was not given are skipped; of two records for one id the later stays in force.
// Returns 0 in every case.
int AlarmReporter::ConfigCallBack(const monitoring::EventTypeCfgSampleChg* records, int count) {
  if (records == nullptr || count < 1) return 0;
  std::lock_guard<std::mutex> lock(lock_);
  for (int i = 0; i < count; ++i) {
    const auto& record = records[i];
    const auto type = types_.find(record.event_type_id);
    if (type == types_.end()) continue;
    // The word after "set to" is the disabled flag, so "true" means the event is now off. The
    // number shown is the record's, even for a type that keeps its own threshold.
    Log(LibraryLogLevel::INFO, Format("ConfigCallBack called with event %d set to %s with %s %d", record.event_type_id,
                                      record.is_disabled ? "true" : "false", log_.threshold_word, record.threshold));
    disabled_events_[record.event_type_id] = record.is_disabled != 0;
    if (type->second.has_threshold) type->second.threshold = record.threshold;
  }
  return 0;
}

int32_t AlarmReporter::Threshold(uint16_t id) {
  std::lock_guard<std::mutex> lock(lock_);
  const auto type = types_.find(id);
  // An unknown id gives 0, which a caller cannot tell from a threshold configured as 0.
  return type == types_.end() ? 0 : type->second.threshold;
}

// No members gives "{}". A value such as a"b is written as "a\"b", and a line break inside a value
// becomes an escape, which keeps the text on one line. Repeated names are all written.
std::string AlarmReporter::FeatureContext(const std::vector<ContextMember>& members) {
  // The library quotes and escapes each name and value; the layout (a blank
  // after each colon and comma, members in the given order) is the alarms'
  // own.
  std::string text = "{";
  for (size_t i = 0; i < members.size(); ++i) {
    if (i) text += ", ";
    text += boost::json::serialize(boost::json::string(members[i].first)) + ": " +
            boost::json::serialize(boost::json::string(members[i].second));
  }
  return text + "}";
}

bool AlarmReporter::Report(uint16_t id, bool raise, const std::string& entity_uuid,
                           const std::vector<ContextMember>& context) {
  std::string name;
  {
    // The monitoring library calls the config callback (which takes this
    // lock) with its event type's lock held, and a sample takes that lock:
    // the sample is fed after this lock is released, never under it.
    std::lock_guard<std::mutex> lock(lock_);
    if (!event_source_) {
      Log(LibraryLogLevel::WARNING, "Event Handle does not exist");
      return false;
    }
    const auto type = types_.find(id);
    // An id without an entry is not refused: its number stands in for the name in the log lines,
    // and the sample is still fed.
    name = type == types_.end() ? std::to_string(id) : type->second.name;
    // emplace inserts false only when the id has no flag yet and otherwise leaves the stored one,
    // so the type counts as enabled until configured. For id 7, the first report stores false and
    // goes on; once ConfigCallBack has stored true, the same call reads true and stops here.
    if (disabled_events_.emplace(id, false).first->second) {
      Log(LibraryLogLevel::INFO, Format("Event %s disabled", name.c_str()));
      return false;
    }
  }
  const char* state = raise ? "true" : "false";
  const std::optional<boost::uuids::uuid> entity = ParseUuid(entity_uuid);
  if (!entity) {
    Log(LibraryLogLevel::WARNING, Format("Reporting event %s to be %s failed due to invalid tnUuid %s", name.c_str(),
                                         state, entity_uuid.c_str()));
    return false;
  }
  const std::string feature_context = FeatureContext(context);
  // The flag was read before the mutex was released, so a sample may still go out just after a
  // config callback disables the type.
  if (event_source_api_->SetEventInstanceSample(id, *entity, raise, feature_context.c_str()) != 0) {
    Log(LibraryLogLevel::WARNING, Format("Reporting event %s to be %s failed", name.c_str(), state));
    return false;
  }
  Log(log_.success_level, Format("Reporting event %s to be %s succeeded", name.c_str(), state));
  return true;
}

}  // namespace zyn::util
