/*
 * Supplies the fixtures the monitoring tests run on: JSON text and ready-made configs as input, a
 * temporary file tree to hold the files, and recorders for what comes out. A test typically joins
 * entries with JsonObject, writes them through MonitoringRoot, and then waits on a recorder or on
 * AgentSocket. The recorders and the socket share one pattern, in which another thread adds under
 * a mutex and signals a condition variable while the test waits with a time limit. MonitoringRoot
 * works through the process environment, so it has to exist before code that resolves paths under
 * the root.
 */
#include "tests/monitoring/monitoring_harness.h"

#include <dirent.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "monitoring/snmp_reporter.h"
#include "platform/root/root_path.h"

namespace zyn::monitoring::testing {

// Returns one member without outer braces, for JsonObject to join. Override values are raw JSON,
// so a string brings its own quotes: {"severity", "\"info\""}. A name not in the defaults is
// appended.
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
    // An override with an empty value removes the field, so {"threshold", ""} yields an entry
    // without a threshold.
    if (value.empty()) continue;
    if (!first) out += ", ";
    first = false;
    out += "\"" + name + "\": " + value;
  }
  return out + "}";
}

// Puts the comma before each member but the first, so no trailing comma arises and an empty list
// still gives a valid empty object.
std::string JsonObject(const std::vector<std::string>& members) {
  std::string out = "{";
  for (std::size_t i = 0; i < members.size(); ++i) out += (i ? ",\n" : "\n") + members[i];
  return out + "\n}\n";
}

// The extra text is raw JSON members without a leading comma, which is added here when the text is
// not empty.
std::string CustomEntry(const std::string& key, bool disabled, uint32_t interval, int sensitivity,
                        const std::string& extra) {
  return "\"" + key + "\": {\"is_disabled\": " + (disabled ? "true" : "false") +
         ", \"sampling_interval\": " + std::to_string(interval) + ", \"sensitivity\": " + std::to_string(sensitivity) +
         ", \"suppress_alarm\": false, \"suppress_snmp_trap\": false" + (extra.empty() ? "" : ", " + extra) + "}";
}

// Each call makes a new object, so a test may change fields before handing it over without
// touching another config.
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

// Copies the fields out, so the record does not depend on the event afterwards. An event without a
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

// Gives up after ten seconds and returns what has arrived, which may be fewer than count, or more;
// callers must check the size themselves.
std::vector<Delivered> RecordingReporter::WaitFor(std::size_t count) {
  std::unique_lock<std::mutex> lock(mutex_);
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

// Has the same time limit as the reporter's WaitFor. The returned pointers refer to the delivered
// configs themselves, not to copies.
std::vector<ConfigPtr> RecordingListener::WaitFor(std::size_t count) {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait_for(lock, std::chrono::seconds(10), [&] { return seen_.size() >= count; });
  return seen_;
}

std::vector<ConfigPtr> RecordingListener::Seen() {
  std::lock_guard<std::mutex> lock(mutex_);
  return seen_;
}

namespace {

// The search starts at 1 to skip the leading slash: "/a/b" makes "/a", then "/a/b". The paths
// share parents, so a mkdir that fails because the directory exists is expected and ignored.
void MakeDirs(const std::string& path) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    mkdir(path.substr(0, slash).c_str(), 0700);
  }
  mkdir(path.c_str(), 0700);
}

}  // namespace

MonitoringRoot::MonitoringRoot(const std::string& node_type) {
  // Set before the RootPath calls below, so that they resolve inside the temporary directory. The
  // variable belongs to the whole process and the destructor removes it, so two of these objects
  // must not overlap.
  setenv("ZYN_ROOT", dir_.path().c_str(), 1);
  MakeDirs(RootPath("/var/spool/snmp"));
  MakeDirs(RootPath("/var/run/quorix/zyn-monitoring"));
  MakeDirs(RootPath("/opt/quorix/zyn-monitoring/python/zyn_monitoring"));
  MakeDirs(RootPath("/etc/quorix/zyn"));
  if (!node_type.empty()) Write(kIssueFilePath, "version = 1.0.0\nnode-type = " + node_type + "\n");
}

MonitoringRoot::~MonitoringRoot() { unsetenv("ZYN_ROOT"); }

void MonitoringRoot::Write(const std::string& fixed, const std::string& content) const {
  const std::string target = RootPath(fixed);
  const std::string tmp = target + ".new";
  {
    // The inner block closes the stream before the rename, so that buffered text is in the file
    // when it gets its final name.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + tmp);
  }
  // The temporary file sits in the same directory, so the rename replaces the target in one step
  // and a reader sees the old or the new content, not a part.
  if (std::rename(tmp.c_str(), target.c_str()) != 0) throw std::runtime_error("cannot rename " + tmp);
}

void MonitoringRoot::Catalog(const std::string& json) const { Write(kEventsCatalogPath, json); }
void MonitoringRoot::Customisation(const std::string& json) const { Write(kEventCustomizationsPath, json); }
void MonitoringRoot::Varbinds(const std::string& json) const { Write(kVarbindsPath, json); }
std::string MonitoringRoot::Spool() const { return RootPath(kSnmpSpoolDir); }

std::vector<std::string> MonitoringRoot::Traps() const {
  std::vector<std::string> out;
  if (DIR* dir = opendir(Spool().c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      // The name is appended without a separator, so the spool path has to end in a slash. A file
      // called just ".trp" is skipped.
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".trp") == 0) out.push_back(Spool() + name);
    }
    closedir(dir);
  }
  // readdir gives no fixed order, so sorting makes the result repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

// Takes the path as it is, without RootPath, which fits the full paths from Traps(). A file that
// cannot be opened reads as an empty string.
std::string MonitoringRoot::Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

AgentSocket::AgentSocket(std::string path) : path_(std::move(path)) {
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its final zero byte, so a length equal to the size of sun_path is
  // already too long.
  if (fd_ < 0 || path_.size() >= sizeof(addr.sun_path) || pipe(stop_) != 0) {
    throw std::runtime_error("agent socket " + path_);
  }
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  // A socket file left at this path would make bind fail, so it is removed first.
  unlink(path_.c_str());
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd_, 16) != 0) {
    throw std::runtime_error("agent socket bind " + path_);
  }
  // Started last, because Run() uses the listening socket and the stop pipe at once.
  thread_ = std::thread([this] { Run(); });
}

AgentSocket::~AgentSocket() {
  // The byte wakes the poll in Run(), which has no timeout. The join must come before the closes,
  // or the thread could poll descriptors that are already closed.
  if (write(stop_[1], "x", 1) != 1) std::perror("agent socket stop");
  thread_.join();
  close(fd_);
  close(stop_[0]);
  close(stop_[1]);
  unlink(path_.c_str());
}

void AgentSocket::Run() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    // Stop is checked before the listening socket, so a connection still pending at that moment is
    // not counted.
    if (fds[1].revents) return;
    const int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    char byte = 0;
    // A peer that closes without sending gives a read of 0 and is not counted, nor is one whose
    // first byte differs.
    const bool woke = read(conn, &byte, 1) == 1 && byte == 'N';
    close(conn);
    if (!woke) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++count_;
    }
    cv_.notify_all();
  }
}

// The count runs from construction and is not reset by waiting, so a second wake-up is awaited
// with WaitFor(2). Returns false after ten seconds without enough of them.
bool AgentSocket::WaitFor(std::size_t count) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return count_ >= count; });
}

std::size_t AgentSocket::count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

}  // namespace zyn::monitoring::testing
