#include "proxy/mpa/client_txn_log.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <optional>
#include <sstream>
#include <utility>

#include "platform/net/rsa_private_key.h"
#include "platform/net/x509_certificate.h"
#include "platform/root/bounded_file.h"
#include "proxy/mpa/log.h"

namespace zyn::mpa {
namespace {

using quorix::zyn::messaging::ClientSecurityCtxUpdateRequestMsg;
using quorix::zyn::messaging::ClientSecurityCtxUpdateTxn;

#define TXN_LOG(level) ZYN_MPA_LOG(::zyn::LibraryLogLevel::level)

constexpr int64_t kNanosPerSecond = 1000000000;

// The whole file, or nothing when it cannot be read or is far larger than
// any certificate, key or log of ours.
std::optional<std::string> ReadWholeFile(const std::string& path) {
  try {
    return ReadBoundedFile(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

const ClientSecurityCtxUpdateRequestMsg* FindType(const ClientTxnLog::Entries& entries,
                                                  ClientSecurityCtxUpdateRequestMsg::MsgType type) {
  for (const auto& entry : entries) {
    if (entry->msg_type() == type) return entry.get();
  }
  return nullptr;
}

std::string TypeName(const ClientSecurityCtxUpdateRequestMsg& request) {
  const std::string& name = ClientSecurityCtxUpdateRequestMsg::MsgType_Name(request.msg_type());
  return name.empty() ? std::to_string(static_cast<int>(request.msg_type())) : name;
}

// Replaces the file atomically; a `new_file_mode` of 0600 (a secret) is
// also given to a file that exists with another mode.
bool WriteFileWith(const ClientTxnLog::WriteHook& hook, const std::string& path, const std::string& contents,
                   mode_t new_file_mode) {
  util::AtomicWriteOptions options;
  options.new_file_mode = new_file_mode;
  // The log and the key hold private keys: owner only, whatever they had.
  options.keep_mode = new_file_mode != 0600;
  if (hook) {
    options.on_step = [&hook, &path](util::AtomicWriteStep step) { hook(path, step); };
  }
  try {
    util::WriteFileAtomically(path, contents, options);
    return true;
  } catch (const std::exception& e) {
    TXN_LOG(WARNING).put("Writing %s failed: %s", path.c_str(), e.what());
    return false;
  }
}

// The certificate file's first certificate and the key file's key parse and
// belong together.
bool DiskPairMatches(const std::string& cert_file, const std::string& key_file) {
  const std::optional<std::string> certificate = ReadWholeFile(cert_file);
  std::optional<std::string> key = ReadWholeFile(key_file);
  const bool match = certificate && key && PemPairMatches(*certificate, *key);
  if (key) OPENSSL_cleanse(key->data(), key->size());
  return match;
}

// Writes `prepare`'s certificate and key (the key only when it has one) to
// their files, key first. Nothing is written unless the certificate belongs
// to the key it will be used with (the prepared one, or the one on disk);
// should the certificate not be written, the previous key goes back, so the
// pair on disk still matches.
bool ApplyPrepare(const ClientSecurityCtxUpdateRequestMsg& prepare, const std::string& cert_file,
                  const std::string& key_file, const ClientTxnLog::WriteHook& hook) {
  const bool write_key = prepare.has_private_key() && !prepare.private_key().empty();
  std::optional<std::string> previous_key = ReadWholeFile(key_file);
  const std::string* key = write_key ? &prepare.private_key() : (previous_key ? &*previous_key : nullptr);
  const bool match = key != nullptr && PemPairMatches(prepare.certificate(), *key);
  if (!match) {
    if (previous_key) OPENSSL_cleanse(previous_key->data(), previous_key->size());
    TXN_LOG(WARNING).put(
        "Certificate of version %lu does not match the private key it would be used with; on disk cert and key left "
        "as they are",
        prepare.version());
    return false;
  }
  if (write_key && !WriteFileWith(hook, key_file, prepare.private_key(), 0600)) {
    TXN_LOG(INFO).put("Failed to update on disk key file.");
    if (previous_key) OPENSSL_cleanse(previous_key->data(), previous_key->size());
    return false;
  }
  bool ok = true;
  if (prepare.has_certificate() && !WriteFileWith(hook, cert_file, prepare.certificate(), 0644)) {
    TXN_LOG(INFO).put("Failed to update on disk cert file.");
    if (write_key && previous_key && !WriteFileWith(hook, key_file, *previous_key, 0600)) {
      TXN_LOG(WARNING).put("Restoring the previous key file failed");
    }
    ok = false;
  }
  if (previous_key) OPENSSL_cleanse(previous_key->data(), previous_key->size());
  return ok;
}

// The first CLIENT_PREPARE of the highest version with a CLIENT_COMMIT; null
// when no version is committed or the committed one has no prepare.
const ClientSecurityCtxUpdateRequestMsg* CommittedPrepare(const std::map<uint64_t, ClientTxnLog::Entries>& cache,
                                                          uint64_t& version) {
  for (auto it = cache.rbegin(); it != cache.rend(); ++it) {
    if (FindType(it->second, ClientSecurityCtxUpdateRequestMsg::CLIENT_COMMIT)) {
      version = it->first;
      return FindType(it->second, ClientSecurityCtxUpdateRequestMsg::CLIENT_PREPARE);
    }
  }
  version = 0;
  return nullptr;
}

// The entries of the log file by version, the first of each type per
// version; false when the file cannot be read or parsed.
bool LoadEntries(const std::string& txn_log_file, std::map<uint64_t, ClientTxnLog::Entries>& cache) {
  std::ifstream in(txn_log_file, std::ios::binary);
  ClientSecurityCtxUpdateTxn message;
  if (!in || !message.ParseFromIstream(&in)) return false;
  for (const auto& entry : message.entries()) {
    ClientTxnLog::Entries& entries = cache[entry.version()];
    if (!FindType(entries, entry.msg_type())) {
      entries.push_back(std::make_shared<const ClientSecurityCtxUpdateRequestMsg>(entry));
    }
  }
  for (auto& entry : *message.mutable_entries()) {
    std::string* key = entry.mutable_private_key();
    OPENSSL_cleanse(key->data(), key->size());
  }
  return true;
}

// A crash between the renames of the key and the certificate leaves a pair
// that does not match: finish writing the committed version, when that
// gives a pair that matches. A pair that matches stays, whoever wrote it.
bool RepairPairFrom(const std::map<uint64_t, ClientTxnLog::Entries>& cache, const std::string& cert_file,
                    const std::string& key_file, const ClientTxnLog::WriteHook& hook) {
  if (DiskPairMatches(cert_file, key_file)) return true;
  uint64_t committed = 0;
  const ClientSecurityCtxUpdateRequestMsg* prepare = CommittedPrepare(cache, committed);
  if (committed == 0) return false;
  if (!prepare) {
    TXN_LOG(WARNING).put("On disk cert and key do not match; no prepare entry for committed version %lu", committed);
    return false;
  }
  TXN_LOG(WARNING).put("On disk cert and key do not match; applying committed version %lu again", committed);
  if (!ApplyPrepare(*prepare, cert_file, key_file, hook)) {
    TXN_LOG(WARNING).put("Applying committed version %lu failed", committed);
    return false;
  }
  return true;
}

}  // namespace

bool PemPairMatches(const std::string& certificate_pem, const std::string& key_pem) {
  boost::system::error_code ec;
  const auto chain = net::X509Certificate::FromPemDataNew(certificate_pem, ec);
  if (ec || chain.empty()) return false;
  try {
    const net::RSAPrivateKey key = net::RSAPrivateKey::FromPemData(key_pem);
    const bool match = X509_check_private_key(chain.front()->x509(), key.pkey()) == 1;
    ERR_clear_error();
    return match;
  } catch (const std::exception&) {
    return false;
  }
}

ClientTxnLog::ClientTxnLog(std::string txn_log_file, std::string cert_file, std::string key_file, bool enabled,
                           uint32_t compaction_interval_s, TimerFactory& timers)
    : txn_log_file_(std::move(txn_log_file)),
      cert_file_(std::move(cert_file)),
      key_file_(std::move(key_file)),
      enabled_(enabled),
      compaction_interval_s_(compaction_interval_s),
      timers_(timers) {
  TXN_LOG(INFO).put("ClientTxnLog created. Txn log file is: %s", txn_log_file_.c_str());
}

ClientTxnLog::~ClientTxnLog() {
  if (compaction_timer_) compaction_timer_->Cancel();
}

bool ClientTxnLog::ReadTxnLog(ClientSecurityCtxUpdateTxn& message, bool& parse_failed) const {
  parse_failed = false;
  std::string text;
  try {
    text = ReadBoundedFile(txn_log_file_);
  } catch (const std::exception& e) {
    TXN_LOG(WARNING).put("Error reading txn log: %s", e.what());
    // A log far larger than any of ours is no log of ours: set aside like
    // one that does not parse.
    struct stat st {};
    parse_failed = ::stat(txn_log_file_.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                   static_cast<unsigned long long>(st.st_size) > kMaxInputFileSize;
    return false;
  }
  if (!message.ParseFromString(text)) {
    TXN_LOG(WARNING).put("Error parsing txn log entires. Possbily corrupt log.");
    parse_failed = true;
    return false;
  }
  return true;
}

bool ClientTxnLog::WriteTxnLog(const ClientSecurityCtxUpdateTxn& message) const {
  std::string bytes;
  const bool ok = message.SerializeToString(&bytes) && WriteFileWith(write_hook_, txn_log_file_, bytes, 0600);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  if (!ok) {
    TXN_LOG(INFO).put("Failed to update txn log.");
  }
  return ok;
}

bool ClientTxnLog::MoveAsideCorruptLog() {
  const std::string aside = txn_log_file_ + ".corrupt." + std::to_string(static_cast<long long>(::time(nullptr)));
  if (std::rename(txn_log_file_.c_str(), aside.c_str()) != 0) {
    TXN_LOG(ERROR).put("Txn log %s does not parse and cannot be moved aside to %s: %s", txn_log_file_.c_str(),
                       aside.c_str(), std::strerror(errno));
    return false;
  }
  TXN_LOG(ERROR).put("Txn log %s does not parse; moved aside to %s, starting with an empty txn log",
                     txn_log_file_.c_str(), aside.c_str());
  return true;
}

bool ClientTxnLog::Init() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  TXN_LOG(INFO).put("Initializing ClientTxnLog");
  // Temporaries of writes a crash cut short (the new key among them) are
  // removed once nothing of this log is being written: here, and after the
  // repair below, which finishes its own writes.
  auto remove_stale = [this] {
    for (const std::string* path : {&txn_log_file_, &cert_file_, &key_file_}) {
      if (!path->empty()) util::RemoveStaleTemporaries(*path);
    }
  };
  if (!enabled_) {
    TXN_LOG(INFO).put("Runtime security context updates are not enabled. Nothing to do");
    // An update that was cut short before they were disabled is finished.
    RepairPair();
    remove_stale();
    return true;
  }
  struct stat st {};
  if (::stat(txn_log_file_.c_str(), &st) != 0) {
    TXN_LOG(INFO).put("Txn log does not exist. Creating.");
    // A log that cannot be created leaves the daemon running; every update
    // is then refused, since its write fails.
    WriteTxnLog(ClientSecurityCtxUpdateTxn());
  } else {
    ClientSecurityCtxUpdateTxn message;
    bool parse_failed = false;
    if (!ReadTxnLog(message, parse_failed)) {
      // A log that cannot be opened is kept as it is for the operator. One
      // that does not parse is kept aside and the log starts over: the
      // management plane sends its PREPARE again.
      if (!parse_failed || !MoveAsideCorruptLog()) return false;
      WriteTxnLog(ClientSecurityCtxUpdateTxn());
    } else {
      LoadAndCompact(message);
    }
  }

  loaded_ = true;
  RepairPair();
  remove_stale();

  uint32_t interval_s = compaction_interval_s_;
  if (interval_s == 0) {
    TXN_LOG(WARNING).put("Txn log compaction interval 0 is not usable; compacting every %u s",
                         kDefaultCompactionIntervalS);
    interval_s = kDefaultCompactionIntervalS;
  }
  compaction_period_ns_ = static_cast<int64_t>(interval_s) * kNanosPerSecond;
  const std::weak_ptr<ClientTxnLog> weak = weak_from_this();
  compaction_timer_ = timers_.ScheduleRepeated(compaction_period_ns_, [weak] {
    if (auto self = weak.lock()) self->PeriodicCompaction();
  });
  TXN_LOG(INFO).put("ClientTxnLog Initialized");
  return true;
}

bool ClientTxnLog::Write(const Request& request) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  TXN_LOG(INFO).put("ClientTxnLog writing %s, version: %lu", TypeName(request).c_str(), request.version());
  ClientSecurityCtxUpdateTxn message;
  bool parse_failed = false;
  if (!ReadTxnLog(message, parse_failed)) return false;
  *message.add_entries() = request;
  TXN_LOG(DEBUG).put("ClientTxnLog::Writing %d entries", message.entries_size());
  if (!WriteTxnLog(message)) return false;
  RecordEntry(request);
  return true;
}

void ClientTxnLog::RecordEntry(const Request& request) {
  Entries& entries = cache_[request.version()];
  if (FindType(entries, request.msg_type())) {
    TXN_LOG(INFO).put("Entry already in txn log. Possible duplicate");
    return;
  }
  entries.push_back(std::make_shared<const Request>(request));
}

void ClientTxnLog::LoadAndCompact(const ClientSecurityCtxUpdateTxn& message) {
  TXN_LOG(INFO).put("Processing txn log");
  for (const auto& entry : message.entries()) {
    Entries& entries = cache_[entry.version()];
    if (!FindType(entries, entry.msg_type())) entries.push_back(std::make_shared<const Request>(entry));
  }
  CompactCache();
  if (!WriteCache()) {
    TXN_LOG(WARNING).put("Error updating compacted txn log");
  }
}

ClientTxnLog::Entries ClientTxnLog::GetEntries(uint64_t version) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const auto it = cache_.find(version);
  return it == cache_.end() ? Entries() : it->second;
}

uint64_t ClientTxnLog::GetCommittedVersion() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (auto it = cache_.rbegin(); it != cache_.rend(); ++it) {
    if (FindType(it->second, ClientSecurityCtxUpdateRequestMsg::CLIENT_COMMIT)) return it->first;
  }
  return 0;
}

void ClientTxnLog::CompactCache() {
  const uint64_t committed = GetCommittedVersion();
  for (auto it = cache_.begin(); it != cache_.end();) {
    bool clear = false;
    if (it->first < committed) {
      clear = true;
    } else if (it->first == committed) {
      const Request* prepare = FindType(it->second, ClientSecurityCtxUpdateRequestMsg::CLIENT_PREPARE);
      // The committed version stays until the files hold exactly its texts.
      clear = prepare != nullptr && (!prepare->has_private_key() || KeyFileMatches(prepare->private_key())) &&
              (!prepare->has_certificate() || CertFileMatches(prepare->certificate()));
    } else {
      clear = FindType(it->second, ClientSecurityCtxUpdateRequestMsg::CLIENT_ABORT) != nullptr;
    }
    if (clear) {
      TXN_LOG(INFO).put("Clearing cache entry for version: %lu", it->first);
      it = cache_.erase(it);
    } else {
      ++it;
    }
  }
}

bool ClientTxnLog::WriteCache() {
  ClientSecurityCtxUpdateTxn message;
  for (const auto& [version, entries] : cache_) {
    for (const auto& entry : entries) *message.add_entries() = *entry;
  }
  return WriteTxnLog(message);
}

void ClientTxnLog::PeriodicCompaction() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  CompactCache();
  if (!WriteCache()) {
    TXN_LOG(WARNING).put("Error updating compacted txn log");
  }
}

bool ClientTxnLog::CertFileMatches(const std::string& text) const {
  const std::optional<std::string> content = ReadWholeFile(cert_file_);
  if (!content || *content != text) {
    TXN_LOG(WARNING).put("Error reading from cert file.");
    return false;
  }
  return true;
}

bool ClientTxnLog::KeyFileMatches(const std::string& text) const {
  std::optional<std::string> content = ReadWholeFile(key_file_);
  const bool match = content && *content == text;
  if (content) OPENSSL_cleanse(content->data(), content->size());
  if (!match) {
    TXN_LOG(WARNING).put("Error reading from key file.");
  }
  return match;
}

bool ClientTxnLog::RepairPair() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (loaded_) return RepairPairFrom(cache_, cert_file_, key_file_, write_hook_);
  std::map<uint64_t, Entries> entries;
  return LoadEntries(txn_log_file_, entries) && RepairPairFrom(entries, cert_file_, key_file_, write_hook_);
}

bool ClientTxnLog::RepairPairOnDisk(const std::string& txn_log_file, const std::string& cert_file,
                                    const std::string& key_file) {
  std::map<uint64_t, Entries> entries;
  return LoadEntries(txn_log_file, entries) && RepairPairFrom(entries, cert_file, key_file, WriteHook());
}

bool ClientTxnLog::ApplyCommitted() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const uint64_t committed = GetCommittedVersion();
  return committed == 0 || ApplyVersion(committed);
}

bool ClientTxnLog::ApplyVersion(uint64_t version) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  TXN_LOG(INFO).put("Updating on disk cert and key with version: %lu", version);
  const auto it = cache_.find(version);
  const Request* prepare =
      it == cache_.end() ? nullptr : FindType(it->second, ClientSecurityCtxUpdateRequestMsg::CLIENT_PREPARE);
  if (!prepare) {
    TXN_LOG(WARNING).put("No prepare entry for version %lu in txn log cache", version);
    return false;
  }
  return ApplyPrepare(*prepare, cert_file_, key_file_, write_hook_);
}

int64_t ClientTxnLog::compaction_period_ns() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return compaction_period_ns_;
}

void ClientTxnLog::SetWriteHookForTesting(WriteHook hook) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  write_hook_ = std::move(hook);
}

}  // namespace zyn::mpa
