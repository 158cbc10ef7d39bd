/*
 * Holds connections to several controllers at once, with one record per endpoint URI in
 * connections_ and a state for each. Connect stores a record, connection events find it by
 * endpoint and update it, and Disconnect and ClearDeprecatedConnection erase it; an event without
 * a record is ignored. When a controller fails, its record is dropped and ConnectToNewCcps looks
 * for a listed controller that has none. A reload first clears outdated connections, then takes
 * over the node uuid, and finally either opens a connection or asks through the resend callback.
 * mutex_ guards the map and is released before connection callbacks run.
 */
#include "proxy/ccp/ccp_connection_v2.h"

#include <boost/make_shared.hpp>

#include "proxy/ccp/ccp_lcp_alarm_reporter.h"
#include "proxy/ccp/controller_config.h"
#include "proxy/ccp/log.h"
#include "rpc/transport/asio_zyn_rpc_provider.h"

namespace zyn::ZynProxy {

// Start and Connect call shared_from_this, which throws boost::bad_weak_ptr on an object that no
// shared pointer owns; building through make_shared meets that condition.
boost::shared_ptr<CcpConnectionV2> CcpConnectionV2::Create(rpc::AsioZynRpcProvider& rpc,
                                                           boost::shared_ptr<ControllerConfig> config,
                                                           CcpLcpAlarmReporter& alarm) {
  return boost::make_shared<CcpConnectionV2>(rpc, std::move(config), alarm);
}

CcpConnectionV2::CcpConnectionV2(rpc::AsioZynRpcProvider& rpc, boost::shared_ptr<ControllerConfig> config,
                                 CcpLcpAlarmReporter& alarm)
    : rpc_(rpc),
      config_(std::move(config)),
      connection_manager_(std::make_unique<rpc::ConnectionManager>(rpc)),
      tn_uuid_(config_->GetTransportNodeUuid()),
      alarm_(&alarm) {}

CcpConnectionV2::~CcpConnectionV2() {
  config_->RegisterConfigChangeCallback(nullptr);
  config_->RegisterListenerReloadCallback(nullptr);
}

// Opens a single connection; more are added by further Connect calls. If the list is still empty,
// the first one is opened by the reload callback.
void CcpConnectionV2::Start() {
  Connect(config_->GetNextCcpUuid(std::string()));
  const boost::weak_ptr<CcpConnectionV2> weak = shared_from_this();
  config_->RegisterConfigChangeCallback([weak] {
    if (auto self = weak.lock()) static_cast<mpa::ControllerConnector&>(*self).ControllerInfoReload();
  });
}

void CcpConnectionV2::Stop() { connection_manager_.reset(); }

// Each connection gets its own set of callbacks, all leading to the same three handlers, which
// tell connections apart by endpoint.
void CcpConnectionV2::BuildConnectionParams(const zyn::net::Endpoint& endpoint, rpc::ConnectionParams& params) {
  params.retry_policy = config_->GetCcpRetryPolicy();
  params.reconnect_policy = rpc::ReconnectPolicy(rpc::ReconnectPolicy::RECONNECT, zyn::RetryPolicy());
  params.rpc_options = config_->ccp_rpc_options();
  const boost::weak_ptr<CcpConnectionV2> weak = shared_from_this();
  params.connect_cb = [weak](const rpc::ConnectionInfo& info) {
    if (auto self = weak.lock()) self->OnConnectionUp(info);
  };
  params.close_cb = [weak](zyn::net::Endpoint closed, rpc::CloseReason reason) {
    if (auto self = weak.lock()) self->OnConnectionDown(closed, reason);
  };
  // The failure event carries only a reason, so the endpoint is captured by value to let
  // OnConnectionFailed find the right record.
  params.failure_cb = [weak, endpoint](rpc::ConnectionKeeper::FailureReason reason) {
    if (auto self = weak.lock()) self->OnConnectionFailed(endpoint, reason);
  };
}

// Adds a connection beside those already open. The uuid must be on the current controller list,
// because the list supplies the endpoint that serves as the key.
void CcpConnectionV2::Connect(const std::string& uuid) {
  // An empty controller list names no controller: nothing to connect to.
  if (uuid.empty()) return;
  const auto listed = config_->ListedCcpEndpoint(uuid);
  if (!listed) return;
  const zyn::net::Endpoint& endpoint = *listed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = connections_.find(endpoint.uri());
    // The check goes by endpoint and not by uuid: two uuids listed with the same endpoint share
    // one record, and the second Connect is turned away. A DISCONNECTED record does not block and
    // is replaced below.
    if (found != connections_.end() && found->second.state != mpa::DISCONNECTED) {
      ZYN_PROXY_LOG(LibraryLogLevel::WARNING)
          .put("CcpConnectionV2: Already in state %s for %s", mpa::EndpointConnectionStateToString(found->second.state),
               uuid.c_str());
      return;
    }
  }
  if (!connection_manager_) return;
  rpc::ConnectionParams params;
  BuildConnectionParams(endpoint, params);
  const CcpConnectionTimers& timers = config_->ccp_connection_timers();
  zyn::net::ConnectionOptions net_options;
  // Negative timers become 0 before the unsigned cast, and the rest is scaled by 1000: 5 gives
  // 5000 and -3 gives 0.
  net_options.connect_timeout_ms = static_cast<uint32_t>(std::max(timers.connect_timeout, 0)) * 1000;
  net_options.tcp_connect_timeout_ms = static_cast<uint32_t>(std::max(timers.tcp_connect_timeout, 0)) * 1000;
  net_options.client_security_context = uuid;
  if (auto proxy = config_->GetNextHttpProxyEndpoint()) net_options.http_proxy = *proxy;
  params.net_options = net_options;
  // On refusal no record is stored, so ConnectToNewCcps can still pick this controller later.
  if (!connection_manager_->RequestConnection(endpoint, params)) {
    ZYN_PROXY_LOG(LibraryLogLevel::ERROR)
        .tag("PRX0803")
        .put("Fail to request connection for endpoint %s", endpoint.uri().c_str());
    return;
  }
  ZYN_PROXY_LOG(LibraryLogLevel::INFO).put("CcpConnectionV2: Connecting to %s", uuid.c_str());
  mpa::ConnectionRecord record;
  record.endpoint = endpoint;
  record.uuid = uuid;
  record.state = mpa::CONNECTING;
  std::lock_guard<std::mutex> lock(mutex_);
  // Logged before the record is stored, so the very first connection reports 0.
  ZYN_PROXY_LOG(LibraryLogLevel::INFO)
      .put("CcpConnectionV2: number of ccp connection %lu", static_cast<unsigned long>(connections_.size()));
  connections_[endpoint.uri()] = record;
  // Without any controller connection up the node counts as down from its
  // first attempt, so that one that never connects raises the alarm too.
  if (!AnyConnectedLocked()) alarm_->ConnectionStillDown(endpoint.host());
}

// The caller must hold mutex_; locking here again would deadlock. Records in CONNECTING do not
// count, so a node that is merely trying is still treated as down.
bool CcpConnectionV2::AnyConnectedLocked() const {
  for (const auto& entry : connections_) {
    if (entry.second.state == mpa::CONNECTED) return true;
  }
  return false;
}

void CcpConnectionV2::OnConnectionUp(const rpc::ConnectionInfo& info) {
  ZYN_PROXY_LOG(LibraryLogLevel::INFO).put("CcpConnectionV2: connection up %s", info.to_string().c_str());
  mpa::ConnectionRecord copy;
  // The callbacks are called from a copy taken under the mutex: another
  // thread may register one meanwhile.
  CallbackList<mpa::ConnectionUpCallback> callbacks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The key is the endpoint that was asked for; remote_endpoint, the peer actually reached, only
    // supplies the host passed on below.
    const auto found = connections_.find(info.net_info.endpoint.uri());
    if (found == connections_.end()) {
      ZYN_PROXY_LOG(LibraryLogLevel::WARNING)
          .put("CcpConnectionV2: Not found, Ignoring connection up cb for %s", info.net_info.endpoint.uri().c_str());
      return;
    }
    found->second.state = mpa::CONNECTED;
    found->second.connection_id = info.id;
    if (config_->fqdn_enabled()) config_->GetCcpEndpoint(found->second.uuid, info.net_info.remote_endpoint.host());
    // Copied after the state and id are set, so the callbacks receive the new connection id, and
    // they need no reference into the map, which may change once the lock is gone.
    copy = found->second;
    alarm_->ConnectionUp(copy.endpoint.host());
    callbacks = up_callbacks();
  }
  ZYN_PROXY_LOG(LibraryLogLevel::DEBUG).put("CcpConnectionV2: Calling connection up callbacks");
  for (const auto& entry : callbacks) entry.second(copy.uuid, copy.endpoint, copy.connection_id);
}

void CcpConnectionV2::OnConnectionDown(const zyn::net::Endpoint& endpoint, rpc::CloseReason reason) {
  ZYN_PROXY_LOG(LibraryLogLevel::INFO)
      .put("CcpConnectionV2: connection down %s, reason %d(%s)", endpoint.uri().c_str(), static_cast<int>(reason),
           rpc::CloseReasonToCStr(reason));
  mpa::ConnectionRecord copy;
  uint32_t connection_id = 0;
  CallbackList<mpa::ConnectionDownCallback> callbacks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = connections_.find(endpoint.uri());
    if (found == connections_.end()) {
      ZYN_PROXY_LOG(LibraryLogLevel::WARNING)
          .put("CcpConnectionV2: Not found, Ignoring connection down cb for %s", endpoint.uri().c_str());
      return;
    }
    // Saved separately because the copy below is taken after the id is cleared; the callbacks need
    // the id of the connection that ended, not 0.
    connection_id = found->second.connection_id;
    // The RECONNECT policy keeps trying this endpoint, so the record stays. While it exists,
    // Connect refuses a duplicate and ConnectToNewCcps passes over this controller.
    found->second.state = mpa::CONNECTING;
    found->second.connection_id = 0;
    copy = found->second;
    alarm_->ConnectionDown(endpoint.host());
    callbacks = down_callbacks();
  }
  ZYN_PROXY_LOG(LibraryLogLevel::DEBUG).put("CcpConnectionV2: Calling connection down callbacks");
  for (const auto& entry : callbacks) entry.second(copy.uuid, copy.endpoint, connection_id, reason);
}

// Runs in a fixed order: mark the record, tell the callbacks, drop the record through Disconnect,
// then look for a replacement. The copy carries the uuid through all of it, since the record
// itself may be gone after the callbacks.
void CcpConnectionV2::OnConnectionFailed(const zyn::net::Endpoint& endpoint,
                                         rpc::ConnectionKeeper::FailureReason reason) {
  ZYN_PROXY_LOG(LibraryLogLevel::INFO).put("CcpConnectionV2: connection fail with reason %d", static_cast<int>(reason));
  mpa::ConnectionRecord copy;
  CallbackList<mpa::ConnectionFailedCallback> callbacks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = connections_.find(endpoint.uri());
    if (found == connections_.end()) {
      ZYN_PROXY_LOG(LibraryLogLevel::WARNING)
          .put("CcpConnectionV2: Ignoring connection failed cb for %s", endpoint.uri().c_str());
      return;
    }
    found->second.state = mpa::DISCONNECTED;
    found->second.connection_id = 0;
    copy = found->second;
    callbacks = failed_callbacks();
    // Checked after this record became DISCONNECTED, so it cannot count itself. With two
    // controllers, the failure of one does not report the node as still down while the other is
    // CONNECTED.
    if (!AnyConnectedLocked()) alarm_->ConnectionStillDown(endpoint.host());
  }
  for (const auto& entry : callbacks) entry.second(copy.uuid, copy.endpoint, 0, reason);
  static_cast<mpa::ControllerConnector&>(*this).Disconnect(copy.uuid);
  ConnectToNewCcps(copy.uuid);
}

// Finds the connection through the current controller list, so a uuid that has left the list does
// nothing here. Connections to such controllers are removed by ClearDeprecatedConnection, which
// works from the endpoint kept in the record.
void CcpConnectionV2::Disconnect(const std::string& uuid) {
  if (uuid.empty()) return;
  const auto listed = config_->ListedCcpEndpoint(uuid);
  if (!listed) return;
  const zyn::net::Endpoint& endpoint = *listed;
  uint32_t connection_id = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = connections_.find(endpoint.uri());
    if (found == connections_.end()) {
      ZYN_PROXY_LOG(LibraryLogLevel::WARNING)
          .put("CcpConnectionV2: connection for ccp uuid:%s not found", uuid.c_str());
      return;
    }
    connection_id = found->second.connection_id;
  }
  ZYN_PROXY_LOG(LibraryLogLevel::INFO).put("CcpConnectionV2: Disconnecting from %s", endpoint.uri().c_str());
  // The teardown runs without mutex_, and the record is then erased by key because an iterator
  // from the earlier lookup might no longer be valid. If the teardown fails, the record stays.
  if (connection_manager_ && Teardown(endpoint, connection_id)) {
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.erase(endpoint.uri());
    return;
  }
  ZYN_PROXY_LOG(LibraryLogLevel::ERROR)
      .tag("PRX0805")
      .put("Fail to teardown connection for endpoint %s", endpoint.uri().c_str());
}

void CcpConnectionV2::RegisterResendCcpSessionCallback(const mpa::ResendCcpSessionCallback& callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  resend_callback_ = callback;
}

void CcpConnectionV2::ControllerInfoReload() {
  ZYN_PROXY_LOG(LibraryLogLevel::INFO).put("CcpConnectionV2: Controller info reload.");
  // Must run before tn_uuid_ is updated: it recognises a changed node uuid by comparing the new
  // value with the old tn_uuid_, and with the update done first the old connections would survive.
  ClearDeprecatedConnection(false);
  const std::string new_uuid = config_->GetTransportNodeUuid();
  zyn::rpc::Transport& transport = rpc_.transport();
  // ClearDeprecatedConnection has already removed every connection in this case, so only the
  // transport's local id is left to withdraw, and no new connection is started.
  if (new_uuid.empty()) {
    ZYN_PROXY_LOG(LibraryLogLevel::INFO).put("Transport node uuid changes to NULL!");
    if (!tn_uuid_.empty()) transport.RemoveLocalEndpointId(tn_uuid_);
    tn_uuid_.clear();
    return;
  }
  if (new_uuid != tn_uuid_) {
    ZYN_PROXY_LOG(LibraryLogLevel::INFO)
        .put("Update transport node uuid from %s to %s .", tn_uuid_.c_str(), new_uuid.c_str());
    // The old id is withdrawn before the new one is added; an empty tn_uuid_ means there is none
    // to withdraw.
    if (!tn_uuid_.empty()) transport.RemoveLocalEndpointId(tn_uuid_);
    transport.AddLocalEndpointId(new_uuid);
    tn_uuid_ = new_uuid;
    if (const mpa::SetTnUuidCallback callback = set_tn_uuid_callback()) callback(new_uuid);
  }
  size_t count = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    count = connections_.size();
  }
  // Zero means that nothing survived the clearing. After a node uuid change, for example, two open
  // connections have both been removed and a single new one is started here.
  if (count == 0) {
    ConnectToNewCcps(std::string());
    return;
  }
  ZYN_PROXY_LOG(LibraryLogLevel::INFO)
      .put("CcpConnectionV2: CCP connections are not empty, current size: %lu.", static_cast<unsigned long>(count));
  if (resend_callback_) resend_callback_(true);
}

// With an empty argument it takes the configuration manager's next choice. Otherwise it takes the
// first listed controller that is not the failed one and has no record. With three listed, the
// first failed and the second already recorded, it picks the third.
void CcpConnectionV2::ConnectToNewCcps(const std::string& failed_uuid) {
  std::string candidate;
  if (failed_uuid.empty()) {
    candidate = config_->GetNextCcpUuid(std::string());
  } else {
    const std::vector<CcpConfig> controllers = config_->GetControllerList();
    if (controllers.empty()) {
      ZYN_PROXY_LOG(LibraryLogLevel::ERROR).tag("PRX0105").put("Got Controller list empty.");
      return;
    }
    // The fallback when each other listed controller already has a record, or no other is listed:
    // the failed one is tried again.
    candidate = failed_uuid;
    for (const CcpConfig& controller : controllers) {
      const std::string uuid = UuidToText(controller.uuid);
      mpa::ConnectionRecord record;
      // FindConnectionRecord locks mutex_, so this loop must run without it. Only the answer
      // matters; the record it fills is not used.
      if (uuid != failed_uuid && !FindConnectionRecord(controller.endpoint, record)) {
        candidate = uuid;
        break;
      }
    }
  }
  ZYN_PROXY_LOG(LibraryLogLevel::INFO).put("CcpConnectionV2: Connecting to new CCP %s.", candidate.c_str());
  // An empty candidate, from an empty list, is harmless because Connect returns at once on an
  // empty uuid.
  static_cast<mpa::ControllerConnector&>(*this).Connect(candidate);
}

// Dropping the keeper leaves the connection open while a handshake stream
// or stub still holds it; a controller this connector lets go of must see
// the connection end, so a live one is also closed by id (its keeper is
// gone, so no event comes back).
bool CcpConnectionV2::Teardown(const zyn::net::Endpoint& endpoint, uint32_t connection_id) {
  // Both callers test connection_manager_ for null first, since it is used here without a check.
  // When the teardown is refused, the connection is not closed by id either.
  if (!connection_manager_->TeardownConnection(endpoint)) return false;
  // An id of 0 marks a record whose connection is not up, which leaves nothing to close.
  if (connection_id != 0) connection_manager_->Close(connection_id);
  return true;
}

// Hands out a copy, so the caller can use it without holding mutex_; when nothing is found, the
// argument keeps its previous content.
bool CcpConnectionV2::FindConnectionRecord(const zyn::net::Endpoint& endpoint, mpa::ConnectionRecord& record) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = connections_.find(endpoint.uri());
  if (found == connections_.end()) return false;
  record = found->second;
  return true;
}

// Drops the contexts first, then all connections, so that none set up with the old contexts
// remains. One new connection is then started, however many were closed.
void CcpConnectionV2::RegenerateSecurityContexts() {
  ZYN_PROXY_LOG(LibraryLogLevel::DEBUG).put("CcpConnectionV2: Regenerating client security contexts");
  config_->ResetClientSecurityContext();
  ClearDeprecatedConnection(true);
  ConnectToNewCcps(std::string());
}

// Removes either all connections or only those whose controller left the list or changed its
// endpoint. All go when the caller asks for it, when the node uuid is empty or differs from
// tn_uuid_, or when maintenance mode is on.
void CcpConnectionV2::ClearDeprecatedConnection(bool clear_all) {
  ZYN_PROXY_LOG(LibraryLogLevel::INFO)
      .put("CcpConnectionV2: ClearDeprecatedConnection clear_all: %s", clear_all ? "True" : "False");
  const std::string new_uuid = config_->GetTransportNodeUuid();
  bool all = clear_all;
  if (new_uuid.empty()) {
    ZYN_PROXY_LOG(LibraryLogLevel::INFO).put("CcpConnectionV2: Transport node uuid changes to NULL!");
    all = true;
  } else if (new_uuid != tn_uuid_) {
    ZYN_PROXY_LOG(LibraryLogLevel::INFO)
        .put("CcpConnectionV2: Update transport node uuid from %s to %s.", tn_uuid_.c_str(), new_uuid.c_str());
    all = true;
  } else if (config_->IsMaintenanceModeEnabled()) {
    ZYN_PROXY_LOG(LibraryLogLevel::INFO).put("CcpConnectionV2: MM is enabled");
    all = true;
  }
  std::vector<mpa::ConnectionRecord> removed;
  CallbackList<mpa::ConnectionDownCallback> callbacks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    callbacks = down_callbacks();
    for (auto it = connections_.begin(); it != connections_.end();) {
      const mpa::ConnectionRecord& record = it->second;
      bool goes = all;
      if (!goes) {
        std::string endpoint_text;
        // Besides answering whether the uuid is listed, the call fills endpoint_text, which is
        // then compared with the recorded URI to notice a controller that moved. It runs under
        // mutex_, so it must not call back into a locking method here.
        if (!config_->IsKnownCcpUuid(record.uuid, endpoint_text)) {
          ZYN_PROXY_LOG(LibraryLogLevel::INFO)
              .put("CcpConnectionV2: CCP %s no longer exists in the updated controller list.", record.uuid.c_str());
          goes = true;
        } else if (endpoint_text != record.endpoint.uri()) {
          ZYN_PROXY_LOG(LibraryLogLevel::INFO)
              .put("CcpConnectionV2: CCP node endpoint change from %s to %s.", record.endpoint.uri().c_str(),
                   endpoint_text.c_str());
          goes = true;
        }
      }
      if (!goes) {
        ++it;
        continue;
      }
      ZYN_PROXY_LOG(LibraryLogLevel::INFO)
          .put("CcpConnectionV2: tearing down connection %s for uuid: %s", record.endpoint.uri().c_str(),
               record.uuid.c_str());
      // Unlike in Disconnect, a failed teardown is only logged: the record is removed all the
      // same, so the controller can be connected to anew.
      if (!connection_manager_ || !Teardown(record.endpoint, record.connection_id)) {
        ZYN_PROXY_LOG(LibraryLogLevel::ERROR)
            .tag("PRX0805")
            .put("CcpConnectionV2: Fail to tear connection %s for uuid: %s", record.endpoint.uri().c_str(),
                 record.uuid.c_str());
      }
      // The copy has to be made before the erase, because record is a reference to the element
      // being removed. erase then returns the next position, as the old iterator is no longer
      // valid.
      removed.push_back(record);
      it = connections_.erase(it);
    }
  }
  // Teardown brings no close event, so the down callbacks are called from here, after mutex_ is
  // released. Records that were not CONNECTED are skipped: their connection never came up, or its
  // end was already reported by OnConnectionDown.
  for (const mpa::ConnectionRecord& record : removed) {
    if (record.state != mpa::CONNECTED) continue;
    for (const auto& entry : callbacks) {
      entry.second(record.uuid, record.endpoint, record.connection_id, rpc::CloseReason::CLOSED_BY_USER);
    }
  }
}

bool CcpConnectionV2::IsConnectedToCcp(const std::string& ccp_uuid) {
  // An empty uuid asks whether any controller is connected.
  if (ccp_uuid.empty()) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : connections_) {
      if (entry.second.state == mpa::CONNECTED) return true;
    }
    return false;
  }
  // The uuid is turned into an endpoint through the current list, so a controller no longer listed
  // counts as not connected even if its record still exists.
  const auto listed = config_->ListedCcpEndpoint(ccp_uuid);
  if (!listed) return false;
  const zyn::net::Endpoint& endpoint = *listed;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = connections_.find(endpoint.uri());
  return found != connections_.end() && found->second.state == mpa::CONNECTED;
}

// Reports the first connected controller in map order, which need not be the one connected first.
// Without any, both arguments keep the values they came with.
void CcpConnectionV2::GetCcpInfo(std::string& ccp_uuid, zyn::net::Endpoint& endpoint) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& entry : connections_) {
    if (entry.second.state != mpa::CONNECTED) continue;
    ccp_uuid = entry.second.uuid;
    endpoint = entry.second.endpoint;
    return;
  }
}

// Adds to what the caller passes in without clearing it, and leaves DISCONNECTED records out.
void CcpConnectionV2::GetCcpConnectionStates(mpa::CcpConnectionStates& states) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& entry : connections_) {
    if (entry.second.state == mpa::CONNECTING || entry.second.state == mpa::CONNECTED) {
      states.emplace(entry.second.uuid, entry.second.state);
    }
  }
}

// One connected controller decides the answer. Otherwise the state of the last record visited is
// returned, and DISCONNECTED when there are no records.
mpa::EndpointConnectionState CcpConnectionV2::GetVersionMastershipClientConnectionState() {
  std::lock_guard<std::mutex> lock(mutex_);
  mpa::EndpointConnectionState state = mpa::DISCONNECTED;
  for (const auto& entry : connections_) {
    if (entry.second.state == mpa::CONNECTED) return mpa::CONNECTED;
    state = entry.second.state;
  }
  return state;
}

// Walks the map in the same way as the state query above, so both answers refer to the same record
// as long as the map does not change between the two calls. The result is empty when there are no
// records, and it may name a controller that is still being tried.
std::string CcpConnectionV2::GetVersionMastershipClientMasterCCPUuid() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string uuid;
  for (const auto& entry : connections_) {
    if (entry.second.state == mpa::CONNECTED) return entry.second.uuid;
    uuid = entry.second.uuid;
  }
  return uuid;
}

}  // namespace zyn::ZynProxy
