/*
 * Keeps a table from config key to shared, immutable Config for one feature, and follows changes
 * of the customisation file. Init fills the table from the catalogue and then lays the
 * customisations over it; this order matters, because a customisation only modifies a copy of an
 * entry already stored. After Start, the timer runs ConfigMonitor, which compares file stamps and
 * sends a changed file through the same reading path, this time with the listener told of each
 * changed Config. A member that disappears from the customisation file keeps the settings last
 * applied.
 */
#include "monitoring/config_mgr.h"

#include <errno.h>
#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <type_traits>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "monitoring/log.h"
#include "platform/root/bounded_file.h"

namespace zyn::monitoring {

namespace pt = boost::property_tree;

namespace {

// The catalogue's values are text to the property tree; each is converted by
// the width of its field. Errors carry the property tree's own wording.
[[noreturn]] void BadData(const char* type, const std::string& key, const std::string& text) {
  throw pt::ptree_bad_data(std::string("conversion of data to type \"") + type + "\" failed (" + key + ")", text);
}

// The '|' separator replaces the property tree's default dot, so a key holding dots is looked up
// as one name. The returned reference points into `entry` and lives only as long as it does.
const std::string& Text(const pt::ptree& entry, const std::string& key) {
  const auto child = entry.get_child_optional(pt::ptree::path_type(key, '|'));
  if (!child) throw pt::ptree_bad_path("No such node", pt::ptree::path_type(key, '|'));
  return child->data();
}

// JSON true and the string "true" arrive as the same text. Other spellings, such as "True", throw
// and so end the processing of the whole file.
bool ReadBool(const pt::ptree& entry, const std::string& key) {
  const std::string& text = Text(entry, key);
  if (text == "true" || text == "1") return true;
  if (text == "false" || text == "0") return false;
  BadData("bool", key, text);
}

// A whole number in the range of T, written in decimal without a sign for
// unsigned types; nothing else.
template <class T>
std::optional<T> ParseInteger(const std::string& text) {
  if (text.empty()) return std::nullopt;
  if (std::is_unsigned_v<T> && (text[0] == '-' || text[0] == '+')) return std::nullopt;
  T value{};
  const char* end = text.data() + text.size();
  // from_chars treats uint8_t as a number, not a character: "16" gives 16, and "300" fails as out
  // of range.
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Parsing stops at the first character that does not fit, so without the end test "10s" would
  // pass as 10.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

template <class T>
T ReadUnsigned(const pt::ptree& entry, const std::string& key, const char* type) {
  const std::string& text = Text(entry, key);
  const std::optional<T> value = ParseInteger<T>(text);
  if (!value) BadData(type, key, text);
  return *value;
}

// Unlike the required fields, a missing or unusable threshold is no error: "90.5" or "null" simply
// yields unset. In a customisation that unset value replaces the stored threshold instead of
// keeping it.
std::optional<int32_t> ReadThreshold(const pt::ptree& entry) {
  const auto child = entry.get_child_optional(pt::ptree::path_type("threshold", '|'));
  if (!child) return std::nullopt;
  return ParseInteger<int32_t>(child->data());
}

// An absent value or one that is not a number leaves the threshold unset. A
// number must truncate into int32_t: the event source hands it to clients as
// one, and a value out of that range (or not finite) has no such form.
std::optional<double> ReadFloatingThreshold(const pt::ptree& entry) {
  const auto child = entry.get_child_optional(pt::ptree::path_type("threshold_floating_point", '|'));
  if (!child) return std::nullopt;
  const std::string& text = child->data();
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Syntax is judged before range. "12abc" leaves the value unset, while "1e999" is well formed
  // but too large, so it passes here and is refused by the next test.
  if (ptr != end || text.empty() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return std::nullopt;
  }
  // The bounds lie one beyond the int32_t limits because truncation comes later: 2147483647.9
  // still becomes 2147483647 and is accepted, while 2147483648.0 is not. from_chars also parses
  // "inf" and "nan", hence the test for finiteness.
  if (ec == std::errc::result_out_of_range || !std::isfinite(value) || value <= -2147483649.0 ||
      value >= 2147483648.0) {
    throw std::out_of_range("threshold_floating_point " + text +
                            " is not a finite number within the 32-bit integer range");
  }
  return value;
}

}  // namespace

ConfigMgr::ConfigMgr(uint16_t feature_id, const std::string& source_id, ConfigUpdateListener& source,
                     TimerFactory& timers, uint32_t period_ms, std::string catalog_path, std::string custom_path)
    : feature_id_(feature_id),
      source_id_(source_id),
      source_(source),
      timers_(timers),
      period_ms_(period_ms),
      catalog_path_(std::move(catalog_path)),
      custom_path_(std::move(custom_path)) {
  ZYN_MON_LOG(INFO).put("Creating ConfigMgr for source_id: %s, feature_id: %u", source_id_.c_str(),
                        static_cast<unsigned>(feature_id_));
  try {
    // The stamp is taken before Init reads the file. A write between the two shows up as a change
    // at the first check; stamping after the read could miss it. Reading the same settings twice
    // does no harm, since Store skips equal ones.
    custom_stamp_ = Stat(custom_path_);
  } catch (const std::exception& e) {
    ZYN_MON_LOG(DEBUG).put("Custom events config file check exception: %s", e.what());
    custom_stamp_ = FileStamp();
  }
}

ConfigMgr::~ConfigMgr() {
  ZYN_MON_LOG(INFO).put("Destroying ConfigMgr for source_id: %s, feature_id: %u", source_id_.c_str(),
                        static_cast<unsigned>(feature_id_));
}

ConfigMgr::FileStamp ConfigMgr::Stat(const std::string& path) {
  struct stat st {};
  FileStamp stamp;
  if (stat(path.c_str(), &st) != 0) {
    // Both codes mean that there is no such file, which is a normal state here; other errors, such
    // as denied access, are thrown.
    if (errno == ENOENT || errno == ENOTDIR) return stamp;
    throw std::system_error(errno, std::generic_category(), "stat " + path);
  }
  stamp.exists = true;
  stamp.mtime = st.st_mtim;
  stamp.size = st.st_size;
  // A file renamed over the old one has another inode, so the change is noticed even if time and
  // size happen to match.
  stamp.inode = st.st_ino;
  return stamp;
}

bool ConfigMgr::Init() {
  ZYN_MON_LOG(DEBUG).put("ConfigMgr Init for source_id: %s, feature_id: %u", source_id_.c_str(),
                         static_cast<unsigned>(feature_id_));
  if (!Stat(catalog_path_).exists) {
    throw std::runtime_error("events.json is not mapped or does not exist");
  }
  const bool result = ReadAndProcessConfig(catalog_path_, false, false);
  bool custom_exists = false;
  try {
    // A customisation file whose status cannot be read counts as absent, and the catalogue's
    // settings stand.
    custom_exists = Stat(custom_path_).exists;
  } catch (const std::exception&) {
    custom_exists = false;
  }
  // The result is ignored on purpose of the return value's meaning: it reports on the catalogue
  // alone, so a bad customisation file gives a warning but does not make Init fail.
  if (result && custom_exists) ReadAndProcessConfig(custom_path_, false, true);
  return result;
}

std::vector<ConfigPtr> ConfigMgr::GetAllConfigs() const {
  std::vector<ConfigPtr> all;
  all.reserve(configs_.size());
  for (const auto& entry : configs_) all.push_back(entry.second);
  return all;
}

void ConfigMgr::Start() {
  // The period is widened before the multiplication, as 10000 ms is 10000000000 ns and does not
  // fit in 32 bits.
  timer_ = timers_.ScheduleRepeated(static_cast<int64_t>(period_ms_) * 1000000, [this] { ConfigMonitor(); });
  started_ = true;
  ZYN_MON_LOG(INFO).put("Config monitoring started for source_id: %s, feature_id: %u", source_id_.c_str(),
                        static_cast<unsigned>(feature_id_));
}

void ConfigMgr::Stop() {
  if (started_ && timer_) timer_->Cancel();
}

bool ConfigMgr::ReadAndProcessConfig(const std::string& path, bool is_update, bool is_custom) {
  try {
    pt::ptree tree;
    std::istringstream in(ReadBoundedFile(path));
    pt::read_json(in, tree);
    // Changes are applied while the tree is walked, so a false result can still leave the members
    // ahead of the bad one in force.
    ProcessConfig(tree, is_update, is_custom);
    LogAllConfigs();
    return true;
  } catch (const std::exception& e) {
    ZYN_MON_LOG(WARNING).put("Error processing event config from file: %s. %s", path.c_str(), e.what());
    return false;
  }
}

void ConfigMgr::ProcessConfig(pt::ptree& tree, bool is_update, bool is_custom) {
  for (const auto& member : tree) {
    const std::string& key = member.first;
    const pt::ptree& entry = member.second;
    std::shared_ptr<Config> config;
    if (!is_custom) {
      // The feature id is read for every catalogue entry, so a bad one fails the file even in
      // another feature's entry. The remaining fields are checked only for entries of this
      // feature.
      const uint16_t feature_id = ReadUnsigned<uint16_t>(entry, "feature_id", "unsigned short");
      if (feature_id != feature_id_) continue;
      config = std::make_shared<Config>();
      Config& c = *config;
      c.feature_id = feature_id_;
      c.source_id = source_id_;
      c.config_key = key;
      c.cluster_event = ReadBool(entry, "cluster_event");
      c.description = Text(entry, "description");
      c.description_on_clear = Text(entry, "description_on_clear");
      c.disallow_snmp_trap = ReadBool(entry, "disallow_snmp_trap");
      c.entity_resource_type = Text(entry, "entity_resource_type");
      c.event_true_snmp_oid = Text(entry, "event_true_snmp_oid");
      c.event_false_snmp_oid = Text(entry, "event_false_snmp_oid");
      c.event_id = Text(entry, "event_id");
      c.event_type = Text(entry, "event_type");
      c.event_type_id = ReadUnsigned<uint16_t>(entry, "event_type_id", "unsigned short");
      c.feature_name = Text(entry, "feature_name");
      if (const auto level = entry.get_child_optional(pt::ptree::path_type("interrupt_delta_log_level", '|'))) {
        c.interrupt_delta_log_level = level->data();
      }
      c.is_disabled = ReadBool(entry, "is_disabled");
      c.is_poll_based = ReadBool(entry, "is_poll_based");
      c.is_threshold_fixed = ReadBool(entry, "is_threshold_fixed");
      c.min_sampling_interval = ReadUnsigned<uint32_t>(entry, "min_sampling_interval", "unsigned int");
      c.recommended_action = Text(entry, "recommended_action");
      c.sample_size = ReadUnsigned<uint8_t>(entry, "sample_size", "unsigned char");
      c.sampling_interval = ReadUnsigned<uint32_t>(entry, "sampling_interval", "unsigned int");
      c.sensitivity = ReadUnsigned<uint8_t>(entry, "sensitivity", "unsigned char");
      c.severity = Text(entry, "severity");
      c.suppress_alarm = ReadBool(entry, "suppress_alarm");
      c.suppress_clear_oid = ReadBool(entry, "suppress_clear_oid");
      c.suppress_snmp_trap = ReadBool(entry, "suppress_snmp_trap");
      c.threshold = ReadThreshold(entry);
    } else {
      ZYN_MON_LOG(DEBUG).put("Config key = %s", key.c_str());
      // Customisations cannot add event types; a key without a stored entry is skipped with its
      // values unread.
      const auto stored = configs_.find(key);
      if (stored == configs_.end()) {
        ZYN_MON_LOG(DEBUG).put("Unable to find config key");
        LogAllConfigs();
        continue;
      }
      // Working on a copy keeps the fields a customisation does not carry and leaves holders of
      // the old pointer undisturbed. The copy starts from the stored state, which may already
      // include earlier customisations.
      config = std::make_shared<Config>(*stored->second);
      Config& c = *config;
      c.is_disabled = ReadBool(entry, "is_disabled");
      c.sampling_interval = ReadUnsigned<uint32_t>(entry, "sampling_interval", "unsigned int");
      // A timer cannot run at a period of 0: the type would silently never
      // sample again. The member is refused; the settings before it stay.
      if (c.sampling_interval == 0) {
        ZYN_MON_LOG(ERROR).put("Refusing customisation of %s: sampling_interval 0", key.c_str());
        continue;
      }
      c.sensitivity = ReadUnsigned<uint8_t>(entry, "sensitivity", "unsigned char");
      // The event source checks the catalogue's sensitivity when it builds
      // its event types; a customised one gets the same check here, since
      // above 100 the type could never raise again.
      if (c.sensitivity > 100) {
        // This ends the file, so later members are not applied, whereas a sampling interval of 0
        // skips just its own member.
        throw std::out_of_range("sensitivity " + std::to_string(c.sensitivity) + " of " + key + " is greater than 100");
      }
      c.suppress_alarm = ReadBool(entry, "suppress_alarm");
      c.suppress_snmp_trap = ReadBool(entry, "suppress_snmp_trap");
      c.threshold = ReadThreshold(entry);
      c.threshold_floating_point = ReadFloatingThreshold(entry);
    }
    // Reached only when the whole entry has been read, so a bad entry never leaves a half-filled
    // Config in the table.
    Store(std::move(config), is_update);
  }
}

void ConfigMgr::Store(ConfigPtr config, bool is_update) {
  const auto stored = configs_.find(config->config_key);
  if (stored == configs_.end()) {
    // The key is a reference into the Config itself, which stays alive because the move only hands
    // its ownership to the table.
    configs_.emplace(config->config_key, std::move(config));
    return;
  }
  // With equal settings the old pointer stays and the listener hears nothing, so rewriting the
  // file without a real change has no effect.
  if (stored->second->compare(*config)) return;
  ZYN_MON_LOG(INFO).put("Updated config for eventTypeId: %u, config: %s", static_cast<unsigned>(config->event_type_id),
                        config->ToJsonString().c_str());
  // The listener gets its own copy of the pointer, leaving `config` valid for the move below. If
  // it throws, the table keeps the old settings.
  if (is_update) source_.UpdateConfig(config);
  stored->second = std::move(config);
}

void ConfigMgr::LogAllConfigs() const {
  // Tested first to avoid building JSON for the whole table when the lines would not be logged.
  if (!Logger::Enabled(library_log_level, DEBUG)) return;
  for (const auto& entry : configs_) {
    ZYN_MON_LOG(DEBUG).put("Key = %s, Value =%s", entry.first.c_str(), entry.second->ToJsonString().c_str());
  }
}

void ConfigMgr::ConfigMonitor() {
  ZYN_MON_LOG(DEBUG).put("ConfigMonitor invoked for source_id: %s, feature_id: %u", source_id_.c_str(),
                         static_cast<unsigned>(feature_id_));
  try {
    const FileStamp stamp = Stat(custom_path_);
    // A deleted file changes nothing: the settings applied stay, and the
    // stamp seen last stays to compare a recreated file with.
    if (!stamp.exists) return;
    if (stamp == custom_stamp_) return;
    // Recorded before the read, so a bad file is warned about once and not every period; it is
    // read again only after its stamp changes. A write during the read gives a new stamp for the
    // next check.
    custom_stamp_ = stamp;
    ReadAndProcessConfig(custom_path_, true, true);
  } catch (const std::exception& e) {
    ZYN_MON_LOG(WARNING).put("Error while checking event config changes = %s", e.what());
  }
}

}  // namespace zyn::monitoring
