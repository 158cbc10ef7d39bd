// zyn::mpa::UAconnection: the connector interface through which start-up,
// the configuration manager and the command interfaces drive the hub
// connector and the controller connectors (the listening-mode listener is
// both). Implementations own their connections and run their work on the
// main provider's loop; they are held by boost shared pointers.
//
// Start, Stop, Listen and RegenerateSecurityContexts are called on the main
// thread; the state queries may also come from the command-server thread
// and take the implementation's own lock.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "platform/net/endpoint.h"
#include "proxy/mpa/aph_config.h"

namespace zyn::mpa {

enum EndpointConnectionState : int {
  DISCONNECTED = 0,
  CONNECTING = 1,
  FAILED = 2,
  CONNECTED = 3,
};

class UAconnection {
 public:
  // The uuid (text) of the peer a connection event is about.
  using ConnectionCallback = std::function<void(const std::string& uuid)>;
  using SetTnUuidCallback = std::function<void(const std::string& tn_uuid)>;
  using ResendCcpSessionCallback = std::function<void()>;

  virtual ~UAconnection() = default;

  // Starts connecting.
  virtual void Start() = 0;
  // Stops and drops the connections.
  virtual void Stop() = 0;
  // Opens or closes the connection to the peer with `uuid`.
  virtual bool Connect(const std::string& uuid) = 0;
  virtual bool Disconnect(const std::string& uuid) = 0;
  // Starts listening on `endpoint` (the listener); the other connectors only
  // log that they do not listen.
  virtual void Listen(const zyn::net::Endpoint& endpoint) = 0;
  // The hub list changed in the appliance-info file.
  virtual void APHInfoReload() = 0;
  virtual void RegisterConnectionUpCallback(ConnectionCallback callback) = 0;
  virtual void RegisterConnectionDownCallback(ConnectionCallback callback) = 0;
  virtual void RegisterConnectionFailedCallback(ConnectionCallback callback) = 0;
  virtual void RegisterSetTnUuidCallback(SetTnUuidCallback callback) = 0;
  // Replaces the hub list the connector keeps connections to.
  virtual void UpdateAphList(const std::vector<AphInfo>& hubs) = 0;
  // The controller list changed (a controller-info reload).
  virtual void ControllerInfoReload() = 0;
  // With an empty uuid: whether some controller connection is CONNECTED;
  // else whether the one to that controller is.
  virtual bool IsConnectedToCcp(const std::string& ccp_uuid) = 0;
  // The uuid and endpoint text of the controller in use; false when none.
  virtual bool GetCcpInfo(std::string& ccp_uuid, std::string& endpoint) = 0;
  // Fills `states` with the controllers whose connections are connecting or
  // connected; connectors that keep one connection leave it as it is.
  virtual void GetCcpConnectionStates(std::map<std::string, EndpointConnectionState>& states) { (void)states; }
  virtual void RegisterResendCcpSessionCallback(ResendCcpSessionCallback callback) = 0;
  // The state of the connection the version and mastership handshake uses.
  virtual EndpointConnectionState GetVersionMastershipClientConnectionState() = 0;
  // The master controller's uuid; empty while none is known.
  virtual std::string GetVersionMastershipClientMasterCCPUuid() = 0;
  // Rebuilds the client TLS contexts from the current certificate and key
  // files and renews the connections that use them.
  virtual void RegenerateSecurityContexts() {}

  // The intent-certificate cache that the agent hands to its connector.
  void SetIntentCertCache(const boost::shared_ptr<IntentCertCache>& cache) { intent_cert_cache_ = cache; }
  const boost::shared_ptr<IntentCertCache>& intent_cert_cache() const { return intent_cert_cache_; }

 private:
  boost::shared_ptr<IntentCertCache> intent_cert_cache_;
};

}  // namespace zyn::mpa
