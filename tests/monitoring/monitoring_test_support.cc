/*
 * Produces the inputs of the monitoring tests, JSON text and ready Config objects, and collects
 * what the code under test hands back. CatalogEntry and CustomEntry each yield a bare member,
 * which JsonObject has to wrap before it is a complete document. The two recorders work alike: the
 * callback appends under the mutex, then notifies, and WaitFor sleeps on the condition variable
 * until the list is long enough. Readers get a copy of the list, so a test can walk it while
 * further calls arrive.
 */
#include "tests/monitoring/monitoring_test_support.h"

namespace zyn::monitoring::testing {

// Key and values go in without escaping, so a string override must carry its own JSON quotes, as
// the defaults do.
std::string CatalogEntry(const std::string& key, uint16_t feature_id, uint16_t event_type_id,
                         const std::map<std::string, std::string>& overrides) {
  std::vector<std::pair<std::string, std::string>> fields = {
      {"feature_id", std::to_string(feature_id)},
      {"cluster_event", "false"},
      {"description", "\"{name} is down\""},
      {"description_on_clear", "\"{name} is up\""},
      {"disallow_snmp_trap", "false"},
      {"entity_resource_type", "\"Node\""},
      {"event_true_snmp_oid", "\"1.3.6.1.4.1.32473.120.1.2.0.1\""},
      {"event_false_snmp_oid", "\"1.3.6.1.4.1.32473.120.1.2.0.2\""},
      {"event_id", "\"test." + key + "\""},
      {"event_type", "\"" + key + "\""},
      {"event_type_id", std::to_string(event_type_id)},
      {"feature_name", "\"testing\""},
      {"is_disabled", "false"},
      {"is_poll_based", "true"},
      {"is_threshold_fixed", "false"},
      {"min_sampling_interval", "1"},
      {"recommended_action", "\"none\""},
      {"sample_size", "3"},
      {"sampling_interval", "10"},
      {"sensitivity", "100"},
      {"severity", "\"error\""},
      {"suppress_alarm", "false"},
      {"suppress_clear_oid", "false"},
      {"suppress_snmp_trap", "false"},
      {"threshold", "60"},
  };
  // A known name is replaced in place and a new one goes to the end: {"threshold", "80"} changes
  // the default 60, and {"severity", ""} makes the loop below skip that key.
  for (const auto& [name, value] : overrides) {
    bool found = false;
    for (auto& field : fields) {
      if (field.first == name) {
        field.second = value;
        found = true;
      }
    }
    if (!found) fields.emplace_back(name, value);
  }
  std::string out = "\"" + key + "\": {";
  bool first = true;
  for (const auto& [name, value] : fields) {
    // Skipping before the separator is written keeps an omitted field from leaving a stray comma,
    // even when it is the first one.
    if (value.empty()) continue;
    if (!first) out += ", ";
    first = false;
    out += "\"" + name + "\": " + value;
  }
  return out + "}";
}

std::string JsonObject(const std::vector<std::string>& members) {
  std::string out = "{";
  for (std::size_t i = 0; i < members.size(); ++i) out += (i ? ",\n" : "\n") + members[i];
  return out + "\n}\n";
}

std::string CustomEntry(const std::string& key, bool disabled, uint32_t interval, int sensitivity,
                        const std::string& extra) {
  // `extra` is raw member text without a leading comma, which is added here.
  return "\"" + key + "\": {\"is_disabled\": " + (disabled ? "true" : "false") +
         ", \"sampling_interval\": " + std::to_string(interval) + ", \"sensitivity\": " +
         std::to_string(sensitivity) + ", \"suppress_alarm\": false, \"suppress_snmp_trap\": false" +
         (extra.empty() ? "" : ", " + extra) + "}";
}

std::shared_ptr<Config> MakeConfig(uint16_t id, uint8_t sample_size, uint8_t sensitivity, bool poll_based) {
  auto c = std::make_shared<Config>();
  c->feature_id = 9;
  c->source_id = "test_source";
  c->config_key = "type_" + std::to_string(id);
  c->event_type_id = id;
  c->event_type = "test_event";
  c->feature_name = "testing";
  c->description = "{name} is down";
  c->description_on_clear = "{name} is up";
  c->severity = "error";
  c->sample_size = sample_size;
  c->sensitivity = sensitivity;
  c->is_poll_based = poll_based;
  c->sampling_interval = 1;
  c->threshold = 5;
  return c;
}

// Copies the fields out, so a record does not depend on the event afterwards; an event without a
// config is recorded with type id 0.
bool RecordingReporter::Report(ReportedEventPtr& event) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(Delivered{event->entity_id, event->status, event->feature_context,
                              event->config ? event->config->event_type_id : uint16_t{0}});
  }
  cv_.notify_all();
  return true;
}

std::vector<Delivered> RecordingReporter::WaitFor(std::size_t count) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Reports that came before the call count too. The outcome of the wait is ignored, so after a
  // timeout the list may be short and callers should check its size before indexing.
  cv_.wait_for(lock, std::chrono::seconds(10), [&] { return seen_.size() >= count; });
  return seen_;
}

std::vector<Delivered> RecordingReporter::Seen() {
  std::lock_guard<std::mutex> lock(mutex_);
  return seen_;
}

void RecordingListener::UpdateConfig(ConfigPtr config) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(std::move(config));
  }
  cv_.notify_all();
}

std::vector<ConfigPtr> RecordingListener::WaitFor(std::size_t count) {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait_for(lock, std::chrono::seconds(10), [&] { return seen_.size() >= count; });
  return seen_;
}

std::vector<ConfigPtr> RecordingListener::Seen() {
  std::lock_guard<std::mutex> lock(mutex_);
  return seen_;
}

}  // namespace zyn::monitoring::testing
