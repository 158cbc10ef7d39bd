/*
 * Runs one controller connection as a small state machine. Connect asks the connection manager for
 * a connection and enters CONNECTING, the manager's events switch between CONNECTED and
 * CONNECTING, and a failure enters DISCONNECTED and moves on to the next controller. endpoint_,
 * uuid_, state_ and connection_id_ describe the same connection and are written under mutex_, and
 * up and down events count only while their endpoint matches endpoint_. Registered callbacks run
 * from copies once the mutex is released. The object must already be owned by a boost shared
 * pointer when Start or Connect runs, because both take a weak pointer from shared_from_this.
 */
#include "proxy/ccp/ccp_connection.h"

#include <algorithm>

#include "proto/util/uuid_msg.h"
#include "proxy/ccp/ccp_lcp_alarm_reporter.h"
#include "proxy/ccp/controller_config.h"
#include "proxy/ccp/log.h"
#include "proxy/mpa/log.h"
#include "rpc/transport/asio_zyn_rpc_provider.h"

namespace zyn::ZynProxy {

// tn_uuid_ is read through the member config_, since the parameter has been moved from by then;
// config_ therefore has to stay declared before tn_uuid_.
CcpConnection::CcpConnection(rpc::AsioZynRpcProvider& rpc, boost::shared_ptr<ControllerConfig> config,
                             CcpLcpAlarmReporter& alarm)
    : rpc_(rpc),
      config_(std::move(config)),
      connection_manager_(std::make_unique<rpc::ConnectionManager>(rpc)),
      endpoint_(""),
      tn_uuid_(config_->GetTransportNodeUuid()),
      alarm_(&alarm) {}

CcpConnection::~CcpConnection() {
  config_->RegisterConfigChangeCallback(nullptr);
  config_->RegisterListenerReloadCallback(nullptr);
}

// Connects first and registers for changes afterwards. With an empty controller list the first
// Connect does nothing, and the reload callback makes the first attempt once controllers are
// known.
void CcpConnection::Start() {
  static_cast<mpa::ControllerConnector&>(*this).Connect(config_->GetNextCcpUuid(std::string()));
  const boost::weak_ptr<CcpConnection> weak = shared_from_this();
  config_->RegisterConfigChangeCallback([weak] {
    if (auto self = weak.lock()) static_cast<mpa::ControllerConnector&>(*self).ControllerInfoReload();
  });
}

// Connect and Disconnect both test the pointer: after this, Connect returns without an attempt and
// Disconnect logs PRX0805.
void CcpConnection::Stop() { connection_manager_.reset(); }

void CcpConnection::BuildConnectionParams(rpc::ConnectionParams& params) {
  params.reconnect_policy = rpc::ReconnectPolicy(rpc::ReconnectPolicy::RECONNECT, zyn::RetryPolicy());
  params.retry_policy = config_->GetCcpRetryPolicy();
  params.rpc_options = config_->ccp_rpc_options();
  // The callbacks hold the connector weakly because the manager that keeps them belongs to it; a
  // strong pointer would form a cycle and the destructor would never run.
  const boost::weak_ptr<CcpConnection> weak = shared_from_this();
  params.connect_cb = [weak](const rpc::ConnectionInfo& info) {
    if (auto self = weak.lock()) self->OnConnectionUp(info);
  };
  params.close_cb = [weak](zyn::net::Endpoint closed, rpc::CloseReason reason) {
    if (auto self = weak.lock()) self->OnConnectionDown(closed, reason);
  };
  // This event brings only a reason and no endpoint, so OnConnectionFailed applies it to the
  // connection the fields describe at that moment.
  params.failure_cb = [weak](rpc::ConnectionKeeper::FailureReason reason) {
    if (auto self = weak.lock()) self->OnConnectionFailed(reason);
  };
}

void CcpConnection::Connect(const std::string& uuid) {
  // An empty controller list names no controller: nothing to connect to.
  if (uuid.empty()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only a repeat for the same controller stops here. A different uuid passes, so the caller
    // must have let go of the old connection first, as ConnectToNextCcp does. DISCONNECTED passes
    // too, which lets a failed controller be tried again.
    if (uuid == uuid_ && state_ != mpa::DISCONNECTED) {
      ZYN_PROXY_LOG(LibraryLogLevel::WARNING)
          .put("CcpConnection: Already in state %s for %s", mpa::EndpointConnectionStateToString(state_), uuid.c_str());
      return;
    }
  }
  const auto listed = config_->ListedCcpEndpoint(uuid);
  if (!listed) return;
  if (!connection_manager_) return;
  rpc::ConnectionParams params;
  BuildConnectionParams(params);
  const CcpConnectionTimers& timers = config_->ccp_connection_timers();
  zyn::net::ConnectionOptions net_options;
  // The timers are multiplied by 1000 to give milliseconds, so 30 becomes 30000. Clamping at 0
  // comes before the unsigned cast: -1 gives 0, where a bare cast would wrap to a timeout of over
  // four billion.
  net_options.connect_timeout_ms = static_cast<uint32_t>(std::max(timers.connect_timeout, 0)) * 1000;
  net_options.tcp_connect_timeout_ms = static_cast<uint32_t>(std::max(timers.tcp_connect_timeout, 0)) * 1000;
  net_options.client_security_context = uuid;
  // Asked anew for each attempt, so successive attempts may go through different proxies; without
  // one the option keeps its default.
  if (auto proxy = config_->GetNextHttpProxyEndpoint()) net_options.http_proxy = *proxy;
  params.net_options = net_options;
  const zyn::net::Endpoint& endpoint = *listed;
  // Called without mutex_. A refusal returns before any field is written, so the fields still
  // describe what was there before.
  if (!connection_manager_->RequestConnection(endpoint, params)) {
    ZYN_PROXY_LOG(LibraryLogLevel::ERROR)
        .tag("PRX0803")
        .put("Fail to request connection for endpoint %s", endpoint.uri().c_str());
    return;
  }
  ZYN_PROXY_LOG(LibraryLogLevel::INFO).put("CcpConnection: Connecting to %s", uuid.c_str());
  std::lock_guard<std::mutex> lock(mutex_);
  endpoint_ = endpoint;
  uuid_ = uuid;
  state_ = mpa::CONNECTING;
  // Not connected: the node counts as down from this attempt on, so that a
  // controller never reached raises the alarm too.
  alarm_->ConnectionStillDown(endpoint.host());
}

// Copies the endpoint and id under the mutex, tears down without it, and clears the fields only
// after success. If the teardown fails, the connection stays recorded as it was.
void CcpConnection::Disconnect(const std::string&) {
  zyn::net::Endpoint endpoint;
  uint32_t connection_id = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    endpoint = endpoint_;
    connection_id = connection_id_;
  }
  ZYN_PROXY_LOG(LibraryLogLevel::INFO).put("CcpConnection: Disconnecting from %s", endpoint.uri().c_str());
  if (!connection_manager_ || !connection_manager_->TeardownConnection(endpoint)) {
    ZYN_PROXY_LOG(LibraryLogLevel::ERROR)
        .tag("PRX0805")
        .put("Fail to teardown connection for endpoint %s", endpoint.uri().c_str());
    return;
  }
  // Dropping the keeper leaves the connection open while a stub still holds
  // it; the controller let go of must see it end, so it is closed by id too
  // (no event comes back: the keeper is gone).
  if (connection_id != 0) connection_manager_->Close(connection_id);
  std::lock_guard<std::mutex> lock(mutex_);
  ZYN_PROXY_AGENT_LOG(LibraryLogLevel::DEBUG).put("Clearing connection state");
  // An empty endpoint also filters late events: an up or down event for the old address no longer
  // matches endpoint_ and is ignored.
  endpoint_ = zyn::net::Endpoint("");
  uuid_.clear();
  state_ = mpa::DISCONNECTED;
  connection_id_ = 0;
}

// Moves from the current controller to the one the configuration manager names after it. An
// attempt already under way to that same controller is left alone, but an established connection
// to it is torn down and built again, which RegenerateSecurityContexts relies on.
void CcpConnection::ConnectToNextCcp() {
  std::string current;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    current = uuid_;
  }
  const std::string next = config_->GetNextCcpUuid(current);
  // Returning before Disconnect means an empty list leaves the present connection in place.
  if (next.empty()) {
    ZYN_PROXY_LOG(LibraryLogLevel::ERROR).tag("PRX0105").put("Got empty CCP uuid. Controller list empty.");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (next == uuid_ && state_ == mpa::CONNECTING) {
      ZYN_PROXY_LOG(LibraryLogLevel::INFO).put("CcpConnection: Already connecting to %s", next.c_str());
      return;
    }
  }
  ZYN_PROXY_LOG(LibraryLogLevel::INFO).put("CcpConnection: Connecting to new CCP %s.", next.c_str());
  mpa::ControllerConnector& self = *this;
  // Disconnect has to come first: it finds the connection through endpoint_, which Connect
  // overwrites.
  self.Disconnect(current);
  self.Connect(next);
}

void CcpConnection::OnConnectionUp(const rpc::ConnectionInfo& info) {
  ZYN_PROXY_LOG(LibraryLogLevel::INFO).put("CcpConnection: connection up %s", info.to_string().c_str());
  std::string uuid;
  zyn::net::Endpoint endpoint;
  // Called from a copy taken under the mutex: another thread may register
  // a callback meanwhile.
  CallbackList<mpa::ConnectionUpCallback> callbacks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // An event can still arrive for an endpoint that has since been replaced; taking it would mark
    // the wrong controller as connected.
    if (info.net_info.endpoint.uri() != endpoint_.uri()) {
      ZYN_PROXY_LOG(LibraryLogLevel::WARNING)
          .put("CcpConnection: Ignoring connection up cb for %s", info.net_info.endpoint.uri().c_str());
      return;
    }
    state_ = mpa::CONNECTED;
    connection_id_ = info.id;
    // Called for its effect, with the host actually reached; the result is not used. It runs under
    // mutex_, which is not recursive, so it must not call back into a method here that locks.
    if (config_->fqdn_enabled()) config_->GetCcpEndpoint(uuid_, info.net_info.remote_endpoint.host());
    alarm_->ConnectionUp(info.net_info.endpoint.host());
    uuid = uuid_;
    endpoint = endpoint_;
    callbacks = up_callbacks();
  }
  ZYN_PROXY_LOG(LibraryLogLevel::DEBUG).put("CcpConnection: Calling connection up callbacks");
  for (const auto& entry : callbacks) entry.second(uuid, endpoint, info.id);
}

void CcpConnection::OnConnectionDown(const zyn::net::Endpoint& closed, rpc::CloseReason reason) {
  ZYN_PROXY_LOG(LibraryLogLevel::INFO)
      .put("CcpConnection: connection down %s, reason %d(%s)", closed.uri().c_str(), static_cast<int>(reason),
           rpc::CloseReasonToCStr(reason));
  std::string uuid;
  zyn::net::Endpoint endpoint;
  uint32_t connection_id = 0;
  CallbackList<mpa::ConnectionDownCallback> callbacks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed.uri() != endpoint_.uri()) {
      ZYN_PROXY_LOG(LibraryLogLevel::WARNING)
          .put("CcpConnection: Ignoring connection down cb for %s", closed.uri().c_str());
      return;
    }
    // The id is saved before it is cleared, so the callbacks learn which connection ended: with id
    // 7 they receive 7 while connection_id_ is already 0.
    connection_id = connection_id_;
    // The state is CONNECTING rather than DISCONNECTED because the RECONNECT policy keeps the
    // manager trying this endpoint; a Connect for the same uuid is then turned away as a
    // duplicate.
    state_ = mpa::CONNECTING;
    connection_id_ = 0;
    alarm_->ConnectionDown(closed.host());
    uuid = uuid_;
    endpoint = endpoint_;
    callbacks = down_callbacks();
  }
  ZYN_PROXY_LOG(LibraryLogLevel::DEBUG).put("CcpConnection: Calling connection down callbacks");
  for (const auto& entry : callbacks) entry.second(uuid, endpoint, connection_id, reason);
}

// Handles the end of the attempts for this controller. uuid_ is kept so that ConnectToNextCcp can
// ask for the controller after it, and the callbacks run before that move, with connection id 0.
void CcpConnection::OnConnectionFailed(rpc::ConnectionKeeper::FailureReason reason) {
  ZYN_PROXY_LOG(LibraryLogLevel::INFO).put("CcpConnection: connection fail with reason %d", static_cast<int>(reason));
  std::string uuid;
  zyn::net::Endpoint endpoint;
  CallbackList<mpa::ConnectionFailedCallback> callbacks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = mpa::DISCONNECTED;
    connection_id_ = 0;
    uuid = uuid_;
    endpoint = endpoint_;
    callbacks = failed_callbacks();
  }
  for (const auto& entry : callbacks) entry.second(uuid, endpoint, 0, reason);
  ConnectToNextCcp();
}

// Ends in one of three ways: nothing relevant changed and the connection stays, the node lost its
// uuid and disconnects, or the connector reconnects. The lock is a unique_lock because Disconnect,
// ConnectToNextCcp and the registered callback need it released; the first two lock mutex_
// themselves and would deadlock.
void CcpConnection::ControllerInfoReload() {
  std::unique_lock<std::mutex> lock(mutex_);
  ZYN_PROXY_LOG(LibraryLogLevel::INFO).put("CcpConnection: Controller info reload.");
  const std::string new_tn_uuid = config_->GetTransportNodeUuid();
  const std::vector<CcpConfig> controllers = config_->GetControllerList();
  const auto found = std::find_if(controllers.begin(), controllers.end(),
                                  [this](const CcpConfig& controller) { return UuidToText(controller.uuid) == uuid_; });
  const zyn::net::Endpoint new_endpoint = found != controllers.end() ? found->endpoint : zyn::net::Endpoint("");
  ZYN_PROXY_LOG(LibraryLogLevel::INFO)
      .put("CcpConnection: Current CCP %s in updated CCP list",
           found != controllers.end() ? "already exists" : "does not exist");
  // A listed controller in state DISCONNECTED does not count as kept, so a reload also restarts a
  // connector that has stopped trying.
  const bool kept = found != controllers.end() && (state_ == mpa::CONNECTING || state_ == mpa::CONNECTED);
  const bool same_endpoint = new_endpoint.uri() == endpoint_.uri();
  if (kept && new_tn_uuid == tn_uuid_ && same_endpoint) {
    ZYN_PROXY_LOG(LibraryLogLevel::INFO).put("CcpConnection: Master CCP node info has no change.");
    if (state_ == mpa::CONNECTED) {
      ZYN_PROXY_LOG(LibraryLogLevel::INFO).put("CcpConnection: Updating the CCP Session State in CaveDB");
      // 1 is the value of kCcpSessionUp, and 0 stands for no reason.
      config_->UpdateCcpSessionState(UuidTextToMsgOrNil(uuid_), 1, 0);
    }
    return;
  }
  if (!same_endpoint) {
    ZYN_PROXY_LOG(LibraryLogLevel::INFO)
        .put("CcpConnection: Master CCP node endpoint change from %s to %s.", endpoint_.uri().c_str(),
             new_endpoint.uri().c_str());
  }
  zyn::rpc::Transport& transport = rpc_.transport();
  const std::string current = uuid_;
  // Without a node uuid there is no reconnect; a later reload that brings one starts again from
  // ConnectToNextCcp.
  if (new_tn_uuid.empty()) {
    ZYN_PROXY_LOG(LibraryLogLevel::INFO).put("CcpConnection: Transport node uuid changes to NULL!");
    if (!tn_uuid_.empty()) transport.RemoveLocalEndpointId(tn_uuid_);
    tn_uuid_.clear();
    lock.unlock();
    static_cast<mpa::ControllerConnector&>(*this).Disconnect(current);
    return;
  }
  if (new_tn_uuid != tn_uuid_) {
    ZYN_PROXY_LOG(LibraryLogLevel::INFO)
        .put("CcpConnection: Update transport node uuid from %s to %s .", tn_uuid_.c_str(), new_tn_uuid.c_str());
    // The old id leaves the transport before the new one is added, and tn_uuid_ is updated before
    // the callback runs. The code then goes on to reconnect even when the controller itself is
    // unchanged.
    if (!tn_uuid_.empty()) transport.RemoveLocalEndpointId(tn_uuid_);
    transport.AddLocalEndpointId(new_tn_uuid);
    tn_uuid_ = new_tn_uuid;
    const mpa::SetTnUuidCallback callback = set_tn_uuid_callback();
    lock.unlock();
    if (callback) callback(new_tn_uuid);
  }
  // The lock may already have been released for the callback above, and unlocking a unique_lock
  // that owns nothing throws std::system_error.
  if (lock.owns_lock()) lock.unlock();
  // A successful Disconnect also clears uuid_, so ConnectToNextCcp then asks with an empty uuid,
  // as Start does.
  if (config_->IsMaintenanceModeEnabled()) static_cast<mpa::ControllerConnector&>(*this).Disconnect(current);
  ConnectToNextCcp();
}

bool CcpConnection::IsConnectedToCcp(const std::string&) {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_ == mpa::CONNECTED;
}

void CcpConnection::GetCcpInfo(std::string& uuid, zyn::net::Endpoint& endpoint) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The output arguments are left untouched here, so a caller has to preset them to recognise that
  // there was no connection.
  if (state_ != mpa::CONNECTED) {
    ZYN_PROXY_LOG(LibraryLogLevel::WARNING).put("Not connected. Nothing to report.");
    return;
  }
  uuid = uuid_;
  endpoint = endpoint_;
}

mpa::EndpointConnectionState CcpConnection::GetVersionMastershipClientConnectionState() {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

// Returns the uuid in any state, so it may name a controller that is only being tried; it is empty
// after a completed Disconnect.
std::string CcpConnection::GetVersionMastershipClientMasterCCPUuid() {
  std::lock_guard<std::mutex> lock(mutex_);
  return uuid_;
}

void CcpConnection::RegenerateSecurityContexts() {
  ZYN_PROXY_LOG(LibraryLogLevel::DEBUG).put("CcpConnection: Regenerating client security contexts");
  // Reset before reconnecting, so that the new connection is set up after the old contexts are
  // dropped.
  config_->ResetClientSecurityContext();
  ZYN_PROXY_LOG(LibraryLogLevel::DEBUG).put("CcpConnection: Reconnecting with CCP");
  ConnectToNextCcp();
}

}  // namespace zyn::ZynProxy
