// zyn::mpa::MessagingClientService: the service through which the
// management plane calls the node (quorix.zyn.messaging.MessagingClientService):
// configuration updates, heartbeats, reassignment hints, pings, and the
// unified envelope that carries any of them and the client-certificate
// update. It owns heartbeat supervision.
//
// Callers are judged by the connection a call arrives on, never by the
// client id they set themselves (that only goes into the log lines):
// configuration updates and heartbeats are taken only on the connection of
// the current master's hub, hints on the connection of any hub of the
// cluster, certificate updates (which carry the node's private key) only on
// a hub connection whose TLS peer was verified, pings from anyone. A call on
// any other connection (the local stub-forwarding listener, a stranger, a
// plain-TCP hub for certificate updates) is refused with PERMISSION_DENIED
// beside its error line. Every other call that is not served ends too:
// FAILED_PRECONDITION for a unified heartbeat while supervision is off,
// UNAVAILABLE once the engine is gone, INVALID_ARGUMENT for a heartbeat
// without its ids or a unified message of no known type. No call stays open.
//
// Registered on the main provider; every handler runs on the main loop and
// holds the engine for its duration (a gone engine is logged). Owned by the
// engine by shared pointer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "proxy/mpa/heartbeat_manager.h"
#include "proxy/mpa/security_context_update_handler.h"
#include "quorix/zyn/messaging/messaging.zyn.h"

namespace zyn::mpa {

class EngineView;

class MessagingClientService : public quorix::zyn::messaging::MessagingClientService::Service {
 public:
  using ConfigurationMsg = quorix::zyn::messaging::ConfigurationMsg;
  using GenericMsg = quorix::zyn::messaging::GenericUnifiedMsg;

  MessagingClientService(boost::weak_ptr<EngineView> engine, TimerFactory& timers, ConfigHashRecord* config_hash,
                         MpaNodeInfo* node_info,
                         boost::shared_ptr<SecurityContextUpdateHandler> security_context_handler,
                         const monitoring::EventSource::Options* alarm_options = nullptr);

  void StartHeartbeatMonitoring(uint32_t interval_ms);
  void StopHeartbeatMonitoring();
  void ClearMpConnectionAlarm();
  const boost::shared_ptr<HeartbeatManager>& heartbeat_manager() const { return heartbeat_manager_; }

  rpc::Status MessagingConfigurationUpdated(const rpc::ServerContext& context, const ConfigurationMsg& request,
                                            rpc::Responder<quorix::zyn::VoidMsg> responder) override;
  rpc::Status Heartbeat(const rpc::ServerContext& context, const quorix::zyn::messaging::HeartbeatMsg& request,
                        rpc::Responder<quorix::zyn::messaging::HeartbeatResponseMsg> responder) override;
  rpc::Status ReassignHint(const rpc::ServerContext& context, const quorix::zyn::messaging::ReassignHintMsg& request,
                           rpc::Responder<quorix::zyn::VoidMsg> responder) override;
  rpc::Status Ping(const rpc::ServerContext& context, const quorix::zyn::messaging::PingRequestMsg& request,
                   rpc::Responder<quorix::zyn::messaging::PingResponseMsg> responder) override;
  rpc::Status GenericUnifiedMsg(const rpc::ServerContext& context, const GenericMsg& request,
                                rpc::Responder<GenericMsg> responder) override;

 private:
  // Whether the call came over the current master hub's connection.
  bool FromMaster(EngineView& engine, const rpc::ServerContext& context) const;
  // Whether the call came over the connection of a hub of the cluster.
  bool FromClusterHub(EngineView& engine, const rpc::ServerContext& context) const;
  // Blacklists the hint's MP and resets the engine; false when the caller
  // is not a hub of the cluster (the MPA0142 line is logged).
  bool ApplyHint(EngineView& engine, const rpc::ServerContext& context,
                 const quorix::zyn::messaging::ReassignHintMsg& hint);

  boost::weak_ptr<EngineView> engine_;
  [[maybe_unused]] ConfigHashRecord* config_hash_;
  [[maybe_unused]] MpaNodeInfo* node_info_;
  boost::shared_ptr<HeartbeatManager> heartbeat_manager_;
  boost::shared_ptr<SecurityContextUpdateHandler> security_context_handler_;
};

}  // namespace zyn::mpa
