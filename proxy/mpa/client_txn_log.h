// zyn::mpa::ClientTxnLog: the durable record of the two-phase client
// certificate update. Every accepted CLIENT_PREPARE, CLIENT_COMMIT and
// CLIENT_ABORT request is written to the log file before the management
// plane gets its answer, so that a restart keeps the state of every version.
//
// The file holds exactly one serialised ClientSecurityCtxUpdateTxn (no
// header, no length prefix; an empty file is a log without entries) and is
// replaced whole on every change through the atomic writer, mode 0600 when
// created, since it holds private keys. In memory the log keeps a cache by
// version: at most one entry of each message type per version, the first one
// recorded winning. A repeating timer compacts the cache and rewrites the
// file: versions below the committed one, aborted versions, and the
// committed version once the certificate and key files hold its texts leave.
//
// The committed version's certificate and key reach their files each through
// a temporary file and a rename, key first; a crash between the two renames
// leaves a pair that does not match, and RepairPair then writes the
// committed version again (start-up calls it before anything reads the
// pair, Init again whether or not updates are enabled). A pair that matches
// is never overwritten, and no write ever puts a certificate beside a key it
// does not belong to.
//
// Held by std::shared_ptr (the compaction timer holds a weak reference).
// Every operation takes the log's recursive mutex, so calls from any thread
// are serialised; in the daemon all run on the main loop.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/runtime/timer.h"
#include "proxy/mpa/util/atomic_file.h"
#include "quorix/zyn/messaging/messaging.pb.h"

namespace zyn::mpa {

// Whether the first certificate of `certificate_pem` parses and belongs to
// the (unencrypted) private key of `key_pem`.
bool PemPairMatches(const std::string& certificate_pem, const std::string& key_pem);

class ClientTxnLog : public std::enable_shared_from_this<ClientTxnLog> {
 public:
  using Request = quorix::zyn::messaging::ClientSecurityCtxUpdateRequestMsg;
  using Entries = std::vector<std::shared_ptr<const Request>>;
  // Called at every step of every file write (path, step); for tests that
  // stop the process inside a write.
  using WriteHook = std::function<void(const std::string& path, util::AtomicWriteStep step)>;

  // The compaction period when the interval given is 0.
  static constexpr uint32_t kDefaultCompactionIntervalS = 30;

  // `timers` must outlive the log; the compaction runs on its loop.
  ClientTxnLog(std::string txn_log_file, std::string cert_file, std::string key_file, bool enabled,
               uint32_t compaction_interval_s, TimerFactory& timers);
  ~ClientTxnLog();

  ClientTxnLog(const ClientTxnLog&) = delete;
  ClientTxnLog& operator=(const ClientTxnLog&) = delete;

  // Loads and compacts the file, or creates an empty one; repairs the pair
  // on disk (RepairPair); starts the compaction timer. Disabled: only the
  // repair, from the file as it is. A file that does not
  // parse is moved aside (ERROR) and the log starts empty. False when the
  // file exists but cannot be opened, or does not parse and cannot be moved
  // aside; the file is then left as it is.
  bool Init();

  // Appends `request` to the file and, when that succeeded, to the cache.
  // False when the file could not be read or rewritten; nothing changes.
  bool Write(const Request& request);

  // The cached entries of `version` (shared, not copied); empty when absent.
  Entries GetEntries(uint64_t version) const;
  // The highest version with a CLIENT_COMMIT entry; 0 when there is none.
  uint64_t GetCommittedVersion() const;

  // Writes the committed version's certificate and key to their files. True
  // when there is no committed version or both writes succeeded.
  bool ApplyCommitted();
  // Writes the certificate and key of `version`'s CLIENT_PREPARE entry to
  // their files (the key only when the entry has one). False, and nothing
  // written, when there is no such entry or its certificate does not belong
  // to the key it would be used with (its own, else the one on disk); false
  // when a write failed, a failed certificate write putting the previous key
  // back so that the pair on disk still matches.
  bool ApplyVersion(uint64_t version);

  // When the certificate and key files do not belong together (a crash
  // between the renames of a commit), writes the committed version again,
  // provided that gives a pair that matches. Before Init it reads the log
  // file, which it never rewrites. True when the pair on disk matches.
  bool RepairPair();
  // The same for the given files, without a log object: for start-up,
  // before the pair is first read.
  static bool RepairPairOnDisk(const std::string& txn_log_file, const std::string& cert_file,
                               const std::string& key_file);

  // One compaction: the timer's callback.
  void PeriodicCompaction();

  // The timer's period in nanoseconds (0 before Init).
  int64_t compaction_period_ns() const;

  void SetWriteHookForTesting(WriteHook hook);

 private:
  bool ReadTxnLog(quorix::zyn::messaging::ClientSecurityCtxUpdateTxn& message, bool& parse_failed) const;
  bool WriteTxnLog(const quorix::zyn::messaging::ClientSecurityCtxUpdateTxn& message) const;
  bool MoveAsideCorruptLog();
  void RecordEntry(const Request& request);
  void LoadAndCompact(const quorix::zyn::messaging::ClientSecurityCtxUpdateTxn& message);
  void CompactCache();
  bool WriteCache();
  bool CertFileMatches(const std::string& text) const;
  bool KeyFileMatches(const std::string& text) const;

  const std::string txn_log_file_;
  const std::string cert_file_;
  const std::string key_file_;
  const bool enabled_;
  const uint32_t compaction_interval_s_;
  TimerFactory& timers_;
  TimerHandle compaction_timer_;
  int64_t compaction_period_ns_ = 0;
  std::map<uint64_t, Entries> cache_;
  // Init has filled the cache from the file.
  bool loaded_ = false;
  WriteHook write_hook_;
  mutable std::recursive_mutex lock_;
};

}  // namespace zyn::mpa
