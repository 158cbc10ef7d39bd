// ConfigManager: the controller-info file, the controller list, the CCP uuid
// list and maintenance mode.
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/property_tree/xml_parser.hpp>
#include <boost/thread/lock_guard.hpp>

#include "platform/root/bounded_file.h"
#include "proxy/ccp/cavedb_client.h"
#include "proxy/config_manager.h"
#include "proxy/log.h"
#include "proxy/management_interface.h"
#include "quorix/zyn/common.pb.h"
#include "services/provider/asio_zyn_provider.h"

namespace zyn::ZynProxy {

namespace pt = boost::property_tree;

// The values one controller-info tree gives, built before any is applied.
struct ConfigManager::ControllerInfo {
  pt::ptree tree;
  // The file the tree was read from; empty for a tree given directly.
  std::string source;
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

// The file that `path` names, links followed; `path` itself when it cannot
// be resolved.
std::string LinkTargetOf(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::canonical(path, ec);
  return ec ? path : target.string();
}

// Whether two paths name one file (also when spelt apart).
bool SameFile(const std::string& a, const std::string& b) {
  if (a == b) return true;
  struct stat sa {
  }, sb{};
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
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
  } catch (const std::out_of_range&) {
    error = "not a port number (out of range)";
    return std::nullopt;
  } catch (const std::exception&) {
    error = "not a number";
    return std::nullopt;
  }
}

// The reader keeps whitespace (a certificate's lines, a value's blanks), so
// the layout between elements arrives as the text of their parent; written
// back with the writer's own indentation, it would grow at every rewrite.
// Whitespace-only text of an element that has child elements is layout.
void DropLayoutText(pt::ptree& tree) {
  bool has_elements = false;
  for (auto& [name, child] : tree) {
    if (name == "<xmlattr>" || name == "<xmlcomment>") continue;
    has_elements = true;
    DropLayoutText(child);
  }
  if (has_elements && tree.data().find_first_not_of(" \t\r\n") == std::string::npos) tree.data().clear();
}

std::string ToXml(pt::ptree tree) {
  DropLayoutText(tree);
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
    if (text.size() > kMaxInputFileSize) return false;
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

// An exclusive record lock on the whole file, taken only when nobody else
// holds one: a holder that never lets go must not stall the caller (the
// command thread, and through it shut-down). The errno of a refusal stays.
bool TryLockWholeFile(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  for (;;) {
    if (fcntl(fd, F_SETLK, &lock) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// Whether `fd` is still the file that `path` names (no other writer has
// renamed a new file over it since it was opened).
bool StillNamedBy(int fd, const std::string& path) {
  struct stat opened {
  }, named{};
  return fstat(fd, &opened) == 0 && stat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
         opened.st_ino == named.st_ino;
}

bool SyncDirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = fsync(fd) == 0;
  close(fd);
  return synced;
}

}  // namespace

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
  std::istringstream in(ReadBoundedFile(path));
  try {
    pt::read_xml(in, tree, pt::xml_parser::no_comments);
  } catch (const pt::xml_parser_error& e) {
    throw std::runtime_error(path + ": " + e.message() + " at line " + std::to_string(e.line()));
  }
  // An empty or cut file can parse to nothing; without its root it is no
  // controller-info file, and taking it would drop every controller.
  if (!tree.get_child_optional("config")) throw std::runtime_error(path + ": no \"config\" root element");
  boost::lock_guard<boost::mutex> parse(parse_mutex_);
  ControllerInfo info;
  info.source = path;
  if (!PrepareControllerInfo(tree, controller_info_loaded_, info)) return false;
  CommitControllerInfo(info);
  if (SameFile(path, controller_info_file_)) {
    boost::lock_guard<boost::mutex> lock(mutex_);
    configured_node_ = tree;
  }
  return true;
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
  const std::string source = info.source.empty() ? std::string("controller-info") : info.source;
  if (list && !MaintenanceModeOf(tree)) {
    size_t index = 0;
    for (const auto& [name, child] : *list) {
      // Where a bad value stands: the file and the key, with the child's
      // place among the controllers.
      const std::string where =
          source + ": config.connectionList." + name + " (controller " + std::to_string(++index) + ")";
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
              .put("rpc_ccp_port_ invalid data %s", (where + " port \"" + port + "\": " + error).c_str());
        }
      }
      if (!port_v6.empty()) {
        if (const auto value = ParsePort(port_v6, error)) {
          info.port_v6 = *value;
        } else {
          ZYN_LOG(Logger::logLevel, LibraryLogLevel::ERROR)
              .subcomp("ZynProxy")
              .put("rpc_ccp_port_ipv6 invalid data %s", (where + " portV6 \"" + port_v6 + "\": " + error).c_str());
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

// Writes `text` to "<path>.new", syncs it and renames it over `path`, so
// that the file is at every moment the old or the new whole content: a full
// disk or a crash before the rename leaves the old file (and at most a
// "<path>.new" the next start removes), never a cut one. The new file is
// locked before it takes the name, so whoever opens the path and asks for
// the lock waits until the caller releases it; on success `locked` holds
// that descriptor.
bool ConfigManager::RewriteLocked(int fd, const std::string& path, const std::string& text, int& locked) {
  auto step = [&](const char* name) {
    if (rewrite_hook_) rewrite_hook_(name);
  };
  locked = -1;
  // A link at the path stays a link: the file it names is replaced.
  const std::string target = LinkTargetOf(path);
  const std::string temp = TempPathOf(target);
  struct stat st {};
  const bool have_old = fstat(fd, &st) == 0;
  const int out = open(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, have_old ? (st.st_mode & 07777) : 0644);
  if (out < 0) {
    ReportWriteFailure(path, "cannot create " + temp + ": " + std::strerror(errno));
    return false;
  }
  auto fail = [&](const std::string& what) {
    const int error = errno;
    close(out);
    unlink(temp.c_str());
    ReportWriteFailure(path, what + " " + temp + ": " + std::strerror(error));
    return false;
  };
  // The copy keeps the file's owner and mode (the umask may have narrowed
  // the mode at creation).
  if (have_old) {
    if ((st.st_uid != geteuid() || st.st_gid != getegid()) && fchown(out, st.st_uid, st.st_gid) != 0 &&
        errno != EPERM) {
      return fail("cannot set the owner of");
    }
    if (fchmod(out, st.st_mode & 07777) != 0) return fail("cannot set the mode of");
  }
  if (!TryLockWholeFile(out)) return fail("cannot lock");
  if (!WriteAll(out, text, 0)) return fail("cannot write");
  if (fsync(out) != 0) {
    const int error = errno;
    close(out);
    unlink(temp.c_str());
    errno = error;
    ZYN_PROXY_LOG(LibraryLogLevel::ERROR).tag("PRX0701").put("Failed to flush controller info file %s", path.c_str());
    return false;
  }
  step("temp-written");
  if (rename(temp.c_str(), target.c_str()) != 0) return fail("cannot rename");
  // From here on the write has happened: the file holds the new content.
  step("renamed");
  if (!SyncDirectoryOf(target)) {
    ZYN_PROXY_LOG(LibraryLogLevel::WARNING)
        .put("Controller info file %s was replaced, but its directory could not be synced: %s", path.c_str(),
             std::strerror(errno));
  }
  locked = out;
  ZYN_PROXY_LOG(LibraryLogLevel::INFO).put("Write controller info to file %s", path.c_str());
  return true;
}

// A "<path>.new" is left by a rewrite that did not finish. The file itself
// is then whole (this version renames), unless an older version was cut
// short while rewriting the file in place: only then is the copy put back.
void ConfigManager::RecoverControllerInfo(const std::string& path) {
  const std::string temp = TempPathOf(LinkTargetOf(path));
  if (access(temp.c_str(), F_OK) != 0) return;
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  std::string text, copy;
  pt::ptree tree;
  if (!TryLockWholeFile(fd)) {
    // Another writer is at work; its own rewrite decides.
    ZYN_PROXY_LOG(LibraryLogLevel::WARNING)
        .put("Controller info file %s is locked by another process; %s left as it is", path.c_str(), temp.c_str());
  } else if (ReadAll(fd, text)) {
    if (ParseXml(text, tree)) {
      // The file is whole; the copy is left over.
      unlink(temp.c_str());
    } else {
      try {
        copy = ReadBoundedFile(temp);
      } catch (const std::exception&) {
        copy.clear();
      }
      if (ParseXml(copy, tree) && ftruncate(fd, 0) == 0 && WriteAll(fd, copy, 0) && fsync(fd) == 0) {
        ZYN_PROXY_LOG(LibraryLogLevel::WARNING)
            .put("Controller info file %s was left incomplete; restored from %s", path.c_str(), temp.c_str());
        unlink(temp.c_str());
      }
    }
  }
  close(fd);
}

void ConfigManager::StopControllerInfoRewrites() {
  std::lock_guard<std::mutex> lock(stop_mutex_);
  stopping_ = true;
  stop_cv_.notify_all();
}

bool ConfigManager::PauseBeforeRetry() {
  std::unique_lock<std::mutex> lock(stop_mutex_);
  return !stop_cv_.wait_for(lock, kLockRetryPause, [this] { return stopping_; });
}

bool ConfigManager::ReloadControllerInfo(bool enabled, std::string* error) {
  std::string reason;
  auto refuse = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  const bool current = IsMaintenanceModeEnabled();
  ZYN_PROXY_LOG(LibraryLogLevel::INFO)
      .put("Current maintenance mode: %d, Config mode: %d", current ? 1 : 0, enabled ? 1 : 0);
  if (current == enabled) return true;
  pt::ptree memory, fallback;
  {
    boost::lock_guard<boost::mutex> lock(mutex_);
    memory = controller_node_;
    fallback = configured_node_;
  }
  if (memory.empty()) {
    ZYN_PROXY_LOG(LibraryLogLevel::INFO).put("_controllerNode is NULL");
    ZYN_PROXY_LOG(LibraryLogLevel::INFO).put("Set Maintenance Mode Flag failed");
    return refuse("no controller-info file has been read");
  }
  const std::string& path = controller_info_file_;
  boost::lock_guard<boost::mutex> parse(parse_mutex_);
  for (int attempt = 0; attempt < kLockTries; ++attempt) {
    if (attempt > 0 && !PauseBeforeRetry()) return refuse("the daemon is shutting down");
    ZYN_PROXY_LOG(LibraryLogLevel::INFO).put("Locking controller-info file");
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 || !TryLockWholeFile(fd)) {
      const int cause = errno;
      reason = fd >= 0 && (cause == EACCES || cause == EAGAIN)
                   ? "controller-info file " + path + " is locked by another process"
                   : "cannot open controller-info file " + path + ": " + std::strerror(cause);
      ZYN_PROXY_LOG(LibraryLogLevel::WARNING).put("Exception in locking controller-info: %s", std::strerror(cause));
      if (fd >= 0) close(fd);
      continue;
    }
    if (!StillNamedBy(fd, path)) {
      // Another writer renamed a new file over it meanwhile: lock that one.
      reason = "controller-info file " + path + " was replaced while it was being locked";
      close(fd);
      continue;
    }
    // Only the mode changes in what the file holds now. When the file does
    // not parse, what was last read from this same file stands in, never a
    // tree reloaded from another path.
    std::string text;
    pt::ptree tree;
    if (!ReadAll(fd, text) || !ParseXml(text, tree)) {
      if (fallback.empty()) {
        close(fd);
        ZYN_PROXY_LOG(LibraryLogLevel::ERROR)
            .tag("PRX0101")
            .put("Controller info file %s does not parse and was never read; maintenance mode not changed",
                 path.c_str());
        return refuse("controller-info file " + path + " is malformed");
      }
      tree = fallback;
    }
    tree.put("config.maintenanceMode", enabled ? "true" : "false");

    ControllerInfo info;
    info.source = path;
    if (!enabled && !PrepareControllerInfo(tree, true, info)) {
      ZYN_PROXY_LOG(LibraryLogLevel::INFO).put("Controller List reload failed");
      close(fd);
      return refuse("the controllers of " + path + " could not be applied");
    }
    if (enabled) {
      ZYN_PROXY_LOG(LibraryLogLevel::INFO).put("Disconnecting from controller");
    }
    int locked = -1;
    if (!RewriteLocked(fd, path, ToXml(tree), locked)) {
      ZYN_PROXY_LOG(LibraryLogLevel::WARNING).put("Exception in flushing controller-info");
      reason = "controller-info file " + path + " could not be written";
      close(fd);
      continue;
    }
    close(fd);
    if (enabled) {
      {
        boost::lock_guard<boost::mutex> lock(mutex_);
        controller_node_ = tree;
        configured_node_ = tree;
      }
      if (rewrite_hook_) rewrite_hook_("committed");
      close(locked);
      ClearControllerList();
    } else {
      CommitControllerInfo(info);
      {
        boost::lock_guard<boost::mutex> lock(mutex_);
        configured_node_ = tree;
      }
      if (rewrite_hook_) rewrite_hook_("committed");
      close(locked);
      ConfigReplay(true);
    }
    return true;
  }
  return refuse(reason);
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
