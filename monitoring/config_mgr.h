// zyn::monitoring::ConfigMgr: the settings of one feature's event types, read
// from the events catalogue and the customisation file, and the repeating
// check that hands every changed customisation to the event source.
//
// One manager per event source. Construction, Init and GetAllConfigs run on
// the thread that builds the event source, before Start; after Start only the
// timer callback (ConfigMonitor, on the loop of `timers`) reads or changes the
// table, and it calls ConfigUpdateListener::UpdateConfig on that loop. The
// manager has no lock. Stop it, and stop the loop (or be on it), before it is
// destroyed: a check already running on the loop is not waited for.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/property_tree/ptree_fwd.hpp>

#include "monitoring/config.h"
#include "platform/runtime/timer.h"

namespace zyn::monitoring {

// What the manager hands a changed setting to: the event source.
class ConfigUpdateListener {
 public:
  virtual ~ConfigUpdateListener() = default;
  // A customisation changed the settings of `config->event_type_id`; called
  // on the manager's loop before the manager stores the new Config.
  virtual void UpdateConfig(ConfigPtr config) = 0;
};

class ConfigMgr {
 public:
  // The monitoring period of the event source.
  static constexpr uint32_t kDefaultPeriodMs = 10000;

  // Logs its creation and notes the customisation file's current state.
  ConfigMgr(uint16_t feature_id, const std::string& source_id, ConfigUpdateListener& source, TimerFactory& timers,
            uint32_t period_ms, std::string catalog_path, std::string custom_path);
  ~ConfigMgr();

  ConfigMgr(const ConfigMgr&) = delete;
  ConfigMgr& operator=(const ConfigMgr&) = delete;

  // Reads the catalogue's entries of this feature, then applies the
  // customisation file (without calling the listener). False when the
  // catalogue cannot be read or an entry of this feature is bad (entries
  // before it stay). Throws std::runtime_error when the catalogue does not
  // exist, std::system_error when its status cannot be read.
  bool Init();

  // Every stored Config once, in the table's (unspecified) order.
  std::vector<ConfigPtr> GetAllConfigs() const;

  // Arms the repeating check of the customisation file, every period.
  void Start();
  // Stops the check, when started.
  void Stop();

  // Parses one file and applies it; false (and a warning) when parsing or an
  // entry fails. `is_update`: changed settings go to the listener;
  // `is_custom`: the customisation file.
  bool ReadAndProcessConfig(const std::string& path, bool is_update, bool is_custom);
  // Applies one parsed file, member by member; throws on the first bad one,
  // leaving the members before it applied.
  void ProcessConfig(boost::property_tree::ptree& tree, bool is_update, bool is_custom);
  void LogAllConfigs() const;

  // The timer's callback: re-reads the customisation file when its write
  // time (nanoseconds), size or inode changed since it was last seen.
  void ConfigMonitor();

 private:
  // What tells one version of the customisation file from the next.
  struct FileStamp {
    bool exists = false;
    timespec mtime{};
    off_t size = 0;
    ino_t inode = 0;
    bool operator==(const FileStamp& o) const {
      return exists == o.exists && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
             size == o.size && inode == o.inode;
    }
  };
  // The file's stamp; `exists` false when it is absent. Throws
  // std::system_error for errors other than absence.
  static FileStamp Stat(const std::string& path);

  void Store(ConfigPtr config, bool is_update);

  const uint16_t feature_id_;
  const std::string source_id_;
  ConfigUpdateListener& source_;
  TimerFactory& timers_;
  const uint32_t period_ms_;
  bool started_ = false;
  const std::string catalog_path_;
  const std::string custom_path_;
  TimerHandle timer_;
  FileStamp custom_stamp_;
  std::unordered_map<std::string, ConfigPtr> configs_;
};

}  // namespace zyn::monitoring
