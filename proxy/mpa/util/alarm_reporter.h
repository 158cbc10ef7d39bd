// zyn::util::AlarmReporter: the pattern every alarm reporter of the proxy
// follows. It owns one event source of the monitoring library through an
// `EventSourceAPI` handle, keeps the is_disabled flag and the threshold of
// each of its event types as the source's config callback last gave them,
// and feeds samples whose entity is the transport-node uuid and whose
// feature context is a one-line JSON object of string members (names and
// values escaped, so no value can break the object).
//
// A reporter (the controller connection alarm, the management-plane
// connection alarm, the certificate-expiry alarm) holds one AlarmReporter
// and supplies its log prefix, source identity and event types. Every log
// line begins with the prefix ("CcpLcpConnectionAlarm: ...") and goes out
// with the component words and level variable the owner gives.
//
// Threads: Report, Threshold and the config callback take the reporter's
// mutex (the callback runs inside Start, on the constructing thread, and
// on the source's loop when the customisation changes), so a report may
// come from any thread. A sample is fed with the mutex released: the
// library calls the config callback under its event type's lock, which a
// sample takes too. The event source is created by Create and destroyed by
// the destructor only.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "logging/logger.h"
#include "monitoring/event_source_api.h"

namespace zyn::util {

class AlarmReporter {
 public:
  struct EventType {
    uint16_t id = 0;
    std::string name;       // the event name of its log lines
    int32_t threshold = 0;  // seconds, until the config callback sets one
    bool has_threshold = true;
  };
  // Where the reporter's lines go: the level variable that gates them and
  // the component words they carry (either may be null).
  struct LogTarget {
    const LogLevelVar* level = nullptr;
    const char* subcomp = nullptr;
    const char* s2comp = nullptr;
    // The word before the threshold in the config callback's line ("with
    // timeout %d", "with threshold %d") and the level of the line that says
    // a sample was accepted; each reporter's own.
    const char* threshold_word = "timeout";
    LibraryLogLevel success_level = LibraryLogLevel::INFO;
  };
  // A feature-context member, in order: name and value.
  using ContextMember = std::pair<std::string, std::string>;

  // `prefix` starts every line. Nothing is created until Create.
  AlarmReporter(std::string prefix, LogTarget log, std::vector<EventType> events);
  // Destroys the event source when one exists.
  ~AlarmReporter();

  AlarmReporter(const AlarmReporter&) = delete;
  AlarmReporter& operator=(const AlarmReporter&) = delete;

  // The poll callback of a reporter with poll-based event types, and their
  // ids; registered before the source starts.
  struct Polls {
    monitoring::PollCallback callback;
    std::vector<uint16_t> ids;
  };

  // Creates the event source, registers the config callback (and `polls`,
  // when given) and starts it; a failed step is logged ("Event Handle
  // Creation Failed", "Setting ConfigCallback Failed", "Setting PollCallback
  // Failed", `start_failure_text`) and the reporter goes on. `options`
  // overrides the source's paths and timings (tests).
  void Create(const monitoring::SourceIdentity& identity, const std::string& start_failure_text,
              const monitoring::EventSource::Options* options = nullptr, const Polls* polls = nullptr);

  // Feeds one sample for event `id`: true raises, false clears. Logged and
  // dropped without an event source, for a disabled type or an entity text
  // that is not a uuid. Returns whether the sample was accepted.
  bool Report(uint16_t id, bool raise, const std::string& entity_uuid, const std::vector<ContextMember>& context);

  // The event type's threshold in seconds as last configured.
  int32_t Threshold(uint16_t id);
  bool has_event_source() const { return event_source_ != nullptr; }

  // The one-line JSON object of `members`: {"a": "x", "b": "y"}, escaped.
  static std::string FeatureContext(const std::vector<ContextMember>& members);

  // The config callback body; public for the monitoring library's binding.
  int ConfigCallBack(const monitoring::EventTypeCfgSampleChg* records, int count);

  // A log statement of this reporter at `level`, its text already prefixed.
  void Log(LibraryLogLevel level, const std::string& text) const;

 private:
  struct TypeState {
    std::string name;
    int32_t threshold = 0;
    bool has_threshold = true;
  };

  const std::string prefix_;
  const LogTarget log_;
  std::shared_ptr<monitoring::EventSource> event_source_;
  std::unordered_map<uint16_t, bool> disabled_events_;
  std::unordered_map<uint16_t, TypeState> types_;
  std::mutex lock_;
  std::unique_ptr<monitoring::EventSourceAPI> event_source_api_;
};

}  // namespace zyn::util
