/*
 * Tracks up to two controller clients, an active one and, while mastership moves, a passive one,
 * and turns connector events and client reports into the next handshake step. Clients report
 * through OnClientState, which drives normal progress, and OnClientStatus, which handles
 * redirects, failures and retries. Both slots, handover_ and retries_ are shared by nearly all of
 * these paths, so the order in which a slot is emptied, promoted or read decides what is recorded
 * as the CCP session. Init has to run on an object already owned by a boost shared pointer, since
 * it registers weak handlers; later connection events then create the clients.
 */
#include "proxy/ccp/handshake_manager.h"

#include <algorithm>

#include "proto/util/uuid_msg.h"
#include "proxy/ccp/cavedb_client.h"
#include "proxy/ccp/controller_config.h"
#include "proxy/ccp/log.h"
#include "proxy/mpa/util/supported_versions.h"

namespace zyn::ZynProxy {

// These codes and those of FailureReasonToSessionReason do not overlap except for the shared
// fallback 19, so a recorded code also tells a closed connection from one that failed.
// KEEPALIVE_EXPIRED, for example, gives 6.
uint32_t CloseReasonToSessionReason(rpc::CloseReason reason) {
  switch (reason) {
    case rpc::CloseReason::NETWORK_ERROR:
      return 8;
    case rpc::CloseReason::SETTINGS_TIMEOUT:
      return 10;
    case rpc::CloseReason::PROTOCOL_ERROR:
      return 9;
    case rpc::CloseReason::CLOSED_BY_REMOTE:
      return 2;
    case rpc::CloseReason::CLOSED_BY_USER:
      return 3;
    case rpc::CloseReason::SHUTDOWN:
      return 11;
    case rpc::CloseReason::KEEPALIVE_EXPIRED:
      return 6;
    case rpc::CloseReason::KEEPALIVE_ERROR:
      return 5;
    case rpc::CloseReason::ACK_STREAM_TIMEOUT:
      return 1;
    case rpc::CloseReason::STREAM_CONGESTED:
      return 12;
    case rpc::CloseReason::CONNECTION_CONGESTED:
      return 4;
    case rpc::CloseReason::VERSION_NOT_SUPPORTED:
      return 13;
    default:
      return 19;
  }
}

// Used when a connection attempt fails, where there is no CloseReason to map. TIMED_OUT gives 14
// and HOST_UNREACHABLE gives 20.
uint32_t FailureReasonToSessionReason(rpc::ConnectionKeeper::FailureReason reason) {
  switch (reason) {
    case rpc::ConnectionKeeper::TIMED_OUT:
      return 14;
    case rpc::ConnectionKeeper::CONNECTION_REFUSED:
      return 15;
    case rpc::ConnectionKeeper::LOCAL_CERTIFICATE_REJECTED:
      return 16;
    case rpc::ConnectionKeeper::PEER_CERTIFICATE_INVALID:
      return 17;
    case rpc::ConnectionKeeper::HOST_UNREACHABLE:
      return 20;
    case rpc::ConnectionKeeper::TLS_ERROR:
      return 18;
    default:
      return 19;
  }
}

// Counts of 0, 1, 2 and 3 give 0, 100, 200 and 400 ms. A count of 7 doubles up to 6400, which the
// final min cuts to 5000. The loop also ends once the cap is reached, so a very large count can
// neither overflow the delay nor spin for long.
int64_t VersionMastershipHandshakeManager::RetryBackoffMs(uint32_t retries) {
  if (retries == 0) return 0;
  int64_t delay = kFirstBackoffMs;
  for (uint32_t i = 1; i < retries && delay < kRetryWithDelayMs; ++i) delay *= 2;
  return std::min(delay, kRetryWithDelayMs);
}

VersionMastershipHandshakeManager::VersionMastershipHandshakeManager(
    rpc::AsioZynRpcProvider& rpc, TimerFactory& timers, boost::shared_ptr<mpa::ControllerConnector> connector,
    boost::shared_ptr<CavedbClient> cavedb, boost::shared_ptr<ControllerConfig> config, const std::string& tn_uuid)
    : rpc_(rpc),
      timers_(timers),
      connector_(std::move(connector)),
      cavedb_(std::move(cavedb)),
      config_(std::move(config)),
      tn_uuid_(tn_uuid) {}

VersionMastershipHandshakeManager::~VersionMastershipHandshakeManager() { connector_.reset(); }

// The clients are dropped directly rather than through ResetClient, so no session record is
// written and no stub-reset callback runs. The connector is kept until the destructor.
void VersionMastershipHandshakeManager::Stop() {
  retries_.clear();
  active_.reset();
  passive_.reset();
  cavedb_.reset();
}

std::string VersionMastershipHandshakeManager::ToString() const {
  return std::string("VersionMastershipHandshakeManager[active: ") + (active_ ? active_->GetShortId() : "-") +
         " passive: " + (passive_ ? passive_->GetShortId() : "-") + " handover: " + (handover_ ? "true" : "false") +
         "]";
}

#define MGR_LOG(level) ZYN_PROXY_LOG(LibraryLogLevel::level)

bool VersionMastershipHandshakeManager::Init() {
  MGR_LOG(INFO).put("VersionMastershipHandshakeManager:Init");
  // shared_from_this fails unless a boost shared pointer already owns the object, which is why
  // registration happens here and not in the constructor.
  const boost::weak_ptr<VersionMastershipHandshakeManager> weak = shared_from_this();
  mpa::RegisterHandlersWeakly(
      *connector_, weak, mpa::ConnectionModule::CCP, &VersionMastershipHandshakeManager::CCPConnectionUp,
      &VersionMastershipHandshakeManager::OnConnectionDown, &VersionMastershipHandshakeManager::OnConnectionFailed,
      &VersionMastershipHandshakeManager::SetTnUuid);
  connector_->RegisterResendCcpSessionCallback([weak](bool resend) {
    if (auto self = weak.lock()) self->ResendCcpSessionMsg(resend);
  });
  if (cavedb_) {
    // The database client calls back on the main loop.
    cavedb_->RegisterStatusCallback([weak](bool available) {
      // When the store becomes available the current session is written again; a report that it is
      // unavailable does nothing.
      if (auto self = weak.lock()) self->ResendCcpSessionMsg(available);
    });
  } else {
    MGR_LOG(WARNING).put("%s cavedbClient_ is not initialized. Failed to register caveDbClient status cb.",
                         ToString().c_str());
  }
  ReadSupportedVersions();
  return true;
}

void VersionMastershipHandshakeManager::ReadSupportedVersions() {
  util::SupportedVersions read;
  const std::optional<std::string> error = util::ReadSupportedVersions(config_->version_compatibility_file(), read);
  // Whatever was read is taken over even when an error is reported, and the error is only logged.
  // Clients receive this list at construction, so it has to be filled before the first AddClient.
  versions_.assign(read.begin(), read.end());
  if (error) {
    MGR_LOG(WARNING).put("%s Error reading supported versions file: %s", ToString().c_str(), error->c_str());
  }
}

// Both slots are emptied without ResetClient, so stub_reset_callbacks do not run here. Entries in
// retries_ stay, which means a pending retry can still fire; DelayVMH2 then ignores it if the
// controller already has a client.
bool VersionMastershipHandshakeManager::Start() {
  MGR_LOG(INFO).put("%s Start", ToString().c_str());
  handover_ = false;
  WriteCcpSessionState(std::string(), kCcpSessionDown, std::nullopt);
  if (active_) {
    MGR_LOG(INFO).put("%s Start - active vmhv2 is not empty", ToString().c_str());
    active_.reset();
  }
  if (passive_) {
    MGR_LOG(INFO).put("%s Start - passive vmhv2 is not empty", ToString().c_str());
    passive_.reset();
  }
  if (connector_->IsConnectedToCcp(std::string())) {
    MGR_LOG(INFO).put("%s found ccp connection", ToString().c_str());
    std::string uuid;
    zyn::net::Endpoint endpoint;
    connector_->GetCcpInfo(uuid, endpoint);
    const auto id = connection_ids_.find(uuid);
    // The id comes from the last CCPConnectionUp for this controller; 0 stands in when none is
    // recorded.
    if (!uuid.empty()) AddClient(uuid, id == connection_ids_.end() ? 0 : id->second);
  }
  return true;
}

void VersionMastershipHandshakeManager::SetTnUuid(const std::string& uuid) {
  MGR_LOG(INFO).put("%s Set transport node uuid %s", ToString().c_str(), uuid.c_str());
  tn_uuid_ = uuid;
  // A client takes the transport node uuid when it is built, so a new uuid reaches the handshake
  // only by dropping the clients and starting again.
  Start();
}

void VersionMastershipHandshakeManager::CCPConnectionUp(const std::string& uuid, const zyn::net::Endpoint& endpoint,
                                                        uint32_t connection_id) {
  MGR_LOG(INFO).put("%s CCPConnectionUp, uuid %s, endpoint %s", ToString().c_str(), uuid.c_str(),
                    endpoint.uri().c_str());
  connection_ids_[uuid] = connection_id;
  // During a handover the new connection belongs to the next master, so only the passive slot is
  // cleared and the old master keeps serving. Otherwise the new connection replaces the active
  // client. If the active client is already gone during a handover, AddClient puts the new one
  // straight into the active slot.
  if (handover_) {
    passive_.reset();
  } else {
    active_.reset();
  }
  AddClient(uuid, connection_id);
}

// The slot depends only on whether active_ is filled, not on handover_. A caller that wants the
// new client to be active must therefore empty that slot first; an existing passive client is
// replaced.
void VersionMastershipHandshakeManager::AddClient(const std::string& uuid, uint32_t connection_id) {
  const CcpConnectionTimers& timers = config_->ccp_connection_timers();
  auto client = std::make_shared<VersionMastershipHandshakeClientV2>(
      rpc_, timers_, config_, uuid, tn_uuid_, versions_, static_cast<uint32_t>(timers.vmh_start_ack_timeout),
      static_cast<uint32_t>(timers.vmh_stop_ack_timeout), static_cast<uint32_t>(timers.vmh_preparestub_ack_timeout),
      nullptr, nullptr);
  // The manager owns the clients, so a strong pointer in their callbacks would form a cycle and
  // neither side would be freed.
  const boost::weak_ptr<VersionMastershipHandshakeManager> weak = shared_from_this();
  client->SetStateCallback([weak](const std::string& ccp, HandshakeState state) {
    if (auto self = weak.lock()) self->OnClientState(ccp, state);
  });
  client->SetStatusCallback([weak](const std::string& ccp, HandshakeStatus status) {
    if (auto self = weak.lock()) self->OnClientStatus(ccp, status);
  });
  if (active_) {
    passive_ = client;
    MGR_LOG(INFO).put("%s added uuid: %s to passive stub", ToString().c_str(), uuid.c_str());
  } else {
    active_ = client;
    MGR_LOG(INFO).put("%s added uuid: %s to active stub", ToString().c_str(), uuid.c_str());
  }
  // Init comes after the slot is filled, because OnClientState ignores a uuid that matches neither
  // slot. The local pointer keeps the client alive should a callback during Init drop it.
  client->Init(connection_id);
}

bool VersionMastershipHandshakeManager::IsActiveCcp(const std::string& uuid) const {
  return active_ && active_->GetCcpUuid() == uuid;
}

bool VersionMastershipHandshakeManager::IsPassiveCcp(const std::string& uuid) const {
  return passive_ && passive_->GetCcpUuid() == uuid;
}

void VersionMastershipHandshakeManager::OnClientState(const std::string& uuid, HandshakeState state) {
  MGR_LOG(INFO).put("%s ccp (%s) state changed to %s", ToString().c_str(), uuid.c_str(),
                    VersionMastershipHandshakeClientV2::HandshakeStateToString(state));
  // Each branch keeps the client it works on alive while it runs.
  if (IsActiveCcp(uuid)) {
    const auto active = active_;
    switch (state) {
      case VersionMastershipHandshakeClientV2::DataSyncPrepareStubDone:
        WriteCcpSessionState(uuid, kCcpSessionUp, std::nullopt);
        active->Next();
        return;
      case VersionMastershipHandshakeClientV2::DataSyncStopRequest:
        // From here a connection coming up is treated as the new master's, so the flag is set
        // before the connection is requested.
        handover_ = true;
        connector_->Connect(active->GetNewMasterUuid());
        return;
      case VersionMastershipHandshakeClientV2::DataSyncStopDone:
        // The old master has finished stopping, so the new one, held back at
        // DataSyncPrepareStubDone, may go on.
        if (passive_) {
          const auto passive = passive_;
          passive->Next();
        }
        return;
      case VersionMastershipHandshakeClientV2::Active:
        // Attached: the backoff starts over, and a restart pending for a
        // stalled START is no longer wanted.
        retries_.erase(uuid);
        WriteCcpSessionState(uuid, kCcpSessionUp, std::nullopt);
        CallMastershipUpdateCallbacks(uuid);
        return;
      default:
        MGR_LOG(INFO).put("%s invalid state (%s) notified for ccp: %s", ToString().c_str(),
                          VersionMastershipHandshakeClientV2::HandshakeStateToString(state), uuid.c_str());
        return;
    }
  }
  if (IsPassiveCcp(uuid)) {
    const auto passive = passive_;
    switch (state) {
      case VersionMastershipHandshakeClientV2::DataSyncPrepareStubDone:
        WriteCcpSessionState(uuid, kCcpSessionUp, std::nullopt);
        // The new master is ready. If the old one asked to stop, it is advanced first and the
        // passive client waits; the old client's DataSyncStopDone then moves it on. With no old
        // client left there is nothing to wait for, so the passive one is promoted before its
        // step, and its later reports take the active branch.
        if (!active_) {
          PromotePassive();
          passive->Next();
        } else if (active_->GetState() == VersionMastershipHandshakeClientV2::DataSyncStopRequest) {
          const auto active = active_;
          active->Next();
        } else {
          passive->Next();
        }
        return;
      case VersionMastershipHandshakeClientV2::Active:
        retries_.erase(uuid);
        // The flag is cleared before the old controller is closed, so a down event for that
        // connection is handled as an ordinary one. The old client has to leave the active slot
        // before promotion, since DisconnectCcp also runs the stub-reset callbacks, which
        // promotion alone would skip.
        handover_ = false;
        if (active_) DisconnectCcp(active_->GetCcpUuid());
        PromotePassive();
        WriteCcpSessionState(uuid, kCcpSessionUp, std::nullopt);
        CallMastershipUpdateCallbacks(uuid);
        return;
      default:
        MGR_LOG(INFO).put("%s invalid state (%s) notified for ccp uuid: %s", ToString().c_str(),
                          VersionMastershipHandshakeClientV2::HandshakeStateToString(state), uuid.c_str());
        return;
    }
  }
}

void VersionMastershipHandshakeManager::OnClientStatus(const std::string& uuid, HandshakeStatus status) {
  MGR_LOG(INFO).put("%s ccp (%s) status changed to: %s", ToString().c_str(), uuid.c_str(),
                    VersionMastershipHandshakeClientV2::HandshakeStatusToString(status));
  switch (status) {
    case VersionMastershipHandshakeClientV2::NewMaster: {
      // The new master's uuid is copied out before the disconnects below, which drop the client
      // holding it. Suppose A is active, B is passive and B names C: both A and B are closed, the
      // handover ends, and C's connection then fills the empty active slot.
      std::string master;
      if (handover_) {
        if (IsPassiveCcp(uuid)) {
          master = passive_->GetNewMasterUuid();
          if (active_ && master == active_->GetCcpUuid()) {
            MGR_LOG(WARNING).put("%s Received new master %s from the ccp %s is same as old master %s",
                                 ToString().c_str(), master.c_str(), uuid.c_str(), active_->GetCcpUuid().c_str());
          }
        }
        if (active_) DisconnectCcp(active_->GetCcpUuid());
      } else if (active_) {
        master = active_->GetNewMasterUuid();
      }
      handover_ = false;
      DisconnectCcp(uuid);
      connector_->Connect(master);
      return;
    }
    case VersionMastershipHandshakeClientV2::Failure: {
      // Read before DisconnectCcp, which empties the slot and would make this false for every
      // uuid.
      const bool was_active = IsActiveCcp(uuid);
      DisconnectCcp(uuid);
      if (handover_ && was_active) {
        MGR_LOG(INFO).put("%s Disconnected from ccp (%s) and returning, as other ccp connection is avialable",
                          ToString().c_str(), uuid.c_str());
        // The old master failed while the new one was being attached, so the new one takes over.
        // If it already waits at DataSyncPrepareStubDone, the old client's DataSyncStopDone will
        // not come, and it must be advanced here. An earlier state needs no push: its report will
        // reach the active branch. With no passive client yet, the connection already requested
        // will fill the active slot.
        if (passive_) {
          PromotePassive();
          if (active_->GetState() == VersionMastershipHandshakeClientV2::DataSyncPrepareStubDone) {
            const auto active = active_;
            active->Next();
          }
        }
        handover_ = false;
        return;
      }
      // Here the new master failed, so the old one is closed as well and another controller is
      // tried from a clean start.
      if (handover_) HandoverFailure(uuid);
      ConnectToOtherCcp(uuid);
      handover_ = false;
      return;
    }
    case VersionMastershipHandshakeClientV2::RetryOnSameCCP:
    case VersionMastershipHandshakeClientV2::RetryOnSameCCPWithDelay: {
      // Repeated retries of one controller back off, so that a controller
      // that keeps answering wrongly is not asked again at once, forever.
      const uint32_t retries = retries_[uuid].count++;
      // The count is taken before its increment, so the first retry waits 0 ms and the fourth 400
      // ms. Delayed retries and START_ACK timeouts raise the same count, so a later RetryOnSameCCP
      // starts further along the backoff.
      const int64_t delay_ms =
          status == VersionMastershipHandshakeClientV2::RetryOnSameCCP ? RetryBackoffMs(retries) : kRetryWithDelayMs;
      if (handover_) HandoverFailure(uuid);
      handover_ = false;
      // A client whose calls ended with COMMUNICATION_ERROR is kept until
      // the retry: should its connection be going down, the down event
      // still finds it and records the session with the close reason.
      const auto client = ClientOf(uuid);
      const bool stalled = client && client->communication_lost();
      // Only the client is dropped; its connection stays up, which is what lets DelayVMH2 build a
      // new client on it. The local pointer above keeps the old client alive until this case ends.
      if (!stalled) ResetClient(uuid, std::nullopt, true);
      MGR_LOG(INFO).put("%s Retry stub after %d milliseconds for ccp: %s", ToString().c_str(),
                        static_cast<int>(delay_ms), uuid.c_str());
      ScheduleRetry(uuid, delay_ms, stalled ? client : nullptr, false);
      return;
    }
    case VersionMastershipHandshakeClientV2::StartAckTimedOut:
      // In a handover the client that timed out is kept and no retry is armed. If it was the
      // passive one, the old master is closed first so that promotion finds the active slot empty.
      if (handover_) {
        HandoverFailure(uuid);
        if (IsPassiveCcp(uuid)) PromotePassive();
        handover_ = false;
        return;
      }
      // Outside a handover the client is given the delay to catch a late
      // START_ACK, then the controller is tried again from the start.
      if (const auto client = ClientOf(uuid)) {
        ++retries_[uuid].count;
        MGR_LOG(INFO).put("%s Retry stub after %d milliseconds for ccp: %s", ToString().c_str(),
                          static_cast<int>(kRetryWithDelayMs), uuid.c_str());
        ScheduleRetry(uuid, kRetryWithDelayMs, client, true);
      }
      return;
    case VersionMastershipHandshakeClientV2::Success:
    case VersionMastershipHandshakeClientV2::Unknown:
      return;
  }
}

std::shared_ptr<VersionMastershipHandshakeClientV2> VersionMastershipHandshakeManager::ClientOf(
    const std::string& uuid) const {
  if (IsActiveCcp(uuid)) return active_;
  if (IsPassiveCcp(uuid)) return passive_;
  return nullptr;
}

void VersionMastershipHandshakeManager::ScheduleRetry(
    const std::string& uuid, int64_t delay_ms, const std::shared_ptr<VersionMastershipHandshakeClientV2>& stalled,
    bool unless_active) {
  Retry& retry = retries_[uuid];
  // Held weakly, so a pending retry does not prolong the life of a client that is dropped or
  // replaced in the meantime.
  retry.stalled = stalled;
  retry.unless_active = unless_active;
  const boost::weak_ptr<VersionMastershipHandshakeManager> weak = shared_from_this();
  // The delay is converted at 1,000,000 units per millisecond, so 5000 ms becomes 5,000,000,000.
  retry.timer = timers_.Schedule(delay_ms * 1000000LL, [weak, uuid] {
    if (auto self = weak.lock()) self->DelayVMH2(uuid);
  });
}

// The retry entry is kept with its count, so the backoff goes on growing until the client reaches
// Active, which erases it. If the connection is gone by now nothing is started, and the next
// CCPConnectionUp creates the client.
void VersionMastershipHandshakeManager::DelayVMH2(const std::string& uuid) {
  MGR_LOG(INFO).put("%s DelayVMH2 called", ToString().c_str());
  std::shared_ptr<VersionMastershipHandshakeClientV2> stalled;
  bool unless_active = false;
  const auto retry = retries_.find(uuid);
  if (retry != retries_.end()) {
    stalled = retry->second.stalled.lock();
    unless_active = retry->second.unless_active;
    retry->second.stalled.reset();
    retry->second.timer.reset();
  }
  // Comparing with ClientOf guards against restarting a newer client that has taken the same
  // controller's slot since the retry was armed.
  if (stalled && stalled == ClientOf(uuid) &&
      !(unless_active && stalled->GetState() == VersionMastershipHandshakeClientV2::Active)) {
    // The stalled client gives up on this attempt: the session is recorded
    // down and the controller is tried again from the start.
    MGR_LOG(INFO).put("%s Restarting the stalled handshake for ccp: %s", ToString().c_str(), uuid.c_str());
    ResetClient(uuid, std::nullopt);
  }
  if (IsActiveCcp(uuid) || IsPassiveCcp(uuid)) {
    MGR_LOG(INFO).put("%s Stub is already avialable for uid: %s, ignoring", ToString().c_str(), uuid.c_str());
    return;
  }
  if (connector_->IsConnectedToCcp(uuid)) {
    MGR_LOG(INFO).put("%s found connection for ccp: %s", ToString().c_str(), uuid.c_str());
    const auto id = connection_ids_.find(uuid);
    AddClient(uuid, id == connection_ids_.end() ? 0 : id->second);
  }
}

// Takes the first configured controller that is neither the failed one nor listed in the
// connector's states. With A, B and C configured, A failed and B listed, C is chosen; if none
// qualifies, A is tried again.
void VersionMastershipHandshakeManager::ConnectToOtherCcp(std::string failed_uuid) {
  mpa::CcpConnectionStates states;
  connector_->GetCcpConnectionStates(states);
  std::string pick = failed_uuid;
  for (const std::string& uuid : config_->GetCcpUuidList()) {
    if (uuid != failed_uuid && states.find(uuid) == states.end()) {
      pick = uuid;
      break;
    }
  }
  connector_->Connect(pick);
}

void VersionMastershipHandshakeManager::DisconnectCcp(std::string uuid) {
  MGR_LOG(INFO).put("%s disconnecting ccp: %s", ToString().c_str(), uuid.c_str());
  // The client is dropped before the connection, so a later down event finds no client and does
  // not overwrite this record with its own reason.
  ResetClient(uuid, std::nullopt);
  connector_->Disconnect(uuid);
}

// Has an effect only when the failing controller is not the active one; a failure of the active
// client itself is left to the caller.
void VersionMastershipHandshakeManager::HandoverFailure(std::string uuid) {
  if (!active_ || active_->GetCcpUuid() == uuid) return;
  MGR_LOG(INFO).put("%s Failure on new (passive) ccp (%s), so closing old (active) ccp (%s)", ToString().c_str(),
                    uuid.c_str(), active_->GetCcpUuid().c_str());
  DisconnectCcp(active_->GetCcpUuid());
}

void VersionMastershipHandshakeManager::ResetClient(std::string uuid, std::optional<uint32_t> reason,
                                                    bool unless_unchanged) {
  if (IsActiveCcp(uuid)) {
    MGR_LOG(INFO).put("%s Resetting active stub: %s", ToString().c_str(), uuid.c_str());
    // Once the passive client is past DataSyncPrepareStub, the session has been recorded as up for
    // the new master, and a down record for the old one would overwrite it. The comparison relies
    // on the declared order of the handshake states.
    if (!passive_ || passive_->GetState() <= VersionMastershipHandshakeClientV2::DataSyncPrepareStub) {
      WriteCcpSessionState(uuid, kCcpSessionDown, reason, unless_unchanged);
    }
    active_.reset();
    // The slot is already empty when listeners run. Dropping a passive client does not notify
    // them.
    for (const auto& callback : stub_reset_callbacks) callback();
    return;
  }
  if (IsPassiveCcp(uuid)) {
    MGR_LOG(INFO).put("%s Resetting passive stub: %s", ToString().c_str(), uuid.c_str());
    // The mirror of the active case: before this point the recorded session still describes the
    // old master, so losing the passive client must not mark it down.
    if (passive_->GetState() > VersionMastershipHandshakeClientV2::DataSyncPrepareStub) {
      WriteCcpSessionState(uuid, kCcpSessionDown, reason, unless_unchanged);
    }
    passive_.reset();
    return;
  }
  MGR_LOG(DEBUG).put("%s Reset ccp uuid is not found: %s", ToString().c_str(), uuid.c_str());
}

// Whatever active_ held is released without callbacks or a session record, and with no passive
// client active_ ends up empty. Callers deal with the old client and check passive_ where that
// matters.
void VersionMastershipHandshakeManager::PromotePassive() {
  active_ = std::move(passive_);
  passive_.reset();
}

void VersionMastershipHandshakeManager::OnConnectionDown(const std::string& uuid, const zyn::net::Endpoint& endpoint,
                                                         uint32_t, rpc::CloseReason reason) {
  ZYN_PROXY_LOG(LibraryLogLevel::ERROR)
      .tag("PRX0304")
      .put("%s connection down, uuid %s, endpoint %s, reason %d", ToString().c_str(), uuid.c_str(),
           endpoint.uri().c_str(), static_cast<int>(reason));
  connection_ids_.erase(uuid);
  const uint32_t code = CloseReasonToSessionReason(reason);
  if (!handover_) {
    ResetClient(uuid, code);
    return;
  }
  const bool was_active = IsActiveCcp(uuid);
  // The old client is reset while the passive one still fills its slot, so its state decides which
  // of the two resets writes the down record. If the passive client was past DataSyncPrepareStub,
  // only its own reset writes, with the close code; otherwise only the old client's does, with
  // reason 0.
  HandoverFailure(uuid);
  ResetClient(uuid, code);
  if (was_active) {
    DisconnectCcp(uuid);
    if (passive_) {
      PromotePassive();
      // As after a failure of the active client, a new master waiting for the old one to stop has
      // to be advanced here.
      if (active_->GetState() == VersionMastershipHandshakeClientV2::DataSyncPrepareStubDone) {
        const auto active = active_;
        active->Next();
      }
    }
  }
  handover_ = false;
}

void VersionMastershipHandshakeManager::OnConnectionFailed(const std::string& uuid, const zyn::net::Endpoint&, uint32_t,
                                                           rpc::ConnectionKeeper::FailureReason reason) {
  MGR_LOG(INFO).put("%s connection failed for ccp %s with reason %d", ToString().c_str(), uuid.c_str(),
                    static_cast<int>(reason));
  connection_ids_.erase(uuid);
  // During a handover the old master is closed and its reset writes the record, so the failure
  // code is recorded only outside a handover.
  if (handover_) {
    HandoverFailure(uuid);
  } else {
    WriteCcpSessionState(uuid, kCcpSessionDown, FailureReasonToSessionReason(reason));
  }
  handover_ = false;
}

void VersionMastershipHandshakeManager::ResendCcpSessionMsg(bool resend) {
  if (!resend) return;
  MGR_LOG(DEBUG).put("%s ResendCcpSessionMsg", ToString().c_str());
  // The passive client is checked first because, once its stub is prepared, the session has moved
  // to the new master even though the old client still fills the active slot.
  if (passive_ && passive_->GetState() >= VersionMastershipHandshakeClientV2::DataSyncPrepareStubDone) {
    WriteCcpSessionState(passive_->GetCcpUuid(), kCcpSessionUp, std::nullopt);
  } else if (active_ && active_->GetState() >= VersionMastershipHandshakeClientV2::DataSyncPrepareStubDone) {
    WriteCcpSessionState(active_->GetCcpUuid(), kCcpSessionUp, std::nullopt);
  } else {
    WriteCcpSessionState(std::string(), kCcpSessionDown, std::nullopt);
  }
}

void VersionMastershipHandshakeManager::WriteCcpSessionState(const std::string& uuid, uint32_t state,
                                                             std::optional<uint32_t> reason, bool unless_unchanged) {
  // A missing reason is stored as 0, so it compares equal to an explicit 0.
  auto record = std::make_tuple(uuid, state, reason.value_or(0));
  if (unless_unchanged && last_session_ == record) {
    MGR_LOG(DEBUG).put("%s CCP session of %s unchanged; not rewritten", ToString().c_str(), uuid.c_str());
    return;
  }
  // Updated on every write, not only on guarded ones, so the comparison above is against the
  // latest record whichever path wrote it.
  last_session_ = std::move(record);
  config_->UpdateCcpSessionState(UuidTextToMsgOrNil(uuid), state, reason.value_or(0));
}

void VersionMastershipHandshakeManager::CallMastershipUpdateCallbacks(const std::string& uuid) {
  MGR_LOG(DEBUG).put("%s calling mastership update callbacks", ToString().c_str());
  for (const auto& callback : mastership_update_callbacks) callback(uuid);
}

// Returns a snapshot by value. Should both slots hold the same uuid, the passive client's state is
// the one reported.
std::map<std::string, VersionMastershipHandshakeManager::HandshakeState>
VersionMastershipHandshakeManager::GetCcpUuids() {
  std::map<std::string, HandshakeState> states;
  if (active_) states[active_->GetCcpUuid()] = active_->GetState();
  if (passive_) states[passive_->GetCcpUuid()] = passive_->GetState();
  return states;
}

}  // namespace zyn::ZynProxy
