// zyn::ZynProxy::ControllerConnector: the connector interface of the
// controller side (the controller connector, the cluster connector and the
// listener), as the handshake components use it. It extends
// zyn::mpa::UAconnection with the full connection events the handshake
// needs: the endpoint the connection was made to, the RPC connection id,
// the close reason and the failure reason. The uuid-only callbacks of
// UAconnection are still served: each one is called with the event's uuid.
//
// Callbacks are appended under the implementation's mutex, kept for the
// connector's lifetime, and called in registration order on the main loop
// without that mutex held.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/net/endpoint.h"
#include "proxy/mpa/ua_connection.h"
#include "rpc/transport/connection_keeper.h"
#include "rpc/wire/status.h"

namespace zyn::ZynProxy {

// On whose behalf a connection callback is registered; the controller
// connectors store it and call every callback whatever its module.
enum ConnectionModule : uint32_t {
  CCP = 0,
  MPA = 1,
};

class ControllerConnector : public mpa::UAconnection {
 public:
  using ConnectionUpCallback =
      std::function<void(const std::string& uuid, const zyn::net::Endpoint& endpoint, uint32_t connection_id)>;
  using ConnectionDownCallback = std::function<void(const std::string& uuid, const zyn::net::Endpoint& endpoint,
                                                    uint32_t connection_id, rpc::CloseReason reason)>;
  using ConnectionFailedCallback =
      std::function<void(const std::string& uuid, const zyn::net::Endpoint& endpoint, uint32_t connection_id,
                          rpc::ConnectionKeeper::FailureReason reason)>;

  using mpa::UAconnection::RegisterConnectionDownCallback;
  using mpa::UAconnection::RegisterConnectionFailedCallback;
  using mpa::UAconnection::RegisterConnectionUpCallback;

  // Appends a callback of each kind; main thread (start-up and the
  // handshake's Init).
  virtual void RegisterConnectionUpCallback(const ConnectionUpCallback& callback, ConnectionModule module) = 0;
  virtual void RegisterConnectionDownCallback(const ConnectionDownCallback& callback, ConnectionModule module) = 0;
  virtual void RegisterConnectionFailedCallback(const ConnectionFailedCallback& callback,
                                                ConnectionModule module) = 0;
};

}  // namespace zyn::ZynProxy
