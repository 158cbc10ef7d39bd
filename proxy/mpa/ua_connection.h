// zyn::mpa::UAconnection: the connector interfaces. A connector opens and
// keeps the RPC connections to one kind of peer and reports each
// connection's coming up, going down and failing to the components that
// registered for it (ConnectionEvents). It plays the hub role
// (HubConnector: the forwarding engine and the agent see it so), the
// controller role (ControllerConnector: the handshake components, the
// command interfaces, the health metrics), or both (the listener in
// listening mode). Start-up holds each role's connector.
//
// Implementations are held by boost shared pointers. The registered
// callbacks are kept in registration order for the connector's lifetime and
// called on the main loop where the connection events arrive. The state
// queries may also come from the command-server thread and take the
// implementation's own lock.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "platform/net/endpoint.h"
#include "proxy/mpa/aph_config.h"
#include "rpc/transport/connection_keeper.h"
#include "rpc/wire/status.h"

namespace zyn::mpa {

// The component on whose behalf a connection callback is registered.
enum class ConnectionModule : uint32_t {
  CCP = 0,  // the control-plane side: the handshake client and manager
  MPA = 1,  // the management-plane agent: the forwarding engine
};

// The uuid is the peer's (controller or hub), the endpoint the one the
// connection was made to, the connection id the RPC connection's (0 when
// there is none).
using ConnectionUpCallback =
    std::function<void(const std::string& uuid, const zyn::net::Endpoint& endpoint, uint32_t connection_id)>;
using ConnectionDownCallback = std::function<void(const std::string& uuid, const zyn::net::Endpoint& endpoint,
                                                  uint32_t connection_id, zyn::rpc::CloseReason reason)>;
using ConnectionFailedCallback =
    std::function<void(const std::string& uuid, const zyn::net::Endpoint& endpoint, uint32_t connection_id,
                       zyn::rpc::ConnectionKeeper::FailureReason reason)>;
using SetTnUuidCallback = std::function<void(const std::string& transport_node_uuid)>;
using ResendCcpSessionCallback = std::function<void(bool)>;

// The state of one connector connection.
enum EndpointConnectionState : uint32_t {
  DISCONNECTED = 0,
  CONNECTING = 1,
  FAILED = 2,
  CONNECTED = 3,
};

// "DISCONNECTED", "CONNECTING", "FAILED", "CONNECTED"; "INVALID" for any
// other value.
const char* EndpointConnectionStateToString(EndpointConnectionState state);

// Controller uuid to the state of its connection.
using CcpConnectionStates = std::unordered_map<std::string, EndpointConnectionState>;

// One peer endpoint of a connector's connection map; a value.
struct ConnectionRecord {
  zyn::net::Endpoint endpoint;
  std::string uuid;
  // Hub connector only: a client TLS context is installed for the endpoint.
  bool has_security_context = false;
  EndpointConnectionState state = DISCONNECTED;
  uint32_t connection_id = 0;

  // Back to the values of a new record.
  void Clear();
};

// Callback registration, written once for every connector: the lists in
// registration order under one mutex, each event delivered to a snapshot
// taken under it and called after releasing it.
class ConnectionEvents {
 public:
  template <typename Callback>
  using CallbackList = std::vector<std::pair<ConnectionModule, Callback>>;

  virtual ~ConnectionEvents();

  void RegisterConnectionUpCallback(const ConnectionUpCallback& callback, const ConnectionModule& module);
  void RegisterConnectionDownCallback(const ConnectionDownCallback& callback, const ConnectionModule& module);
  void RegisterConnectionFailedCallback(const ConnectionFailedCallback& callback, const ConnectionModule& module);
  // Replaces the node-uuid handler.
  void RegisterSetTnUuidCallback(const SetTnUuidCallback& callback);

 protected:
  // Whether a registration for `module` is taken; `what` names the event.
  // By default every module's is.
  virtual bool AcceptsModule(ConnectionModule module, const char* what);

  // Snapshots of the registrations.
  CallbackList<ConnectionUpCallback> up_callbacks() const;
  CallbackList<ConnectionDownCallback> down_callbacks() const;
  CallbackList<ConnectionFailedCallback> failed_callbacks() const;
  SetTnUuidCallback set_tn_uuid_callback() const;

  // Calls every callback of the event from a snapshot, in registration
  // order; false when none is registered.
  bool NotifyUp(const std::string& uuid, const zyn::net::Endpoint& endpoint, uint32_t connection_id) const;
  bool NotifyDown(const std::string& uuid, const zyn::net::Endpoint& endpoint, uint32_t connection_id,
                  zyn::rpc::CloseReason reason) const;
  bool NotifyFailed(const std::string& uuid, const zyn::net::Endpoint& endpoint, uint32_t connection_id,
                    zyn::rpc::ConnectionKeeper::FailureReason reason) const;

 private:
  mutable std::mutex callbacks_mutex_;
  CallbackList<ConnectionUpCallback> up_callbacks_;
  CallbackList<ConnectionDownCallback> down_callbacks_;
  CallbackList<ConnectionFailedCallback> failed_callbacks_;
  SetTnUuidCallback set_tn_uuid_callback_;
};

// What every connector is: started and stopped, reporting its connections'
// events, holding client TLS contexts.
class UAconnection : public ConnectionEvents {
 public:
  // By default nothing: a connector that opens its connections on request.
  virtual void Start();
  virtual void Stop();
  // Rebuilds the client TLS contexts from the certificate and key files; by
  // default does nothing.
  virtual void RegenerateSecurityContexts();

  // The intent-certificate cache that the agent hands to its connector.
  void SetIntentCertCache(const boost::shared_ptr<IntentCertCache>& cache) { intent_cert_cache_ = cache; }
  const boost::shared_ptr<IntentCertCache>& intent_cert_cache() const { return intent_cert_cache_; }

 protected:
  boost::shared_ptr<IntentCertCache> intent_cert_cache_;
};

// The hub role: the connections to the appliance proxy hubs that the agent
// asks for.
class HubConnector : public virtual UAconnection {
 public:
  // The hubs to connect and to drop after a configuration change.
  virtual void APHInfoReload(const std::vector<AphInfo>& added, const std::vector<AphInfo>& removed,
                             uint64_t config_version) = 0;
  // The hub cluster's member list; by default ignored.
  virtual void UpdateAphList(const std::vector<AphInfo>& members);
  // The uuid of the hub whose live connection has `connection_id` (the RPC
  // connection's id); empty when no hub connection has it. The management
  // plane's services judge their callers by it.
  virtual std::string GetHubUuidOfConnection(uint32_t connection_id) = 0;
};

// The controller role: the connection to the controller in use, which the
// handshake components steer.
class ControllerConnector : public virtual UAconnection {
 public:
  // Opens or closes the connection to the controller with `uuid`.
  virtual void Connect(const std::string& uuid) = 0;
  virtual void Disconnect(const std::string& uuid) = 0;
  // Starts listening on `endpoint` (the listener); by default ignored.
  virtual void Listen(const zyn::net::Endpoint& endpoint);
  // The controller list changed (a controller-info reload); main loop only.
  virtual void ControllerInfoReload() = 0;
  virtual bool IsConnectedToCcp(const std::string& uuid) = 0;
  // The uuid and endpoint of the controller in use.
  virtual void GetCcpInfo(std::string& uuid, zyn::net::Endpoint& endpoint) = 0;
  // Adds the controllers' connection states to `states`; by default adds
  // nothing.
  virtual void GetCcpConnectionStates(CcpConnectionStates& states);
  // By default ignored.
  virtual void RegisterResendCcpSessionCallback(const ResendCcpSessionCallback& callback);
  // The state of the connection the version and mastership handshake uses.
  virtual EndpointConnectionState GetVersionMastershipClientConnectionState() = 0;
  // The master controller's uuid; empty while none is known.
  virtual std::string GetVersionMastershipClientMasterCCPUuid() = 0;
};

// Registers the connection up, down and failed handlers and the node-uuid
// handler of the object `weak` names (a boost::weak_ptr<T>) with `connector`
// for `module`. Each callback holds the object weakly and does nothing once
// it is gone.
template <class T, class Weak>
void RegisterHandlersWeakly(UAconnection& connector, const Weak& weak, ConnectionModule module,
                            void (T::*up)(const std::string&, const zyn::net::Endpoint&, uint32_t),
                            void (T::*down)(const std::string&, const zyn::net::Endpoint&, uint32_t, rpc::CloseReason),
                            void (T::*failed)(const std::string&, const zyn::net::Endpoint&, uint32_t,
                                              rpc::ConnectionKeeper::FailureReason),
                            void (T::*set_tn_uuid)(const std::string&)) {
  connector.RegisterConnectionUpCallback(
      [weak, up](const std::string& uuid, const zyn::net::Endpoint& endpoint, uint32_t id) {
        if (auto self = weak.lock()) ((*self).*up)(uuid, endpoint, id);
      },
      module);
  connector.RegisterConnectionDownCallback(
      [weak, down](const std::string& uuid, const zyn::net::Endpoint& endpoint, uint32_t id, rpc::CloseReason reason) {
        if (auto self = weak.lock()) ((*self).*down)(uuid, endpoint, id, reason);
      },
      module);
  connector.RegisterConnectionFailedCallback(
      [weak, failed](const std::string& uuid, const zyn::net::Endpoint& endpoint, uint32_t id,
                     rpc::ConnectionKeeper::FailureReason reason) {
        if (auto self = weak.lock()) ((*self).*failed)(uuid, endpoint, id, reason);
      },
      module);
  connector.RegisterSetTnUuidCallback([weak, set_tn_uuid](const std::string& uuid) {
    if (auto self = weak.lock()) ((*self).*set_tn_uuid)(uuid);
  });
}

}  // namespace zyn::mpa
