// zyn::rpc::CrlMgr: the certificate-revocation manager, the process-wide
// connection watcher of the RPC layer. Every RPC connection whose peer
// presented a certificate chain is reported to it when its settings have
// been exchanged and when it closes. The manager
//
//   - refuses at once a chain that its revocation cache holds as revoked or
//     as recently failed (crl_mgr.cc);
//   - records every other such connection in a connection entry that its
//     worker thread checks with the management plane's trust service, or
//     validates locally when the chain is self-signed, re-checking trusted
//     chains every 24 hours (crl_worker.cc);
//   - closes the connections whose chains are revoked (reason 13, 15 for a
//     self-signed chain) or could not be validated for more than 24 hours
//     (reason 14);
//   - keeps the chains it refused in a cache stored as one object in the
//     local configuration database, so that they stay refused across
//     restarts (crl_cache.cc);
//   - finds the trust service through the hubs that the hub-information
//     service lists, trying them in turn (crl_links.cc).
//
// One manager serves the process (Global(), installed by Install); tests
// build their own with Options that point it at their peers and give it a
// clock and a check-timer factory they drive.
//
// Threads and locks: `mutex_` guards every member of the manager (the
// options and the clock are constant). The watcher
// operations run on the loop threads of the reporting providers; the worker
// thread holds `mutex_` except inside its waits on `cond_`, the manager's
// only condition variable (one waiter, the worker); stub results, call
// observers, database callbacks and timers run on the loop of `provider_`
// and take `mutex_` themselves. `mutex_` is taken before a connection's own
// lock (connections are asked to close while it is held). Nothing that is
// called with `mutex_` held calls back inline: the stub factory, calls,
// timers and the database client post their callbacks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/core/noncopyable.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/lock_types.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "platform/net/x509_certificate.h"
#include "platform/runtime/timer.h"
#include "quorix/zyn/certificate/certificate.zyn.h"
#include "quorix/zyn/messaging/appl_proxy_info.zyn.h"
#include "rpc/connection/zyn_rpc_connection_watcher.h"
#include "rpc/crl/crl_clock.h"
#include "rpc/stubs/stub_factory.h"
#include "rpc/wire/call_channel.h"
#include "rpc/wire/status.h"

namespace zyn {
class AsioZynProvider;
namespace cavedb {
class CaveDbClient;
}  // namespace cavedb
}  // namespace zyn

namespace quorix::zyn::cavedb {
class TypedObjectMsg;
}  // namespace quorix::zyn::cavedb

namespace zyn::rpc {

class RpcConnection;

class CrlMgr : private boost::noncopyable, public std::enable_shared_from_this<CrlMgr>, public ZynRpcConnectionWatcher {
 public:
  // Where the manager finds its peers and how long it waits for them. The
  // defaults are production's.
  struct Options {
    std::string aph_info_endpoint = "tcp://127.0.0.1:9004";
    std::string cavedb_endpoint = "tcp://127.0.0.1:2480";
    std::string cavedb_client_name = "zyn-proxy";
    // Deadline of each stub creation.
    int64_t stub_deadline_ms = 120000;
    // Retry of the hub-information stub after a failed creation or the loss
    // of its stream.
    int64_t aph_retry_ms = 5000;
    // Retry of the trust-service stub after a failed creation, and after
    // the loss of its stream.
    int64_t trust_stub_retry_ms = 300000;
    int64_t trust_down_retry_ms = 5000;
    // How long one CheckTrusted call may stay unanswered before the stub is
    // given up as broken.
    int64_t check_trusted_deadline_ms = 60000;
    // Retry of a cache write that the database refused or did not answer.
    int64_t cache_retry_ms = 5000;
    // Null: the system clock, and the timers of the provider for the check
    // timer. Tests pass a clock and a timer factory driven together.
    std::shared_ptr<CrlClock> clock;
    TimerFactory* check_timers = nullptr;
  };

  // Values of ConnEntry::status.
  enum CheckStatus : int32_t {
    CHECK_DUE = 0,          // a check is due
    CHECKED_OK = 1,         // trusted until next_check_time
    CHECKED_REVOKED = 2,    // revoked; the close is due at next_check_time
    REVOKED_DUE = 3,        // close with 13 (15 when self-signed)
    VALIDATION_FAILED = 4,  // could not be validated for too long: close with 14
  };

  // Values of CacheRecord::cert_status: 0 none, 1 Failed, 2 Revoked, and 3
  // to 10 for a self-signed chain that failed local validation with the
  // validation status 1 to 8 (the status plus 2).
  enum CacheStatus : int32_t {
    CACHE_NONE = 0,
    CACHE_FAILED = 1,
    CACHE_REVOKED = 2,
  };

  static constexpr int64_t kNsPerSecond = 1000000000;
  // The retry of a failed check, and how long a chain cached as Failed is
  // refused after its record was written.
  static constexpr int64_t kRetrySeconds = 900;
  // Re-check period of a trusted chain, and the unvalidated time after which
  // a connection is closed.
  static constexpr int64_t kDaySeconds = 86400;
  // How often the close of a refused connection is asked for again.
  static constexpr int64_t kCloseRepeatSeconds = 10;
  // The database object type of the cache.
  static constexpr uint32_t kCacheObjectType = 231;
  // How long Stop waits for the loop to release the stubs.
  static constexpr std::chrono::seconds kStopReleaseWait{5};

  // What a watcher call tells of a connection besides its handle and
  // endpoint.
  struct ConnInfo {
    uint32_t conn_id = 0;
    std::string conn_text;
    std::vector<zyn::net::X509CertificatePtr> chain;
  };

  // One watched connection.
  struct ConnEntry {
    std::shared_ptr<RpcConnection> connection;  // kept alive while recorded
    std::string endpoint;
    int64_t next_check_time = 0;   // ns since the epoch
    int64_t accum_error_time = 0;  // seconds of failed validation
    int32_t status = CHECK_DUE;
    bool is_self_signed = false;
    int32_t cert_status = 0;  // zyn::net::ValidationStatus of the last local validation
    uint32_t conn_id = 0;
    std::string conn_text;
    std::vector<zyn::net::X509CertificatePtr> chain;
    // Bookkeeping: `id` names the entry to the answer of its call, which
    // may arrive after the entry is gone; `call_id` is that call's number
    // while it is unanswered (0: none); `error_since` is when the current
    // run of failed attempts began (0: none).
    uint64_t id = 0;
    uint64_t call_id = 0;
    int64_t error_since = 0;

    // "[connection: ... accum_error_time: <minutes> status: ... cert_status:
    // ... is_self_signed: 0|1 next_check_time: <local time>]".
    std::string ToString() const;
  };

  // A change that arrived while a pass ran; a removal carries only
  // `connection`.
  struct PendingChange {
    std::shared_ptr<RpcConnection> connection;
    std::string endpoint;
    ConnInfo info;
    bool add = false;
  };

  // The cached outcome of one chain, keyed by its PEM text.
  struct CacheRecord {
    int64_t timestamp = 0;               // seconds: created
    int64_t last_checked_timestamp = 0;  // seconds: last written
    bool is_self_signed = false;
    int32_t cert_status = CACHE_NONE;
    std::string error_string;
  };

  CrlMgr();
  explicit CrlMgr(Options options);
  // Ends a worker that Stop has not ended.
  ~CrlMgr() override;

  // The process-wide manager; never destroyed.
  static const std::shared_ptr<CrlMgr>& Global();
  // Makes `manager` the process-wide connection watcher and gives it
  // `provider` (see SetProvider).
  static void Install(const std::shared_ptr<CrlMgr>& manager, zyn::AsioZynProvider& provider);

  // --- Watcher (crl_mgr.cc); on the reporting connection's loop ---
  bool OnConnectionEstablished(const std::shared_ptr<RpcConnection>& connection, const std::string& endpoint,
                               uint32_t connection_id, const std::string& name,
                               const std::vector<zyn::net::X509CertificatePtr>& chain, CloseReason& reason) override;
  void OnConnectionClosed(const std::shared_ptr<RpcConnection>& connection) override;

  // The loop whose dispatcher, timers and stub factory the manager uses;
  // the first provider given stays. Call before connections are reported.
  void SetProvider(zyn::AsioZynProvider* provider);
  // Ends the worker (interrupts and joins it), releases the timers and the
  // database client, and drops both stubs and the call in flight on the
  // provider's loop, waiting for that (up to kStopReleaseWait) unless called
  // there or the loop does not run; call it before the provider is shut
  // down. No timer is armed after it (stub results and stream-down notices
  // that come later arm no retry), and no worker is started. Connections
  // reported later are still decided by the cache and recorded, but no
  // longer checked. Not from the worker.
  void Stop();

  // --- Status mappings (crl_cache.cc) ---
  static int32_t ValidationStatusToCheckStatus(int32_t validation_status);
  static int32_t CheckStatusToCacheStatus(int32_t check_status);

  // --- Snapshots, for tests and diagnostics; take `mutex_` ---
  std::vector<ConnEntry> Entries() const;
  std::map<std::string, CacheRecord> Cache() const;
  size_t pending_changes() const;
  bool worker_started() const;
  bool has_aph_stub() const;
  bool has_trust_service_stub() const;
  std::vector<std::pair<std::string, bool>> aph_uuids() const;
  std::string aph_uuid() const;
  bool cache_dirty() const;
  // Passes over the entries the worker has finished.
  uint64_t passes() const;
  // Whether the worker is inside a pass (its timer is re-armed at the end).
  bool pass_running() const;
  const Options& options() const { return options_; }

 private:
  class CheckTrustedResponseMsgCallObserver;
  class ApplProxyInfoObserver;
  friend class CrlMgrTestAccess;

  using Lock = boost::unique_lock<boost::mutex>;
  using AphList = std::vector<std::pair<std::string, bool>>;
  using TrustStub = quorix::zyn::certificate::CertificateService::Stub;
  using AphStub = quorix::zyn::messaging::ApplProxyInfoService::Stub;

  int64_t Now() const { return clock_->Now(); }
  zyn::AsioZynProvider* provider() const { return provider_.load(); }

  // --- Watcher side (crl_mgr.cc) ---
  bool HandleNewConnection(const std::shared_ptr<RpcConnection>& connection, const std::string& endpoint,
                           uint32_t conn_id, const std::string& conn_text,
                           const std::vector<zyn::net::X509CertificatePtr>& chain, CloseReason& reason);
  void AddConnection(const std::shared_ptr<RpcConnection>& connection, const std::string& endpoint,
                     const ConnInfo& info);
  void HandleClosedConnection(const std::shared_ptr<RpcConnection>& connection);
  void RemoveConnection(const std::shared_ptr<RpcConnection>& connection);
  void ApplyPendingChanges();
  // The cache record of `pem`, or null.
  const CacheRecord* FindCached(const std::optional<std::string>& pem) const;

  // --- Cache (crl_cache.cc); `mutex_` held unless said ---
  void ConnectCaveDb();
  void OnCaveDbConnection(bool connected);  // loop, no lock
  void RequestCache();                      // loop, no lock
  void OnCacheRead(const std::vector<quorix::zyn::cavedb::TypedObjectMsg>& objects, const Status& status);  // loop
  void PersistCacheToCaveDb();
  void OnCachePut(uint64_t generation, const Status& status);  // loop
  void UpdateCache(ConnEntry& entry);
  bool CheckCache(ConnEntry& entry, bool offline);
  std::string GetErrorString(const ConnEntry& entry) const;
  int32_t CacheStatusOf(const ConnEntry& entry) const;
  // Counts one failed attempt into `accum_error_time`.
  void ChargeFailure(ConnEntry& entry, int64_t now) const;

  // --- Worker (crl_worker.cc); `mutex_` held unless said ---
  void WorkerThread();
  void ValidateCertificateOffline(Lock& lock);
  void CheckConnections(Lock& lock, bool offline);
  void CheckConnection(ConnEntry& entry, bool offline);
  void CallTrustService(ConnEntry& entry);
  void ProcessValidationResponse(ConnEntry& entry, int32_t result);
  void ValidateSelfSignedLocally(ConnEntry& entry);
  void OnValidationResult(uint64_t entry_id, uint64_t call_id, int32_t result);  // loop
  void OnCheckTrustedDeadline(uint64_t call_id);                                 // loop
  void ScheduleCheckTimer();
  void OnCheckTimer();  // loop
  // Forgets the call in flight (its deadline, its handle).
  void ReleaseTrustCall();

  // --- Service links (crl_links.cc); `mutex_` held unless said ---
  void ConnectToAphInfoService();
  void OnAphStub(std::optional<AphStub> stub, StubCreationStatus status);  // loop
  void OnAphStubDown(uint64_t generation, CloseReason reason);             // loop
  void SetAphList(AphList list);                                           // loop
  void ConnectToTrustService();
  void OnTrustServiceStub(std::optional<TrustStub> stub, StubCreationStatus status);  // loop
  void OnTrustServiceDown(uint64_t generation, CloseReason reason);                   // loop
  void OnTrustServiceStubError(uint64_t generation);                                  // loop
  // Drops the trust-service stub without treating it as lost.
  void DropTrustServiceStub();
  // Arms `trust_stub_timer_` for a new trust-service stub in `delay_ms`.
  void ScheduleTrustServiceRetry(int64_t delay_ms);
  std::weak_ptr<CrlMgr> weak() { return weak_from_this(); }

  const Options options_;
  const std::shared_ptr<CrlClock> clock_;

  std::unique_ptr<boost::thread> worker_;
  TimerHandle aph_stub_timer_;
  TimerHandle trust_stub_timer_;
  TimerHandle check_timer_;
  TimerHandle cache_retry_timer_;
  mutable boost::mutex mutex_;
  boost::condition_variable cond_;
  std::list<ConnEntry> conn_entries_;
  std::list<PendingChange> pending_changes_;
  AphList aph_uuids_;
  std::map<std::string, CacheRecord> cert_cache_;
  bool cache_dirty_ = false;
  // The stored cache has been read by the current client: until then a
  // write would replace records that were never read.
  bool cache_loaded_ = false;
  std::string aph_uuid_ = std::string(1, '\xff');
  std::atomic<zyn::AsioZynProvider*> provider_{nullptr};
  std::optional<AphStub> aph_stub_;
  // The hub-list subscription open on aph_stub_.
  CallChannel::CallHandle aph_call_;
  std::optional<TrustStub> trust_service_stub_;
  bool trust_stub_pending_ = false;
  std::shared_ptr<zyn::cavedb::CaveDbClient> db_client_;
  bool pass_running_ = false;
  // Set by Stop: stub results and stream-down notices that arrive later arm
  // no retry, and a stub created after it is dropped.
  bool stopped_ = false;

  // Generations tell a callback of an older stub, database write or call
  // from the current one.
  uint64_t aph_stub_generation_ = 0;
  uint64_t trust_stub_generation_ = 0;
  uint64_t cache_generation_ = 0;
  uint64_t next_entry_id_ = 0;
  uint64_t next_call_id_ = 0;
  uint64_t passes_ = 0;
  // The CheckTrusted call in flight: its number, handle and deadline.
  uint64_t trust_call_id_ = 0;
  CallChannel::CallHandle trust_call_;
  TimerHandle trust_call_timer_;
};

}  // namespace zyn::rpc
