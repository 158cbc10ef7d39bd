// The revocation manager's watcher side: the decision on a new connection,
// connection entries and the changes queued during a pass, the manager's
// life (provider, stop, the process-wide object).
#include "rpc/crl/crl_mgr.h"

#include <cinttypes>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <future>

#include "platform/net/x509_validator.h"
#include "rpc/connection/rpc_connection.h"
#include "rpc/wire/rpc_call.h"
#include "rpc/wire/rpc_log.h"
#include "services/cavedb/cave_db_client.h"
#include "services/provider/asio_zyn_provider.h"

namespace zyn::rpc {

using zyn::net::X509Certificate;
using zyn::net::X509Validator;

std::string CrlMgr::ConnEntry::ToString() const {
  // ctime_r: the worker and the loops format entries concurrently.
  const time_t seconds = static_cast<time_t>(next_check_time / kNsPerSecond);
  char when[64] = "";
  if (ctime_r(&seconds, when) == nullptr) when[0] = '\0';
  std::string when_text = when;
  while (!when_text.empty() && when_text.back() == '\n') when_text.pop_back();
  return "[connection: " + conn_text + " accum_error_time: " + std::to_string(accum_error_time / 60) +
         " status: " + std::to_string(status) + " cert_status: " + std::to_string(cert_status) +
         " is_self_signed: " + (is_self_signed ? "1" : "0") + " next_check_time: " + when_text + "]";
}

CrlMgr::CrlMgr() : CrlMgr(Options{}) {}

CrlMgr::CrlMgr(Options options)
    : options_(std::move(options)), clock_(options_.clock ? options_.clock : CrlClock::System()) {}

CrlMgr::~CrlMgr() {
  // A manager destroyed without Stop must not leave its worker running on
  // freed members.
  boost::thread* worker = nullptr;
  {
    Lock lock(mutex_);
    worker = worker_.get();
    if (worker) worker->interrupt();
  }
  if (worker && worker->joinable() && worker->get_id() != boost::this_thread::get_id()) worker->join();
  ZYN_RPC_LOG(zyn::DEBUG).put("CrlMgr: Destroyed CrlMgr");
}

const std::shared_ptr<CrlMgr>& CrlMgr::Global() {
  // Never destroyed: the worker may still wait on the manager's condition
  // variable when the process ends without Stop.
  static const std::shared_ptr<CrlMgr>* global = new std::shared_ptr<CrlMgr>(std::make_shared<CrlMgr>());
  return *global;
}

void CrlMgr::Install(const std::shared_ptr<CrlMgr>& manager, zyn::AsioZynProvider& provider) {
  manager->SetProvider(&provider);
  zyn::rpc::AsioZynRpcProvider::SetConnectionWatcher(manager);
}

bool CrlMgr::OnConnectionEstablished(const std::shared_ptr<RpcConnection>& connection, const std::string& endpoint,
                                     uint32_t connection_id, const std::string& name,
                                     const std::vector<zyn::net::X509CertificatePtr>& chain, CloseReason& reason) {
  const std::shared_ptr<RpcConnection> handle = connection;
  const std::vector<zyn::net::X509CertificatePtr> copy = chain;
  return HandleNewConnection(handle, endpoint, connection_id, name, copy, reason);
}

void CrlMgr::OnConnectionClosed(const std::shared_ptr<RpcConnection>& connection) {
  const std::shared_ptr<RpcConnection> handle = connection;
  HandleClosedConnection(handle);
}

void CrlMgr::SetProvider(zyn::AsioZynProvider* provider) {
  zyn::AsioZynProvider* none = nullptr;
  provider_.compare_exchange_strong(none, provider);
}

const CrlMgr::CacheRecord* CrlMgr::FindCached(const std::optional<std::string>& pem) const {
  if (!pem) return nullptr;
  auto it = cert_cache_.find(*pem);
  return it == cert_cache_.end() ? nullptr : &it->second;
}

bool CrlMgr::HandleNewConnection(const std::shared_ptr<RpcConnection>& connection, const std::string& endpoint,
                                 uint32_t conn_id, const std::string& conn_text,
                                 const std::vector<zyn::net::X509CertificatePtr>& chain, CloseReason& reason) {
  Lock lock(mutex_);
  const std::optional<std::string> pem = X509Validator::GetCertStrFromX509Stack(chain);
  if (!pem) {
    // Neither the trust service nor the cache can judge a chain without its
    // PEM text: it can never be validated.
    reason = CloseReason::CRL_VALIDATION_FAILED;
    ZYN_RPC_LOG(zyn::WARNING)
        .put(
            "CrlMgr: the certificate chain of Connection %s Endpoint %s cannot be read, closing the connection "
            "with close reason %s",
            conn_text.c_str(), endpoint.c_str(), CloseReasonToCStr(reason));
    connection->ScheduleClose(reason, 0);
    return false;
  }
  const int64_t now = Now();
  if (const CacheRecord* record = FindCached(pem)) {
    if (record->cert_status == CACHE_FAILED) {
      if (now < record->last_checked_timestamp * kNsPerSecond + kRetrySeconds * kNsPerSecond) {
        reason = CloseReason::CRL_VALIDATION_FAILED;
        ZYN_RPC_LOG(zyn::INFO).put(
            "CrlMgr: %ld mins has not passed since the last validation attempt was made for Connection %s "
            "Endpoint %s, so closing the connection with close reason %s",
            static_cast<long>(kRetrySeconds / 60), conn_text.c_str(), endpoint.c_str(), CloseReasonToCStr(reason));
        connection->ScheduleClose(reason, 0);
        return false;
      }
    } else if (record->cert_status != CACHE_NONE) {
      // A record of status 0 carries no verdict and is passed over.
      ZYN_RPC_LOG(zyn::INFO).put("CrlMgr: certificate for Endpoint: %s is revoked.", endpoint.c_str());
      reason = record->is_self_signed ? CloseReason::SELF_SIGNED_VALIDATION_FAILED : CloseReason::CERTIFICATES_REVOKED;
      ZYN_RPC_LOG(zyn::INFO).put("CrlMgr: Connection %s Endpoint %s being closed with close reason %s",
                                 conn_text.c_str(), endpoint.c_str(), CloseReasonToCStr(reason));
      connection->ScheduleClose(reason, 0);
      return false;
    }
  }
  ZYN_RPC_LOG(zyn::INFO).put("CrlMgr: adding new connect %s (%s)", conn_text.c_str(), endpoint.c_str());
  ConnInfo info{conn_id, conn_text, chain};
  if (pass_running_) {
    pending_changes_.push_back(PendingChange{connection, endpoint, std::move(info), true});
  } else {
    AddConnection(connection, endpoint, info);
  }
  return true;
}

void CrlMgr::AddConnection(const std::shared_ptr<RpcConnection>& connection, const std::string& endpoint,
                           const ConnInfo& info) {
  ConnEntry entry;
  entry.connection = connection;
  entry.endpoint = endpoint;
  entry.next_check_time = Now();
  entry.is_self_signed = X509Certificate::IsSelfSignedCert(info.chain);
  entry.conn_id = info.conn_id;
  entry.conn_text = info.conn_text;
  entry.chain = info.chain;
  entry.id = ++next_entry_id_;
  const CacheRecord* record = FindCached(X509Validator::GetCertStrFromX509Stack(info.chain));
  if (record && record->cert_status == CACHE_FAILED) {
    ZYN_RPC_LOG(zyn::INFO).put(
        "CrlMgr: Certificate for endpoint: %s is marked as Failed, Allowing this connection for %ld mins so "
        "that it can be validated",
        endpoint.c_str(), static_cast<long>(kRetrySeconds / 60));
    entry.next_check_time += kRetrySeconds * kNsPerSecond;
    entry.status = CHECKED_OK;
  }
  conn_entries_.push_back(std::move(entry));
  if (!worker_ && !stopped_) worker_ = std::make_unique<boost::thread>([this] { WorkerThread(); });
  cond_.notify_one();
}

void CrlMgr::HandleClosedConnection(const std::shared_ptr<RpcConnection>& connection) {
  Lock lock(mutex_);
  for (auto it = pending_changes_.begin(); it != pending_changes_.end(); ++it) {
    if (it->add && it->connection == connection) {
      ZYN_RPC_LOG(zyn::INFO).put("CrlMgr: Removing Already Closed Connection %s", it->info.conn_text.c_str());
      pending_changes_.erase(it);
      return;
    }
  }
  if (pass_running_) {
    PendingChange removal;
    removal.connection = connection;
    pending_changes_.push_back(std::move(removal));
    return;
  }
  RemoveConnection(connection);
}

void CrlMgr::RemoveConnection(const std::shared_ptr<RpcConnection>& connection) {
  for (auto it = conn_entries_.begin(); it != conn_entries_.end(); ++it) {
    if (it->connection == connection) {
      ZYN_RPC_LOG(zyn::INFO).put("CrlMgr: Removing connection %s for Endpoint %s", it->ToString().c_str(),
                                 it->endpoint.c_str());
      conn_entries_.erase(it);
      return;
    }
  }
}

void CrlMgr::ApplyPendingChanges() {
  for (const PendingChange& change : pending_changes_) {
    if (change.add) {
      AddConnection(change.connection, change.endpoint, change.info);
    } else {
      RemoveConnection(change.connection);
    }
  }
  pending_changes_.clear();
}

void CrlMgr::Stop() {
  boost::thread* worker = nullptr;
  try {
    {
      Lock lock(mutex_);
      worker = worker_.get();
      if (worker) worker->interrupt();
    }
    // Not under `mutex_`: the worker re-takes it before it leaves its wait.
    if (worker) worker->join();
  } catch (const std::exception& e) {
    ZYN_RPC_LOG(zyn::WARNING).put("CrlMgr: [%s] Exception: %s", "Stop", e.what());
    std::abort();
  }
  std::shared_ptr<zyn::cavedb::CaveDbClient> client;
  TimerHandle timers[5];
  std::optional<AphStub> aph_stub;
  std::optional<TrustStub> trust_stub;
  CallChannel::CallHandle call;
  CallChannel::CallHandle aph_call;
  {
    Lock lock(mutex_);
    // From now on stub results and stream-down notices arm nothing, and a
    // stub created later is dropped.
    stopped_ = true;
    aph_stub = std::exchange(aph_stub_, std::nullopt);
    aph_call = std::exchange(aph_call_, nullptr);
    trust_stub = std::exchange(trust_service_stub_, std::nullopt);
    call = std::exchange(trust_call_, nullptr);
    trust_call_id_ = 0;
    timers[0] = std::exchange(aph_stub_timer_, nullptr);
    timers[1] = std::exchange(trust_stub_timer_, nullptr);
    timers[2] = std::exchange(check_timer_, nullptr);
    timers[3] = std::exchange(trust_call_timer_, nullptr);
    timers[4] = std::exchange(cache_retry_timer_, nullptr);
    client = std::exchange(db_client_, nullptr);
  }
  // The timers and the client go here, outside the lock. The stubs and the
  // call go on the provider's loop, where their callbacks run, and Stop
  // waits for that, so that they are gone before the provider is shut down.
  // Their streams close with their last copies; the stream-down notices
  // find no stub and arm nothing.
  // The calls are cancelled first: a call still open when its stream goes is
  // a failed call.
  auto release = [aph_stub = std::move(aph_stub), trust_stub = std::move(trust_stub), call = std::move(call),
                  aph_call = std::move(aph_call)]() mutable {
    if (call) call->Cancel();
    call.reset();
    if (aph_call) aph_call->Cancel();
    aph_call.reset();
    aph_stub.reset();
    trust_stub.reset();
  };
  zyn::AsioZynProvider* loop = provider();
  if (!loop || !loop->running() || loop->dispatcher().IsLoopThread()) {
    release();
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> released = done->get_future();
  loop->dispatcher().Post([release = std::move(release), done]() mutable {
    release();
    done->set_value();
  });
  // A loop that stops before the task runs destroys it with its queue, and
  // the stubs with it.
  if (released.wait_for(kStopReleaseWait) != std::future_status::ready) {
    ZYN_RPC_LOG(zyn::WARNING).put("CrlMgr: the loop did not release the stubs, they go with its queue");
  }
}

std::vector<CrlMgr::ConnEntry> CrlMgr::Entries() const {
  Lock lock(mutex_);
  return {conn_entries_.begin(), conn_entries_.end()};
}

std::map<std::string, CrlMgr::CacheRecord> CrlMgr::Cache() const {
  Lock lock(mutex_);
  return cert_cache_;
}

size_t CrlMgr::pending_changes() const {
  Lock lock(mutex_);
  return pending_changes_.size();
}

bool CrlMgr::worker_started() const {
  Lock lock(mutex_);
  return worker_ != nullptr;
}

bool CrlMgr::has_aph_stub() const {
  Lock lock(mutex_);
  return aph_stub_.has_value();
}

bool CrlMgr::has_trust_service_stub() const {
  Lock lock(mutex_);
  return trust_service_stub_.has_value();
}

std::vector<std::pair<std::string, bool>> CrlMgr::aph_uuids() const {
  Lock lock(mutex_);
  return aph_uuids_;
}

std::string CrlMgr::aph_uuid() const {
  Lock lock(mutex_);
  return aph_uuid_;
}

uint64_t CrlMgr::passes() const {
  Lock lock(mutex_);
  return passes_;
}

bool CrlMgr::pass_running() const {
  Lock lock(mutex_);
  return pass_running_;
}

bool CrlMgr::cache_dirty() const {
  Lock lock(mutex_);
  return cache_dirty_;
}

}  // namespace zyn::rpc
