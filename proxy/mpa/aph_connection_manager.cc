/*
 * Reconciles the hub connections with the lists of added and removed hubs, then follows each
 * connection through the callbacks given to the RPC connection manager. A reload first replaces
 * the TLS contexts, then drops the removed hubs and requests the added ones. The up, down and
 * failure callbacks update the hub's record under the mutex and notify the agent after releasing
 * it. A failed attempt also arms a timer, whose callback requests the hub again. Records and
 * re-dial entries are both keyed by endpoint, TLS contexts by uuid, so a context must be stored
 * under the same uuid that the connection request names.
 */
#include "proxy/mpa/aph_connection_manager.h"

#include <exception>
#include <map>
#include <thread>
#include <utility>

#include "platform/net/approved_tls.h"
#include "platform/net/certificate_validation_policy.h"
#include "platform/net/rsa_private_key.h"
#include "platform/net/security_context.h"
#include "proxy/mpa/log.h"
#include "services/provider/asio_zyn_provider.h"

namespace zyn::mpa {

// Nothing is dialled here; connections start with the first reload. The record map begins with at
// least 16 buckets and grows once it would hold more than one record per bucket on average.
AphConnectionManager::AphConnectionManager(AsioZynProvider& provider, const std::string& private_key_file,
                                           const std::string& certificate_file, uint32_t connect_timeout_ms,
                                           uint32_t max_connect_delay_s, boost::shared_ptr<AphConfigManager> config)
    : provider_(provider),
      connection_manager_(std::make_unique<zyn::rpc::ConnectionManager>(provider.rpc())),
      connections_(16),
      connect_timeout_ms_(connect_timeout_ms),
      max_connect_delay_s_(max_connect_delay_s),
      private_key_file_(private_key_file),
      certificate_file_(certificate_file),
      aph_config_manager_(std::move(config)) {
  connections_.max_load_factor(1.0f);
}

// Must not run inside a timer or posted callback of this manager: that callback holds a token on
// alive_, so the loop below would wait for it forever.
AphConnectionManager::~AphConnectionManager() {
  // No timer or posted task may still be using the manager when it goes.
  std::weak_ptr<int> alive = alive_;
  // With the manager's own reference gone, a callback that starts later cannot lock its weak
  // pointer and returns without touching the manager. The loop then waits only for callbacks that
  // locked it before.
  alive_.reset();
  while (!alive.expired()) std::this_thread::yield();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    redials_.clear();
  }
  aph_config_manager_.reset();
  connection_manager_.reset();
}

// Delays are in milliseconds: a first delay of 1000 and, for a maximum of 30 s, a cap of 30000.
// The cast comes before the multiplication because 32-bit arithmetic would wrap from 4294968 s
// upwards.
zyn::RetryPolicy AphConnectionManager::GetRetryPolicy() {
  return zyn::RetryPolicy(1000, static_cast<int64_t>(max_connect_delay_s_) * 1000, 2.0, zyn::RetryPolicy::kUnlimited);
}

// The mutex is held for the whole reconciliation, so a connection callback on the main loop waits
// and sees the records either before or after the reload, not in between. The version is only
// logged.
void AphConnectionManager::APHInfoReload(const std::vector<AphInfo>& added, const std::vector<AphInfo>& removed,
                                         uint64_t config_version) {
  std::lock_guard<std::mutex> lock(mutex_);
  ZYN_MPA_LOG(zyn::INFO).put("APH Info Reload handling config version: %lu",
                             static_cast<unsigned long>(config_version));
  ReconcileConnections(added, removed);
}

bool AphConnectionManager::AcceptsModule(ConnectionModule module, const char* what) {
  if (module != ConnectionModule::MPA) {
    ZYN_MPA_LOG(zyn::ERROR).tag("errorCode:MPA1047").put("AphConnectionManager: %s invoked by a non-MPA module", what);
    return false;
  }
  ZYN_MPA_LOG(zyn::INFO).put("AphConnectionManager: %s registered the callback", what);
  return true;
}

// Returns before the refresh has run. The task carries a weak pointer, so one that is still queued
// when the manager goes does nothing.
void AphConnectionManager::RegenerateSecurityContexts() {
  std::weak_ptr<int> alive = alive_;
  provider_.dispatcher().Post([this, alive] {
    auto token = alive.lock();
    if (token) RefreshAllSecurityContexts();
  });
}

// Both passes run under one lock, so no connection callback can update a record between the drop
// and the new request. The hubs come from the configured cluster, not from the records: a recorded
// hub outside the cluster keeps its connection, and a member without a record is just requested in
// the second pass.
void AphConnectionManager::RefreshAllSecurityContexts() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Stays empty without a config manager or a current cluster; no hub is then dropped or
  // requested.
  AphInfoList members;
  if (aph_config_manager_) {
    if (auto cluster = aph_config_manager_->GetCluster()) members = cluster->GetAphList();
  }
  ZYN_MPA_LOG(zyn::INFO).put("RefreshAllSecurityContexts");
  ReconcileConnections({}, members);
  ReconcileConnections(members, {});
}

void AphConnectionManager::ReconcileConnections(const std::vector<AphInfo>& added,
                                                const std::vector<AphInfo>& removed) {
  // Contexts go first because UpdateSecurityContexts looks up the removed hubs' records to learn
  // whether they have a context. With the records already erased, it would ignore those removals
  // and leave the old contexts in place.
  UpdateSecurityContexts(added, removed);
  for (const AphInfo& hub : removed) {
    auto it = connections_.find(hub.endpoint);
    if (it == connections_.end()) {
      ZYN_MPA_LOG(zyn::ERROR)
          .tag("errorCode:MPA1044")
          .put("AphConnectionManager: No connection to endpoint %s found", hub.endpoint.uri().c_str());
      continue;
    }
    ZYN_MPA_LOG(zyn::INFO).put("AphConnectionManager: %s with uuid %s removed from connections_ map",
                               hub.endpoint.uri().c_str(), hub.uuid.c_str());
    // Read before the erase, which invalidates the iterator. 0 stands for no live connection to
    // close.
    const uint32_t connection_id = it->second.state == CONNECTED ? it->second.connection_id : 0;
    // The record goes before the teardown, so a callback that arrives while the endpoint has no
    // record finds nothing to update and returns without notifying the agent.
    connections_.erase(it);
    // A timer callback already under way for this endpoint then finds no entry. If the hub is
    // added again, the new entry has a higher generation, which turns the old callback away too.
    redials_.erase(hub.endpoint);
    if (!connection_manager_->TeardownConnection(hub.endpoint)) {
      ZYN_MPA_LOG(zyn::INFO).put("AphConnectionManager: endpoint %s not found to be connected",
                                 hub.endpoint.uri().c_str());
    }
    // Dropping the keeper closes the connection only once nothing else holds
    // it (a stream through it, a stub); a removed hub's connection ends now.
    if (connection_id != 0) connection_manager_->Close(connection_id);
  }
  // Every added hub is requested after the removals, also one removed and
  // added again in the same reload (a hub whose uuid changed at the same
  // endpoint with the same certificate among them).
  for (const AphInfo& hub : added) RequestConnection(hub.endpoint, hub.uuid);
}

// Removals are processed before additions because both act on the context named by the uuid. For a
// uuid in both lists, the opposite order would build the new context and then clear it. A true
// result means that the lists were processed, not that every hub got a context.
bool AphConnectionManager::UpdateSecurityContexts(const std::vector<AphInfo>& added,
                                                  const std::vector<AphInfo>& removed) {
  if (private_key_file_.empty()) {
    ZYN_MPA_LOG(zyn::ERROR).tag("errorCode:MPA1049").put("AphConnectionManager: TN's key file is not set");
    return false;
  }
  if (certificate_file_.empty()) {
    ZYN_MPA_LOG(zyn::ERROR).tag("errorCode:MPA1050").put("AphConnectionManager: TN's cert file is not set");
    return false;
  }
  ZYN_MPA_LOG(zyn::INFO).put("AphConnectionManager: Updating security contexts");
  // Holds the uuids whose context has been cleared in this call, so a second entry with the same
  // uuid is skipped. Entries skipped for another reason are not put in.
  std::map<std::string, AphInfo> removal;
  for (const AphInfo& hub : removed) {
    if (removal.count(hub.uuid) != 0) {
      ZYN_MPA_LOG(zyn::INFO).put("AphConnectionManager: duplicate endpoint %s uuid %s in remove set",
                                 hub.endpoint.uri().c_str(), hub.uuid.c_str());
      continue;
    }
    auto it = connections_.find(hub.endpoint);
    if (it == connections_.end()) {
      ZYN_MPA_LOG(zyn::ERROR)
          .tag("errorCode:MPA1051")
          .put(
              "AphConnectionManager: aph %s with uuid %s is not in the list of current connections. Ignoring the "
              "request to remove it.",
              hub.endpoint.uri().c_str(), hub.uuid.c_str());
      continue;
    }
    // Hubs added without SSL were never given a context, so there is nothing to clear. Their
    // connection is still torn down by ReconcileConnections.
    if (!it->second.has_security_context) {
      ZYN_MPA_LOG(zyn::INFO).put("AphConnectionManager: removal not needed for %s uuid %s", hub.endpoint.uri().c_str(),
                                 hub.uuid.c_str());
      continue;
    }
    RemoveSecurityContext(hub.endpoint, hub.uuid);
    removal.emplace(hub.uuid, hub);
    ZYN_MPA_LOG(zyn::INFO).put("AphConnectionManager: %s with uuid %s added to remove set", hub.endpoint.uri().c_str(),
                               hub.uuid.c_str());
  }

  ZYN_MPA_LOG(zyn::INFO).put("AphConnectionManager: processing new APHs' certs");
  // Contexts belong to uuids, so two added entries with the same uuid share the one built for the
  // first. The second entry gets no record here; RequestConnection makes it if its endpoint has
  // none.
  std::set<std::string> done;
  const boost::shared_ptr<IntentCertCache>& cache = intent_cert_cache_;
  for (const AphInfo& hub : added) {
    // A hub removed and added again gets its context back: it is requested
    // again after the removals, and its old context is gone.
    if (done.count(hub.uuid) != 0) {
      ZYN_MPA_LOG(zyn::INFO).put("AphConnectionManager: cert for %s uuid %s already added", hub.endpoint.uri().c_str(),
                                 hub.uuid.c_str());
      continue;
    }
    auto it = connections_.find(hub.endpoint);
    // A new hub gets its record before any dialling, so that the SSL flag has a place to be kept.
    // RequestConnection later finds this record and reuses it.
    if (it == connections_.end()) {
      ConnectionRecord record;
      record.endpoint = hub.endpoint;
      record.uuid = hub.uuid;
      it = connections_.emplace(hub.endpoint, record).first;
    }
    if (!hub.ssl_enabled) {
      it->second.has_security_context = false;
      ZYN_MPA_LOG(zyn::INFO).put("AphConnectionManager: %s uuid %s does not need SSL", hub.endpoint.uri().c_str(),
                                 hub.uuid.c_str());
    } else {
      it->second.has_security_context = true;
      std::vector<zyn::net::X509CertificatePtr> trust = hub.certificates;
      // The cache is optional and may have nothing for this uuid; in both cases the hub's own
      // certificates are used alone.
      std::optional<std::string> intent = cache ? cache->GetIntentCert(hub.uuid) : std::nullopt;
      if (intent) {
        boost::system::error_code ec;
        std::vector<zyn::net::X509CertificatePtr> parsed = zyn::net::X509Certificate::FromPemDataNew(*intent, ec);
        // An intent certificate that cannot be parsed is left out, and the hub's own certificates
        // still go into the context.
        if (ec || parsed.empty()) {
          ZYN_MPA_LOG(zyn::INFO).put("invalid intent certificate %s for uuid %s", intent->c_str(), hub.uuid.c_str());
        } else {
          // Intent certificates go in front: with I1 and I2 from the cache and H1 from the hub,
          // the order becomes I1, I2, H1.
          trust.insert(trust.begin(), parsed.begin(), parsed.end());
        }
      }
      if (!AddCertificate(hub.endpoint, hub.uuid, trust)) {
        // Only this hub goes without a context; its attempts fail on it.
        ZYN_MPA_LOG(zyn::ERROR)
            .put("AphConnectionManager: certificate addition failed for %s uuid %s", hub.endpoint.uri().c_str(),
                 hub.uuid.c_str());
        // The uuid is not marked as done, so a later entry with the same uuid gets another try at
        // building the context.
        continue;
      }
      ZYN_MPA_LOG(zyn::INFO).put("AphConnectionManager: added cert for %s uuid %s", hub.endpoint.uri().c_str(),
                                 hub.uuid.c_str());
    }
    done.insert(hub.uuid);
  }
  (void)removal;
  return true;
}

// Builds the whole context before storing it under the uuid. When a file cannot be loaded or a
// certificate is refused, it returns false without touching what is stored there. The key and
// certificate files are read on every call, which is how a refresh picks up new contents.
bool AphConnectionManager::AddCertificate(const zyn::net::Endpoint& endpoint, const std::string& uuid,
                                          const std::vector<zyn::net::X509CertificatePtr>& certificates) {
  try {
    zyn::net::NetSecurityContext::Builder builder(zyn::net::TlsMethod::TLS, crypto::tls::APPROVED_TLS12_CIPHER_SUITES,
                                                  crypto::tls::APPROVED_TLS13_CIPHER_SUITES,
                                                  crypto::tls::APPROVED_TLS_CURVES);
    builder.UsePrivateKey(zyn::net::RSAPrivateKey::FromPemFile(private_key_file_));
    builder.UseCertificate(zyn::net::X509Certificate::FromPemFileNew(certificate_file_));
    zyn::net::CertificateValidationPolicy policy;
    // Peer name checking is turned off; the certificates added below are what the hub is verified
    // against.
    policy.check_peer_name = 0;
    builder.SetCertificateValidationPolicy(policy);
    for (const auto& certificate : certificates) {
      if (!certificate) continue;
      ZYN_MPA_LOG(zyn::INFO).put("AphConnectionManager: adding cert %s for %s uuid %s",
                                 certificate->SubjectName().c_str(), endpoint.uri().c_str(), uuid.c_str());
      try {
        builder.TrustStore_AddCertificate(certificate);
      } catch (const std::exception& e) {
        // The same certificate can come both from the intent cache and from the hub. The library
        // reports the second one as an error, which is recognised by its text alone, so a change
        // in that wording would make the duplicate fail the whole context.
        if (std::string(e.what()).find("cert already in hash table") != std::string::npos) {
          ZYN_MPA_LOG(zyn::INFO).put("Certificate already exists in trust store, continue ...");
          continue;
        }
        ZYN_MPA_LOG(zyn::ERROR).put("Caught exception in adding cert to the trust store: %s", e.what());
        return false;
      }
    }
    provider_.net().security_manager().reset_client_context(uuid, builder.release());
  } catch (const std::exception& e) {
    ZYN_MPA_LOG(zyn::ERROR)
        .put("AphConnectionManager: cannot build the TLS context for %s uuid %s: %s", endpoint.uri().c_str(),
             uuid.c_str(), e.what());
    return false;
  }
  ZYN_MPA_LOG(zyn::DEBUG).put("AphConnectionManager: added cert for %s uuid %s", endpoint.uri().c_str(), uuid.c_str());
  return true;
}

void AphConnectionManager::RemoveSecurityContext(const zyn::net::Endpoint& endpoint, const std::string& uuid) {
  provider_.net().security_manager().reset_client_context(uuid, nullptr);
  ZYN_MPA_LOG(zyn::INFO).put("AphConnectionManager: removed context for %s uuid %s", endpoint.uri().c_str(),
                             uuid.c_str());
}

// Leaves the connection state as it is: ConnectionUp, ConnectionDown and ConnectionFailed set it
// when the outcome is known. A re-dial therefore comes through here with the state still FAILED
// and takes the default case.
int32_t AphConnectionManager::RequestConnection(const zyn::net::Endpoint& endpoint, const std::string& uuid) {
  auto it = connections_.find(endpoint);
  if (it == connections_.end()) {
    ZYN_MPA_LOG(zyn::INFO).put("AphConnectionManager: Request connection to a new endpoint %s", endpoint.uri().c_str());
    ConnectionRecord record;
    record.endpoint = endpoint;
    record.uuid = uuid;
    it = connections_.emplace(endpoint, record).first;
  }
  // The uuid the hub now has at this endpoint is the one reported.
  it->second.uuid = uuid;
  switch (it->second.state) {
    case CONNECTING:
      ZYN_MPA_LOG(zyn::INFO).put("AphConnectionManager: Pending request for endpoint %s uuid %s",
                                 endpoint.uri().c_str(), uuid.c_str());
      return 0;
    case CONNECTED:
      ZYN_MPA_LOG(zyn::ERROR)
          .tag("errorCode:MPA1045")
          .put("AphConnectionManager: Already connected to endpoint %s uuid %s", endpoint.uri().c_str(), uuid.c_str());
      return 2;
    default:
      break;
  }
  zyn::rpc::ConnectionParams params;
  BuildConnectionParams(params, endpoint, uuid);
  // The proxy is asked for on each request, so a re-dial may go through a different one than the
  // attempt before it. Without a proxy the parameters keep their default.
  if (aph_config_manager_) {
    if (auto proxy = aph_config_manager_->GetNextHttpProxyEndpoint()) params.net_options.http_proxy = *proxy;
  }
  if (!connection_manager_->RequestConnection(endpoint, params)) {
    ZYN_MPA_LOG(zyn::INFO).put("AphConnectionManager: Found pending RequestConnection for ep %s",
                               endpoint.uri().c_str());
    return 0;
  }
  // A new generation and the dropped timer cancel any re-dial still pending, since this request
  // replaces it. Generation 0 marks an entry just created by the lookup, the only case in which
  // the policy is set up; an existing entry keeps its progress.
  Redial& redial = redials_[endpoint];
  if (redial.generation == 0) redial.policy = GetRetryPolicy();
  redial.generation = next_generation_++;
  redial.timer.reset();
  return 1;
}

void AphConnectionManager::BuildConnectionParams(zyn::rpc::ConnectionParams& params, const zyn::net::Endpoint& endpoint,
                                                 const std::string& uuid) {
  // Each keeper makes one attempt and reports its failure; the manager
  // spaces the re-dials itself with GetRetryPolicy (ScheduleRedial). A
  // close is followed by a reconnection on the policy's delays, whose
  // failure is reported the same way.
  params.retry_policy = zyn::RetryPolicy(0, 0, 1.0, 0);
  params.reconnect_policy = zyn::rpc::ReconnectPolicy(zyn::rpc::ReconnectPolicy::RECONNECT, GetRetryPolicy());
  params.connect_cb = [this](const zyn::rpc::ConnectionInfo& info) { ConnectionUp(info); };
  params.close_cb = [this](zyn::net::Endpoint ep, zyn::rpc::CloseReason reason) { ConnectionDown(ep, reason); };
  // The failure callback is given only a reason, so the endpoint is captured by value to find the
  // record again.
  params.failure_cb = [this, endpoint](zyn::rpc::ConnectionKeeper::FailureReason reason) {
    ConnectionFailed(endpoint, reason);
  };
  params.net_options.connect_timeout_ms = connect_timeout_ms_;
  // Names the context that AddCertificate stored under this uuid.
  params.net_options.client_security_context = uuid;
  params.rpc_options = zyn::rpc::RpcConnectionOptions();
  params.rpc_options.keepalive.enabled = true;
  params.rpc_options.keepalive.max_idle_time = 15;
  params.rpc_options.keepalive.probe_rsp_timeout = 5;
  params.rpc_options.keepalive.probe_max_retry = 2;
}

void AphConnectionManager::ConnectionUp(const zyn::rpc::ConnectionInfo& info) {
  const zyn::net::Endpoint& endpoint = info.net_info.endpoint;
  ZYN_MPA_LOG(zyn::INFO).put("AphConnectionManager::ConnectionUp for endpoint %s", endpoint.uri().c_str());
  std::string uuid;
  {
    // The lock covers only the record update. The uuid is copied out so that the agent can be
    // notified without the mutex, which is not recursive: an agent callback that calls
    // GetHubUuidOfConnection would otherwise lock it twice.
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = connections_.find(endpoint);
    if (it == connections_.end()) {
      ZYN_MPA_LOG(zyn::INFO).put("AphConnectionManager::ConnectionUp endpoint %s not found", endpoint.uri().c_str());
      return;
    }
    it->second.state = CONNECTED;
    it->second.connection_id = info.id;
    uuid = it->second.uuid;
    // A successful connection clears the back-off, so a later failure starts again from the short
    // first delay instead of the one last reached.
    auto redial = redials_.find(endpoint);
    if (redial != redials_.end()) redial->second.policy.Reset();
  }
  if (!endpoint.is_tls()) {
    ZYN_MPA_LOG(zyn::WARNING)
        .put("AphConnectionManager: hub %s at %s is connected without TLS: its peer is not authenticated", uuid.c_str(),
             endpoint.uri().c_str());
  }
  if (!NotifyUp(uuid, endpoint, info.id)) {
    ZYN_MPA_LOG(zyn::INFO).put("AphConnectionManager: no ConnectionUp callback found");
  }
}

// Schedules no re-dial, because the keeper reconnects by itself under the reconnect policy set in
// BuildConnectionParams.
void AphConnectionManager::ConnectionDown(const zyn::net::Endpoint& endpoint, zyn::rpc::CloseReason reason) {
  ZYN_MPA_LOG(zyn::INFO).put("AphConnectionManager: ConnectionDown for endpoint %s for reason %s",
                             endpoint.uri().c_str(), zyn::rpc::CloseReasonToCStr(reason));
  std::string uuid;
  uint32_t old_id = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = connections_.find(endpoint);
    if (it == connections_.end()) {
      ZYN_MPA_LOG(zyn::INFO).put("AphConnectionManager::ConnectionDown endpoint %s not foundIgnoring callback.",
                                 endpoint.uri().c_str());
      return;
    }
    it->second.state = DISCONNECTED;
    // The agent is told the id the connection had, while the record goes back to 0. If id 12
    // closes and the reconnection then fails, ConnectionDown reports 12 and ConnectionFailed
    // reports 0.
    old_id = it->second.connection_id;
    it->second.connection_id = 0;
    uuid = it->second.uuid;
  }
  if (!NotifyDown(uuid, endpoint, old_id, reason)) {
    ZYN_MPA_LOG(zyn::INFO).put("AphConnectionManager::ConnectionDown no callback found");
  }
}

void AphConnectionManager::ConnectionFailed(const zyn::net::Endpoint& endpoint,
                                            zyn::rpc::ConnectionKeeper::FailureReason reason) {
  ZYN_MPA_LOG(zyn::INFO).put("AphConnectionManager: Connection failed for endpoint %s", endpoint.uri().c_str());
  std::string uuid;
  uint32_t old_id = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = connections_.find(endpoint);
    if (it == connections_.end()) {
      ZYN_MPA_LOG(zyn::INFO).put("AphConnectionManager::ConnectionFailed endpoint %s not found.Ignoring callback.",
                                 endpoint.uri().c_str());
      return;
    }
    it->second.state = FAILED;
    old_id = it->second.connection_id;
    it->second.connection_id = 0;
    uuid = it->second.uuid;
    // Done before the mutex is released, because ScheduleRedial changes the re-dial entries that a
    // reload on the agent thread also uses.
    ScheduleRedial(endpoint);
  }
  if (!NotifyFailed(uuid, endpoint, old_id, reason)) {
    ZYN_MPA_LOG(zyn::INFO).put("AphConnectionManager::ConnectionFailed no callback found");
  }
}

// Caller holds the mutex. Each call takes the next delay of the endpoint's policy, so repeated
// failures wait longer until ConnectionUp resets it.
void AphConnectionManager::ScheduleRedial(const zyn::net::Endpoint& endpoint) {
  Redial& redial = redials_[endpoint];
  if (redial.generation == 0) redial.policy = GetRetryPolicy();
  redial.generation = next_generation_++;
  int64_t delay_ms = redial.policy.NextDelay();
  // A negative value means the policy offers no further delay; the hub is then still retried, at
  // the maximum delay.
  if (delay_ms < 0) delay_ms = static_cast<int64_t>(max_connect_delay_s_) * 1000;
  ZYN_MPA_LOG(zyn::INFO).put("AphConnectionManager: retrying endpoint %s in %ld ms", endpoint.uri().c_str(),
                             static_cast<long>(delay_ms));
  std::weak_ptr<int> alive = alive_;
  const uint64_t generation = redial.generation;
  // Schedule is given nanoseconds: 2000 ms becomes 2000000000. The generation is captured by
  // value, so a callback overtaken by a newer request or schedule can tell that it is out of date.
  redial.timer = provider_.timers().Schedule(delay_ms * 1000 * 1000, [this, alive, endpoint, generation] {
    auto token = alive.lock();
    if (token) OnRedialTimer(endpoint, generation);
  });
}

void AphConnectionManager::OnRedialTimer(const zyn::net::Endpoint& endpoint, uint64_t generation) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto redial = redials_.find(endpoint);
  // Only the latest schedule may act. If this timer was armed with generation 7 and a reload has
  // since requested the hub with 8, the numbers differ and the callback returns.
  if (redial == redials_.end() || redial->second.generation != generation) return;
  auto it = connections_.find(endpoint);
  // The hub may have come up or been closed since the timer was armed; only one still in the
  // failed state is dialled again.
  if (it == connections_.end() || it->second.state != FAILED) return;
  // The failed keeper goes; a new one makes the next attempt.
  connection_manager_->TeardownConnection(endpoint);
  // Copied before the request and put back after it, so the back-off continues from the delay
  // reached whatever RequestConnection does with the entry.
  zyn::RetryPolicy policy = redial->second.policy;
  RequestConnection(endpoint, it->second.uuid);
  redials_[endpoint].policy = policy;
}

// The caller gets a copy, which stays valid after the lock is released but may soon be out of
// date. When there is no record, the output is left unchanged.
bool AphConnectionManager::GetRecord(const zyn::net::Endpoint& endpoint, ConnectionRecord& record) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = connections_.find(endpoint);
  if (it == connections_.end()) return false;
  record = it->second;
  return true;
}

// Scans the records because they are keyed by endpoint, not by connection id. Id 0 is turned away
// at once, as records without a live connection are set to it. An unknown id gives an empty
// string.
std::string AphConnectionManager::GetHubUuidOfConnection(uint32_t connection_id) {
  if (connection_id == 0) return {};
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [endpoint, record] : connections_) {
    if (record.state == CONNECTED && record.connection_id == connection_id) return record.uuid;
  }
  return {};
}

// Counts the records in every state, including hubs that are down or waiting for a re-dial.
size_t AphConnectionManager::record_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_.size();
}

}  // namespace zyn::mpa
