/*
 * Takes a controller connection through stub creation, version exchange and mastership query, each
 * step started by the callback of the one before. OnConnectionUp or Start enters at GetStub;
 * OnStub, the version response and OnMasterResponse carry it on. uuid_, connection_id_ and state_
 * describe the current attempt, and a stub request carries copies of the first two so that a late
 * result can be recognised. Trouble leads to another stub request, a delayed Start or the next
 * controller, and a controller is given up through ResetHandshake.
 */
#include "proxy/ccp/handshake_client.h"

#include <cstdlib>

#include "proto/util/message_text.h"
#include "proto/util/uuid_msg.h"
#include "proxy/ccp/cavedb_client.h"
#include "proxy/ccp/controller_config.h"
#include "proxy/ccp/handshake_manager.h"
#include "proxy/ccp/log.h"
#include "proxy/mpa/util/supported_versions.h"
#include "rpc/stubs/stub_factory.h"
#include "rpc/transport/asio_zyn_rpc_provider.h"

namespace zyn::ZynProxy {

namespace hs = quorix::zyn::handshake;

namespace {

// The two session states passed to UpdateCcpSessionState. There is none for a handshake in
// progress: ResendCcpSessionMsg reports everything short of Active as down.
constexpr uint32_t kSessionUp = 1;
constexpr uint32_t kSessionDown = 2;

// True for a final status that gives up on the controller. SUCCESS needs no action because the
// response was already handled in Next, and COMMUNICATION_ERROR is left to the connection events
// or the delayed restart.
bool MovesOn(int32_t code) {
  return code != static_cast<int32_t>(rpc::StatusCode::SUCCESS) &&
         code != static_cast<int32_t>(rpc::StatusCode::COMMUNICATION_ERROR);
}

bool IsCommunicationError(int32_t code) { return code == static_cast<int32_t>(rpc::StatusCode::COMMUNICATION_ERROR); }

}  // namespace

#define VMH_LOG(level) ZYN_PROXY_LOG(LibraryLogLevel::level)

// The observers own themselves until the call's final status and hold the
// client weakly.
class VersionMastershipHandshakeClient::VersionObserver final
    : public rpc::CallObserver<hs::VersionExchangeResponseMsg> {
 public:
  explicit VersionObserver(boost::weak_ptr<VersionMastershipHandshakeClient> client) : client_(std::move(client)) {}
  void Next(const hs::VersionExchangeResponseMsg& response) override {
    // The locked pointer keeps the client alive until Next returns, even if the work below makes
    // its owner let go of it.
    auto client = client_.lock();
    if (!client) {
      VMH_LOG(INFO).put("VersionMastershipHandshakeClient: already destroyed, ignoring VersionResponse");
      return;
    }
    VMH_LOG(INFO).put("VersionMastershipHandshakeClient: received VersionResponse %s",
                      zyn::proto::ToString(response).c_str());
    // The arrival of a response is what starts the mastership query. A call that ends without one
    // reaches the client through CallStatus alone.
    client->GetMaster();
  }
  void CallStatus(const rpc::Status& status) override {
    if (auto client = client_.lock()) {
      VMH_LOG(INFO).put("VersionMastershipHandshakeClient: received CallStatus %s", status.ToString().c_str());
      client->OnCallStatus(status.code);
    } else {
      VMH_LOG(INFO).put("VersionMastershipHandshakeClient: already destroyed, ignoring Version CallStatus %s",
                        status.ToString().c_str());
    }
    // The final status ends the observer's life whether or not the client still exists, so nothing
    // may touch the observer after this.
    delete this;
  }

 private:
  boost::weak_ptr<VersionMastershipHandshakeClient> client_;
};

class VersionMastershipHandshakeClient::MastershipObserver final : public rpc::CallObserver<hs::MastershipResponseMsg> {
 public:
  explicit MastershipObserver(boost::weak_ptr<VersionMastershipHandshakeClient> client) : client_(std::move(client)) {}
  void Next(const hs::MastershipResponseMsg& response) override {
    auto client = client_.lock();
    if (!client) {
      VMH_LOG(INFO).put("VersionMastershipHandshakeClient: already destroyed, ignoring MasterResponse");
      return;
    }
    // OnMasterResponse may drop the stub this call was made on. The observer stays valid then, as
    // it is deleted only when CallStatus arrives.
    client->OnMasterResponse(response);
  }
  void CallStatus(const rpc::Status& status) override {
    if (auto client = client_.lock()) {
      VMH_LOG(INFO).put("VersionMastershipHandshakeClient: received MasterResponse CallStatus %s",
                        status.ToString().c_str());
      client->OnCallStatus(status.code);
    } else {
      VMH_LOG(INFO).put("VersionMastershipHandshakeClient: already destroyed, ignoring Mastership CallStatus %s",
                        status.ToString().c_str());
    }
    delete this;
  }

 private:
  boost::weak_ptr<VersionMastershipHandshakeClient> client_;
};

VersionMastershipHandshakeClient::VersionMastershipHandshakeClient(
    rpc::AsioZynRpcProvider& rpc, TimerFactory& timers, boost::shared_ptr<mpa::ControllerConnector> connector,
    boost::shared_ptr<CavedbClient> cavedb, boost::shared_ptr<ControllerConfig> config, const std::string& client_name,
    const std::string& node_uuid, std::function<void()> connection_down_hook, Timings timings)
    : rpc_(rpc),
      timers_(timers),
      timings_(timings),
      stub_retry_budget_(timings.stub_retries),
      connector_(std::move(connector)),
      cavedb_(std::move(cavedb)),
      config_(std::move(config)),
      endpoint_(""),
      client_name_(client_name),
      node_uuid_(node_uuid),
      connection_down_hook_(std::move(connection_down_hook)) {}

// Needs the client to be held by a boost shared pointer already, since shared_from_this cannot
// work in the constructor. Call it once: a second call would append the connector callbacks and
// the versions again.
bool VersionMastershipHandshakeClient::Init() {
  const boost::weak_ptr<VersionMastershipHandshakeClient> weak = shared_from_this();
  mpa::RegisterHandlersWeakly(
      *connector_, weak, mpa::ConnectionModule::CCP, &VersionMastershipHandshakeClient::OnConnectionUp,
      &VersionMastershipHandshakeClient::OnConnectionDown, &VersionMastershipHandshakeClient::OnConnectionFailed,
      &VersionMastershipHandshakeClient::SetTnUuid);
  // Without a store client the handshake still runs and Init still returns true; only the rewrite
  // of the session record when the store comes back is lost.
  if (cavedb_) {
    cavedb_->RegisterStatusCallback([weak](bool up) {
      if (auto self = weak.lock()) self->ResendCcpSessionMsg(up);
    });
  } else {
    VMH_LOG(ERROR).put(
        "VersionMastershipHandshakeClient: cavedbClient_ is not initialized.                            Failed to "
        "register caveDbClient status cb.");
  }
  ReadSupportedVersions();
  return true;
}

void VersionMastershipHandshakeClient::ReadSupportedVersions() {
  util::SupportedVersions read;
  const std::optional<std::string> error = util::ReadSupportedVersions(config_->version_compatibility_file(), read);
  // Versions that were read before an error are kept, so a partly readable file still contributes
  // to the request and the error is only logged.
  versions_.insert(versions_.end(), read.begin(), read.end());
  if (error) {
    VMH_LOG(WARNING).put("Error reading supported versions file: %s", error->c_str());
  }
}

void VersionMastershipHandshakeClient::Stop() {
  if (stub_retry_timer_) stub_retry_timer_->Cancel();
  if (delayed_start_timer_) delayed_start_timer_->Cancel();
  stub_retry_timer_.reset();
  delayed_start_timer_.reset();
  stub_.reset();
  cavedb_.reset();
}

bool VersionMastershipHandshakeClient::Start() {
  state_ = VersionMastershipHandshakeClientV2::Starting;
  if (delayed_start_timer_) {
    VMH_LOG(INFO).put("VersionMastershipHandshakeClient::Start - delay start cancel...");
    delayed_start_timer_->Cancel();
    delayed_start_timer_.reset();
  }
  // A stub means a handshake is under way or finished, so it is given up before a new one begins.
  // Without a stub, the reset callbacks and the session record are left alone.
  if (stub_) ResetHandshake(std::nullopt);
  // With no connection up, nothing more happens here and the next OnConnectionUp carries on.
  // Otherwise SetCcpInfo must come before GetStub, which builds the stub address from uuid_.
  if (connector_->IsConnectedToCcp(std::string())) {
    std::string uuid;
    zyn::net::Endpoint endpoint;
    connector_->GetCcpInfo(uuid, endpoint);
    SetCcpInfo(uuid, endpoint);
    GetStub();
  }
  return true;
}

void VersionMastershipHandshakeClient::OnConnectionUp(const std::string& uuid, const zyn::net::Endpoint& endpoint,
                                                      uint32_t connection_id) {
  // Must be set before GetStub, which pins the stub request to this id and hands a copy to the
  // callback.
  connection_id_ = connection_id;
  state_ = VersionMastershipHandshakeClientV2::Starting;
  VMH_LOG(INFO).put("VersionMastershipHandshakeClient: connection up, uuid %s, endpoint %s", uuid.c_str(),
                    endpoint.uri().c_str());
  // With no current controller, the new one is recorded as down until it confirms mastership.
  // After a redirect uuid_ already names the master, so this write is skipped.
  if (uuid_.empty()) WriteCcpSessionState(uuid, kSessionDown, std::nullopt);
  // A retry still pending for the connection before would ask a second
  // time for this one.
  stub_retry_timer_.reset();
  SetCcpInfo(uuid, endpoint);
  GetStub();
}

void VersionMastershipHandshakeClient::OnConnectionDown(const std::string& uuid, const zyn::net::Endpoint& endpoint,
                                                        uint32_t, rpc::CloseReason reason) {
  if (delayed_start_timer_) {
    VMH_LOG(INFO).put("VersionMastershipHandshakeClient::OnConnectionDown - delay start cancel...");
    delayed_start_timer_->Cancel();
    delayed_start_timer_.reset();
  }
  connection_id_ = 0;
  // Leaving GettingMaster before the reset below matters: ResetHandshake writes no session record
  // in that state, so a connection lost during the mastership query would go unrecorded together
  // with its close reason.
  state_ = VersionMastershipHandshakeClientV2::Starting;
  VMH_LOG(ERROR).tag("PRX0304").put(
      "VersionMastershipHandshakeClient: connection down, uuid %s, endpoint %s, reason %d", uuid.c_str(),
      endpoint.uri().c_str(), static_cast<int>(reason));
  // Only the loss of the current controller resets the handshake and runs the hook. When the
  // client itself moves away, uuid_ is cleared or replaced before the disconnect, so the old
  // connection's down event does not match here.
  if (uuid == uuid_ && endpoint.uri() == endpoint_.uri()) {
    ResetHandshake(reason);
    if (connection_down_hook_) connection_down_hook_();
  }
}

void VersionMastershipHandshakeClient::OnConnectionFailed(const std::string& uuid, const zyn::net::Endpoint&, uint32_t,
                                                          rpc::ConnectionKeeper::FailureReason reason) {
  VMH_LOG(INFO).put("VersionMastershipHandshakeClient::OnConnectionFailed reason %d", static_cast<int>(reason));
  // Only the session record changes. The uuid comes from the event because the attempt that failed
  // need not be for the current controller.
  WriteCcpSessionState(uuid, kSessionDown, FailureReasonToSessionReason(reason));
}

void VersionMastershipHandshakeClient::SetTnUuid(const std::string& uuid) {
  VMH_LOG(INFO).put("VersionMastershipHandshakeClient: Set transport node uuid %s", uuid.c_str());
  // The name identifies the client in stub creation and call contexts, while node_uuid_ goes into
  // the request messages. Both must change before Start, so that the new handshake runs entirely
  // under the new identity.
  client_name_ = uuid;
  node_uuid_ = uuid;
  Start();
}

// Writes the current session state again when the store client reports up, for example 1 when
// Active and 2 while still waiting for a stub. A down report is ignored.
void VersionMastershipHandshakeClient::ResendCcpSessionMsg(bool up) {
  if (!up) return;
  VMH_LOG(DEBUG).put("VersionMastershipHandshakeClient: ResendCcpSessionMsg");
  WriteCcpSessionState(uuid_, state_ == VersionMastershipHandshakeClientV2::Active ? kSessionUp : kSessionDown,
                       std::nullopt);
}

// Built anew for each handshake call, so a name changed by SetTnUuid applies from the next call
// on.
rpc::ClientContext VersionMastershipHandshakeClient::CallContext() const {
  rpc::ClientContext context;
  context.set_client_id(client_name_);
  return context;
}

void VersionMastershipHandshakeClient::GetStub() {
  state_ = VersionMastershipHandshakeClientV2::RequestingStub;
  if (stub_) {
    stub_.reset();
    VMH_LOG(WARNING).put("VersionMastershipHandshakeClient: Called GetStub() when stub already exists");
  }
  const boost::weak_ptr<VersionMastershipHandshakeClient> weak = shared_from_this();
  // Copies of what this request is for. The members may have changed by the time the callback
  // runs, and OnStub compares the two to tell a current stub from an outdated one.
  const std::string uuid = uuid_;
  const uint32_t connection_id = connection_id_;
  auto on_stub = [weak, uuid, connection_id](std::optional<Stub> stub, rpc::StubCreationStatus status) {
    if (auto self = weak.lock()) self->OnStub(uuid, connection_id, std::move(stub), status == rpc::CREATED);
  };
  // On the connection the connector reported up (0: none known, the uuid
  // resolves), so that no other peer announcing the controller's uuid
  // answers in its place.
  rpc::ClientContext context;
  context.set_connection_id(connection_id_);
  rpc_.stub_factory().CreateStub<Stub>(client_name_, "zyn://" + uuid_, context, zyn::RetryPolicy(1, 1, 1.0, 0),
                                       timings_.stub_timeout_ms, std::move(on_stub));
}

void VersionMastershipHandshakeClient::OnStub(const std::string& uuid, uint32_t connection_id, std::optional<Stub> stub,
                                              bool created) {
  if (!created || !stub) {
    // The budget is lowered before the test, so with 300 the first 299 failures each schedule a
    // retry and the 300th moves to another controller.
    --stub_retry_budget_;
    if (stub_retry_budget_ > 0) {
      VMH_LOG(ERROR).tag("PRX0305").put("VersionMastershipHandshakeClient: stub failed, retrying");
      const boost::weak_ptr<VersionMastershipHandshakeClient> weak = shared_from_this();
      // Milliseconds are turned into nanoseconds: 1000 ms becomes 1,000,000,000. The handle is
      // kept so that a new connection, a reset or Stop can drop the pending retry.
      stub_retry_timer_ = timers_.Schedule(timings_.stub_retry_ms * 1000000LL, [weak] {
        if (auto self = weak.lock()) self->GetStub();
      });
      return;
    }
    VMH_LOG(INFO).put("VersionMastershipHandshakeClient: stub retries expired, connecting to different CCP");
    // Refilled before the move, so that the next controller gets the full number of attempts.
    stub_retry_budget_ = timings_.stub_retries;
    MoveToNextCcp();
    state_ = VersionMastershipHandshakeClientV2::Starting;
    return;
  }
  // An outdated stub is dropped without a retry, because OnConnectionUp of the newer connection
  // makes its own request. After a connection loss the current id is 0, so a stub pinned to the
  // lost connection ends here too.
  if (connection_id != connection_id_) {
    VMH_LOG(INFO).put(
        "VersionMastershipHandshakeClient: Got stub from outdated connection id %u, ignore it. Current connection "
        "Id: %u",
        connection_id, connection_id_);
    return;
  }
  // The connection is the same but the client now expects another controller. No event would
  // trigger a new request in this case, so it is made here.
  if (uuid != uuid_) {
    VMH_LOG(DEBUG).put(
        "VersionMastershipHandshakeClient: Got stub for %s, while expecting for %s. Retrying to get stub for expected "
        "uuid.",
        uuid.c_str(), uuid_.c_str());
    GetStub();
    return;
  }
  VMH_LOG(INFO).put("VersionMastershipHandshakeClient:Stub callback got SUCCESS status, uuid: %s, connection ID: %u",
                    uuid.c_str(), connection_id);
  // A success restores the full budget, so only failures since the last stub or the last move
  // count together.
  stub_retry_budget_ = timings_.stub_retries;
  stub_ = std::move(stub);
  VMH_LOG(INFO).put("VersionMastershipHandshakeClient: created stub successfully");
  ExchangeVersion();
}

void VersionMastershipHandshakeClient::ExchangeVersion() {
  state_ = VersionMastershipHandshakeClientV2::CheckingVersion;
  const hs::VersionExchangeRequestMsg request = MakeVersionExchangeRequest(node_uuid_, versions_);
  VMH_LOG(INFO).put("VersionMastershipHandshakeClient: version rpc sending %s", zyn::proto::ToString(request).c_str());
  // A missing stub sends the handshake back to Start, which asks for a new one if the connector is
  // connected.
  if (!stub_) {
    Start();
    return;
  }
  auto* observer = new VersionObserver(shared_from_this());
  // A false return means the call did not take the observer over and no CallStatus will delete it,
  // so it is deleted here. After true it must not be touched, as it deletes itself.
  if (!stub_->ExchangeVersion(CallContext(), request, observer)) delete observer;
}

void VersionMastershipHandshakeClient::GetMaster() {
  state_ = VersionMastershipHandshakeClientV2::GettingMaster;
  hs::MastershipRequestMsg request;
  *request.mutable_transport_node() = UuidTextToMsgOrNil(node_uuid_);
  VMH_LOG(INFO).put("VersionMastershipHandshakeClient: mastership rpc query sending %s",
                    zyn::proto::ToString(request).c_str());
  // The version response arrives later than the request, and a reset in between may have dropped
  // the stub. Start then begins again from the connector's present connection.
  if (!stub_) {
    Start();
    return;
  }
  auto* observer = new MastershipObserver(shared_from_this());
  if (!stub_->GetMaster(CallContext(), request, observer)) delete observer;
}

void VersionMastershipHandshakeClient::OnCallStatus(int32_t code) {
  if (IsCommunicationError(code)) {
    // The channel ended. With the connection gone its down event restarts
    // the handshake; with the connection still up nothing would, so the
    // handshake starts over after the delay (a down event meanwhile
    // cancels that).
    if (connection_id_ != 0 && connector_->IsConnectedToCcp(uuid_) && !delayed_start_timer_) {
      VMH_LOG(WARNING).put(
          "VersionMastershipHandshakeClient: call ended with COMMUNICATION_ERROR on a live connection");
      // The controller stays current, so that a down event meanwhile still
      // records its session with the close reason.
      stub_.reset();
      // As the stub is already gone, the later Start skips ResetHandshake and goes straight to a
      // new stub request, without running the reset callbacks.
      ScheduleDelayStart();
    }
    return;
  }
  if (!MovesOn(code)) return;
  VMH_LOG(INFO).put("VersionMastershipHandshakeClient: Trying a different CCP.");
  MoveToNextCcp();
}

void VersionMastershipHandshakeClient::MoveToNextCcp() {
  // ResetHandshake clears uuid_, so the copy is needed for the disconnect and for the round-robin
  // pick. Resetting first also keeps the down event of this disconnect from matching the current
  // controller and resetting a second time.
  const std::string current = uuid_;
  ResetHandshake(std::nullopt);
  connector_->Disconnect(current);
  connector_->Connect(config_->GetNextCcpUuid(current));
}

void VersionMastershipHandshakeClient::OnMasterResponse(const hs::MastershipResponseMsg& response) {
  VMH_LOG(INFO).put("VersionMastershipHandshakeClient: received MasterResponse {\n%s}",
                    zyn::proto::ToString(response).c_str());
  const quorix::zyn::UuidMsg own = UuidTextToMsgOrNil(uuid_);
  const quorix::zyn::UuidMsg& master = response.master();
  // The uuids are compared as two halves in message form, so letter case or other differences in
  // their text cannot matter.
  if (master.high() == own.high() && master.low() == own.low()) {
    CallMastershipUpdateCallbacks();
    return;
  }
  const std::string current = uuid_;
  // The state is still GettingMaster here, so this reset clears the controller and runs the reset
  // callbacks without writing a down record.
  ResetHandshake(std::nullopt);
  const std::string master_text = MsgToUuidText(master);
  std::string endpoint;
  if (config_->IsKnownCcpUuid(master_text, endpoint)) {
    VMH_LOG(INFO).put("Master CCP is - %s. Attempting get new stub.", master_text.c_str());
    connector_->Disconnect(current);
    // Set between the two connector calls: the down event for the old uuid then finds no match,
    // and the up event finds uuid_ filled and skips its initial down record.
    SetCcpInfo(master_text, zyn::net::Endpoint(endpoint));
    connector_->Connect(master_text);
    return;
  }
  std::string joined;
  for (const std::string& uuid : config_->GetCcpUuidList()) joined += (joined.empty() ? "" : ", ") + uuid;
  VMH_LOG(ERROR).tag("PRX0501").put("VersionMastershipHandshakeClient: received MasterResponse UUID {%s} not in {%s}",
                                    master_text.c_str(), joined.c_str());
  // The connection was not closed, so after the delay Start can ask the same controller again, by
  // which time the master or the controller list may have changed.
  ScheduleDelayStart();
}

void VersionMastershipHandshakeClient::CallMastershipUpdateCallbacks() {
  WriteCcpSessionState(uuid_, kSessionUp, std::nullopt);
  VMH_LOG(DEBUG).put("VersionMastershipHandshakeClient: Calling mastership update callbacks");
  // A callback gets its own copy: it may restart the client.
  const std::string master = uuid_;
  const auto self = shared_from_this();
  // A callback must not append to this vector, since growing it would invalidate the running loop.
  // The shared pointer above keeps the client alive even if a callback releases the owner's
  // reference.
  for (const auto& callback : mastership_update_callbacks) callback(master);
  state_ = VersionMastershipHandshakeClientV2::Active;
}

void VersionMastershipHandshakeClient::ScheduleDelayStart() {
  VMH_LOG(INFO).put("VersionMastershipHandshakeClient: Schedule delay start...");
  const boost::weak_ptr<VersionMastershipHandshakeClient> weak = shared_from_this();
  // The default of 5000 ms becomes 5,000,000,000 ns. The weak pointer lets the client be destroyed
  // while the timer is pending, and the timer then does nothing.
  delayed_start_timer_ = timers_.Schedule(timings_.delayed_start_ms * 1000000LL, [weak] {
    if (auto self = weak.lock()) self->Start();
  });
}

void VersionMastershipHandshakeClient::ResetHandshake(std::optional<rpc::CloseReason> reason) {
  // A controller that is dropped during the mastership query gets no down record. In the other
  // states the record is written first, because it needs uuid_, which is cleared below.
  if (state_ != VersionMastershipHandshakeClientV2::GettingMaster) {
    WriteCcpSessionState(uuid_, kSessionDown,
                         reason ? std::optional<uint32_t>(CloseReasonToSessionReason(*reason)) : std::nullopt);
  }
  stub_.reset();
  // A retry left pending would call GetStub after uuid_ has been cleared and ask for a stub
  // without a controller. connection_id_ is kept, as the connection itself may still be up and
  // Start may reuse it.
  stub_retry_timer_.reset();
  uuid_.clear();
  endpoint_ = zyn::net::Endpoint("");
  // Run last, so that a callback finds the stub and the controller already cleared. A callback
  // must not append to this vector while the loop runs.
  for (const auto& callback : reset_callbacks) callback();
}

// Both values change together because OnConnectionDown compares both before it treats a loss as
// that of the current controller.
void VersionMastershipHandshakeClient::SetCcpInfo(const std::string& uuid, const zyn::net::Endpoint& endpoint) {
  uuid_ = uuid;
  endpoint_ = endpoint;
}

void VersionMastershipHandshakeClient::WriteCcpSessionState(const std::string& uuid, uint32_t state,
                                                            std::optional<uint32_t> reason) {
  // A missing reason is written as 0, so the record does not tell it apart from a reason whose
  // value is 0.
  config_->UpdateCcpSessionState(UuidTextToMsgOrNil(uuid), state, reason.value_or(0));
}

}  // namespace zyn::ZynProxy
