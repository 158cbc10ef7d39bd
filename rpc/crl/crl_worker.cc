// The revocation manager's worker: passes over the connection entries, the
// CheckTrusted calls with their deadline, local validation of self-signed
// chains, the closes, and the check timer.
#include <algorithm>
#include <cinttypes>
#include <exception>

#include "platform/net/x509_validator.h"
#include "rpc/connection/rpc_connection.h"
#include "rpc/crl/crl_mgr.h"
#include "rpc/wire/rpc_call.h"
#include "rpc/wire/rpc_log.h"
#include "services/provider/asio_zyn_provider.h"

namespace zyn::rpc {

using quorix::zyn::certificate::CheckTrustedRequestMsg;
using quorix::zyn::certificate::CheckTrustedResponseMsg;
using zyn::net::X509Validator;

// The receiver of one CheckTrusted call. It names its entry by id, because
// the entry may be gone by the time the answer comes; it deletes itself
// with the call's final status.
class CrlMgr::CheckTrustedResponseMsgCallObserver : public CallObserver<CheckTrustedResponseMsg> {
 public:
  CheckTrustedResponseMsgCallObserver(std::weak_ptr<CrlMgr> manager, uint64_t entry_id, std::string entry_text,
                                      uint64_t call_id, uint64_t stub_generation)
      : manager_(std::move(manager)),
        entry_id_(entry_id),
        entry_text_(std::move(entry_text)),
        call_id_(call_id),
        stub_generation_(stub_generation) {}

  // The answer travels with both the entry id and the call id, so the manager can tell whether
  // anyone still waits for it. If the manager is already destroyed, the weak pointer yields
  // nothing and the answer is dropped.
  void Next(const CheckTrustedResponseMsg& response) override {
    ZYN_RPC_LOG(zyn::INFO).put("CrlMgr: Got response for (%s) from trust service: %d error(%s)", entry_text_.c_str(),
                               static_cast<int>(response.result()), response.error().c_str());
    if (auto manager = manager_.lock()) manager->OnValidationResult(entry_id_, call_id_, response.result());
  }

  void RemoteStatus(const Status& status) override {
    ZYN_RPC_LOG(zyn::DEBUG).put("CrlMgr: (call trust) Response debug message (%s)", status.ToString().c_str());
  }

  void CallStatus(const Status& status) override {
    ZYN_RPC_LOG(zyn::DEBUG).put("CrlMgr: (call trust) Received status (%s)", status.ToString().c_str());
    // A failed call gives up the stub it was made on, named by generation so that a late failure
    // of an older stub can be told apart. An OK status without a preceding response changes
    // nothing here; the waiting entry is then released by the call's deadline.
    if (!status.ok()) {
      if (auto manager = manager_.lock()) manager->OnTrustServiceStubError(stub_generation_);
    }
    delete this;
  }

 private:
  const std::weak_ptr<CrlMgr> manager_;
  const uint64_t entry_id_;
  const std::string entry_text_;
  const uint64_t call_id_;
  const uint64_t stub_generation_;
};

// Runs in two phases: offline passes until the hub stub first exists, then a loop that is online
// or offline depending on the trust-service stub. The first phase is not entered again if the hub
// stub is lost later. Each return from a wait leads to another look at the state, so a spurious
// wakeup costs one extra pass at most.
void CrlMgr::WorkerThread() {
  Lock lock(mutex_);
  try {
    ConnectCaveDb();
    ConnectToAphInfoService();
    // An offline pass does not wait, so `mutex_` stays held from the test of `aph_stub_` to the
    // wait. A stub result needs the mutex to be stored and therefore cannot slip in between and
    // have its wakeup lost.
    while (!aph_stub_) {
      ZYN_RPC_LOG(zyn::INFO).put("CrlMgr: Validating Connection Certificates offline");
      ValidateCertificateOffline(lock);
      cond_.wait(lock);
    }
    ZYN_RPC_LOG(zyn::INFO).put("CrlMgr: got aph_stub, now getting trust_service_stub");
    for (;;) {
      if (trust_service_stub_) {
        ZYN_RPC_LOG(zyn::INFO).put("CrlMgr: got trust_service_stub");
        pass_running_ = true;
        CheckConnections(lock, false);
        ScheduleCheckTimer();
        pass_running_ = false;
        // Connections reported while the pass waited for an answer were queued, and the timer just
        // armed knows nothing of them. Applying them and starting another pass at once gets them
        // checked without waiting for that timer.
        if (!pending_changes_.empty()) {
          ApplyPendingChanges();
          continue;
        }
        cond_.wait(lock);
      } else {
        // The stub is requested before the offline pass, but its result is posted and needs
        // `mutex_`, so it can take effect only once the wait below releases the lock.
        ConnectToTrustService();
        ZYN_RPC_LOG(zyn::INFO).put("CrlMgr: Validating Connection Certificates offline");
        ValidateCertificateOffline(lock);
        ZYN_RPC_LOG(zyn::INFO).put("CrlMgr: waiting for trust service stub");
        cond_.wait(lock);
      }
    }
  } catch (const boost::thread_interrupted&) {
    // Waiting on a boost condition variable is an interruption point, which is how Stop ends this
    // loop. thread_interrupted does not derive from std::exception and needs its own handler. The
    // wait takes the mutex again before throwing, so the cleanup after the handlers still runs
    // under the lock.
    ZYN_RPC_LOG(zyn::INFO).put("CrlMgr: worker interrupted");
  } catch (const std::exception& e) {
    ZYN_RPC_LOG(zyn::WARNING).put("CrlMgr: thread failure: %s. No events will be reported", e.what());
  }
  // An interruption inside a pass must not leave later connections queued
  // for good.
  pass_running_ = false;
  ApplyPendingChanges();
}

// One pass without the trust service: self-signed chains still get their full local validation,
// while the others are only compared with the cache. It does nothing once a trust-service stub
// exists, because the online pass covers all entries.
void CrlMgr::ValidateCertificateOffline(Lock& lock) {
  ZYN_RPC_LOG(zyn::DEBUG).put("CrlMgr: ValidateCertificateOffline");
  if (trust_service_stub_) return;
  pass_running_ = true;
  CheckConnections(lock, true);
  ScheduleCheckTimer();
  pass_running_ = false;
  if (!pending_changes_.empty()) ApplyPendingChanges();
}

// Walks the entries in list order with at most one remote call outstanding, and asks for a due
// close right after an entry's check. The caller must have set `pass_running_`, since the lock is
// released while waiting and the list must not change then.
void CrlMgr::CheckConnections(Lock& lock, bool offline) {
  // Counting in a destructor covers each way out: the normal end, the early return on a lost stub,
  // and an interruption thrown by the wait.
  struct CountPass {
    uint64_t& passes;
    ~CountPass() { ++passes; }
  } count{passes_};
  for (ConnEntry& entry : conn_entries_) {
    CheckConnection(entry, offline);
    // An entry that needed no call, because it was not due or the cache settled it, has call_id 0
    // and passes straight through. The loop also absorbs unrelated wakeups, such as the check
    // timer firing during the call.
    if (!offline && !entry.is_self_signed) {
      // Entries are neither added nor erased while `pass_running_` is set,
      // so `entry` stays valid across the wait. The wait ends with the
      // answer, or when the call is given up (deadline, stub lost).
      while (trust_service_stub_ && entry.call_id != 0 && entry.call_id == trust_call_id_) {
        ZYN_RPC_LOG(zyn::DEBUG).put("CrlMgr: start waiting for check result for %s", entry.ToString().c_str());
        cond_.wait(lock);
      }
      // Once this is 0, an answer that arrives after the wait was given up no longer matches in
      // OnValidationResult and is ignored.
      entry.call_id = 0;
      ZYN_RPC_LOG(zyn::DEBUG)
          .put("CrlMgr: wait returned, %s's status is %d", entry.ToString().c_str(), static_cast<int>(entry.status));
      if (!trust_service_stub_) {
        // No answer is coming any more; this entry and the rest wait for a
        // later pass.
        return;
      }
    }
    // The clock is read again because the wait above may have lasted as long as the call's
    // deadline.
    const int64_t now = Now();
    if ((entry.status == REVOKED_DUE || entry.status == VALIDATION_FAILED) && now >= entry.next_check_time) {
      CloseReason reason = CloseReason::CRL_VALIDATION_FAILED;
      if (entry.status == REVOKED_DUE) {
        reason = entry.is_self_signed ? CloseReason::SELF_SIGNED_VALIDATION_FAILED : CloseReason::CERTIFICATES_REVOKED;
      }
      ZYN_RPC_LOG(zyn::INFO).put("CrlMgr: Connection %s Endpoint %s being closed with close reason %s",
                                 entry.ToString().c_str(), entry.endpoint.c_str(), CloseReasonToCStr(reason));
      entry.connection->ScheduleClose(reason, 0);
      // The entry stays in the list until its connection is reported closed. Moving its time 10
      // seconds ahead makes the check timer wake the worker then, and the close is requested again
      // if the entry is still there.
      entry.next_check_time = now + kCloseRepeatSeconds * kNsPerSecond;
    }
  }
}

// Advances one entry's state and starts a check if one is due. A trusted or revoked entry is left
// alone until next_check_time. A CHECK_DUE entry is not held back by that time here; for it the
// time mainly decides when the timer wakes the worker.
void CrlMgr::CheckConnection(ConnEntry& entry, bool offline) {
  const int64_t now = Now();
  ZYN_RPC_LOG(zyn::DEBUG).put("CrlMgr: start check connection %s %s", entry.ToString().c_str(), entry.endpoint.c_str());
  if (entry.status == CHECKED_OK) {
    ZYN_RPC_LOG(zyn::DEBUG).put("CrlMgr: it was checked_ok");
    if (now < entry.next_check_time) return;
    // Each re-check starts with a fresh error allowance, so failures from before the last trusted
    // answer do not count toward the 24 hours.
    entry.accum_error_time = 0;
    entry.error_since = 0;
    entry.status = CHECK_DUE;
    ZYN_RPC_LOG(zyn::INFO).put("CrlMgr: Time to validate certificates of endpoint %s", entry.endpoint.c_str());
  } else if (entry.status == CHECKED_REVOKED) {
    ZYN_RPC_LOG(zyn::DEBUG).put("CrlMgr: it is checked_revoked");
    if (now < entry.next_check_time) {
      ZYN_RPC_LOG(zyn::DEBUG).put("CrlMgr: and to be closed after some time");
      return;
    }
    // next_check_time has already passed and is left as it is, so CheckConnections requests the
    // close in this same pass.
    entry.status = REVOKED_DUE;
    ZYN_RPC_LOG(zyn::INFO).put("CrlMgr: Close connection to endpoint %s because of certificate revocation",
                               entry.ToString().c_str());
    return;
  } else {
    // The limit is exclusive: at exactly 86400 seconds of failures another attempt is made, above
    // it the entry is given up. Setting next_check_time to now makes the close due as soon as this
    // method returns.
    if (entry.accum_error_time > kDaySeconds && entry.status != VALIDATION_FAILED) {
      ZYN_RPC_LOG(zyn::INFO).put(
          "CrlMgr: Can't validate certificates of endpoint %s for 24 hours, closing the connection",
          entry.ToString().c_str());
      entry.next_check_time = now;
      entry.status = VALIDATION_FAILED;
      UpdateCache(entry);
    }
    if (entry.status != CHECK_DUE) return;
  }
  if (entry.is_self_signed) {
    ValidateSelfSignedLocally(entry);
  } else if (offline) {
    CheckCache(entry, true);
  } else {
    CallTrustService(entry);
  }
}

void CrlMgr::CallTrustService(ConnEntry& entry) {
  ZYN_RPC_LOG(zyn::DEBUG).put("CrlMgr: call trust service on %s", entry.ToString().c_str());
  if (!CheckCache(entry, false)) return;
  const std::optional<std::string> pem = X509Validator::GetCertStrFromX509Stack(entry.chain);
  CheckTrustedRequestMsg request;
  request.set_pem_chain(*pem);  // CheckCache returned true: the text exists
  request.set_check_chain(true);
  // Numbers start at 1, which leaves 0 free to mean that no call is outstanding.
  const uint64_t call_id = ++next_call_id_;
  auto* observer =
      new CheckTrustedResponseMsgCallObserver(weak(), entry.id, entry.ToString(), call_id, trust_stub_generation_);
  CallChannel::CallHandle handle = trust_service_stub_->CheckTrusted(request, observer);
  if (!handle) {
    // The stub's stream is gone; without a call the observer is never used.
    delete observer;
    ZYN_RPC_LOG(zyn::WARNING).put("CrlMgr: trust service stub error, trust_service_stub_ = boost::none");
    // Dropping the stub does not count as losing it, so the retry must be armed here.
    // CheckConnections then sees no stub and ends the pass; the entry has no call to wait for and
    // is not charged with a failure here.
    DropTrustServiceStub();
    ScheduleTrustServiceRetry(options_.trust_down_retry_ms);
    return;
  }
  // The observer may already have an answer, but delivering it needs `mutex_`, which the worker
  // holds until its wait. The ids are therefore in place before any answer is compared with them.
  entry.call_id = call_id;
  trust_call_id_ = call_id;
  trust_call_ = std::move(handle);
  trust_call_timer_.reset();
  if (zyn::AsioZynProvider* loop = provider()) {
    std::weak_ptr<CrlMgr> self = weak();
    // The delay is in nanoseconds: the default 60000 ms becomes 60000000000. The weak pointer
    // keeps a pending timer from prolonging the manager's life, and the captured number lets a
    // timer of an earlier call be recognized as stale.
    trust_call_timer_ = loop->timers().Schedule(options_.check_trusted_deadline_ms * 1000000, [self, call_id] {
      if (auto manager = self.lock()) manager->OnCheckTrustedDeadline(call_id);
    });
  }
}

void CrlMgr::ReleaseTrustCall() {
  trust_call_id_ = 0;
  trust_call_.reset();
  trust_call_timer_.reset();
}

void CrlMgr::OnCheckTrustedDeadline(uint64_t call_id) {
  Lock lock(mutex_);
  if (call_id != trust_call_id_ || !trust_service_stub_) return;
  ZYN_RPC_LOG(zyn::WARNING)
      .put("CrlMgr: no answer from trust service within %" PRId64 " ms, trust_service_stub_ = boost::none",
           options_.check_trusted_deadline_ms);
  // ReleaseTrustCall resets the member, so a copy of the handle is needed to cancel the call
  // afterwards.
  CallChannel::CallHandle call = trust_call_;
  ReleaseTrustCall();
  if (call) call->Cancel();
  DropTrustServiceStub();
  ScheduleTrustServiceRetry(options_.trust_down_retry_ms);
}

// Applies one outcome, whether it came from the trust service or from local validation: 1 is
// trusted, 3 is revoked, and everything else is a failed attempt to be repeated.
void CrlMgr::ProcessValidationResponse(ConnEntry& entry, int32_t result) {
  const int64_t now = Now();
  ZYN_RPC_LOG(zyn::DEBUG).put("Processing validation response for connection: %s", entry.ToString().c_str());
  if (result == 1) {
    ZYN_RPC_LOG(zyn::INFO).put("CrlMgr: Validated certificates of connection to endpoint %s", entry.endpoint.c_str());
    entry.next_check_time = now + kDaySeconds * kNsPerSecond;
    entry.status = CHECKED_OK;
    UpdateCache(entry);
  } else if (result == 3) {
    ZYN_RPC_LOG(zyn::INFO).put("CrlMgr: Certificates of endpoint %s was revoked, the connection will be closed",
                               entry.ToString().c_str());
    // A revoked entry is closed one pass later. With this time set to now, the check timer is
    // armed with delay 0, the next pass turns CHECKED_REVOKED into REVOKED_DUE, and the close
    // follows there.
    entry.next_check_time = now;
    entry.status = CHECKED_REVOKED;
    UpdateCache(entry);
  } else {
    ZYN_RPC_LOG(zyn::WARNING)
        .put("CrlMgr: failed to call trust service, status = (%d), try again later", static_cast<int>(result));
    entry.next_check_time = now + kRetrySeconds * kNsPerSecond;
    ChargeFailure(entry, now);
    entry.status = CHECK_DUE;
    // A chain already cached as Failed gets no further retries: this failure replaces the
    // 900-second delay set above with a close that is due now, in the pass that is waiting for the
    // answer.
    const CacheRecord* record = FindCached(X509Validator::GetCertStrFromX509Stack(entry.chain));
    if (record && record->cert_status == CACHE_FAILED) {
      ZYN_RPC_LOG(zyn::INFO).put(
          "CrlMgr: Certificates validation Failed for more that 24hrs for connection %s, connections will be "
          "closed",
          entry.ToString().c_str());
      entry.next_check_time = now;
      entry.status = VALIDATION_FAILED;
      UpdateCache(entry);
    }
  }
}

void CrlMgr::ValidateSelfSignedLocally(ConnEntry& entry) {
  ZYN_RPC_LOG(zyn::INFO).put("CrlMgr: Validating self signed cert locally for conn ID: %u endpoint: %s", entry.conn_id,
                             entry.endpoint.c_str());
  if (!CheckCache(entry, false)) return;
  // The validator gets seconds, while the clock counts nanoseconds. The status is stored before
  // the outcome is processed because the cache record of a self-signed chain is derived from it:
  // validation status 1, for example, is cached as 3.
  entry.cert_status = X509Validator::ValidateSelfSignedCert(entry.chain, Now() / kNsPerSecond);
  if (entry.cert_status != 0) {
    ZYN_RPC_LOG(zyn::WARNING)
        .put("CrlMgr: Validation of Self Signed certificate for conn ID: %u endpoint: %s is Failed with status: %s",
             entry.conn_id, entry.endpoint.c_str(), X509Validator::GetValidationStatusStr(entry.cert_status));
    // Every local validation failure is treated as a revocation, so it leads to a close instead of
    // a retry after 900 seconds.
    ProcessValidationResponse(entry, 3);
  } else {
    ZYN_RPC_LOG(zyn::INFO).put("CrlMgr: Self Signed certificate for conn ID: %u endpoint: %s is validated",
                               entry.conn_id, entry.endpoint.c_str());
    ProcessValidationResponse(entry, 1);
  }
}

void CrlMgr::OnValidationResult(uint64_t entry_id, uint64_t call_id, int32_t result) {
  Lock lock(mutex_);
  auto it =
      std::find_if(conn_entries_.begin(), conn_entries_.end(), [&](const ConnEntry& e) { return e.id == entry_id; });
  if (it == conn_entries_.end() || it->call_id != call_id) {
    // The worker stopped waiting for this answer (deadline, lost stub) or
    // the connection is gone; a later pass asks again.
    ZYN_RPC_LOG(zyn::DEBUG).put("CrlMgr: ignoring a late trust service answer (%d)", static_cast<int>(result));
    return;
  }
  // Clearing the id is what ends the worker's wait. The worker cannot look at the entry before
  // this method releases the mutex, so it finds the new status already applied.
  it->call_id = 0;
  if (call_id == trust_call_id_) ReleaseTrustCall();
  ProcessValidationResponse(*it, result);
  cond_.notify_one();
}

// Arms the timer for the earliest next_check_time, limited to between 0 and 24 hours from now.
// Entries due 5 seconds ago and in 900 seconds give a delay of 0; a single entry due in 900
// seconds gives 900 seconds. Without entries no timer is armed.
void CrlMgr::ScheduleCheckTimer() {
  ZYN_RPC_LOG(zyn::DEBUG).put("CrlMgr: ScheduleCheckTimer");
  const int64_t now = Now();
  if (conn_entries_.empty()) return;
  int64_t earliest = now + 2 * kDaySeconds * kNsPerSecond;
  for (const ConnEntry& entry : conn_entries_) earliest = std::min(earliest, entry.next_check_time);
  if (earliest < now) earliest = now;
  const int64_t delay = std::min(earliest - now, kDaySeconds * kNsPerSecond);
  TimerFactory* timers = options_.check_timers;
  zyn::AsioZynProvider* loop = provider();
  if (!timers && loop) timers = &loop->timers();
  if (!timers) return;
  std::weak_ptr<CrlMgr> self = weak();
  check_timer_ = timers->Schedule(delay, [self] {
    if (auto manager = self.lock()) manager->OnCheckTimer();
  });
}

void CrlMgr::OnCheckTimer() {
  // Declared before the lock so that it is destroyed after it: the fired timer's handle is
  // released without `mutex_` held.
  TimerHandle fired;
  Lock lock(mutex_);
  fired = std::move(check_timer_);
  check_timer_.reset();
  cond_.notify_one();
}

}  // namespace zyn::rpc
