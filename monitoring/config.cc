/*
 * Decides whether two settings of an event type count as equal, and writes one set of settings as
 * JSON text. The comparison covers only some of the fields, while the text holds nearly all of
 * them, so two Configs that compare equal can still print differently. Neither operation changes
 * the Config.
 */
#include "monitoring/config.h"

#include <exception>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "monitoring/log.h"

namespace zyn::monitoring {

namespace pt = boost::property_tree;

// Descriptions, severity, OIDs and the other fields left out here do not count, so
// ConfigMgr::Store treats a Config that differs only in those as unchanged. An unset threshold
// differs from one set to 0.
bool Config::compare(const Config& other) const {
  return event_type_id == other.event_type_id && is_disabled == other.is_disabled && sample_size == other.sample_size &&
         sampling_interval == other.sampling_interval && sensitivity == other.sensitivity &&
         suppress_alarm == other.suppress_alarm && suppress_snmp_trap == other.suppress_snmp_trap &&
         threshold == other.threshold && threshold_floating_point == other.threshold_floating_point;
}

namespace {

const char* BoolText(bool value) { return value ? "true" : "false"; }

// A set optional value as the property tree writes one: a blank, then the
// value with the stream's default formatting.
template <class T>
std::string OptionalText(const T& value) {
  std::ostringstream out;
  // A threshold of 90 becomes " 90"; a double keeps six significant digits, so 0.1234567 becomes "
  // 0.123457".
  out << ' ' << value;
  return out.str();
}

}  // namespace

std::string Config::ToJsonString() const {
  try {
    pt::ptree fields;
    auto put = [&fields](const char* key, const std::string& value) {
      fields.push_back(pt::ptree::value_type(key, pt::ptree(value)));
    };
    put("feature_id", std::to_string(feature_id));
    put("cluster_event", BoolText(cluster_event));
    put("description", description);
    put("description_on_clear", description_on_clear);
    put("disallow_snmp_trap", BoolText(disallow_snmp_trap));
    put("entity_resource_type", entity_resource_type);
    put("event_true_snmp_oid", event_true_snmp_oid);
    put("event_false_snmp_oid", event_false_snmp_oid);
    put("event_id", event_id);
    put("event_type", event_type);
    put("event_type_id", std::to_string(event_type_id));
    put("feature_name", feature_name);
    if (interrupt_delta_log_level) put("interrupt_delta_log_level", *interrupt_delta_log_level);
    put("is_disabled", BoolText(is_disabled));
    put("is_poll_based", BoolText(is_poll_based));
    put("is_threshold_fixed", BoolText(is_threshold_fixed));
    put("min_sampling_interval", std::to_string(min_sampling_interval));
    put("recommended_action", recommended_action);
    // std::to_string promotes the uint8_t to int and gives digits; streaming it would write a
    // single character.
    put("sample_size", std::to_string(sample_size));
    put("sampling_interval", std::to_string(sampling_interval));
    put("sensitivity", std::to_string(sensitivity));
    put("severity", severity);
    put("suppress_alarm", BoolText(suppress_alarm));
    put("suppress_clear_oid", BoolText(suppress_clear_oid));
    put("suppress_snmp_trap", BoolText(suppress_snmp_trap));
    if (threshold) put("threshold", OptionalText(*threshold));
    if (threshold_floating_point) put("threshold_floating_point", OptionalText(*threshold_floating_point));
    pt::ptree root;
    // A member of its own, so a config key holding dots stays one name.
    root.push_back(pt::ptree::value_type(config_key, fields));
    std::ostringstream out;
    pt::write_json(out, root, true);
    return out.str();
  } catch (const std::exception& e) {
    // The failure ends here, so a caller building a log line gets empty text and carries on with
    // its own work.
    ZYN_MON_LOG(DEBUG).put("Error serializing config %s", e.what());
    return std::string();
  }
}

}  // namespace zyn::monitoring
