// Helpers of the monitoring tests: catalogue entries as JSON text, a Config
// built in place, a reporter that records what the worker hands it, a
// listener that records the changed settings, a private root with the
// library's directories, and the SNMP agent's control socket.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include "monitoring/config.h"
#include "monitoring/config_mgr.h"
#include "monitoring/reported_event.h"
#include "tests/logging/logging_harness.h"

namespace zyn::monitoring::testing {

// The JSON text of one catalogue member named `key`: every required key with
// a plain value, `overrides` replacing or adding raw JSON values (give a
// value of "" to leave the key out).
std::string CatalogEntry(const std::string& key, uint16_t feature_id, uint16_t event_type_id,
                         const std::map<std::string, std::string>& overrides = {});

// Members joined into one JSON object.
std::string JsonObject(const std::vector<std::string>& members);

// One customisation member with the five required keys.
std::string CustomEntry(const std::string& key, bool disabled, uint32_t interval, int sensitivity,
                        const std::string& extra = "");

// A Config for the event type tests.
std::shared_ptr<Config> MakeConfig(uint16_t id, uint8_t sample_size, uint8_t sensitivity, bool poll_based);

inline boost::uuids::uuid Uuid(const std::string& text) { return boost::uuids::string_generator()(text); }

struct Delivered {
  boost::uuids::uuid entity{};
  bool status = false;
  std::string context;
  uint16_t event_type_id = 0;
};

// Records each report it is handed; tests wait for a count.
class RecordingReporter : public ProviderReporterInterface {
 public:
  bool Report(ReportedEventPtr& event) override;
  std::string GetDpuId() override { return dpu_id; }
  bool RequestSourceSync() override { return true; }

  // The reports once `count` have arrived (fewer after ten seconds).
  std::vector<Delivered> WaitFor(std::size_t count);
  std::vector<Delivered> Seen();

  std::string dpu_id;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Delivered> seen_;
};

class RecordingListener : public ConfigUpdateListener {
 public:
  void UpdateConfig(ConfigPtr config) override;
  std::vector<ConfigPtr> WaitFor(std::size_t count);
  std::vector<ConfigPtr> Seen();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<ConfigPtr> seen_;
};

// A root of the test's own (ZYN_ROOT while alive) with the directories the
// event source reads and writes: the catalogue's, the customisation file's,
// the SNMP spool and the issue file's.
class MonitoringRoot {
 public:
  // `node_type` goes into the issue file's node-type line; empty: no file.
  explicit MonitoringRoot(const std::string& node_type = "zyn-kvm");
  ~MonitoringRoot();
  MonitoringRoot(const MonitoringRoot&) = delete;
  MonitoringRoot& operator=(const MonitoringRoot&) = delete;

  const std::string& path() const { return dir_.path(); }
  // Writes the file at the fixed path `fixed` under the root, atomically
  // (a new inode each time, as an editor's save makes).
  void Write(const std::string& fixed, const std::string& content) const;
  void Catalog(const std::string& json) const;
  void Customisation(const std::string& json) const;
  void Varbinds(const std::string& json) const;
  std::string Spool() const;
  // The ".trp" files in the spool, sorted by name.
  std::vector<std::string> Traps() const;
  static std::string Read(const std::string& path);

 private:
  logging::testing::TempDir dir_;
};

// The SNMP agent's control socket: counts the wake-ups ("N") it receives on
// a thread of its own.
class AgentSocket {
 public:
  explicit AgentSocket(std::string path);
  ~AgentSocket();
  AgentSocket(const AgentSocket&) = delete;
  AgentSocket& operator=(const AgentSocket&) = delete;

  // True once `count` wake-ups have arrived (false after ten seconds).
  bool WaitFor(std::size_t count);
  std::size_t count();

 private:
  void Run();

  std::string path_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t count_ = 0;
  std::thread thread_;
};

}  // namespace zyn::monitoring::testing
