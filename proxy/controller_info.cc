// ConfigManager: the controller-info file, the controller list, the CCP uuid
// list and maintenance mode.
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/property_tree/xml_parser.hpp>
#include <boost/thread/lock_guard.hpp>

#include "platform/services/provider/asio_zyn_provider.h"
#include "proxy/ccp/ccp.h"
#include "proxy/config_manager.h"
#include "proxy/log.h"
#include "proxy/management_interface.h"
#include "quorix/zyn/common.pb.h"

namespace zyn::ZynProxy {

namespace pt = boost::property_tree;

// The values one controller-info tree gives, built before any is applied.
struct ConfigManager::ControllerInfo {
  pt::ptree tree;
  // The stored records with their listed marks, then the new ones.
  std::vector<CcpConfig> merged;
  uint16_t port = 0;
  uint16_t port_v6 = 0;
  bool fqdn = false;
  bool tls = false;
  bool address_changed = false;
  bool fqdn_changed = false;
  bool has_transport_node = false;
  std::string transport_node_uuid;
};

namespace {

constexpr int kLockTries = 10;
constexpr auto kLockRetryPause = std::chrono::milliseconds(100);

std::string TempPathOf(const std::string& path) { return path + ".new"; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ReadBool(const pt::ptree& tree, const std::string& key, bool fallback) {
  return tree.get_optional<bool>(key).value_or(fallback);
}

bool MaintenanceModeOf(const pt::ptree& tree) { return ReadBool(tree, "config.maintenanceMode", false); }

bool SameCertificates(const CcpConfig& a, const CcpConfig& b) {
  if (a.certificates.size() != b.certificates.size()) return false;
  for (size_t i = 0; i < a.certificates.size(); ++i) {
    if (*a.certificates[i] != *b.certificates[i]) return false;
  }
  return true;
}

bool SameController(const CcpConfig& a, const CcpConfig& b) {
  return a.uuid == b.uuid && a.endpoint == b.endpoint && a.server == b.server && a.server_v6 == b.server_v6 &&
         a.fqdn == b.fqdn && a.fqdn_v6 == b.fqdn_v6 && a.ssl_enabled == b.ssl_enabled && SameCertificates(a, b);
}

// A port text: base 10, leading blanks and a sign allowed, trailing
// characters ignored; 1 to 65535. The reason in `error` otherwise.
std::optional<uint16_t> ParsePort(const std::string& text, std::string& error) {
  try {
    const int value = std::stoi(text);
    if (value < 1 || value > 65535) {
      error = "port " + std::to_string(value) + " is outside 1-65535";
      return std::nullopt;
    }
    return static_cast<uint16_t>(value);
  } catch (const std::exception& e) {
    error = e.what();
    return std::nullopt;
  }
}

std::string ToXml(const pt::ptree& tree) {
  std::ostringstream out;
  pt::write_xml(out, tree, pt::xml_writer_make_settings<std::string>('\t', 1, "utf-8"));
  return out.str();
}

// A whole controller-info text: it parses and has its "config" element (an
// empty or cut file may parse to nothing).
bool ParseXml(const std::string& text, pt::ptree& tree) {
  try {
    std::istringstream in(text);
    pt::read_xml(in, tree, pt::xml_parser::no_comments);
    return tree.get_child_optional("config").has_value();
  } catch (const std::exception&) {
    return false;
  }
}

bool ReadAll(int fd, std::string& text) {
  text.clear();
  char chunk[8192];
  off_t offset = 0;
  for (;;) {
    const ssize_t n = pread(fd, chunk, sizeof chunk, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    text.append(chunk, static_cast<size_t>(n));
    offset += n;
  }
}

bool WriteAll(int fd, const std::string& text, off_t offset) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = pwrite(fd, text.data() + done, text.size() - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// An exclusive record lock on the whole file, waiting for other holders.
bool LockWholeFile(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  for (;;) {
    if (fcntl(fd, F_SETLKW, &lock) == 0) return true;
    if (errno != EINTR) return false;
  }
}

void SyncDirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

std::string UuidToText(const std::array<uint8_t, 16>& uuid) {
  static const char* kDigits = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < uuid.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kDigits[uuid[i] >> 4];
    text += kDigits[uuid[i] & 0xf];
  }
  return text;
}

std::array<uint8_t, 16> UuidFromText(const std::string& text) {
  std::array<uint8_t, 16> uuid{};
  if (text.size() != 36) return {};
  size_t byte = 0;
  for (size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return {};
      ++i;
      continue;
    }
    const int high = HexValue(text[i]);
    const int low = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
    if (high < 0 || low < 0) return {};
    uuid[byte++] = static_cast<uint8_t>(high << 4 | low);
    i += 2;
  }
  return uuid;
}

bool ConfigManager::LoadControllerInfo(const std::string& given) {
  const std::string path = given.empty() ? controller_info_file_ : given;
  ZYN_PROXY_LOG(LibraryLogLevel::INFO).put("Loading ccp config file %s", path.c_str());
  try {
    if (!controller_info_loaded_ && path == controller_info_file_) RecoverControllerInfo(path);
    return ReadControllerInfoFile(path);
  } catch (const std::exception& e) {
    ZYN_PROXY_LOG(LibraryLogLevel::ERROR)
        .tag("PRX0101")
        .put("Caught exception in reading controller info file %s: %s", path.c_str(), e.what());
    return false;
  }
}

bool ConfigManager::ReadControllerInfoFile(const std::string& path) {
  pt::ptree tree;
  pt::read_xml(path, tree, pt::xml_parser::no_comments);
  return ParseControllerInfo(tree);
}

bool ConfigManager::ParseControllerInfo(const pt::ptree& tree) {
  boost::lock_guard<boost::mutex> parse(parse_mutex_);
  ControllerInfo info;
  if (!PrepareControllerInfo(tree, controller_info_loaded_, info)) return false;
  CommitControllerInfo(info);
  return true;
}

bool ConfigManager::PrepareControllerInfo(const pt::ptree& tree, bool all_or_nothing, ControllerInfo& info) {
  info.tree = tree;
  const bool ipv6 = managementinterface::ManagementInterface::GetInstance().IsIPv6Enabled();
  {
    boost::lock_guard<boost::mutex> lock(mutex_);
    info.merged = controllers_;
    info.port = rpc_ccp_port_;
    info.port_v6 = rpc_ccp_port_ipv6_;
  }
  for (auto& record : info.merged) record.listed = false;
  const size_t stored = info.merged.size();

  const auto list = tree.get_child_optional("config.connectionList");
  if (list && !MaintenanceModeOf(tree)) {
    for (const auto& [name, child] : *list) {
      (void)name;
      CcpConfig record;
      record.server = child.get<std::string>("server", "");
      const std::string port = child.get<std::string>("port", "");
      record.server_v6 = child.get<std::string>("serverV6", "");
      record.fqdn = child.get<std::string>("fqdn", "");
      record.fqdn_v6 = child.get<std::string>("fqdnV6", "");
      const std::string port_v6 = child.get<std::string>("portV6", "");
      if (!record.fqdn.empty() || !record.fqdn_v6.empty()) info.fqdn = true;
      if (record.server.empty() && record.server_v6.empty() && record.fqdn.empty() && record.fqdn_v6.empty()) continue;
      const std::string uuid_text = child.get<std::string>("uuid", "");
      record.ssl_enabled = ReadBool(child, "sslEnabled", false);

      std::string error;
      if (!port.empty()) {
        if (const auto value = ParsePort(port, error)) {
          info.port = *value;
        } else {
          ZYN_LOG(Logger::logLevel, LibraryLogLevel::ERROR)
              .subcomp("ZynProxy")
              .put("rpc_ccp_port_ invalid data %s", error.c_str());
        }
      }
      if (!port_v6.empty()) {
        if (const auto value = ParsePort(port_v6, error)) {
          info.port_v6 = *value;
        } else {
          ZYN_LOG(Logger::logLevel, LibraryLogLevel::ERROR)
              .subcomp("ZynProxy")
              .put("rpc_ccp_port_ipv6 invalid data %s", error.c_str());
        }
      }

      // The host as written; FromHostPort brackets an IPv6 address.
      const char* scheme = record.ssl_enabled ? "ssl" : "tcp";
      std::string host = record.fqdn.empty() ? record.server : record.fqdn;
      uint16_t host_port = info.port;
      if (ipv6 && !record.server_v6.empty()) {
        host = record.fqdn_v6.empty() ? record.server_v6 : record.fqdn_v6;
        host_port = info.port_v6;
      } else if (ipv6 && !record.fqdn_v6.empty()) {
        host = record.fqdn_v6;
        host_port = info.port_v6;
      }
      const std::string pem = child.get<std::string>("pemKey", "");
      try {
        record.endpoint = zyn::net::Endpoint::FromHostPort(scheme, host, host_port);
        if (record.ssl_enabled) record.certificates = zyn::net::X509Certificate::FromPemDataNew(pem);
      } catch (const std::exception& e) {
        ZYN_PROXY_LOG(LibraryLogLevel::ERROR)
            .tag("PRX0002")
            .put("Read certificate for server %s failed: %s", record.server.c_str(), e.what());
        if (all_or_nothing) return false;
        continue;
      }
      if (record.ssl_enabled) info.tls = true;
      record.uuid = UuidFromText(uuid_text);

      bool exists = false;
      for (auto& known : info.merged) {
        if (SameController(known, record)) {
          known.listed = true;
          exists = true;
          ZYN_PROXY_LOG(LibraryLogLevel::INFO).put("exists ssl context for endpoint %s", record.endpoint.uri().c_str());
          break;
        }
      }
      if (!(info.address_changed && info.fqdn_changed)) {
        for (size_t i = 0; i < stored; ++i) {
          const CcpConfig& known = info.merged[i];
          if (known.listed || known.uuid != record.uuid) continue;
          if (known.server != record.server || known.server_v6 != record.server_v6) info.address_changed = true;
          if (known.fqdn != record.fqdn || known.fqdn_v6 != record.fqdn_v6) info.fqdn_changed = true;
        }
      }
      if (!exists) {
        ZYN_PROXY_LOG(LibraryLogLevel::INFO).put("Add ssl context for endpoint %s", record.endpoint.uri().c_str());
        record.listed = true;
        info.merged.push_back(std::move(record));
      }
    }
  }
  if (info.fqdn) ResolveControllerFqdns(info.merged);
  if (const auto node = tree.get_child_optional("config.transportNode")) {
    info.has_transport_node = true;
    info.transport_node_uuid = node->get<std::string>("UUID", "");
  }
  return true;
}

void ConfigManager::CommitControllerInfo(ControllerInfo& info) {
  std::vector<CcpConfig> for_fqdn_update;
  bool flush = false;
  boost::shared_ptr<CavedbClient> cavedb = cavedb_;
  {
    boost::lock_guard<boost::mutex> lock(mutex_);
    controller_node_ = info.tree;
    fqdn_ = info.fqdn;
    rpc_ccp_port_ = info.port;
    rpc_ccp_port_ipv6_ = info.port_v6;
    if (info.tls) tls_enabled_ = true;
    if ((info.address_changed || info.fqdn_changed) && cavedb) for_fqdn_update = info.merged;
    controllers_.clear();
    for (auto& record : info.merged) {
      if (record.listed) controllers_.push_back(std::move(record));
    }
    const std::string previous = transport_node_uuid_;
    transport_node_uuid_ = info.transport_node_uuid;
    if (info.has_transport_node) {
      ZYN_PROXY_LOG(LibraryLogLevel::INFO).put("Transport node UUID %s", transport_node_uuid_.c_str());
    }
    flush = !previous.empty() && transport_node_uuid_.empty() && cavedb;
    RebuildCcpUuidList();
    controller_info_loaded_ = true;
  }
  // The database client only starts its work; called outside the mutex so
  // that it may call back.
  if (!for_fqdn_update.empty()) cavedb->UpdateFqdn(std::move(for_fqdn_update));
  if (flush) cavedb->FlushDesiredConfig();
}

void ConfigManager::RebuildCcpUuidList() {
  ccp_uuid_list_.clear();
  default_ccp_uuid_.clear();
  ccp_uuid_index_ = 0;
  for (const auto& record : controllers_) {
    const std::string uuid = UuidToText(record.uuid);
    if (default_ccp_uuid_.empty()) default_ccp_uuid_ = uuid;
    ZYN_PROXY_LOG(LibraryLogLevel::INFO)
        .put("CCP UUID endpoint list insert %s %s", uuid.c_str(), record.endpoint.uri().c_str());
    ccp_uuid_list_.emplace_back(uuid, record.endpoint.uri());
  }
  ShuffleCcpUuidList();
}

void ConfigManager::ShuffleCcpUuidList() {
  for (uint32_t i = 1; i < ccp_uuid_list_.size(); ++i) {
    const uint32_t j = GenerateRandomBytes(i + 1);
    if (j != i) std::swap(ccp_uuid_list_[i], ccp_uuid_list_[j]);
  }
}

uint32_t ConfigManager::GenerateRandomBytes(uint32_t bound) {
  uint32_t value = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
    ZYN_PROXY_LOG(LibraryLogLevel::ERROR).tag("PRX0003").put("Random generator failed");
  }
  return bound == 0 ? 0 : value % bound;
}

std::string ConfigManager::GetTransportNodeUuid() {
  boost::lock_guard<boost::mutex> lock(mutex_);
  return transport_node_uuid_;
}

std::string ConfigManager::GetNextCcpUuid(const std::string& current) {
  boost::lock_guard<boost::mutex> lock(mutex_);
  const size_t size = ccp_uuid_list_.size();
  if (size == 0) return std::string();
  if (size == 1) return ccp_uuid_list_.front().first;
  // At most one round: when every pair carries the current uuid there is
  // no other to offer.
  for (size_t tries = 0; tries < size; ++tries) {
    ccp_uuid_index_ = static_cast<uint32_t>((ccp_uuid_index_ + 1) % size);
    const std::string& uuid = ccp_uuid_list_[ccp_uuid_index_].first;
    if (current.empty() || uuid != current) return uuid;
  }
  return current;
}

std::vector<CcpConfig> ConfigManager::GetControllerList() {
  boost::lock_guard<boost::mutex> lock(mutex_);
  return controllers_;
}

std::vector<std::string> ConfigManager::GetCcpUuidList() {
  boost::lock_guard<boost::mutex> lock(mutex_);
  std::vector<std::string> uuids;
  for (const auto& pair : ccp_uuid_list_) uuids.push_back(pair.first);
  return uuids;
}

std::string ConfigManager::default_ccp_uuid() {
  boost::lock_guard<boost::mutex> lock(mutex_);
  return default_ccp_uuid_;
}

bool ConfigManager::fqdn_enabled() {
  boost::lock_guard<boost::mutex> lock(mutex_);
  return fqdn_;
}

bool ConfigManager::IsMaintenanceModeEnabled() {
  boost::lock_guard<boost::mutex> lock(mutex_);
  if (controller_node_.empty()) {
    ZYN_PROXY_LOG(LibraryLogLevel::INFO).put("_controllerNode is NULL");
    return false;
  }
  return MaintenanceModeOf(controller_node_);
}

bool ConfigManager::SetMaintenanceMode(bool enabled) {
  boost::lock_guard<boost::mutex> lock(mutex_);
  if (controller_node_.empty()) {
    ZYN_PROXY_LOG(LibraryLogLevel::INFO).put("_controllerNode is NULL");
    return false;
  }
  controller_node_.put("config.maintenanceMode", enabled ? "true" : "false");
  return true;
}

bool ConfigManager::IsKnownCcpUuid(const std::string& uuid, std::string& endpoint) {
  boost::lock_guard<boost::mutex> lock(mutex_);
  for (const auto& [known, text] : ccp_uuid_list_) {
    if (known == uuid) {
      endpoint = text;
      return true;
    }
  }
  return false;
}

void ConfigManager::ReportWriteFailure(const std::string& path, const std::string& error) {
  ZYN_PROXY_LOG(LibraryLogLevel::ERROR)
      .tag("PRX0701")
      .put("Failed to write controller info to file %s, error: %s", path.c_str(), error.c_str());
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      ZYN_PROXY_LOG(LibraryLogLevel::ERROR).tag("PRX0702").put("File %s does not exist", path.c_str());
    }
    return;
  }
  if (access(path.c_str(), W_OK) != 0) {
    ZYN_PROXY_LOG(LibraryLogLevel::ERROR).tag("PRX0703").put("No write permission for file %s", path.c_str());
  }
  char atime[32] = "", mtime[32] = "", ctime_text[32] = "";
  ctime_r(&st.st_atime, atime);
  ctime_r(&st.st_mtime, mtime);
  ctime_r(&st.st_ctime, ctime_text);
  ZYN_PROXY_LOG(LibraryLogLevel::INFO)
      .put(
          "Get file %s stat, st_mode: %lu, uid: %ld,  gid: %ld, size: %ld, last access: %s, last modify: %s, last "
          "status change: %s",
          path.c_str(), static_cast<unsigned long>(st.st_mode), static_cast<long>(st.st_uid),
          static_cast<long>(st.st_gid), static_cast<long>(st.st_size), atime, mtime, ctime_text);
}

// Writes `text` over the locked file `fd` so that a crash at any point
// leaves either the old content or a complete copy of the new one in
// "<path>.new", from which the next start repairs the file.
bool ConfigManager::RewriteLocked(int fd, const std::string& path, const std::string& text) {
  auto step = [&](const char* name) {
    if (rewrite_hook_) rewrite_hook_(name);
  };
  const std::string temp = TempPathOf(path);
  struct stat st {};
  const mode_t mode = fstat(fd, &st) == 0 ? (st.st_mode & 0777) : 0644;
  const int out = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    ReportWriteFailure(path, "cannot create " + temp + ": " + std::strerror(errno));
    return false;
  }
  const bool temp_ok = WriteAll(out, text, 0) && fsync(out) == 0;
  const int temp_errno = errno;
  close(out);
  if (!temp_ok) {
    unlink(temp.c_str());
    ReportWriteFailure(path, "cannot write " + temp + ": " + std::strerror(temp_errno));
    return false;
  }
  SyncDirectoryOf(path);
  step("temp-written");
  if (ftruncate(fd, 0) != 0) {
    ReportWriteFailure(path, std::strerror(errno));
    return false;
  }
  step("truncated");
  if (!WriteAll(fd, text, 0)) {
    ReportWriteFailure(path, std::strerror(errno));
    return false;
  }
  step("written");
  if (fsync(fd) != 0) {
    ZYN_PROXY_LOG(LibraryLogLevel::ERROR).tag("PRX0701").put("Failed to flush controller info file %s", path.c_str());
    return false;
  }
  unlink(temp.c_str());
  ZYN_PROXY_LOG(LibraryLogLevel::INFO).put("Write controller info to file %s", path.c_str());
  return true;
}

void ConfigManager::RecoverControllerInfo(const std::string& path) {
  const std::string temp = TempPathOf(path);
  if (access(temp.c_str(), F_OK) != 0) return;
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  std::string text, copy;
  pt::ptree tree;
  if (LockWholeFile(fd) && ReadAll(fd, text)) {
    if (ParseXml(text, tree)) {
      // The rewrite finished; the copy is left over.
      unlink(temp.c_str());
    } else {
      std::ifstream in(temp);
      std::stringstream buffer;
      buffer << in.rdbuf();
      copy = buffer.str();
      if (ParseXml(copy, tree) && ftruncate(fd, 0) == 0 && WriteAll(fd, copy, 0) && fsync(fd) == 0) {
        ZYN_PROXY_LOG(LibraryLogLevel::WARNING)
            .put("Controller info file %s was left incomplete; restored from %s", path.c_str(), temp.c_str());
        unlink(temp.c_str());
      }
    }
  }
  close(fd);
}

bool ConfigManager::ReloadControllerInfo(bool enabled) {
  const bool current = IsMaintenanceModeEnabled();
  ZYN_PROXY_LOG(LibraryLogLevel::INFO)
      .put("Current maintenance mode: %d, Config mode: %d", current ? 1 : 0, enabled ? 1 : 0);
  if (current == enabled) return true;
  pt::ptree memory;
  {
    boost::lock_guard<boost::mutex> lock(mutex_);
    memory = controller_node_;
  }
  if (memory.empty()) {
    ZYN_PROXY_LOG(LibraryLogLevel::INFO).put("_controllerNode is NULL");
    ZYN_PROXY_LOG(LibraryLogLevel::INFO).put("Set Maintenance Mode Flag failed");
    return false;
  }
  const std::string& path = controller_info_file_;
  boost::lock_guard<boost::mutex> parse(parse_mutex_);
  for (int attempt = 0; attempt < kLockTries; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kLockRetryPause);
    ZYN_PROXY_LOG(LibraryLogLevel::INFO).put("Locking controller-info file");
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 || !LockWholeFile(fd)) {
      ZYN_PROXY_LOG(LibraryLogLevel::WARNING).put("Exception in locking controller-info: %s", std::strerror(errno));
      if (fd >= 0) close(fd);
      continue;
    }
    // Only the mode changes in what the file holds now; what was last
    // parsed stands in when the file does not parse.
    std::string text;
    pt::ptree tree;
    if (!ReadAll(fd, text) || !ParseXml(text, tree)) tree = memory;
    tree.put("config.maintenanceMode", enabled ? "true" : "false");

    ControllerInfo info;
    if (!enabled && !PrepareControllerInfo(tree, true, info)) {
      ZYN_PROXY_LOG(LibraryLogLevel::INFO).put("Controller List reload failed");
      close(fd);
      return false;
    }
    if (enabled) {
      ZYN_PROXY_LOG(LibraryLogLevel::INFO).put("Disconnecting from controller");
    }
    if (!RewriteLocked(fd, path, ToXml(tree))) {
      ZYN_PROXY_LOG(LibraryLogLevel::WARNING).put("Exception in flushing controller-info");
      close(fd);
      continue;
    }
    if (enabled) {
      {
        boost::lock_guard<boost::mutex> lock(mutex_);
        controller_node_ = tree;
      }
      if (rewrite_hook_) rewrite_hook_("committed");
      close(fd);
      ClearControllerList();
    } else {
      CommitControllerInfo(info);
      if (rewrite_hook_) rewrite_hook_("committed");
      close(fd);
      ConfigReplay(true);
    }
    return true;
  }
  return false;
}

void ConfigManager::ClearControllerList() {
  // The database client only starts its work; asked outside the mutex so
  // that it may call back.
  if (cavedb_) cavedb_->RequestCcpSession();
  {
    boost::lock_guard<boost::mutex> lock(mutex_);
    controllers_.clear();
    RebuildCcpUuidList();
  }
  ConfigReplay(true);
}

void ConfigManager::ConfigReplay(bool reload) {
  ZYN_PROXY_LOG(LibraryLogLevel::DEBUG).put("ConfigReplay isZynaReload %d", reload ? 1 : 0);
  if (!reload) return;
  Callback hook;
  {
    boost::lock_guard<boost::mutex> lock(mutex_);
    if (!connector_reload_ || provider_ == nullptr) return;
    hook = cert_monitor_hook_;
  }
  if (tls_enabled_) {
    ResetClientSecurityContext();
    if (hook) hook();
  }
  boost::lock_guard<boost::mutex> lock(mutex_);
  if (listening_mode_ && listener_reload_) provider_->dispatcher().Post(listener_reload_);
  if (connector_reload_) provider_->dispatcher().Post(connector_reload_);
}

void ConfigManager::UpdateCcpSessionState(const quorix::zyn::UuidMsg& ccp_uuid, uint32_t state, uint64_t value) {
  if (IsMaintenanceModeEnabled()) {
    ZYN_PROXY_LOG(LibraryLogLevel::INFO).put("mmode enabled; not updating CCP session state");
    return;
  }
  if (!cavedb_) return;
  std::vector<CcpConfig> controllers = GetControllerList();
  cavedb_->WriteCcpSession(ccp_uuid, state, value, controllers);
}

}  // namespace zyn::ZynProxy
