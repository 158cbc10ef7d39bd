// zyn::mpa::UAconnection: the connector interface. A connector opens and
// keeps the RPC connections to one kind of peer (the controllers, the
// appliance proxy hubs, or both in listening mode) and reports each
// connection's coming up, going down and failing to the components that
// registered for it. Start-up, the handshake components, the forwarding
// engine and the command interfaces see connectors only through it.
//
// Implementations are held by boost shared pointers. The registered
// callbacks are kept in registration order for the connector's lifetime; an
// implementation appends under its own mutex and calls them after releasing
// it, on the main loop where the connection events arrive. The state queries
// may also come from the command-server thread and take the implementation's
// own lock. An operation an implementation does not support only logs that
// it is not implemented and returns a neutral value.
#pragma once

#include <cstdint>
#include <functional>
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

class UAconnection {
 public:
  template <typename Callback>
  using CallbackList = std::vector<std::pair<ConnectionModule, Callback>>;

  virtual ~UAconnection();

  virtual void Start() = 0;
  virtual void Stop() = 0;
  // Opens or closes the connection to the controller with `uuid`.
  virtual void Connect(const std::string& uuid) = 0;
  virtual void Disconnect(const std::string& uuid) = 0;
  // Starts listening on `endpoint` (the listener).
  virtual void Listen(const zyn::net::Endpoint& endpoint) = 0;
  // The hubs to connect and to drop after a configuration change.
  virtual void APHInfoReload(const std::vector<AphInfo>& added, const std::vector<AphInfo>& removed,
                             uint64_t config_version) = 0;
  virtual void RegisterConnectionUpCallback(const ConnectionUpCallback& callback, const ConnectionModule& module) = 0;
  virtual void RegisterConnectionDownCallback(const ConnectionDownCallback& callback,
                                              const ConnectionModule& module) = 0;
  virtual void RegisterConnectionFailedCallback(const ConnectionFailedCallback& callback,
                                                const ConnectionModule& module) = 0;
  virtual void RegisterSetTnUuidCallback(const SetTnUuidCallback& callback) = 0;
  // The hub cluster's member list; no connector acts on it.
  virtual void UpdateAphList(const std::vector<AphInfo>& members);
  // The uuid of the hub whose live connection has `connection_id` (the RPC
  // connection's id); empty when no hub connection has it. The management
  // plane's services judge their callers by it. By default empty.
  virtual std::string GetHubUuidOfConnection(uint32_t connection_id);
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
  // Rebuilds the client TLS contexts from the certificate and key files; by
  // default does nothing.
  virtual void RegenerateSecurityContexts();

  // The intent-certificate cache that the agent hands to its connector.
  void SetIntentCertCache(const boost::shared_ptr<IntentCertCache>& cache) { intent_cert_cache_ = cache; }
  const boost::shared_ptr<IntentCertCache>& intent_cert_cache() const { return intent_cert_cache_; }

 protected:
  CallbackList<ConnectionUpCallback> up_callbacks_;
  CallbackList<ConnectionDownCallback> down_callbacks_;
  CallbackList<ConnectionFailedCallback> failed_callbacks_;
  SetTnUuidCallback set_tn_uuid_callback_;
  boost::shared_ptr<IntentCertCache> intent_cert_cache_;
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
