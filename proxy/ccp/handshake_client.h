// zyn::ZynProxy::VersionMastershipHandshakeClient: the first-generation
// version and mastership handshake of controller-cluster nodes, over the one
// controller connection of CcpConnection. Each time that connection comes up
// it asks for a stub of "quorix.zyn.handshake.VersionMastershipHandshake" at
// "zyn://<controller uuid>" (again every second while creation fails, up to
// its budget; then the next controller), sends ExchangeVersion and then
// GetMaster, and: with the master itself becomes Active, records the CCP
// session as up and calls the mastership-update callbacks; with another
// listed master has the connector move there; with an unknown master starts
// over after a delay. It records the CCP session through the configuration
// manager at every change of the connection and follows the transport-node
// uuid.
//
// Ownership: held by boost shared pointer; every callback, timer and call
// observer it hands out holds it weakly.
//
// Threads: main loop only; no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "platform/net/endpoint.h"
#include "platform/runtime/timer.h"
#include "proxy/ccp/handshake_client_v2.h"
#include "proxy/mpa/ua_connection.h"
#include "quorix/zyn/handshake/handshake.pb.h"
#include "quorix/zyn/handshake/handshake.zyn.h"

namespace zyn::rpc {
class AsioZynRpcProvider;
}

namespace zyn::ZynProxy {

class CavedbClient;
class ControllerConfig;

// How long the first-generation client waits and how often it tries.
struct HandshakeClientTimings {
  // Failed stub creations before it moves to the next controller.
  int32_t stub_retries = 300;
  int64_t stub_retry_ms = 1000;
  // One stub creation gives up after this long.
  int64_t stub_timeout_ms = 60000;
  // The restart after a master that is not listed.
  int64_t delayed_start_ms = 5000;
};

class VersionMastershipHandshakeClient : public boost::enable_shared_from_this<VersionMastershipHandshakeClient> {
 public:
  using HandshakeState = VersionMastershipHandshakeClientV2::HandshakeState;
  using Stub = quorix::zyn::handshake::VersionMastershipHandshake::Stub;

  using Timings = HandshakeClientTimings;

  VersionMastershipHandshakeClient(rpc::AsioZynRpcProvider& rpc, TimerFactory& timers,
                                   boost::shared_ptr<mpa::ControllerConnector> connector,
                                   boost::shared_ptr<CavedbClient> cavedb, boost::shared_ptr<ControllerConfig> config,
                                   const std::string& client_name, const std::string& node_uuid,
                                   std::function<void()> connection_down_hook = {}, Timings timings = Timings());

  VersionMastershipHandshakeClient(const VersionMastershipHandshakeClient&) = delete;
  VersionMastershipHandshakeClient& operator=(const VersionMastershipHandshakeClient&) = delete;

  // Registers with the connector and the store client and reads the
  // supported-versions file; true.
  bool Init();
  // Starts over, with the connector's connection when it is up; true.
  bool Start();
  // At shut-down, before the provider: drops the stub, the timers and the
  // store client.
  void Stop();
  HandshakeState GetState() const { return static_cast<HandshakeState>(state_); }

  // Called in order with the master's uuid when the client becomes Active;
  // users register by appending.
  std::vector<std::function<void(const std::string& master_uuid)>> mastership_update_callbacks;
  // Called in order when the client forgets its controller.
  std::vector<std::function<void()>> reset_callbacks;

 private:
  class VersionObserver;
  class MastershipObserver;

  void GetStub();
  void OnStub(const std::string& uuid, uint32_t connection_id, std::optional<Stub> stub, bool created);
  void ExchangeVersion();
  void GetMaster();
  void OnMasterResponse(const quorix::zyn::handshake::MastershipResponseMsg& response);
  // A handshake call ended with `status`: anything but success and a lost
  // connection moves to the next controller.
  void OnCallStatus(int32_t code);
  void MoveToNextCcp();
  void CallMastershipUpdateCallbacks();
  void ScheduleDelayStart();
  void ResetHandshake(std::optional<rpc::CloseReason> reason);
  void SetCcpInfo(const std::string& uuid, const zyn::net::Endpoint& endpoint);
  void WriteCcpSessionState(const std::string& uuid, uint32_t state, std::optional<uint32_t> reason);
  void ReadSupportedVersions();
  void OnConnectionUp(const std::string& uuid, const zyn::net::Endpoint& endpoint, uint32_t connection_id);
  void OnConnectionDown(const std::string& uuid, const zyn::net::Endpoint& endpoint, uint32_t connection_id,
                        rpc::CloseReason reason);
  void OnConnectionFailed(const std::string& uuid, const zyn::net::Endpoint& endpoint, uint32_t connection_id,
                          rpc::ConnectionKeeper::FailureReason reason);
  void SetTnUuid(const std::string& uuid);
  void ResendCcpSessionMsg(bool up);
  rpc::ClientContext CallContext() const;

  rpc::AsioZynRpcProvider& rpc_;
  TimerFactory& timers_;
  TimerHandle stub_retry_timer_;
  TimerHandle delayed_start_timer_;
  const Timings timings_;
  int32_t stub_retry_budget_;
  std::optional<Stub> stub_;
  boost::shared_ptr<mpa::ControllerConnector> connector_;
  boost::shared_ptr<CavedbClient> cavedb_;
  boost::shared_ptr<ControllerConfig> config_;
  std::string uuid_;
  zyn::net::Endpoint endpoint_;
  std::string client_name_;
  std::string node_uuid_;
  uint32_t connection_id_ = 0;
  uint32_t state_ = VersionMastershipHandshakeClientV2::Starting;
  std::function<void()> connection_down_hook_;
  SupportedVersions versions_;
};

}  // namespace zyn::ZynProxy
