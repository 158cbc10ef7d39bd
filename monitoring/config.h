// zyn::monitoring::Config: the settings of one event type, from one entry of
// the events catalogue with the customisation file applied on top.
//
// A Config is immutable once shared: it is always held as ConfigPtr (a
// shared pointer to const) and a change of settings makes a new Config that
// replaces the old one, so a holder of the old pointer keeps the settings it
// had. Reading a shared Config needs no lock.
//
// Also the library's shared constants: the fixed paths of the catalogue and
// of the customisation file (to be placed under ZYN_ROOT with RootPath) and
// the four severity words of the event lines.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace zyn::monitoring {

inline constexpr const char* kEventsCatalogPath = "/opt/quorix/zyn-monitoring/python/zyn_monitoring/events.json";
inline constexpr const char* kEventCustomizationsPath = "/var/run/quorix/zyn-monitoring/event_customizations.json";

inline constexpr const char* kSeverityCritical = "critical";
inline constexpr const char* kSeverityError = "error";
inline constexpr const char* kSeverityWarning = "warning";
inline constexpr const char* kSeverityInfo = "info";

class Config {
 public:
  Config() = default;
  Config(const Config&) = default;
  Config& operator=(const Config&) = default;

  // True when the settings that the customisation file can change and the
  // event type id are equal (thresholds: both unset, or both set and equal).
  bool compare(const Config& other) const;
  bool operator==(const Config& other) const { return compare(other); }
  bool operator!=(const Config& other) const { return !compare(other); }

  // The settings as indented JSON under one member named by the config key
  // (every value as a string; the source id left out); empty text when
  // writing fails. For log lines only.
  std::string ToJsonString() const;

  uint16_t feature_id = 0;
  std::string source_id;   // the owning event source, from the manager
  std::string config_key;  // the catalogue member that defined this type
  bool cluster_event = false;
  std::string description;           // template of the raise line
  std::string description_on_clear;  // template of the clear line
  bool disallow_snmp_trap = false;
  std::string entity_resource_type;
  std::string event_true_snmp_oid;
  std::string event_false_snmp_oid;
  std::string event_id;
  std::string event_type;
  uint16_t event_type_id = 0;
  std::string feature_name;
  std::optional<std::string> interrupt_delta_log_level;
  bool is_disabled = false;
  bool is_poll_based = false;
  bool is_threshold_fixed = false;
  uint32_t min_sampling_interval = 0;
  std::string recommended_action;
  uint8_t sample_size = 0;
  uint32_t sampling_interval = 0;  // seconds
  uint8_t sensitivity = 0;         // percent of the ring that raises
  std::string severity;
  bool suppress_alarm = false;
  bool suppress_clear_oid = false;
  bool suppress_snmp_trap = false;
  std::optional<int32_t> threshold;
  // Set only by the customisation file; finite and within the range of
  // int32_t after truncation toward zero (the manager refuses others).
  std::optional<double> threshold_floating_point;
};

using ConfigPtr = std::shared_ptr<const Config>;

}  // namespace zyn::monitoring
