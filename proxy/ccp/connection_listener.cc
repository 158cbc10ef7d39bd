/*
 * Accepts controller and hub connections on one listening port, decides from announced services,
 * endpoint ids and certificate digest who each peer is, and keeps a record for those it admits.
 * Start installs the TLS context and the reload hooks, and Listen installs the transport callbacks
 * before it opens the port. From then on OnConnectionUp creates records and OnConnectionDown
 * removes them, while the disconnect methods only request a close and leave the record to the down
 * event. Configuration reloads change the known peers, rebuild the pins and close connections
 * whose peer is no longer listed.
 */
#include "proxy/ccp/connection_listener.h"

#include <algorithm>

#include "platform/net/approved_tls.h"
#include "platform/net/security_context.h"
#include "proxy/ccp/ccp_lcp_alarm_reporter.h"
#include "proxy/ccp/controller_config.h"
#include "proxy/ccp/log.h"
#include "rpc/transport/asio_zyn_rpc_provider.h"
#include "services/provider/asio_zyn_provider.h"

namespace zyn::ZynProxy {

namespace {

// Peers that announce this service are handled as controllers; those that do not are looked up as
// hubs.
constexpr const char* kHandshakeService = "quorix.zyn.handshake.VersionMastershipHandshake";

// The separator goes before each uuid except the first, so "a" and "b" give "a, b" and an empty
// list gives an empty string.
std::string JoinedCcpUuids(ControllerConfig& config) {
  std::string joined;
  for (const std::string& uuid : config.GetCcpUuidList()) joined += (joined.empty() ? "" : ", ") + uuid;
  return joined;
}

}  // namespace

#define LSN_LOG(level) ZYN_PROXY_LOG(LibraryLogLevel::level)

// The node uuid is read through config_, since the parameter has been moved from; this relies on
// config_ being declared before tn_uuid_. Callbacks are registered in Start, because
// shared_from_this needs an owning shared pointer, which does not exist yet during construction.
ConnectionListener::ConnectionListener(AsioZynProvider& provider, boost::shared_ptr<ControllerConfig> config,
                                       CcpLcpAlarmReporter& alarm)
    : provider_(provider),
      config_(std::move(config)),
      connection_manager_(std::make_unique<rpc::ConnectionManager>(provider.rpc())),
      tn_uuid_(config_->GetTransportNodeUuid()),
      alarm_(&alarm) {
  controller_.Clear();
}

ConnectionListener::~ConnectionListener() {
  config_->RegisterConfigChangeCallback(nullptr);
  config_->RegisterListenerReloadCallback(nullptr);
}

void ConnectionListener::Start() {
  // The listener owns the configuration manager, so a strong pointer in these callbacks would form
  // a cycle and neither object would be destroyed.
  const boost::weak_ptr<ConnectionListener> weak = shared_from_this();
  config_->RegisterConfigChangeCallback([weak] {
    if (auto self = weak.lock()) static_cast<mpa::ControllerConnector&>(*self).ControllerInfoReload();
  });
  config_->RegisterListenerReloadCallback([weak] {
    if (auto self = weak.lock()) self->ReloadServerSecurityContext();
  });
  // BuildServerSecurityContext reads hub_pins_, which the agent thread may change, so the first
  // build already needs the mutex.
  std::lock_guard<std::mutex> lock(mutex_);
  BuildServerSecurityContext();
}

// The agent thread may still reload hubs while start-up stops the listener:
// the connection manager is let go of, and used, under the mutex only.
void ConnectionListener::Stop() {
  // Dropping the handle ends a pending retry; a TryListen that still runs finds no connection
  // manager and returns.
  listen_timer_.reset();
  // Declared outside the locked block so that the manager is destroyed after the mutex is
  // released. Anything its teardown sets off can then take the mutex without a deadlock.
  std::unique_ptr<rpc::ConnectionManager> manager;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    manager = std::move(connection_manager_);
  }
}

void ConnectionListener::Connect(const std::string&) {
  LSN_LOG(ERROR).tag("PRX0303").put("ConnectionListener: %s not implemented.", "Connect");
}

// The order matters: the endpoint is stored first because OnConnectionUp compares ports with it,
// and the transport callbacks are set before the port opens so that an early connection is not
// missed. The transport is shared with other users, which is why OnConnectionUp has to filter what
// it is told.
void ConnectionListener::Listen(const zyn::net::Endpoint& endpoint) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    listening_endpoint_ = endpoint;
  }
  const boost::weak_ptr<ConnectionListener> weak = shared_from_this();
  rpc::Transport& transport = provider_.rpc().transport();
  transport.SetOnConnectionUp([weak](const rpc::ConnectionInfo& info) {
    if (auto self = weak.lock()) self->OnConnectionUp(info);
  });
  transport.SetOnConnectionDown([weak](const rpc::ConnectionInfo& info) {
    if (auto self = weak.lock()) self->OnConnectionDown(info);
  });
  TryListen();
}

// A listen that fails (the port taken, an address not there yet) is tried
// again with back-off until it succeeds or the listener stops.
void ConnectionListener::TryListen() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!connection_manager_) return;
  const zyn::net::Endpoint endpoint = listening_endpoint_;
  rpc::ConnectionAcceptParams params;
  // Captures a copy of the endpoint and not the listener, so it stays valid whatever the
  // listener's lifetime. Only errors are handled here; accepted connections are dealt with in
  // OnConnectionUp.
  params.accept_cb = [endpoint](const boost::system::error_code& error, const std::shared_ptr<rpc::Connection>&) {
    if (error) {
      LSN_LOG(ERROR).tag("PRX0806").put("ConnectionListener: listening on %s: %s", endpoint.uri().c_str(),
                                        error.message().c_str());
    }
  };
  if (connection_manager_->AddListeningEndpoint(endpoint, params)) {
    LSN_LOG(INFO).put("ConnectionListener: Listening on %s", endpoint.uri().c_str());
    // A later Listen call starts its back-off from the shortest wait again.
    listen_retry_ms_ = kListenRetryMs;
    // OnConnectionUp admits a controller only in this state.
    controller_.state = mpa::DISCONNECTED;
    lock.unlock();
    // Until a listed controller connects in, the node has no controller:
    // the alarm rises after its thresholds, as after a lost connection.
    const std::vector<CcpConfig> controllers = config_->GetControllerList();
    if (!controllers.empty()) {
      const CcpConfig& first = controllers.front();
      alarm_->ConnectionStillDown(first.server.empty() ? first.endpoint.host() : first.server);
    }
    return;
  }
  lock.unlock();
  LSN_LOG(ERROR).tag("PRX0806").put("ConnectionListener: Fail to listen on endpoint %s, retrying in %ld ms",
                                    endpoint.uri().c_str(), static_cast<long>(listen_retry_ms_));
  const boost::weak_ptr<ConnectionListener> weak = shared_from_this();
  // The waits run 1000, 2000, 4000, 8000, 16000 and then 30000 ms, where the cap replaces 32000.
  // The delay is doubled after it is used, so the line logged above shows the wait that is really
  // armed.
  listen_timer_ = provider_.timers().Schedule(listen_retry_ms_ * 1000000LL, [weak] {
    if (auto self = weak.lock()) self->TryListen();
  });
  listen_retry_ms_ = std::min(listen_retry_ms_ * 2, kMaxListenRetryMs);
}

bool ConnectionListener::IsCcpPeer(const std::vector<std::string>& services) const {
  return std::find(services.begin(), services.end(), kHandshakeService) != services.end();
}

// Only the port is compared, so a listener bound to a wildcard address still matches the concrete
// local address of an accepted connection. The caller holds the mutex, which guards
// listening_endpoint_.
bool ConnectionListener::IsListeningPort(const zyn::net::Endpoint& endpoint) const {
  return endpoint.port() == listening_endpoint_.port();
}

// Works from the configuration alone, so it is called without the mutex. The uuid selects the
// controller and the digest must then match one of its certificates: with certificates A and B
// configured, a peer that used B is found and one that used C is not.
std::optional<CcpConfig> ConnectionListener::FindKnownCcp(const std::string& id,
                                                          const std::optional<zyn::net::Sha256Digest>& digest) {
  for (const CcpConfig& controller : config_->GetControllerList()) {
    if (UuidToText(controller.uuid) != id) continue;
    // The peer must have authenticated with one of this controller's
    // certificates: a pinned certificate of another peer does not make it
    // this controller.
    if (!digest || !controller.ssl_enabled) break;
    for (const auto& certificate : controller.certificates) {
      if (certificate && certificate->sha256_digest() == *digest) return controller;
    }
    LSN_LOG(INFO).put("ConnectionListener: %s did not authenticate with a certificate of that controller", id.c_str());
    return std::nullopt;
  }
  // Also reached through the break above, so a listed controller is logged here too when the peer
  // has no digest or the controller has TLS disabled.
  LSN_LOG(DEBUG).put("ConnectionListener: %s not in known ccps [%s]", id.c_str(), JoinedCcpUuids(*config_).c_str());
  return std::nullopt;
}

std::optional<mpa::AphInfo> ConnectionListener::FindAph(const std::string& id,
                                                        const std::optional<zyn::net::Sha256Digest>& digest) {
  const auto found = known_hubs_.find(id);
  if (found == known_hubs_.end()) return std::nullopt;
  const auto& certificates = found->second.certificates;
  // Only the first certificate counts, the same one RecomputeHubPins pins. A hub stored without a
  // parsed certificate therefore never matches.
  if (!digest || certificates.empty() || !certificates.front() || certificates.front()->sha256_digest() != *digest) {
    LSN_LOG(INFO).put("ConnectionListener: %s did not authenticate with that hub's certificate", id.c_str());
    return std::nullopt;
  }
  return found->second;
}

void ConnectionListener::OnConnectionUp(const rpc::ConnectionInfo& info) {
  LSN_LOG(INFO).put("ConnectionListener: connection up %s", info.to_string().c_str());
  const zyn::net::Endpoint& remote = info.net_info.remote_endpoint;
  bool on_listening_port = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Connections the node opened itself are left out by the direction test, whatever their local
    // port.
    on_listening_port = info.net_info.direction == zyn::net::ConnectionDirection::ACCEPTED &&
                        IsListeningPort(info.net_info.local_endpoint);
  }
  if (!on_listening_port) {
    LSN_LOG(INFO).put("Incoming connection from %s not from CCP or APH", remote.uri().c_str());
    return;
  }
  const auto& digest = info.net_info.peer_authentication.certificate_sha256_digest();
  // The announced service only picks the branch. A peer that announces it but matches no listed
  // controller is closed and is not tried as a hub.
  if (IsCcpPeer(info.remote_services)) {
    std::optional<CcpConfig> known;
    for (const std::string& id : info.remote_endpoint_ids) {
      // The assignment is intended: the loop stops at the first id that yields a controller and
      // leaves it in known.
      if ((known = FindKnownCcp(id, digest))) break;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    LSN_LOG(INFO).put("ConnectionListener: knownccp %d, state %d", known ? 1 : 0, static_cast<int>(controller_.state));
    if (!known) {
      // Only the newcomer goes: an unknown peer must not end the master's
      // connection.
      LSN_LOG(INFO).put("ConnectionListener: Closing unknown CCP connection from %s", remote.uri().c_str());
      if (connection_manager_) connection_manager_->Close(info.id);
      return;
    }
    if (controller_.state != mpa::DISCONNECTED) {
      // A second listed controller: both go, and the next one to connect
      // after the master's down event is taken (how a handover completes).
      LSN_LOG(INFO).put("ConnectionListener: Closing unknown CCP connection from %s and master CCP connection from %s",
                        remote.uri().c_str(), controller_.endpoint.uri().c_str());
      if (connection_manager_) connection_manager_->Close(info.id);
      // The record stays CONNECTED until OnConnectionDown clears it. If master A is up and B
      // arrives, both are closed, and a controller C that arrives before A's down event is turned
      // away in the same way.
      DisconnectCcp(controller_.endpoint);
      return;
    }
    controller_.uuid = UuidToText(known->uuid);
    // This is the address the peer connected from, which need not be the endpoint configured for
    // that controller. The connection id is what later ties a down event to this record.
    controller_.endpoint = remote;
    controller_.state = mpa::CONNECTED;
    controller_.connection_id = info.id;
    for (const auto& entry : up_callbacks()) {
      if (entry.first == mpa::ConnectionModule::CCP) entry.second(controller_.uuid, controller_.endpoint, info.id);
    }
    alarm_->ConnectionUp(controller_.endpoint.host());
    return;
  }
  std::optional<mpa::AphInfo> hub;
  CallbackList<mpa::ConnectionUpCallback> callbacks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& id : info.remote_endpoint_ids) {
      if ((hub = FindAph(id, digest))) break;
    }
    if (!hub) {
      LSN_LOG(INFO).put("ConnectionListener: Closing unknown APH connection from %s", remote.uri().c_str());
      if (connection_manager_) connection_manager_->Close(info.id);
      return;
    }
    // Keyed by connection id, so one hub may hold several connections with a record for each. It
    // is stored before the callbacks run, so one that calls GetHubUuidOfConnection for this id
    // gets the hub's uuid.
    hub_connections_[info.id] = mpa::ConnectionRecord{remote, hub->uuid, false, mpa::CONNECTED, info.id};
    // The agent thread registers under the mutex: the callbacks are called
    // from a copy taken under it.
    callbacks = up_callbacks();
  }
  LSN_LOG(INFO).put("ConnectionListener: Got connection from APH %s(%s)", hub->uuid.c_str(), remote.uri().c_str());
  for (const auto& entry : callbacks) {
    if (entry.first == mpa::ConnectionModule::MPA) entry.second(hub->uuid, remote, info.id);
  }
}

void ConnectionListener::OnConnectionDown(const rpc::ConnectionInfo& info) {
  LSN_LOG(INFO).put("ConnectionListener: connection down %s", info.to_string().c_str());
  const zyn::net::Endpoint& remote = info.net_info.remote_endpoint;
  std::unique_lock<std::mutex> lock(mutex_);
  // Matching by connection id keeps the down event of a rejected second controller from clearing
  // the master's record.
  if (controller_.state == mpa::CONNECTED && controller_.connection_id == info.id) {
    // The record and the callbacks are copied because the mutex is released while the callbacks
    // run. The original is cleared only afterwards, so a callback that queries the listener still
    // sees the controller as connected.
    const mpa::ConnectionRecord record = controller_;
    const auto callbacks = down_callbacks();
    lock.unlock();
    for (const auto& entry : callbacks) {
      if (entry.first == mpa::ConnectionModule::CCP) {
        entry.second(record.uuid, record.endpoint, info.id, rpc::CloseReason::UNKNOWN);
      }
    }
    lock.lock();
    LSN_LOG(INFO).put("ConnectionListener: Clearing CCP connection state");
    const std::string host = controller_.endpoint.host();
    // The mutex was free during the callbacks, so the id is compared again before clearing. The
    // host was copied first because the alarm needs it after the record is gone.
    if (controller_.connection_id == info.id) controller_.Clear();
    alarm_->ConnectionDown(host);
    return;
  }
  const auto found = hub_connections_.find(info.id);
  // Connections that OnConnectionUp closed or ignored never got a record, so their down events end
  // here with a log line and no callback.
  if (found == hub_connections_.end()) {
    if (IsCcpPeer(info.remote_services)) {
      LSN_LOG(INFO).put("ConnectionListener: Ignoring CCP OnConnectionDown() for %s", remote.uri().c_str());
    } else if (!IsListeningPort(info.net_info.local_endpoint)) {
      LSN_LOG(DEBUG).put("Connection not from CCP or APH");
    } else {
      LSN_LOG(INFO).put("ConnectionListener: Ignoring APH OnConnectionDown() for %s", remote.uri().c_str());
    }
    return;
  }
  const mpa::ConnectionRecord record = found->second;
  const auto callbacks = down_callbacks();
  lock.unlock();
  for (const auto& entry : callbacks) {
    if (entry.first == mpa::ConnectionModule::MPA) {
      entry.second(record.uuid, record.endpoint, info.id, rpc::CloseReason::UNKNOWN);
    }
  }
  lock.lock();
  LSN_LOG(INFO).put("ConnectionListener: Clearing APH connection state");
  // Erased by key because the iterator found earlier may have been invalidated while the mutex was
  // free.
  hub_connections_.erase(info.id);
}

// The caller holds the mutex. The new context is installed only as the last step, so a key or
// certificate that fails to load is logged and the context installed before stays in use.
void ConnectionListener::BuildServerSecurityContext() {
  try {
    zyn::net::NetSecurityContext::Builder builder(zyn::net::TlsMethod::TLS, crypto::tls::APPROVED_TLS12_CIPHER_SUITES,
                                                  crypto::tls::APPROVED_TLS13_CIPHER_SUITES,
                                                  crypto::tls::APPROVED_TLS_CURVES);
    builder.UsePrivateKey(zyn::net::RSAPrivateKey::FromPemFile(config_->host_private_key_file()));
    builder.UseCertificate(zyn::net::X509Certificate::FromPemFileNew(config_->host_certificate_file()));
    builder.SetCertificateValidationPolicy(zyn::net::CertificateValidationPolicy());
    const std::vector<CcpConfig> controllers = config_->GetControllerList();
    LSN_LOG(INFO).put("ConnectionListener: Adding %lu CCP certificates",
                      static_cast<unsigned long>(controllers.size()));
    for (const CcpConfig& controller : controllers) {
      // A controller without TLS adds no pin, in line with FindKnownCcp, which refuses to match
      // it.
      if (!controller.ssl_enabled) continue;
      LSN_LOG(DEBUG).put("ConnectionListener: Adding CCP cert for %s", UuidToText(controller.uuid).c_str());
      // A controller may present any of its certificates, so each parsed one is pinned, whereas a
      // hub contributes only its first.
      for (const auto& certificate : controller.certificates) {
        if (certificate) builder.LocalStore_AddSHA256Digest(certificate->sha256_digest());
      }
    }
    LSN_LOG(INFO).put("ConnectionListener: Adding %lu APH certificates", static_cast<unsigned long>(hub_pins_.size()));
    for (const auto& digest : hub_pins_) builder.LocalStore_AddSHA256Digest(digest);
    provider_.net().security_manager().default_server_context(builder.release());
  } catch (const std::exception& e) {
    LSN_LOG(ERROR).tag("PRX0001").put("Caught exception while building proxy SSL context: %s", e.what());
  }
}

// For callers that do not hold the mutex. Methods that already hold it call
// BuildServerSecurityContext directly, since locking twice would deadlock.
void ConnectionListener::ReloadServerSecurityContext() {
  std::lock_guard<std::mutex> lock(mutex_);
  BuildServerSecurityContext();
}

// Rebuilt from nothing because the set keeps one entry per digest, even when hubs share a
// certificate. If hubs A and B have the same digest and A is removed, B still puts the pin back;
// erasing A's digest would have shut B out.
void ConnectionListener::RecomputeHubPins() {
  hub_pins_.clear();
  for (const auto& entry : known_hubs_) {
    const auto& certificates = entry.second.certificates;
    // A hub without a parsed certificate contributes no pin.
    if (!certificates.empty() && certificates.front()) hub_pins_.insert(certificates.front()->sha256_digest());
  }
}

// Updates are numbered when the engine receives them and handed over later,
// so a lower number may still be the newer call: reloads are applied in the
// order they come and the version is only logged.
void ConnectionListener::APHInfoReload(const std::vector<mpa::AphInfo>& added, const std::vector<mpa::AphInfo>& removed,
                                       uint64_t config_version) {
  std::lock_guard<std::mutex> lock(mutex_);
  LSN_LOG(INFO).put("ConnectionListener: APH Info Reload, config version %lu: %lu added, %lu removed",
                    static_cast<unsigned long>(config_version), static_cast<unsigned long>(added.size()),
                    static_cast<unsigned long>(removed.size()));
  // Removals come first, so a hub named in both lists has its connections closed but ends up
  // known, with the new record.
  for (const mpa::AphInfo& hub : removed) {
    // A uuid that was not known has nothing to close, so it is skipped.
    if (known_hubs_.erase(hub.uuid) == 0) continue;
    DisconnectAph(hub.uuid);
  }
  for (const mpa::AphInfo& hub : added) {
    if (hub.certificates.empty() || !hub.certificates.front()) {
      LSN_LOG(WARNING).put("ConnectionListener: APH %s has no usable certificate; it cannot connect", hub.uuid.c_str());
    }
    // A known hub re-added replaces its record, and with it its pin.
    known_hubs_[hub.uuid] = hub;
  }
  // The pins must be recomputed before the build, which copies them into the new context. The
  // mutex is held throughout, so a connection that comes up meanwhile is judged against the
  // finished hub list.
  RecomputeHubPins();
  BuildServerSecurityContext();
}

// The endpoint serves only the log; what is closed is the single controller connection, by its id.
// Close is called with the mutex held and OnConnectionDown takes the same mutex, so the down event
// must not be delivered from inside this call.
void ConnectionListener::DisconnectCcp(const zyn::net::Endpoint& endpoint) {
  LSN_LOG(DEBUG).put("ConnectionListener: endpoint %s, ccp endpoint %s", endpoint.uri().c_str(),
                     controller_.endpoint.uri().c_str());
  if (controller_.state == mpa::CONNECTED) {
    if (connection_manager_) connection_manager_->Close(controller_.connection_id);
    return;
  }
  LSN_LOG(WARNING).put("ConnectionListener: not connected to CCP at %s. Nothing to disconnect", endpoint.uri().c_str());
}

void ConnectionListener::DisconnectAph(const std::string& uuid) {
  bool any = false;
  // Closes each connection of the hub. The records are left for OnConnectionDown, which still
  // needs their uuid and endpoint for the callbacks and keeps the map unchanged during this loop.
  for (const auto& entry : hub_connections_) {
    if (entry.second.uuid != uuid) continue;
    any = true;
    if (connection_manager_) connection_manager_->Close(entry.first);
  }
  if (!any) {
    LSN_LOG(WARNING).put("ConnectionListener: not connected to APH %s. Nothing to disconnect.", uuid.c_str());
  }
}

void ConnectionListener::ControllerInfoReload() {
  std::unique_lock<std::mutex> lock(mutex_);
  LSN_LOG(INFO).put("ConnectionListener: Controller info reload.");
  const std::string new_uuid = config_->GetTransportNodeUuid();
  const std::vector<CcpConfig> controllers = config_->GetControllerList();
  // The current controller is looked up by uuid alone, so a changed address in its entry does not
  // count as removal.
  const bool listed = std::any_of(controllers.begin(), controllers.end(),
                                  [this](const CcpConfig& c) { return UuidToText(c.uuid) == controller_.uuid; });
  if (listed && controller_.state == mpa::CONNECTED && new_uuid == tn_uuid_) {
    LSN_LOG(INFO).put("ConnectionListener: Master CCP node info has no change.");
    return;
  }
  if (!listed && controller_.state == mpa::CONNECTED) DisconnectCcp(controller_.endpoint);
  rpc::Transport& transport = provider_.rpc().transport();
  // Without a uuid the node withdraws its endpoint id and drops the controller, even one that is
  // still listed.
  if (new_uuid.empty()) {
    LSN_LOG(INFO).put("ConnectionListener: Transport node uuid changes to NULL!");
    if (!tn_uuid_.empty()) transport.RemoveLocalEndpointId(tn_uuid_);
    tn_uuid_.clear();
    DisconnectCcp(controller_.endpoint);
    return;
  }
  if (new_uuid == tn_uuid_) return;
  LSN_LOG(INFO).put("ConnectionListener: Update transport node uuid from %s to %s .", tn_uuid_.c_str(),
                    new_uuid.c_str());
  // The old id is withdrawn before the new one is added, and an empty one is skipped. A controller
  // that is still listed keeps its connection through the change.
  if (!tn_uuid_.empty()) transport.RemoveLocalEndpointId(tn_uuid_);
  transport.AddLocalEndpointId(new_uuid);
  tn_uuid_ = new_uuid;
  // Copied under the mutex and called after the unlock, so the callback may call back into the
  // listener.
  const mpa::SetTnUuidCallback callback = set_tn_uuid_callback();
  lock.unlock();
  if (callback) callback(new_uuid);
}

void ConnectionListener::Disconnect(const std::string& uuid) {
  std::lock_guard<std::mutex> lock(mutex_);
  LSN_LOG(INFO).put("ConnectionListener: Disconnect called for %s", uuid.c_str());
  // Controllers are searched before hubs, and the first match ends the call. A uuid that belongs
  // to neither closes nothing.
  for (const CcpConfig& controller : config_->GetControllerList()) {
    if (UuidToText(controller.uuid) != uuid) continue;
    LSN_LOG(DEBUG).put("Disconnecting CCP");
    DisconnectCcp(controller.endpoint);
    return;
  }
  if (known_hubs_.count(uuid) != 0) {
    LSN_LOG(DEBUG).put("Disconnecting APH");
    DisconnectAph(uuid);
  }
}

bool ConnectionListener::IsConnectedToCcp(const std::string&) {
  std::lock_guard<std::mutex> lock(mutex_);
  return controller_.state == mpa::CONNECTED;
}

void ConnectionListener::GetCcpInfo(std::string& uuid, zyn::net::Endpoint& endpoint) {
  std::lock_guard<std::mutex> lock(mutex_);
  // When no controller is connected both output arguments keep the values the caller gave them.
  if (controller_.state != mpa::CONNECTED) {
    LSN_LOG(WARNING).put("Not connected. Nothing to report.");
    return;
  }
  uuid = controller_.uuid;
  endpoint = controller_.endpoint;
}

mpa::EndpointConnectionState ConnectionListener::GetVersionMastershipClientConnectionState() {
  std::lock_guard<std::mutex> lock(mutex_);
  return controller_.state;
}

std::string ConnectionListener::GetVersionMastershipClientMasterCCPUuid() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returned whatever the connection state, unlike GetCcpInfo, which reports only a connected
  // controller.
  return controller_.uuid;
}

std::string ConnectionListener::GetHubUuidOfConnection(uint32_t connection_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = hub_connections_.find(connection_id);
  // An empty string means that no connected hub has this id. The record outlives the down
  // callbacks, so a lookup made from one of them still finds the hub.
  if (found == hub_connections_.end() || found->second.state != mpa::CONNECTED) return {};
  return found->second.uuid;
}

}  // namespace zyn::ZynProxy
