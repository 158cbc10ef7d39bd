/*
 * Turns a reported event into a text file in a spool directory, then sends one byte over a Unix
 * socket to announce it. Construction reads the node type and the varbind map that later traps
 * use. For each event, Report decides whether a trap is wanted, BuildTrap makes the text,
 * WriteToTrpFile stores it under a free name and TriggerSnmpTrap sends the byte. Each step depends
 * on the one before: without a loaded varbind map no trap is built, and without a finished file no
 * byte is sent.
 */
#include "monitoring/snmp_reporter.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <map>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "monitoring/log.h"
#include "monitoring/util.h"
#include "platform/nicaid/nicaid.h"
#include "platform/root/root_path.h"

namespace zyn::monitoring {

namespace pt = boost::property_tree;

namespace {

const char* const kEnterpriseNumber = "32473";
const char* const kGenericTrap = "6";
const char* const kTimeStampOid = "1.3.6.1.4.1.32473.120.1.1.1";
const char* const kFeatureIdOid = "1.3.6.1.4.1.32473.120.1.1.2";
const char* const kEventTypeOid = "1.3.6.1.4.1.32473.120.1.1.3";
const char* const kSeverityOid = "1.3.6.1.4.1.32473.120.1.1.4";
const char* const kNodeUuidOid = "1.3.6.1.4.1.32473.120.1.1.5";
const char* const kNodeTypeOid = "1.3.6.1.4.1.32473.120.1.1.6";
const char* const kEntityIdOid = "1.3.6.1.4.1.32473.120.1.1.21";

// Days from 1400-01-01 to 1970-01-01 in the proleptic Gregorian calendar.
constexpr int64_t kDays1400To1970 = 208188;
// The LL suffix forces 64-bit arithmetic; the product, 86400000000, does not fit in 32 bits.
constexpr int64_t kMicrosPerDay = 86400LL * 1000000LL;

// How often a missing spool directory is reported.
constexpr std::chrono::seconds kSpoolWarningInterval(300);

// How many later microseconds a trap may move to when its name is taken.
constexpr int kMaxNameSteps = 1000;

// The OID comes without its leading dot, which is added here: OID "1.2", type "4" and a value of
// "a", a tab and "b" give the line ".1.2|4|a b".
void AddBinding(std::string& out, const std::string& oid, const char* type, const std::string& value) {
  out += '.';
  out += oid;
  out += '|';
  out += type;
  out += '|';
  out += SnmpReporter::Sanitise(value);
  out += '\n';
}

// Writes all of `text` to `fd`; false (errno set) on any failure.
bool WriteAll(int fd, const std::string& text) {
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A return of zero sets no errno, so EIO is put there for the caller, which reads errno to
    // name the failure. Trying again instead could loop without end.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// Moves `from` to `to` unless `to` exists (then EEXIST).
int RenameNoReplace(const std::string& from, const std::string& to) {
  // The flag makes the check and the move one atomic step; a separate test for `to` would leave a
  // gap in which another writer could take the name.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // EINVAL and ENOSYS mean that the flag or the call is not supported and lead on to the hard
  // link. Other errors go back to the caller, whose loop takes EEXIST as the sign to try the next
  // name.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: a hard link never replaces either.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  // The trap is in place under its final name by now, so the result of the unlink does not matter
  // to the caller.
  return 0;
}

}  // namespace

SnmpReporter::Options SnmpReporter::DefaultOptions() {
  Options options;
  options.varbinds_path = RootPath(kVarbindsPath);
  options.spool_dir = RootPath(kSnmpSpoolDir);
  options.control_socket = RootPath(kSnmpControlSocket);
  options.issue_file = RootPath(kIssueFilePath);
  return options;
}

SnmpReporter::SnmpReporter(NodeInfoHelper& node_info, Options options)
    : node_info_(node_info), options_(std::move(options)) {
  node_type_id_ = GetNodeTypeId();
  // The result is not checked: a reporter whose varbinds failed to load still exists, and its
  // Report turns every event down.
  Init();
  ZYN_MON_LOG(INFO).put("SNMP reporter created");
}

SnmpReporter::~SnmpReporter() { ZYN_MON_LOG(INFO).put("SNMP reporter destroyed"); }

bool SnmpReporter::Init() {
  // The two outcomes weigh differently: varbinds_loaded_ decides whether Report builds traps at
  // all, while a failed NicAid::Init is only logged and returned.
  varbinds_loaded_ = LoadVarbinds();
  std::string error;
  const bool ok = NicAid::Init(&error);
  if (!ok) {
    ZYN_MON_LOG(WARNING).put("SnmpReporter: SmartNIC utility not initialised: %s", error.c_str());
  }
  return ok;
}

// Fills the map but leaves varbinds_loaded_ to Init, so calling this alone does not change whether
// Report sends traps. The file is parsed completely before the first entry is stored, so a syntax
// error adds nothing to the map.
bool SnmpReporter::LoadVarbinds() {
  ZYN_MON_LOG(INFO).put("SnmpReporter: Loading varbinds from %s", options_.varbinds_path.c_str());
  try {
    pt::ptree tree;
    pt::read_json(options_.varbinds_path, tree);
    for (const auto& member : tree) {
      ZYN_MON_LOG(DEBUG).put("Varbind: %s -> %s", member.first.c_str(), member.second.data().c_str());
      // The key is kept as spelled in the file; BuildTrap looks it up in upper case with "_OID" at
      // the end. A repeated key keeps its last value.
      varbinds_[member.first] = member.second.data();
    }
    return true;
  } catch (const std::exception& e) {
    ZYN_MON_LOG(WARNING).put("Error processing event varbinds from file: %s. %s. No SNMP traps will be generated.",
                             options_.varbinds_path.c_str(), e.what());
    return false;
  }
}

std::string SnmpReporter::GetNodeTypeId() {
  static const std::map<std::string, const char*> kNodeTypes = {
      {"zyn-manager", "0"},   {"zyn-edge", "1"},
      {"zyn-kvo", "2"},       {"zyn-kvoi", "2"},
      {"zyn-kvm", "3"},       {"zyn-rhelkvm", "3"},
      {"zyn-sleskvm", "3"},   {"zyn-public-cloud-gateway", "4"},
      {"zyn-analytics", "5"}, {"zyn-standalone-edge", "6"},
  };
  std::string result = "-1";
  try {
    // A missing file does not throw: the first getline fails and the result stays "-1".
    std::ifstream in(options_.issue_file);
    std::string line;
    while (std::getline(in, line)) {
      if (line.find("node-type") == std::string::npos) continue;
      for (const auto& type : kNodeTypes) {
        // The name may stand anywhere in the line, and a later match in map order wins. "zyn-kvo"
        // is also found inside "zyn-kvoi", which does no harm as both give "2".
        if (line.find(type.first) != std::string::npos) result = type.second;
      }
      // Only the first line with "node-type" counts; if it holds no known name, the result stays
      // "-1".
      break;
    }
  } catch (const std::exception& e) {
    ZYN_MON_LOG(WARNING).put("Error checking node type in %s. %s", options_.issue_file.c_str(), e.what());
  }
  ZYN_MON_LOG(WARNING).put("SnmpReporter: Node type id %s", result.c_str());
  return result;
}

int64_t SnmpReporter::MicrosSince1400(std::chrono::system_clock::time_point when) {
  const int64_t unix_micros = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
  // 1400 to 1969 are 570 years: 208050 days plus 138 leap days make 208188. The Unix epoch itself
  // therefore gives 17987443200000000.
  return unix_micros + kDays1400To1970 * kMicrosPerDay;
}

std::string SnmpReporter::Sanitise(const std::string& value) {
  std::string out = value;
  for (char& c : out) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test for less than
    // 0x20; the cast keeps UTF-8 text from being blanked.
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = ' ';
  }
  return out;
}

int SnmpReporter::SeverityNumber(const std::string& severity) {
  static const std::map<std::string, int> kSeverities = {
      {"emergency", 0}, {"alert", 1},  {"critical", 2}, {"error", 3},
      {"warning", 4},   {"notice", 5}, {"info", 6},     {"debug", 7},
  };
  // The match is exact, so "Error" gives -1, and BuildTrap then makes no trap.
  const auto found = kSeverities.find(severity);
  return found == kSeverities.end() ? -1 : found->second;
}

// Needs an event with its config set. True means only that nothing was thrown: ReportImpl has no
// result, so an event that BuildTrap turned down also returns true.
bool SnmpReporter::Report(ReportedEventPtr& event) {
  const std::string entity = boost::uuids::to_string(event->entity_id);
  ZYN_MON_LOG(DEBUG).put("SnmpReporter: Report called for entityId: %s", entity.c_str());
  const Config& config = *event->config;
  if (config.disallow_snmp_trap || config.suppress_snmp_trap || !varbinds_loaded_) return false;

  struct stat st {};
  if (::stat(options_.spool_dir.c_str(), &st) == 0) {
    try {
      ReportImpl(event);
    } catch (const std::exception& e) {
      ZYN_MON_LOG(WARNING).put("Error generating SNMP trap for entityId: %s. %s", entity.c_str(), e.what());
      return false;
    }
    return true;
  }
  // Saved at once, because later calls, logging among them, may change errno.
  const int err = errno;
  if (err == ENOENT) {
    const auto now = options_.clock ? options_.clock() : std::chrono::system_clock::now();
    const std::chrono::duration<double> since = now - last_spool_warning_time_;
    // The last warning time starts at the epoch, so with a present-day clock the first miss is
    // logged at once. After that a miss 299 seconds later is silent and one at 300 seconds is
    // logged again.
    if (since.count() >= std::chrono::duration<double>(kSpoolWarningInterval).count()) {
      ZYN_MON_LOG(WARNING).put("%s does not exist. Bailing out.", options_.spool_dir.c_str());
      last_spool_warning_time_ = now;
    }
    return false;
  }
  ZYN_MON_LOG(WARNING).put("Error while checking if %s exists. %s.", options_.spool_dir.c_str(),
                           Util::GetErrMsg(err).c_str());
  return false;
}

std::optional<SnmpReporter::Trap> SnmpReporter::BuildTrap(const ReportedEvent& event,
                                                          std::chrono::system_clock::time_point when) {
  const Config& config = *event.config;
  const std::string entity = boost::uuids::to_string(event.entity_id);
  const std::string& oid = event.status ? config.event_true_snmp_oid : config.event_false_snmp_oid;
  std::string enterprise;
  Trap trap;
  // The last ".0." is the split: "1.3.6.1.4.1.32473.5.0.12" gives the enterprise
  // "1.3.6.1.4.1.32473.5" and the specific number "12". Without a ".0." both stay empty.
  const auto split = oid.rfind(".0.");
  if (split != std::string::npos) {
    enterprise = oid.substr(0, split);
    trap.specific = oid.substr(split + 3);
  }

  // One reading of the clock gives the time stamp and D.
  const int64_t unix_micros = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
  int64_t secs = unix_micros / 1000000;
  int64_t frac = unix_micros % 1000000;
  // The remainder takes the sign of the dividend, so times before 1970 borrow a second: -1
  // microsecond splits into 0 and -1, which becomes second -1 and fraction 999999.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[64];
  // tm counts years from 1900 and months from 0. The fraction is cut to milliseconds, not rounded:
  // 1.25 seconds after the epoch gives "19700101000001.250".
  std::snprintf(stamp, sizeof(stamp), "%04d%02d%02d%02d%02d%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(frac / 1000));
  trap.micros_since_1400 = MicrosSince1400(when);

  const int severity = SeverityNumber(config.severity);
  if (severity < 0) {
    ZYN_MON_LOG(INFO).put("Unknown severity: %s specified for event while generating SNMP trap",
                          config.severity.c_str());
    return std::nullopt;
  }
  const std::string node_uuid = node_info_.GetNodeUuid();
  // The uuid is asked for anew with each trap, so traps start with the first event for which the
  // helper returns one.
  if (node_uuid.empty()) {
    ZYN_MON_LOG(INFO).put("Not generating SNMP trap with empty node uuid for entity: %s", entity.c_str());
    return std::nullopt;
  }

  std::string& out = trap.text;
  out = "." + enterprise + "\n" + kGenericTrap + "\n" + trap.specific + "\n";
  AddBinding(out, kTimeStampOid, "100", stamp);
  AddBinding(out, kFeatureIdOid, "2", std::to_string(config.feature_id));
  AddBinding(out, kEventTypeOid, "4", config.event_type);
  AddBinding(out, kSeverityOid, "2", std::to_string(severity));
  AddBinding(out, kNodeUuidOid, "4", node_uuid);
  AddBinding(out, kNodeTypeOid, "2", node_type_id_);
  AddBinding(out, kEntityIdOid, "4", entity);

  // An empty or unparsable context costs only its own bindings; the trap still goes out with the
  // seven above.
  if (!event.feature_context.empty()) {
    pt::ptree context;
    bool parsed = false;
    try {
      std::istringstream in(event.feature_context);
      pt::read_json(in, context);
      parsed = true;
    } catch (const std::exception& e) {
      ZYN_MON_LOG(WARNING).put("SnmpReporter: Could not parse feature context %s: %s", event.feature_context.c_str(),
                               e.what());
    }
    if (parsed) {
      for (const auto& member : context) {
        // The entity was already bound above, from the event itself.
        if (member.first == "entity_id") continue;
        std::string key = member.first;
        for (char& c : key) {
          // Builds the spelling used in the varbind map: "dpu-id" becomes "DPU_ID" and, with the
          // suffix, "DPU_ID_OID".
          if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
          if (c == '-') c = '_';
        }
        key += "_OID";
        const auto varbind = varbinds_.find(key);
        if (varbind == varbinds_.end()) {
          ZYN_MON_LOG(WARNING).put("SNMP reporter: %s is an invalid key for context", key.c_str());
          continue;
        }
        // Context values all go out as type "4", numbers too. A member that is an object or an
        // array has no text of its own and gives an empty value.
        AddBinding(out, varbind->second, "4", member.second.data());
      }
    }
  }
  out += ";\n";
  ZYN_MON_LOG(DEBUG).put("Trap string: %s", out.c_str());
  return trap;
}

bool SnmpReporter::IsSmartNicUuid(const std::string& text) {
  if (text.empty()) return true;
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // The dashes follow groups of 8, 4, 4 and 4 digits, so they stand at 8, 13, 18 and 23; with
    // the last 12 digits the length is 36.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// An empty text passes. So does "..", which is harmless here because FileName sets the part
// between underscores, and without a slash it cannot name a directory.
bool SnmpReporter::IsNamePart(const std::string& text) {
  for (const char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return false;
  }
  return true;
}

std::string SnmpReporter::FileName(int64_t micros, const std::string& specific, const std::string& source_id,
                                   const std::string& sn_uuid) const {
  // No separator is added after spool_dir, hence its closing "/". For 17987443200000000, "12",
  // "src" and an empty uuid, the name after the directory is "17987443200000000_6_12_32473_src_".
  return options_.spool_dir + std::to_string(micros) + "_" + kGenericTrap + "_" + specific + "_" + kEnterpriseNumber +
         "_" + source_id + "_" + sn_uuid;
}

void SnmpReporter::ReportImpl(const ReportedEventPtr& event) {
  const auto when = options_.clock ? options_.clock() : std::chrono::system_clock::now();
  const std::optional<Trap> trap = BuildTrap(*event, when);
  if (!trap) return;
  // The byte is sent after the rename, so an agent that wakes up finds the finished file.
  if (WriteToTrpFile(trap->micros_since_1400, trap->specific, event->config->source_id, trap->text)) {
    TriggerSnmpTrap();
  }
}

bool SnmpReporter::WriteToTrpFile(int64_t micros, const std::string& specific, const std::string& source_id,
                                  const std::string& text, std::string* written) {
  // The name's parts come from the catalogue and the SmartNIC's facts file:
  // one that could name a file outside the spool directory writes nothing.
  const std::string sn_uuid = NicAid::GetSNUUIDOnSN();
  if (!IsSmartNicUuid(sn_uuid)) {
    ZYN_MON_LOG(WARNING).put("SnmpReporter: SmartNIC uuid \"%s\" is not a uuid; no trap file written",
                             Sanitise(sn_uuid).c_str());
    return false;
  }
  if (!IsNamePart(specific) || !IsNamePart(source_id)) {
    ZYN_MON_LOG(WARNING).put(
        "SnmpReporter: trap name parts \"%s\" and \"%s\" hold characters a file name cannot "
        "take; no trap file written",
        Sanitise(specific).c_str(), Sanitise(source_id).c_str());
    return false;
  }
  try {
    // A ".tmp" of this name that exists (a leftover, or a link planted in
    // the spool) is never opened: the trap moves to the next microsecond.
    std::string name;
    std::string tmp;
    int fd = -1;
    int step = 0;
    // `step` runs on into the rename loop, so both share one budget of 1000 names. If the .tmp
    // names for D and D+1 are taken, the file is created at D+2 and the search for a .trp name
    // also begins there.
    for (; step < kMaxNameSteps; ++step) {
      name = FileName(micros + step, specific, source_id, sn_uuid);
      tmp = name + ".tmp";
      fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      // Errors other than EEXIST, such as a missing permission, do not depend on the number in the
      // name, so another step would not help.
      if (fd >= 0 || errno != EEXIST) break;
    }
    if (fd < 0) {
      ZYN_MON_LOG(WARNING).put("Error writing snmp trap file: %s: %s", tmp.c_str(), Util::GetErrMsg(errno).c_str());
      return false;
    }
    // The text is flushed to disk before the rename, so that a crash does not leave a .trp name
    // with its text missing.
    bool ok = WriteAll(fd, text) && ::fsync(fd) == 0;
    int err = ok ? 0 : errno;
    // close runs on success and failure alike, so the descriptor is not leaked. It can report a
    // delayed write error, which counts only if nothing failed earlier; the first error is the one
    // logged.
    if (::close(fd) != 0 && ok) {
      ok = false;
      err = errno;
    }
    if (!ok) {
      ZYN_MON_LOG(WARNING).put("Error writing snmp trap file: %s: %s", tmp.c_str(), Util::GetErrMsg(err).c_str());
      ::unlink(tmp.c_str());
      return false;
    }
    // Never replaces a trap the agent has not read yet.
    int rc = EEXIST;
    // `tmp` stays the source while the target moves on, so the final name may carry a later
    // microsecond than the .tmp did. Running out of steps leaves rc at EEXIST and ends in the
    // error branch below.
    for (; step < kMaxNameSteps; ++step) {
      name = FileName(micros + step, specific, source_id, sn_uuid);
      rc = RenameNoReplace(tmp, name + ".trp");
      if (rc != EEXIST) break;
    }
    if (rc != 0) {
      ZYN_MON_LOG(WARNING).put("Error renaming trp file. %s", Util::GetErrMsg(rc).c_str());
      ::unlink(tmp.c_str());
      return false;
    }
    if (written) *written = name;
    return true;
  } catch (const std::exception& e) {
    ZYN_MON_LOG(WARNING).put("Error writing snmp trap file: %s", e.what());
    return false;
  }
}

void SnmpReporter::TriggerSnmpTrap() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ZYN_MON_LOG(WARNING).put("SnmpReporter: error creating socket. %s.", Util::GetErrMsg(errno).c_str());
    return;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& path = options_.control_socket;
  int err = ENAMETOOLONG;
  bool connected = false;
  // The strict comparison leaves room for the terminating zero that the copy includes. A longer
  // path skips the connect and is reported with the ENAMETOOLONG that err starts with.
  if (path.size() < sizeof(addr.sun_path)) {
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // Up to three tries follow each other without a pause; err keeps the reason of the last one.
    for (int attempt = 0; attempt < 3 && !connected; ++attempt) {
      connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
      if (!connected) err = errno;
    }
  }
  if (!connected) {
    ZYN_MON_LOG(WARNING).put("SnmpReporter: error connecting to %s. %s.", path.c_str(), Util::GetErrMsg(err).c_str());
  } else if (::send(fd, "N", 1, MSG_NOSIGNAL) < 1) {
    // MSG_NOSIGNAL turns a closed peer into EPIPE here instead of a SIGPIPE that could end the
    // process. Only the wake-up is lost; the .trp file stays in the spool.
    ZYN_MON_LOG(WARNING).put("SnmpReporter: error writing to %s. %s.", path.c_str(), Util::GetErrMsg(errno).c_str());
  }
  ::close(fd);
}

}  // namespace zyn::monitoring
