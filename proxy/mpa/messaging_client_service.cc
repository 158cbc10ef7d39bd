/*
 * Answers the management plane's calls, which arrive either as typed RPCs or as a unified envelope
 * that GenericUnifiedMsg unpacks and dispatches by its object type. Handlers lock the weak engine
 * pointer, match the connection to a hub where the call needs it, and then pass the work to the
 * engine, the heartbeat manager or the security context handler. The outcome travels through the
 * responder, by Complete or Done, while the handler itself returns Ok() even after a refusal. The
 * two routes share the caller checks but differ in what they answer when the engine is gone or
 * supervision is off, so a change to one route does not carry over to the other.
 */
#include "proxy/mpa/messaging_client_service.h"

#include <boost/make_shared.hpp>

#include "proto/util/uuid_msg.h"
#include "proxy/mpa/engine_view.h"
#include "proxy/mpa/log.h"

namespace zyn::mpa {

namespace msg = quorix::zyn::messaging;

namespace {

// Compared for exact equality with the envelope's object_type, so a difference of one character
// makes a message unknown.
constexpr const char* kPing = "com.quorix.zyn.messaging.PingRequestMsg";
constexpr const char* kHeartbeat = "com.quorix.zyn.messaging.HeartbeatMsg";
constexpr const char* kHint = "com.quorix.zyn.messaging.ReassignHintMsg";
constexpr const char* kConfiguration = "com.quorix.zyn.messaging.ConfigurationMsg";
constexpr const char* kSecurityContext = "com.quorix.zyn.messaging.ClientSecurityCtxUpdateRequestMsg";

// Only says that the handler has dealt with the call. What the caller learns is the status or
// reply given to the responder.
rpc::Status Ok() { return rpc::Status(rpc::StatusCode::SUCCESS); }

// The argument must bring its own verb: "reassignment hints are" becomes "reassignment hints are
// accepted only from a hub connection".
rpc::Status Refused(const char* what) {
  return rpc::Status(rpc::StatusCode::PERMISSION_DENIED, std::string(what) + " accepted only from a hub connection");
}

// Used where belonging to the cluster is not enough. The argument brings its verb here too, as in
// "heartbeats are".
rpc::Status RefusedFromNonMaster(const char* what) {
  return rpc::Status(rpc::StatusCode::PERMISSION_DENIED,
                     std::string(what) + " accepted only from the current master's hub connection");
}

// Whether the call came over a TLS connection whose peer presented a
// certificate the handshake verified.
bool PeerVerified(const rpc::ServerContext& context) { return context.peer_authentication().certificate() != nullptr; }

// Replies are nested twice: the typed reply sits in a FrameworkMpUnifiedMsg, whose serialized
// bytes become the payload. This mirrors the request side, where GenericUnifiedMsg parses the
// payload back into a message.
msg::GenericUnifiedMsg Wrap(const msg::FrameworkMpUnifiedMsg& reply) {
  msg::GenericUnifiedMsg generic;
  generic.set_payload(reply.SerializeAsString());
  return generic;
}

}  // namespace

// Both config_hash and node_info are kept as raw pointers here and in the heartbeat manager, so
// their owner must keep them alive as long as either object. node_info is also dereferenced while
// the heartbeat manager is being built and must not be null. The security context handler may be
// null; certificate updates are then answered with success=false. The heartbeat manager has to be
// made as a shared pointer because its Start calls shared_from_this.
MessagingClientService::MessagingClientService(boost::weak_ptr<EngineView> engine, TimerFactory& timers,
                                               ConfigHashRecord* config_hash, MpaNodeInfo* node_info,
                                               boost::shared_ptr<SecurityContextUpdateHandler> security_context_handler,
                                               const monitoring::EventSource::Options* alarm_options)
    : engine_(engine),
      config_hash_(config_hash),
      node_info_(node_info),
      heartbeat_manager_(boost::make_shared<HeartbeatManager>(timers, engine, config_hash, node_info, alarm_options)),
      security_context_handler_(std::move(security_context_handler)) {
  // Descriptors are built lazily; touch the envelopes' before two threads can.
  (void)msg::FrameworkHostUnifiedMsg::descriptor();
  (void)msg::FrameworkMpUnifiedMsg::descriptor();
}

// While supervision runs, a further call changes neither interval nor timer; applying a new
// interval takes a stop first.
void MessagingClientService::StartHeartbeatMonitoring(uint32_t interval_ms) { heartbeat_manager_->Start(interval_ms); }

// Afterwards the two heartbeat routes differ: a unified heartbeat gets FAILED_PRECONDITION, while
// a typed one from the master is still acknowledged but renews no stamp.
void MessagingClientService::StopHeartbeatMonitoring() { heartbeat_manager_->Stop(); }

void MessagingClientService::ClearMpConnectionAlarm() { heartbeat_manager_->ClearMpAlarms(); }

// Resolves the connection id to a hub UUID and asks the engine whether that hub is the master now.
// Nothing is cached, so after a change of master the next call is judged by the new one. An empty
// UUID counts as a connection that belongs to no hub and is rejected before the master test.
bool MessagingClientService::FromMaster(EngineView& engine, const rpc::ServerContext& context) const {
  const std::string hub = engine.GetHubUuidOfConnection(context.connection_id());
  return !hub.empty() && engine.IsCurrentMaster(hub);
}

// The wider check of the two: with hubs A, B and C in the cluster and A the master, a call over
// B's connection passes here and fails in FromMaster.
bool MessagingClientService::FromClusterHub(EngineView& engine, const rpc::ServerContext& context) const {
  const std::string hub = engine.GetHubUuidOfConnection(context.connection_id());
  return !hub.empty() && engine.IsMpInCluster(hub);
}

rpc::Status MessagingClientService::MessagingConfigurationUpdated(const rpc::ServerContext& context,
                                                                  const ConfigurationMsg& request,
                                                                  rpc::Responder<quorix::zyn::VoidMsg> responder) {
  const std::string peer = context.endpoint().uri();
  ZYN_MPA_LOG(zyn::INFO).put("MessagingConfigurationUpdated: Received from endpoint %s client_id %s", peer.c_str(),
                             context.client_id().c_str());
  auto engine = engine_.lock();
  if (!engine) {
    ZYN_MPA_LOG(zyn::INFO).put(
        "MessagingConfigurationUpdated: ForwardingEngine already deleted. Skipping processing configuration update "
        "in the ForwardingEngine.");
    // With the engine gone the update is dropped, yet the call completes as a success with an
    // empty reply.
    responder.Complete(quorix::zyn::VoidMsg());
    return Ok();
  }
  if (!FromMaster(*engine, context)) {
    ZYN_MPA_LOG(zyn::ERROR)
        .tag("errorCode:MPA0142")
        .put("MessagingConfigurationUpdated: ConfigurationMsg received from non master endpoint: %s client_id: %s.",
             peer.c_str(), context.client_id().c_str());
    responder.Done(RefusedFromNonMaster("configuration updates are"));
    return Ok();
  }
  // From here the engine holds the duty to answer: it gets the responder, and this handler must
  // not complete the call as well.
  engine->OnConfigurationUpdated(request, responder);
  return Ok();
}

rpc::Status MessagingClientService::Heartbeat(const rpc::ServerContext& context, const msg::HeartbeatMsg& request,
                                              rpc::Responder<msg::HeartbeatResponseMsg> responder) {
  ZYN_MPA_LOG(zyn::DEBUG).put("MessagingClientService: Heartbeat RPC invoked");
  auto engine = engine_.lock();
  // The master check needs the engine, so it is skipped when the engine is gone. The heartbeat is
  // then acknowledged without reaching the heartbeat manager.
  if (engine && !FromMaster(*engine, context)) {
    ZYN_MPA_LOG(zyn::ERROR)
        .tag("errorCode:MPA0142")
        .put("Heartbeat: Skipping Heartbeat message as it is received from non master endpoint: %s client_id %s.",
             context.endpoint().uri().c_str(), context.client_id().c_str());
    responder.Done(RefusedFromNonMaster("heartbeats are"));
    return Ok();
  }
  if (engine) {
    // A typed heartbeat may lack the hash. It then still renews the stamp, and only the comparison
    // with the stored hash is skipped.
    heartbeat_manager_->HeartbeatCallback(
        request.has_configuration_hash() ? std::optional<std::string>(request.configuration_hash()) : std::nullopt);
  }
  responder.Complete(msg::HeartbeatResponseMsg());
  return Ok();
}

// Shared by the typed and the unified route. It never touches the responder, so on false the
// caller has to send the refusal itself.
bool MessagingClientService::ApplyHint(EngineView& engine, const rpc::ServerContext& context,
                                       const msg::ReassignHintMsg& hint) {
  if (!FromClusterHub(engine, context)) {
    ZYN_MPA_LOG(zyn::ERROR)
        .tag("errorCode:MPA0142")
        .put(
            "MessagingConfigurationUpdated: Skipping updating hint not from the local cluster nodeReassignHint message "
            "received from endpoint: %s client_id: %s.",
            context.endpoint().uri().c_str(), context.client_id().c_str());
    return false;
  }
  // A hint without an MP UUID is not rejected: the text stays empty, the engine is called with it,
  // and the reset is still signalled.
  std::string mp;
  if (hint.has_mp_uuid()) {
    mp = MsgToUuidText(hint.mp_uuid());
    ZYN_MPA_LOG(zyn::INFO).put("ReassignHint: blacklisted MP = %s.", mp.c_str());
  }
  engine.BlacklistMp(mp);
  engine.SignalReset();
  return true;
}

rpc::Status MessagingClientService::ReassignHint(const rpc::ServerContext& context, const msg::ReassignHintMsg& request,
                                                 rpc::Responder<quorix::zyn::VoidMsg> responder) {
  ZYN_MPA_LOG(zyn::INFO).put("ReassignHint: Received from endpoint %s", context.endpoint().uri().c_str());
  if (auto engine = engine_.lock()) {
    if (!ApplyHint(*engine, context, request)) {
      // Done ends the call, so the return must follow; running on would reach Complete below and
      // answer a second time.
      responder.Done(Refused("reassignment hints are"));
      return Ok();
    }
  } else {
    ZYN_MPA_LOG(zyn::INFO).put(
        "ReassignHint: ForwardingEngine already deleted. Skipping updating the hint in the ForwardingEngine.");
  }
  responder.Complete(quorix::zyn::VoidMsg());
  ZYN_MPA_LOG(zyn::INFO).put("ReassignHint: Response Sent");
  return Ok();
}

// Consults neither the connection nor the engine, so it answers even after the engine has gone. It
// shows that the service is reachable, not that the node is forwarding.
rpc::Status MessagingClientService::Ping(const rpc::ServerContext&, const msg::PingRequestMsg&,
                                         rpc::Responder<msg::PingResponseMsg> responder) {
  ZYN_MPA_LOG(zyn::INFO).put("Ping: Received");
  responder.Complete(msg::PingResponseMsg());
  return Ok();
}

rpc::Status MessagingClientService::GenericUnifiedMsg(const rpc::ServerContext& context, const GenericMsg& request,
                                                      rpc::Responder<GenericMsg> responder) {
  msg::FrameworkHostUnifiedMsg unified;
  // Parsing can fail after some fields were filled, so the result has to be kept and tested before
  // the object type is used. An empty type equals none of the constants and falls through to the
  // INVALID_ARGUMENT answer at the end.
  const bool parsed = unified.ParseFromString(request.payload());
  if (parsed) {
    ZYN_MPA_LOG(zyn::DEBUG).put("FrameworkHostUnifiedMsg received in GenericUnifiedMsg");
  }
  // A payload that does not parse is an unknown message, whatever its
  // object type read as.
  const std::string type = parsed ? unified.object_type() : std::string();
  ZYN_MPA_LOG(zyn::DEBUG).put("MessagingClientService: ObjectType of received message: %s", type.c_str());
  const std::string peer = context.endpoint().uri();
  const std::string& client_id = context.client_id();

  if (type == kPing) {
    ZYN_MPA_LOG(zyn::INFO).put(
        "MessagingClientService: Ping message received in  FrameworkUnifiedMsg from endpoint %s client_id %s",
        peer.c_str(), client_id.c_str());
    msg::FrameworkMpUnifiedMsg reply;
    reply.set_object_type("com.quorix.zyn.messaging.PingResponseMsg");
    // Calling the mutable accessor is enough to mark the empty submessage as present in the reply;
    // there is no field to fill.
    reply.mutable_ping_response();
    responder.Complete(Wrap(reply));
    ZYN_MPA_LOG(zyn::INFO).put("MessagingClientService: Ping Response Sent");
    return Ok();
  }
  if (type == kHeartbeat) {
    ZYN_MPA_LOG(zyn::INFO).put(
        "MessagingClientService: Heartbeat message received in FrameworkUnifiedMsg from endpoint: %s client_id: %s",
        peer.c_str(), client_id.c_str());
    // The order of the checks decides which error a caller sees: with supervision off, even a call
    // from a stranger gets FAILED_PRECONDITION and not PERMISSION_DENIED. The flag is read without
    // the manager's lock, so supervision can still stop before the callback below. The callback
    // tests the flag again under the lock, and in that case the heartbeat is answered but not
    // counted.
    if (!heartbeat_manager_->IsMonitoring()) {
      ZYN_MPA_LOG(zyn::ERROR)
          .tag("errorCode:MPA0143")
          .put(
              "Heartbeat: Skipping Heartbeat message as it is received from endpoint %s where hearbeat monitoring is "
              "not On",
              peer.c_str());
      responder.Done(rpc::Status(rpc::StatusCode::FAILED_PRECONDITION, "heartbeat monitoring is not on"));
      return Ok();
    }
    auto engine = engine_.lock();
    if (!engine) {
      ZYN_MPA_LOG(zyn::INFO).put(
          "Heartbeat: ForwardingEngine already deleted. Skipping heartbeat in the ForwardingEngine.");
      // Unlike the typed route, which acknowledges the heartbeat when the engine is gone, this one
      // reports an error.
      responder.Done(rpc::Status(rpc::StatusCode::UNAVAILABLE, "the forwarding engine is gone"));
      return Ok();
    }
    if (!FromMaster(*engine, context)) {
      ZYN_MPA_LOG(zyn::ERROR)
          .tag("errorCode:MPA0142")
          .put("Heartbeat: Skipping Heartbeat message as it is received from non master endpoint: %s client_id %s.",
               peer.c_str(), client_id.c_str());
      responder.Done(RefusedFromNonMaster("heartbeats are"));
      return Ok();
    }
    // If the envelope has no heartbeat submessage, the accessor returns the default instance. Its
    // presence tests all fail, so the case ends in the INVALID_ARGUMENT below without a check of
    // its own.
    const msg::HeartbeatMsg& heartbeat = unified.heartbeat();
    // Stricter than the typed route, where the hash is optional. The test stands before the
    // callback so that an incomplete heartbeat cannot renew the stamp and keep supervision
    // satisfied.
    if (!heartbeat.has_heartbeat_id() || !heartbeat.has_session_id() || !heartbeat.has_configuration_hash()) {
      ZYN_MPA_LOG(zyn::ERROR)
          .tag("errorCode:MPA0111")
          .put("Heartbeat message missing heartbeat_id or session_id or configuration_hash");
      responder.Done(rpc::Status(rpc::StatusCode::INVALID_ARGUMENT,
                                 "heartbeat missing heartbeat_id, session_id or configuration_hash"));
      return Ok();
    }
    heartbeat_manager_->HeartbeatCallback(heartbeat.configuration_hash());
    msg::FrameworkMpUnifiedMsg reply;
    reply.set_object_type("com.quorix.zyn.messaging.HeartbeatResponseMsg");
    // Both ids go back exactly as received, which ties the reply to one heartbeat of one session.
    reply.mutable_heartbeat_response()->set_heartbeat_id(heartbeat.heartbeat_id());
    reply.mutable_heartbeat_response()->set_session_id(heartbeat.session_id());
    responder.Complete(Wrap(reply));
    ZYN_MPA_LOG(zyn::DEBUG).put("MessagingClientService: Heartbeat Response Sent");
    return Ok();
  }
  if (type == kHint) {
    ZYN_MPA_LOG(zyn::INFO).put(
        "MessagingClientService: ReassignHint message received in FrameworkUnifiedMsg from endpoint %s client_id %s",
        peer.c_str(), client_id.c_str());
    // Only a refusal ends the call early. With the engine gone the hint is dropped and the normal
    // response is still sent, as in the typed ReassignHint.
    if (auto engine = engine_.lock()) {
      if (!ApplyHint(*engine, context, unified.reassign_hint())) {
        responder.Done(Refused("reassignment hints are"));
        return Ok();
      }
    } else {
      ZYN_MPA_LOG(zyn::INFO).put(
          "ReassignHint: ForwardingEngine already deleted. Skipping updating the hint in the ForwardingEngine.");
    }
    msg::FrameworkMpUnifiedMsg reply;
    reply.set_object_type("com.quorix.zyn.messaging.ReassignHintResponseMsg");
    reply.mutable_reassign_hint_response();
    responder.Complete(Wrap(reply));
    ZYN_MPA_LOG(zyn::INFO).put("MessagingClientService: ReassignHint Response Sent");
    return Ok();
  }
  if (type == kConfiguration) {
    ZYN_MPA_LOG(zyn::INFO).put(
        "MessagingClientService: ConfigurationMsg message received in FrameworkUnifiedMsg from endpoint: %s",
        peer.c_str());
    auto engine = engine_.lock();
    if (!engine) {
      ZYN_MPA_LOG(zyn::INFO).put(
          "MessagingConfigurationUpdated: ForwardingEngine already deleted. Skipping processing configuration update "
          "in the ForwardingEngine.");
      // This reply is a bare GenericUnifiedMsg with no payload set, not a wrapped
      // FrameworkMpUnifiedMsg like the other replies built here.
      responder.Complete(GenericMsg());
      ZYN_MPA_LOG(zyn::INFO).put("MessagingClientService: ConfigurationUpdated Response Sent");
      return Ok();
    }
    if (!FromMaster(*engine, context)) {
      ZYN_MPA_LOG(zyn::ERROR)
          .tag("errorCode:MPA0142")
          .put(
              "MessagingConfigurationUpdated: Skipping ConfigurationMsg as it is received from non master endpoint: %s "
              "client_id %s.",
              peer.c_str(), client_id.c_str());
      responder.Done(RefusedFromNonMaster("configuration updates are"));
      return Ok();
    }
    // The engine answers through this responder, whose type is the generic message and not the
    // VoidMsg of the typed route; that is why it has a separate entry point.
    engine->OnUnifiedConfigurationUpdated(unified.configuration(), responder);
    return Ok();
  }
  if (type == kSecurityContext) {
    ZYN_MPA_LOG(zyn::INFO).put(
        "MessagingClientService: UpdateSecurityContext message received in FrameworkUnifiedMsg from endpoint: %s",
        peer.c_str());
    auto engine = engine_.lock();
    // A missing engine is treated as a refusal here, not as a success as for hints, because
    // without it the connection cannot be matched to a hub. The caller gets PERMISSION_DENIED in
    // both cases.
    if (!engine || !FromClusterHub(*engine, context)) {
      ZYN_MPA_LOG(zyn::ERROR)
          .tag("errorCode:MPA0142")
          .put(
              "UpdateSecurityContext: Skipping request received from endpoint %s client_id %s: not a hub of the "
              "cluster.",
              peer.c_str(), client_id.c_str());
      responder.Done(Refused("client-certificate updates are"));
      return Ok();
    }
    // The request carries the node's new private key, and a commit puts a
    // certificate in use: only a hub whose peer the TLS handshake verified
    // may send it. A plain-TCP hub keeps every other call.
    if (!PeerVerified(context)) {
      ZYN_MPA_LOG(zyn::ERROR)
          .tag("errorCode:MPA0142")
          .put(
              "UpdateSecurityContext: Refusing request received from endpoint %s client_id %s: the hub connection is "
              "not TLS with a verified peer.",
              peer.c_str(), client_id.c_str());
      responder.Done(rpc::Status(rpc::StatusCode::PERMISSION_DENIED,
                                 "client-certificate updates are accepted only from a hub connection over TLS"));
      return Ok();
    }
    if (security_context_handler_) {
      // The handler takes over the responder and with it the duty to answer, so nothing may
      // complete the call after this.
      security_context_handler_->HandleRequest(unified.client_security_ctx_update_request(), responder);
      return Ok();
    }
    ZYN_MPA_LOG(zyn::WARNING).put("UpdateSecurityContext not supported for this client.");
    msg::FrameworkMpUnifiedMsg reply;
    reply.set_object_type("com.quorix.zyn.messaging.ClientSecurityCtxUpdateResponseMsg");
    // The call itself completes normally and the failure is carried inside the reply, so a sender
    // has to read the success field and not just the RPC status.
    reply.mutable_client_security_ctx_update_response()->set_success(false);
    reply.mutable_client_security_ctx_update_response()->set_error("UpdateSecurityContext not supported for client");
    responder.Complete(Wrap(reply));
    return Ok();
  }
  ZYN_MPA_LOG(zyn::ERROR).tag("errorCode:MPA0140").put("MessagingClientService: Unknown message received");
  // Reached by payloads that did not parse and by types that match none of the constants. Done is
  // still needed, or the call would stay open.
  responder.Done(rpc::Status(rpc::StatusCode::INVALID_ARGUMENT, "unknown unified message"));
  return Ok();
}

}  // namespace zyn::mpa
