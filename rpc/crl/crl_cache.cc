// The revocation cache: records of the chains found revoked or unvalidated
// for too long, the manager's database client, the read and merge of the
// stored cache and its write after every change, and the decisions that
// the worker takes from the cache.
#include <cinttypes>
#include <climits>
#include <ctime>

#include "platform/net/x509_validator.h"
#include "quorix/zyn/cavedb/cavedb.pb.h"
#include "rpc/crl/crl_mgr.h"
#include "rpc/wire/rpc_log.h"
#include "services/cavedb/cave_db_client.h"
#include "services/provider/asio_zyn_provider.h"

namespace zyn::rpc {

using quorix::zyn::cavedb::CrlCertificateMsg;
using quorix::zyn::cavedb::CrlCertificatesCacheMsg;
using quorix::zyn::cavedb::ModifyRequestMsg;
using quorix::zyn::cavedb::ObjectRequestMsg;
using quorix::zyn::cavedb::TypedObjectMsg;
using zyn::net::X509Certificate;
using zyn::net::X509Validator;

namespace {

// PEM text this short cannot hold a certificate.
constexpr size_t kMinPemLength = 100;

// Stored timestamps are seconds since the epoch that the manager turns into
// nanoseconds and moves on by up to two days; a stored value outside this
// range is corrupt and would overflow.
constexpr int64_t kMaxStoredSeconds = INT64_MAX / CrlMgr::kNsPerSecond - 2 * CrlMgr::kDaySeconds;

// Both ends are inclusive. OnCacheRead replaces a value refused here by the current time instead
// of dropping the record.
bool StoredSecondsInRange(int64_t seconds) { return seconds >= 0 && seconds <= kMaxStoredSeconds; }

}  // namespace

// Moves validation results 1 to 8 up to check statuses 5 to 12, so 3 becomes 7. Any other non-zero
// result, negative or above 8, counts as REVOKED_DUE, so an unknown result is never taken as a
// pass.
int32_t CrlMgr::ValidationStatusToCheckStatus(int32_t validation_status) {
  if (validation_status == 0) return CHECKED_OK;
  if (validation_status >= 1 && validation_status <= 8) return validation_status + 4;
  return REVOKED_DUE;
}

// Moves check statuses 5 to 12 down to cache statuses 3 to 10, so validation result 3, which
// became 7, is stored as 5. A status without a verdict to store, such as CHECKED_OK, gives
// CACHE_NONE.
int32_t CrlMgr::CheckStatusToCacheStatus(int32_t check_status) {
  switch (check_status) {
    case CHECKED_REVOKED:
    case REVOKED_DUE:
      return CACHE_REVOKED;
    case VALIDATION_FAILED:
      return CACHE_FAILED;
    default:
      break;
  }
  if (check_status >= 5 && check_status <= 12) return check_status - 2;
  return CACHE_NONE;
}

// A self-signed entry takes its verdict from cert_status, through both mappings; every other entry
// takes it from status, which needs only the second one.
int32_t CrlMgr::CacheStatusOf(const ConnEntry& entry) const {
  if (entry.is_self_signed) return CheckStatusToCacheStatus(ValidationStatusToCheckStatus(entry.cert_status));
  return CheckStatusToCacheStatus(entry.status);
}

// The first test that holds picks the text, so connection problems come before the entry's own
// status. The stubs are looked at as they are now, and UpdateCache stores the result in the
// record.
std::string CrlMgr::GetErrorString(const ConnEntry& entry) const {
  std::string text = "For Endpoint: " + entry.endpoint;
  if (!aph_stub_ || aph_uuids_.empty()) return text + " Unable to Connect to APH.";
  if (!trust_service_stub_) return text + " Unable to Connect to Trust Store service.";
  if (entry.status == VALIDATION_FAILED) return text + " call to trust service failed.";
  return text + " Certificate Revoked.";
}

// Sets the accumulated time instead of adding to it, so two calls with the same `now` give the
// same result. With a run that began at second 1000, a failure at second 1090 charges
// kRetrySeconds + 90. An error_since of 0 means that no run is open.
void CrlMgr::ChargeFailure(ConnEntry& entry, int64_t now) const {
  // The first failure of a run counts one retry interval; every later one
  // the time that has really passed since the run began. A burst of passes
  // (wake-ups for new connections, answers, timers) then charges no more
  // than the time it took.
  if (entry.error_since == 0) entry.error_since = now;
  // A clock that has stepped back counts as no time passed, so the charge never falls below one
  // retry interval.
  const int64_t elapsed = now > entry.error_since ? (now - entry.error_since) / kNsPerSecond : 0;
  entry.accum_error_time = kRetrySeconds + elapsed;
}

// Without a provider or a valid endpoint db_client_ is left as it was; while it is null,
// PersistCacheToCaveDb sends nothing and changes wait in memory.
void CrlMgr::ConnectCaveDb() {
  zyn::AsioZynProvider* loop = provider();
  if (!loop) {
    ZYN_RPC_LOG(zyn::WARNING).put("CrlMgr: no provider, cannot connect to cavedb");
    return;
  }
  ZYN_RPC_LOG(zyn::INFO).put("CrlMgr: connecting to cavedb");
  std::string error;
  std::optional<zyn::net::Endpoint> endpoint = zyn::net::Endpoint::Parse(options_.cavedb_endpoint, &error);
  if (!endpoint) {
    ZYN_RPC_LOG(zyn::WARNING)
        .put("CrlMgr: invalid cavedb endpoint %s: %s", options_.cavedb_endpoint.c_str(), error.c_str());
    return;
  }
  db_client_ = std::make_shared<zyn::cavedb::CaveDbClient>(options_.cavedb_client_name, *endpoint, *loop, nullptr, true,
                                                           true, false);
  db_client_->StartAsync();
  // The manager owns the client and the client holds this callback; a strong reference here would
  // be a cycle that keeps both alive.
  std::weak_ptr<CrlMgr> self = weak();
  db_client_->RegisterConnectionCallback([self](bool connected) {
    if (auto manager = self.lock()) manager->OnCaveDbConnection(connected);
  });
}

// Each report of a connection reads the stored cache again, so a reconnect merges it into memory
// once more. A lost connection is only logged.
void CrlMgr::OnCaveDbConnection(bool connected) {
  ZYN_RPC_LOG(zyn::INFO).put("CrlMgr: cavedb callback: connected = %d", connected ? 1 : 0);
  if (connected) RequestCache();
}

// Copies the client pointer under the mutex and makes the request after releasing it, because the
// answer goes to OnCacheRead, which takes the same mutex.
void CrlMgr::RequestCache() {
  std::shared_ptr<zyn::cavedb::CaveDbClient> client;
  {
    Lock lock(mutex_);
    client = db_client_;
  }
  if (!client) return;
  ObjectRequestMsg request;
  request.set_type(kCacheObjectType);
  std::weak_ptr<CrlMgr> self = weak();
  client->RequestObjects(
      {request},
      [self](const std::vector<TypedObjectMsg>& objects, const Status& status) {
        if (auto manager = self.lock()) manager->OnCacheRead(objects, status);
      },
      0);
}

// Ends in one of four ways: a failed read may schedule another; an empty or an unparsable answer
// leaves memory as it is; a parsed one is merged record by record. The last three open the way for
// writes by setting cache_loaded_.
void CrlMgr::OnCacheRead(const std::vector<TypedObjectMsg>& objects, const Status& status) {
  if (!status.ok()) {
    ZYN_RPC_LOG(zyn::WARNING).put("CrlMgr: Failed to get cavedb: status = %s", status.ToString().c_str());
    // Until the stored cache is read no write may replace it: read again.
    Lock lock(mutex_);
    zyn::AsioZynProvider* loop = provider();
    // Only the first successful read matters here: once cache_loaded_ is set, a failed read after
    // a reconnect is logged and not repeated by timer.
    if (!cache_loaded_ && db_client_ && loop) {
      std::weak_ptr<CrlMgr> self = weak();
      // Milliseconds times 1000000 are nanoseconds, so 5000 ms become 5000000000. The callback
      // holds a weak reference, as the manager owns the timer.
      cache_retry_timer_ = loop->timers().Schedule(options_.cache_retry_ms * 1000000, [self] {
        if (auto manager = self.lock()) manager->RequestCache();
      });
    }
    return;
  }
  CrlCertificatesCacheMsg stored;
  // An empty answer means that nothing is stored and counts as parsed; testing it first also keeps
  // front() from being called on an empty vector. Only the first object is used. Parsing comes
  // before the lock to keep the locked part short.
  const bool parsed = objects.empty() || stored.ParseFromString(objects.front().data());
  Lock lock(mutex_);
  // Set even when the object did not parse; otherwise PersistCacheToCaveDb would go on holding
  // back every write.
  cache_loaded_ = true;
  if (objects.empty()) {
    // Changes made before the read finished were held back and are sent now.
    if (cache_dirty_) PersistCacheToCaveDb();
    return;
  }
  if (!parsed) {
    // Half-parsed records would be merged as if they were whole; the stored
    // object is left out and, when memory holds changes, overwritten.
    ZYN_RPC_LOG(zyn::WARNING).put("CrlMgr: the cache stored in cavedb does not parse, ignoring it");
    if (cache_dirty_) PersistCacheToCaveDb();
    return;
  }
  const int64_t now_seconds = Now() / kNsPerSecond;
  for (int i = 0; i < stored.certificates_size(); ++i) {
    const CrlCertificateMsg& certificate = stored.certificates(i);
    // The PEM text is the key of the cache, so a record without it cannot be merged.
    if (!certificate.has_pem()) {
      ZYN_RPC_LOG(zyn::WARNING)
          .put("CrlMgr: No Certificae was found at index: %d in CaveDB Cache, Continuning to next index", i);
      continue;
    }
    const std::string& pem = certificate.pem();
    ZYN_RPC_LOG(zyn::INFO).put("CrlMgr: certificate entry: pem (%s) timestamp %ld", pem.c_str(),
                               static_cast<long>(certificate.timestamp()));
    CacheRecord record;
    // The range is tested before the value is used, since CheckCache later multiplies the
    // timestamp by kNsPerSecond.
    if (certificate.has_timestamp() && !StoredSecondsInRange(certificate.timestamp())) {
      ZYN_RPC_LOG(zyn::WARNING)
          .put("CrlMgr: timestamp %lld out of range for certificate entry: pem (%s), updating the time to now",
               static_cast<long long>(certificate.timestamp()), pem.c_str());
      record.timestamp = now_seconds;
    } else if (certificate.has_timestamp()) {
      record.timestamp = certificate.timestamp();
    } else {
      ZYN_RPC_LOG(zyn::WARNING)
          .put("CrlMgr: No timestamp found for certificate entry: pem (%s), updating the time to now", pem.c_str());
      record.timestamp = now_seconds;
    }
    if (certificate.has_last_checked_timestamp() && !StoredSecondsInRange(certificate.last_checked_timestamp())) {
      ZYN_RPC_LOG(zyn::WARNING)
          .put(
              "CrlMgr: last_checked_timestamp %lld out of range for certificate entry: pem (%s), updating the time "
              "to now",
              static_cast<long long>(certificate.last_checked_timestamp()), pem.c_str());
      record.last_checked_timestamp = now_seconds;
    } else if (certificate.has_last_checked_timestamp()) {
      record.last_checked_timestamp = certificate.last_checked_timestamp();
    } else {
      ZYN_RPC_LOG(zyn::WARNING)
          .put("CrlMgr: No last_checked_timestamp found for certificate entry: pem (%s), updating the time to now",
               pem.c_str());
      record.last_checked_timestamp = now_seconds;
    }
    // A missing flag is worked out from the PEM: it is true only if the text parses to exactly one
    // certificate and that one is self-signed. A parse error gives false.
    if (certificate.has_is_self_signed()) {
      record.is_self_signed = certificate.is_self_signed();
    } else {
      ZYN_RPC_LOG(zyn::WARNING).put("CrlMgr: No is_self_signed found for certificate entry: pem (%s)", pem.c_str());
      boost::system::error_code ec;
      const std::vector<zyn::net::X509CertificatePtr> certificates = X509Certificate::FromPemDataNew(pem, ec);
      record.is_self_signed = !ec && certificates.size() == 1 && certificates.front()->IsSelfSignedCert();
    }
    if (certificate.has_cert_status()) {
      record.cert_status = static_cast<int32_t>(certificate.cert_status());
    } else {
      ZYN_RPC_LOG(zyn::WARNING)
          .put("CrlMgr: No cert_status found for certificate entry: pem (%s), updating the status to Revoked",
               pem.c_str());
      // A record without a verdict is taken as revoked, so CheckCache marks a matching entry
      // CHECKED_REVOKED.
      record.cert_status = CACHE_REVOKED;
    }
    if (certificate.has_error_string()) {
      record.error_string = certificate.error_string();
    } else {
      ZYN_RPC_LOG(zyn::WARNING).put("CrlMgr: No error_string found for certificate entry: pem (%s)", pem.c_str());
      record.error_string = "N.A.";
    }
    // The stored record replaces one in memory under the same PEM, and of duplicates in the stored
    // list the last wins. Records that only memory holds stay.
    cert_cache_[pem] = std::move(record);
  }
  cond_.notify_one();
  // This write carries the union of the stored records and those only in memory, so replacing the
  // stored object loses neither.
  if (cache_dirty_) PersistCacheToCaveDb();
}

// Sends a snapshot of the whole cache, not just the last change. It takes no lock, so it must run
// with mutex_ held, as it does from OnCacheRead and the retry timer.
void CrlMgr::PersistCacheToCaveDb() {
  // Without a client, or before the stored cache was read, the write waits
  // (`cache_dirty_` stays set) for the merge that follows the read.
  if (!db_client_ || !cache_loaded_) return;
  zyn::AsioZynProvider* loop = provider();
  if (!loop) return;
  CrlCertificatesCacheMsg cache;
  cache.set_version(0);
  for (const auto& [pem, record] : cert_cache_) {
    CrlCertificateMsg* certificate = cache.add_certificates();
    certificate->set_pem(pem);
    certificate->set_timestamp(record.timestamp);
    certificate->set_last_checked_timestamp(record.last_checked_timestamp);
    certificate->set_is_self_signed(record.is_self_signed);
    certificate->set_cert_status(static_cast<uint32_t>(record.cert_status));
    certificate->set_error_string(record.error_string);
  }
  // Shared, so that copying the posted closure copies a pointer and not the whole message.
  auto request = std::make_shared<ModifyRequestMsg>();
  quorix::zyn::cavedb::PutMsg* put = request->add_modify()->mutable_put();
  TypedObjectMsg* object = put->mutable_object();
  object->set_type(kCacheObjectType);
  object->set_data(cache.SerializeAsString());
  put->add_flags(quorix::zyn::cavedb::PUT_FLAG_REPLACE_TYPE);
  // This write holds everything a pending retry would have sent, so the retry is dropped.
  cache_retry_timer_.reset();
  // Numbers the writes so that OnCachePut can tell them apart: if write 5 follows write 4 before 4
  // is answered, only the answer to 5 counts.
  const uint64_t generation = ++cache_generation_;
  std::weak_ptr<CrlMgr> self = weak();
  // The client is called from a posted task because the caller holds mutex_ here. The task takes
  // the mutex just to copy the client pointer; if the client has gone, nothing is sent and
  // cache_dirty_ stays set.
  loop->dispatcher().Post([self, request, generation] {
    auto manager = self.lock();
    if (!manager) return;
    std::shared_ptr<zyn::cavedb::CaveDbClient> client;
    {
      Lock lock(manager->mutex_);
      client = manager->db_client_;
    }
    if (!client) return;
    std::weak_ptr<CrlMgr> weak_manager = manager;
    client->Modify({*request}, [weak_manager, generation](const Status& status) {
      if (auto owner = weak_manager.lock()) owner->OnCachePut(generation, status);
    });
  });
}

void CrlMgr::OnCachePut(uint64_t generation, const Status& status) {
  Lock lock(mutex_);
  ZYN_RPC_LOG(zyn::INFO).put("CrlMgr: cavedb put callback");
  // Only the newest write holds the whole cache; an older one's outcome
  // settles nothing.
  if (generation != cache_generation_) return;
  if (status.ok()) {
    cache_dirty_ = false;
    return;
  }
  ZYN_RPC_LOG(zyn::WARNING)
      .put("CrlMgr: Failed to write the cache to cavedb: status = %s, will try again later", status.ToString().c_str());
  zyn::AsioZynProvider* loop = provider();
  // Without a provider or a client no retry is scheduled, but cache_dirty_ stays set, so the next
  // change or successful read tries the write again.
  if (!loop || !db_client_) return;
  std::weak_ptr<CrlMgr> self = weak();
  cache_retry_timer_ = loop->timers().Schedule(options_.cache_retry_ms * 1000000, [self] {
    if (auto manager = self.lock()) {
      Lock relock(manager->mutex_);
      manager->cache_retry_timer_.reset();
      // Sends the cache as it is when the timer fires, including changes made since the failed
      // write.
      if (manager->cache_dirty_) manager->PersistCacheToCaveDb();
    }
  });
}

// Brings the record of the entry's chain in line with its status. A CACHE_FAILED record is erased
// by a successful check or updated by any other status; a firmer verdict stays untouched; without
// a verdict, only an unsuccessful check makes a record. It changes cert_cache_ without locking, so
// the caller must hold mutex_.
void CrlMgr::UpdateCache(ConnEntry& entry) {
  const std::optional<std::string> pem = X509Validator::GetCertStrFromX509Stack(entry.chain);
  if (!pem) return;
  ZYN_RPC_LOG(zyn::DEBUG).put("CrlMgr: Persisting Connection: %s in CaveDB", entry.ToString().c_str());
  // The record's times come from next_check_time, so a caller must set that field first, as
  // CheckCache does. The division drops the part below a second.
  const int64_t seconds = entry.next_check_time / kNsPerSecond;
  auto it = cert_cache_.find(*pem);
  // A record of status 0 holds no verdict and is replaced like an absent one.
  if (it != cert_cache_.end() && it->second.cert_status == CACHE_FAILED) {
    if (entry.status == CHECKED_OK) {
      ZYN_RPC_LOG(zyn::DEBUG)
          .put("CrlMgr: certificate validated for endpoint %s removing it from CaveDB cache", entry.endpoint.c_str());
      cert_cache_.erase(it);
    } else {
      // The record's timestamp is left alone: one made at second 1000 and updated with 1600 keeps
      // 1000 and gets 1600 as last_checked_timestamp.
      it->second.last_checked_timestamp = seconds;
      it->second.cert_status = CacheStatusOf(entry);
      it->second.error_string = GetErrorString(entry);
    }
  } else if (it != cert_cache_.end() && it->second.cert_status != CACHE_NONE) {
    // Not even CHECKED_OK removes such a verdict. Returning here also avoids a write when nothing
    // has changed.
    return;
  } else if (entry.status == CHECKED_OK) {
    return;
  } else {
    CacheRecord record;
    record.timestamp = seconds;
    record.last_checked_timestamp = seconds;
    record.is_self_signed = entry.is_self_signed;
    record.cert_status = CacheStatusOf(entry);
    record.error_string = GetErrorString(entry);
    cert_cache_[*pem] = std::move(record);
  }
  // Set before the call, because PersistCacheToCaveDb may return without sending and the flag is
  // what makes a later write happen.
  cache_dirty_ = true;
  PersistCacheToCaveDb();
}

// False means that the entry's status and next check time were decided here. True means that the
// cache does not settle the matter and the status is unchanged. `offline` decides whether an
// earlier failure is renewed or left for a new check.
bool CrlMgr::CheckCache(ConnEntry& entry, bool offline) {
  const std::optional<std::string> pem = X509Validator::GetCertStrFromX509Stack(entry.chain);
  if (!pem) {
    ZYN_RPC_LOG(zyn::WARNING).put("CrlMgr: got empty pem for %s", entry.endpoint.c_str());
    // Without a usable PEM there is no key to look up, so the entry becomes due again after
    // kRetrySeconds.
    entry.status = CHECK_DUE;
    entry.next_check_time = Now() + kRetrySeconds * kNsPerSecond;
    return false;
  }
  if (pem->size() < kMinPemLength) {
    ZYN_RPC_LOG(zyn::WARNING).put("CrlMgr: got invalid pem for %s", entry.endpoint.c_str());
    entry.status = CHECK_DUE;
    entry.next_check_time = Now() + kRetrySeconds * kNsPerSecond;
    return false;
  }
  const int64_t now = Now();
  const CacheRecord* record = FindCached(pem);
  if (!record || record->cert_status == CACHE_NONE) {
    // Only an entry that is not self-signed is charged for being offline; the others go on with no
    // change.
    if (!offline || entry.is_self_signed) return true;
    entry.next_check_time = now + kRetrySeconds * kNsPerSecond;
    ChargeFailure(entry, now);
    return true;
  }
  // Every verdict but CACHE_NONE and CACHE_FAILED counts as revoked, including the statuses 3 to
  // 10 that come from validation results.
  if (record->cert_status != CACHE_FAILED) {
    entry.status = CHECKED_REVOKED;
    entry.next_check_time = record->timestamp * kNsPerSecond;
    ZYN_RPC_LOG(zyn::INFO).put("CrlMgr: %s was in revoked cache, change to checked_revoking", entry.ToString().c_str());
    return false;
  }
  // Online, an earlier failure is no final verdict, so the record is kept and the entry may be
  // checked again.
  if (!offline) return true;
  // Time and status are set before UpdateCache, which reads both to update the CACHE_FAILED record
  // found above.
  entry.next_check_time = now;
  entry.status = VALIDATION_FAILED;
  UpdateCache(entry);
  return false;
}

}  // namespace zyn::rpc
