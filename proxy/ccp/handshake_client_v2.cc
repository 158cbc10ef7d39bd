/*
 * Runs the handshake with one controller as a state machine: obtain a stub, exchange versions, ask
 * who is master and, if it is this controller, send PREPARE_STUB, START and STOP over one DataSync
 * stream. ChangeState records a state and EnterState performs its action; the answer returns
 * through the stub callback or an observer and causes the next change. Some states only report
 * themselves and wait for the owner to call Next, while Init starts over. Failures end in
 * SetStatus, which leaves the choice of a retry to the owner.
 */
#include "proxy/ccp/handshake_client_v2.h"

#include <cstdlib>

#include "proto/util/message_text.h"
#include "proto/util/uuid_msg.h"
#include "proxy/ccp/controller_config.h"
#include "proxy/ccp/log.h"
#include "proxy/mpa/agent.h"
#include "rpc/stubs/stub_factory.h"
#include "rpc/transport/asio_zyn_rpc_provider.h"

namespace zyn::ZynProxy {

namespace hs = quorix::zyn::handshake;

namespace {

#ifndef ZYN_PROXY_BUILD_NUMBER
// The value must be a string literal, because it is parsed as decimal text below. A build that
// defines nothing reports build number 0.
#define ZYN_PROXY_BUILD_NUMBER "0"
#endif

// Used only for the log lines about an unknown master. The separator is added before each uuid
// except the first, so two entries give "a, b" and an empty list gives an empty string.
std::string JoinedCcpUuids(ControllerConfig& config) {
  std::string joined;
  for (const std::string& uuid : config.GetCcpUuidList()) joined += (joined.empty() ? "" : ", ") + uuid;
  return joined;
}

}  // namespace

hs::VersionExchangeRequestMsg MakeVersionExchangeRequest(const std::string& tn_uuid,
                                                         const SupportedVersions& versions) {
  hs::VersionExchangeRequestMsg request;
  *request.mutable_transport_node() = UuidTextToMsgOrNil(tn_uuid);
  // Entries keep the order of the caller's list, and an empty list sends no protocol versions at
  // all.
  for (const auto& version : versions) {
    quorix::zyn::ProtocolVersionMsg* entry = request.add_protocol_versions();
    entry->set_major(static_cast<uint32_t>(version.first));
    entry->set_minor(static_cast<uint32_t>(version.second));
  }
  // The product version the build was made for, the one the agent reports
  // too; the version text is its fourth number.
  const mpa::ProductVersion version = mpa::CompiledProductVersion();
  const std::string version_text = std::to_string(version.patch);
  quorix::zyn::ProductVersionMsg* product = request.mutable_product_version();
  product->set_major(static_cast<uint32_t>(version.major));
  product->set_minor(static_cast<uint32_t>(version.minor));
  product->set_maintenance(static_cast<uint32_t>(version.maintenance));
  // Number and text come from the same value, so they cannot disagree: a patch of 7 is sent as
  // patch 7 and version "7".
  product->set_patch(static_cast<uint32_t>(std::strtoul(version_text.c_str(), nullptr, 10)));
  product->set_version(version_text);
  product->set_build_number(static_cast<uint32_t>(std::strtoul(ZYN_PROXY_BUILD_NUMBER, nullptr, 10)));
  return request;
}

// The three observers own themselves until the call's final status and hold
// the client weakly.
class VersionMastershipHandshakeClientV2::VersionObserverV2 final
    : public rpc::CallObserver<hs::VersionExchangeResponseMsg> {
 public:
  explicit VersionObserverV2(std::weak_ptr<VersionMastershipHandshakeClientV2> client) : client_(std::move(client)) {}
  // The contents of the response are only logged; its arrival is what moves the client on. A
  // second response that finds the client still in GettingMaster changes nothing, because
  // ChangeState ignores a change to the current state.
  void Next(const hs::VersionExchangeResponseMsg& response) override {
    auto client = client_.lock();
    if (!client) {
      ZYN_PROXY_LOG(LibraryLogLevel::INFO)
          .put("VersionMastershipHandshakeClientV2 already destroyed, ignoring VersionResponse");
      return;
    }
    ZYN_PROXY_LOG(LibraryLogLevel::INFO)
        .put("%s received VersionResponse %s", client->ToString().c_str(), zyn::proto::ToString(response).c_str());
    client->ChangeState(GettingMaster);
  }
  void CallStatus(const rpc::Status& status) override {
    // The locked pointer keeps the client alive until OnCallStatus returns, even if the owner
    // drops its own reference inside the status callback.
    if (auto client = client_.lock()) {
      ZYN_PROXY_LOG(LibraryLogLevel::INFO)
          .put("VersionMastershipHandshakeClientV2[%s] VersionObserverV2 received CallStatus %s",
               client->ccp_uuid_.c_str(), status.ToString().c_str());
      client->OnCallStatus("VersionObserverV2", status);
    } else {
      ZYN_PROXY_LOG(LibraryLogLevel::INFO)
          .put("VersionMastershipHandshakeClientV2 already destroyed, ignoring Version CallStatus %s",
               status.ToString().c_str());
    }
    // This must stay the last statement, and the observer must come from new. Nothing may touch
    // the observer after its final status.
    delete this;
  }

 private:
  std::weak_ptr<VersionMastershipHandshakeClientV2> client_;
};

class VersionMastershipHandshakeClientV2::MastershipObserverV2 final
    : public rpc::CallObserver<hs::MastershipResponseMsg> {
 public:
  explicit MastershipObserverV2(std::weak_ptr<VersionMastershipHandshakeClientV2> client)
      : client_(std::move(client)) {}
  void Next(const hs::MastershipResponseMsg& response) override {
    auto client = client_.lock();
    if (!client) {
      ZYN_PROXY_LOG(LibraryLogLevel::INFO)
          .put("VersionMastershipHandshakeClientV2: already destroyed, ignoring MasterResponse");
      return;
    }
    // Unlike the version step, the contents matter here: OnMasterResponse compares the named
    // master with this controller and picks the next state or status.
    client->OnMasterResponse(response);
  }
  void CallStatus(const rpc::Status& status) override {
    if (auto client = client_.lock()) {
      ZYN_PROXY_LOG(LibraryLogLevel::INFO)
          .put("VersionMastershipHandshakeClientV2[%s] MastershipObserverV2 received MasterResponse CallStatus %s",
               client->ccp_uuid_.c_str(), status.ToString().c_str());
      client->OnCallStatus("MastershipObserverV2", status);
    } else {
      ZYN_PROXY_LOG(LibraryLogLevel::INFO)
          .put("VersionMastershipHandshakeClientV2: already destroyed, ignoring Mastership CallStatus %s",
               status.ToString().c_str());
    }
    delete this;
  }

 private:
  std::weak_ptr<VersionMastershipHandshakeClientV2> client_;
};

class VersionMastershipHandshakeClientV2::DataSyncObserverV2 final : public rpc::CallObserver<hs::DataSyncResponseMsg> {
 public:
  // `stream` numbers the stream among the client's: answers of a stream the
  // client has since cancelled or replaced are not its business any more.
  DataSyncObserverV2(std::weak_ptr<VersionMastershipHandshakeClientV2> client, uint64_t stream)
      : client_(std::move(client)), stream_(stream) {}
  void Next(const hs::DataSyncResponseMsg& response) override {
    auto client = client_.lock();
    // An example of the numbering: the first stream opens as 1, cancelling it raises the client's
    // counter to 2, and the next stream opens as 3. A late answer carrying 1 no longer matches and
    // is dropped without touching the new attempt.
    if (client && client->datasync_seq_ != stream_) return;
    if (!client) {
      ZYN_PROXY_LOG(LibraryLogLevel::INFO)
          .put("VersionMastershipHandshakeClientV2: already destroyed, ignoring DataSyncResponse");
      return;
    }
    ZYN_PROXY_LOG(LibraryLogLevel::INFO)
        .put("%s received DataSyncResponse {%s}", client->ToString().c_str(), zyn::proto::ToString(response).c_str());
    client->HandleDataSyncResponse(response);
  }
  void CallStatus(const rpc::Status& status) override {
    if (auto client = client_.lock()) {
      ZYN_PROXY_LOG(LibraryLogLevel::INFO)
          .put("VersionMastershipHandshakeClientV2[%s] DataSyncObserverV2 received CallStatus %s",
               client->ccp_uuid_.c_str(), status.ToString().c_str());
      // The final status of an old stream is logged but not acted on. Otherwise the client's own
      // cancellation could come back as an error and fail the attempt that replaced the stream.
      if (client->datasync_seq_ == stream_) client->OnCallStatus("DataSyncObserverV2", status);
    } else {
      ZYN_PROXY_LOG(LibraryLogLevel::INFO)
          .put("VersionMastershipHandshakeClientV2: already destroyed, ignoring Datasync CallStatus %s",
               status.ToString().c_str());
    }
    delete this;
  }

 private:
  std::weak_ptr<VersionMastershipHandshakeClientV2> client_;
  const uint64_t stream_;
};

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// state added without a name. The text after the switch serves values outside the enumeration.
const char* VersionMastershipHandshakeClientV2::HandshakeStateToString(HandshakeState state) {
  switch (state) {
    case Starting:
      return "Starting";
    case RequestingStub:
      return "RequestingStub";
    case CheckingVersion:
      return "CheckingVersion";
    case GettingMaster:
      return "GettingMaster";
    case DataSyncPrepareStub:
      return "DataSyncPrepareStub";
    case DataSyncPrepareStubDone:
      return "DataSyncPrepareStubDone";
    case DataSyncStart:
      return "DataSyncStart";
    case DataSyncStopRequest:
      return "DataSyncStopRequest";
    case DataSyncStop:
      return "DataSyncStop";
    case DataSyncStopDone:
      return "DataSyncStopDone";
    case Active:
      return "Active";
  }
  return "<VersionMastershipHandshakeClientV2::HandshakeState::INVALID>";
}

const char* VersionMastershipHandshakeClientV2::HandshakeStatusToString(HandshakeStatus status) {
  switch (status) {
    case Unknown:
      return "Unknown";
    case Success:
      return "Success";
    case Failure:
      return "Failure";
    case RetryOnSameCCP:
      return "RetryOnSameCCP";
    case RetryOnSameCCPWithDelay:
      return "RetryOnSameCCPWithDelay";
    case NewMaster:
      return "NewMaster";
    case StartAckTimedOut:
      return "StartAckTimedOut";
  }
  return "<VersionMastershipHandshakeClientV2::HandshakeStatus::INVALID>";
}

// Construction sends nothing; the handshake begins with Init. The versions are held by reference,
// so the caller's list must outlive the client. The node's uuid doubles as the client id for
// calls, and the three time-outs are in seconds.
VersionMastershipHandshakeClientV2::VersionMastershipHandshakeClientV2(
    rpc::AsioZynRpcProvider& rpc, TimerFactory& timers, boost::shared_ptr<ControllerConfig> config,
    const std::string& ccp_uuid, const std::string& tn_uuid, const SupportedVersions& versions,
    uint32_t start_ack_timeout, uint32_t stop_ack_timeout, uint32_t prepare_stub_ack_timeout,
    StateCallback state_callback, StatusCallback status_callback)
    : rpc_(rpc),
      timers_(timers),
      start_ack_timeout_(start_ack_timeout),
      stop_ack_timeout_(stop_ack_timeout),
      prepare_stub_ack_timeout_(prepare_stub_ack_timeout),
      config_(std::move(config)),
      ccp_uuid_(ccp_uuid),
      client_id_(tn_uuid),
      tn_uuid_(tn_uuid),
      versions_(versions),
      state_callback_(std::move(state_callback)),
      status_callback_(std::move(status_callback)) {
  // The short id is the part after the last dash: "a-b-c" gives "c". A uuid without a dash is used
  // whole.
  const size_t dash = ccp_uuid_.rfind('-');
  short_id_ = dash == std::string::npos ? ccp_uuid_ : ccp_uuid_.substr(dash + 1);
  RebuildDescription();
  ZYN_PROXY_LOG(LibraryLogLevel::TRACE).put("%s Is being created", description_.c_str());
}

VersionMastershipHandshakeClientV2::~VersionMastershipHandshakeClientV2() {
  ZYN_PROXY_LOG(LibraryLogLevel::TRACE).put("%s Is being destroyed", description_.c_str());
  // The weak pointers have already expired at this point, so the observer's final status finds no
  // client and merely deletes the observer.
  if (datasync_) datasync_->Cancel();
}

// The text is cached because nearly every log line uses it. It contains the state's name, so it
// has to be rebuilt after each write to state_, which happens only in ChangeState.
void VersionMastershipHandshakeClientV2::RebuildDescription() {
  description_ = "VersionMastershipHandshakeClientV2[" + ccp_uuid_ + " " + HandshakeStateToString(state_) + "]";
}

rpc::ClientContext VersionMastershipHandshakeClientV2::CallContext() const {
  rpc::ClientContext context;
  context.set_client_id(client_id_);
  return context;
}

// The client must already be held by a shared pointer, since the steps that follow take weak and
// shared pointers to it. The connection id is stored first because GetStub reads it during this
// same call.
void VersionMastershipHandshakeClientV2::Init(uint32_t connection_id) {
  connection_id_ = connection_id;
  ZYN_PROXY_LOG(LibraryLogLevel::INFO).put("%s Init connId %u", description_.c_str(), connection_id);
  // EnterState is called directly because ChangeState would return at once for a new client, whose
  // state_ is Starting already. On a restart, state_ keeps its old value until RequestingStub is
  // entered.
  EnterState(Starting);
}

void VersionMastershipHandshakeClientV2::ChangeState(HandshakeState state) {
  if (state == state_) return;
  ZYN_PROXY_LOG(LibraryLogLevel::INFO)
      .put("%s Changing state to %s", description_.c_str(), HandshakeStateToString(state));
  // The state is stored before its action runs, because the action relies on it: SendDataSync arms
  // the timer for state_, and an owner that calls Next from the state callback has to find the new
  // state there.
  state_ = state;
  RebuildDescription();
  EnterState(state);
}

void VersionMastershipHandshakeClientV2::EnterState(HandshakeState state) {
  switch (state) {
    case Starting:
      // A restart ends the stream of the previous attempt: the controller
      // must not go on serving a stream nobody reads.
      CancelStream(std::nullopt);
      ResetStub();
      if (state_ == RequestingStub) {
        // Already there (a restart from RequestingStub): ask again.
        GetStub();
      } else {
        ChangeState(RequestingStub);
      }
      break;
    case RequestingStub:
      GetStub();
      break;
    case CheckingVersion:
      ExchangeVersion();
      break;
    case GettingMaster:
      GetMaster();
      break;
    case DataSyncPrepareStub:
      DataSyncPrepareStubRequest();
      break;
    case DataSyncStart:
      DataSyncStartRequest();
      break;
    case DataSyncStop:
      DataSyncStopRequestSend();
      break;
    // These states send nothing and wait for the owner. Next continues from the first two;
    // DataSyncStopDone is the end of the exchange, left only by a new Init. The owner may call
    // Next from inside the callback, which then nests another ChangeState here.
    case DataSyncPrepareStubDone:
    case DataSyncStopRequest:
    case DataSyncStopDone:
      ReportState(state);
      break;
    case Active:
      // The manager may drop this client in the callback: it is kept alive
      // until the status is reported too.
      if (const auto self = shared_from_this()) {
        ReportState(state);
        SetStatus(Success);
      }
      break;
  }
}

// The manager may drop this client from inside its callbacks: the client
// keeps itself alive for the call and hands out a copy of its uuid.
void VersionMastershipHandshakeClientV2::ReportState(HandshakeState state) {
  const auto self = shared_from_this();
  const std::string uuid = ccp_uuid_;
  if (state_callback_) state_callback_(uuid, state);
}

// Callers put the stub, the stream and the new master uuid in order before they call this, and do
// nothing to the client afterwards. The callback may call Init at once, and later clean-up would
// then destroy the new attempt.
void VersionMastershipHandshakeClientV2::SetStatus(HandshakeStatus status) {
  const auto self = shared_from_this();
  const std::string uuid = ccp_uuid_;
  status_ = status;
  if (status_callback_) status_callback_(uuid, status);
}

void VersionMastershipHandshakeClientV2::ResetStub() { stub_.reset(); }

void VersionMastershipHandshakeClientV2::ReleaseStream() {
  if (!datasync_) return;
  // The new number makes any remaining answer of the ended stream count as stale. No Cancel is
  // sent, as there is nothing left to end.
  ++datasync_seq_;
  datasync_.reset();
}

void VersionMastershipHandshakeClientV2::CancelStream(const std::optional<rpc::Status>& why) {
  if (!datasync_) return;
  ZYN_PROXY_LOG(LibraryLogLevel::DEBUG)
      .put("%s cancelling the datasync stream: %s", description_.c_str(), why ? why->ToString().c_str() : "CANCELED");
  // The number is raised before Cancel so that a final status delivered during the Cancel call
  // itself is already stale and cannot reach OnCallStatus.
  ++datasync_seq_;
  if (why) {
    datasync_->Cancel(*why);
  } else {
    datasync_->Cancel();
  }
  datasync_.reset();
}

void VersionMastershipHandshakeClientV2::GetStub() {
  if (stub_) {
    stub_.reset();
    ZYN_PROXY_LOG(LibraryLogLevel::WARNING).put("%s Called GetStub() when stub already exists", description_.c_str());
  }
  const std::weak_ptr<VersionMastershipHandshakeClientV2> weak = weak_from_this();
  const std::string uuid = ccp_uuid_;
  const uint32_t connection_id = connection_id_;
  // The result may arrive after the client is gone, hence the weak pointer. The uuid and
  // connection id are copied so that OnStub logs the values the request was made with, even if
  // Init has since set another connection.
  auto on_stub = [weak, uuid, connection_id](std::optional<Stub> stub, rpc::StubCreationStatus status) {
    if (auto self = weak.lock()) self->OnStub(uuid, connection_id, std::move(stub), status == rpc::CREATED);
  };
  // The stub goes on the connection the connector reported up: another
  // peer announcing the controller's uuid cannot answer in its place. Only
  // a client started without a known connection (id 0) resolves the uuid.
  rpc::ClientContext context;
  context.set_connection_id(connection_id_);
  rpc_.stub_factory().CreateStub<Stub>(client_id_, "zyn://" + ccp_uuid_, context, zyn::RetryPolicy(1, 1, 1.0, 0), 60000,
                                       std::move(on_stub));
}

void VersionMastershipHandshakeClientV2::OnStub(const std::string& ccp_uuid, uint32_t connection_id,
                                                std::optional<Stub> stub, bool created) {
  // Both conditions are needed: the factory has to report CREATED and a stub has to be present.
  // Anything else ends the attempt with Failure.
  if (!created || !stub) {
    ZYN_PROXY_LOG(LibraryLogLevel::INFO).put("%s Stub failed", description_.c_str());
    ResetStub();
    SetStatus(Failure);
    return;
  }
  ZYN_PROXY_LOG(LibraryLogLevel::INFO)
      .put("%s Stub callback got SUCCESS status, uuid: %s, connection ID: %u", description_.c_str(), ccp_uuid.c_str(),
           connection_id);
  // The stub is stored before the state changes, because entering CheckingVersion calls
  // ExchangeVersion immediately and that returns without sending when no stub is held.
  stub_ = std::move(stub);
  ZYN_PROXY_LOG(LibraryLogLevel::INFO).put("%s created stub successfully", description_.c_str());
  ChangeState(CheckingVersion);
}

void VersionMastershipHandshakeClientV2::ExchangeVersion() {
  if (!stub_) return;
  const hs::VersionExchangeRequestMsg request = MakeVersionExchangeRequest(tn_uuid_, versions_);
  ZYN_PROXY_LOG(LibraryLogLevel::INFO)
      .put("%s version rpc sending %s", description_.c_str(), zyn::proto::ToString(request).c_str());
  auto* observer = new VersionObserverV2(weak_from_this());
  // Once the call has started, the observer deletes itself on the final status. If the call could
  // not start, no status will come and the observer has to be freed here. GetMaster follows the
  // same rule.
  if (!stub_->ExchangeVersion(CallContext(), request, observer)) delete observer;
}

void VersionMastershipHandshakeClientV2::GetMaster() {
  if (!stub_) return;
  hs::MastershipRequestMsg request;
  *request.mutable_transport_node() = UuidTextToMsgOrNil(tn_uuid_);
  ZYN_PROXY_LOG(LibraryLogLevel::INFO)
      .put("%s mastership rpc query sending %s", description_.c_str(), zyn::proto::ToString(request).c_str());
  auto* observer = new MastershipObserverV2(weak_from_this());
  if (!stub_->GetMaster(CallContext(), request, observer)) delete observer;
}

void VersionMastershipHandshakeClientV2::OnMasterResponse(const hs::MastershipResponseMsg& response) {
  ZYN_PROXY_LOG(LibraryLogLevel::INFO)
      .put("%s received MasterResponse {\n%s}", description_.c_str(), zyn::proto::ToString(response).c_str());
  const quorix::zyn::UuidMsg own = UuidTextToMsgOrNil(ccp_uuid_);
  const quorix::zyn::UuidMsg& master = response.master();
  // The uuids are compared as two numbers, and both halves must match. On a match the stub is
  // kept, since the DataSync stream is opened from it.
  if (master.high() == own.high() && master.low() == own.low()) {
    ChangeState(DataSyncPrepareStub);
    return;
  }
  ResetStub();
  const std::string master_text = MsgToUuidText(master);
  std::string endpoint;
  if (config_->IsKnownCcpUuid(master_text, endpoint)) {
    ZYN_PROXY_LOG(LibraryLogLevel::INFO)
        .put("%s Master CCP is - %s. Attempting get new stub.", description_.c_str(), master_text.c_str());
    // Stored before the status is reported, so the owner can read GetNewMasterUuid from inside the
    // callback.
    new_master_uuid_ = master_text;
    SetStatus(NewMaster);
    return;
  }
  ZYN_PROXY_LOG(LibraryLogLevel::ERROR)
      .tag("PRX0501")
      .put("%s received MasterResponse UUID {%s} not in {%s}", description_.c_str(), master_text.c_str(),
           JoinedCcpUuids(*config_).c_str());
  // A master missing from the configuration cannot be contacted, so the same controller is to be
  // asked again after a delay.
  SetStatus(RetryOnSameCCPWithDelay);
}

void VersionMastershipHandshakeClientV2::StartStopwatch() {
  stopwatch_accumulated_ns_ = 0;
  stopwatch_start_ = std::chrono::steady_clock::now();
}

// Returns whole milliseconds, rounded down: 1999999 ns gives 1. The start point is cleared, so a
// second call without a new start returns the same total instead of a longer one.
int64_t VersionMastershipHandshakeClientV2::StopStopwatch() {
  if (stopwatch_start_) {
    stopwatch_accumulated_ns_ +=
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - *stopwatch_start_)
            .count();
    stopwatch_start_.reset();
  }
  return stopwatch_accumulated_ns_ / 1000000;
}

void VersionMastershipHandshakeClientV2::SendDataSync(hs::DataSyncRequestMsg::RequestType type) {
  hs::DataSyncRequestMsg request;
  *request.mutable_transport_node() = UuidTextToMsgOrNil(tn_uuid_);
  request.set_request_type(type);
  const char* format = type == hs::DataSyncRequestMsg::PREPARE_STUB ? "%s datasync prepare stub %s"
                       : type == hs::DataSyncRequestMsg::START      ? "%s datasync START sending %s"
                                                                    : "%s datasync stop request sending %s";
  ZYN_PROXY_LOG(LibraryLogLevel::INFO).put(format, description_.c_str(), zyn::proto::ToString(request).c_str());
  StartStopwatch();
  // Without a stream nothing is sent, yet the timer is still armed. The missing acknowledgement
  // then leads to the usual time-out handling, so the client does not wait forever.
  if (datasync_) datasync_->Send(&request);
  ScheduleDataSyncTimer(state_);
}

void VersionMastershipHandshakeClientV2::DataSyncPrepareStubRequest() {
  if (!stub_) return;
  // The new stream replaces the one held; the old one is ended, not left
  // open at the controller.
  CancelStream(std::nullopt);
  // The counter is raised before the observer is built, so the observer carries the number of the
  // stream about to open.
  auto* observer = new DataSyncObserverV2(weak_from_this(), ++datasync_seq_);
  datasync_ = stub_->DataSync(CallContext(), observer);
  // If no stream opened, nobody else will free the observer. The request below still arms the
  // timer, and its expiry reports RetryOnSameCCP.
  if (!datasync_) delete observer;
  SendDataSync(hs::DataSyncRequestMsg::PREPARE_STUB);
}

// START travels on the stream that PREPARE_STUB opened; no second stream is created.
void VersionMastershipHandshakeClientV2::DataSyncStartRequest() { SendDataSync(hs::DataSyncRequestMsg::START); }

void VersionMastershipHandshakeClientV2::DataSyncStopRequestSend() {
  // The stream can be gone by now: a COMMUNICATION_ERROR during DataSyncStopRequest releases it
  // but leaves state_ as it was, so a later Next still arrives here.
  if (!datasync_) {
    ZYN_PROXY_LOG(LibraryLogLevel::WARNING)
        .put("%s datasync client handle already destroyed, ignoring Data sync Stop %s", description_.c_str(),
             ccp_uuid_.c_str());
    return;
  }
  SendDataSync(hs::DataSyncRequestMsg::STOP);
}

// Only the three states that send a request and await its acknowledgement have a configured limit.
// The same value is used to arm the timer and to word the time-out warning.
uint32_t VersionMastershipHandshakeClientV2::AckTimeoutSeconds(HandshakeState state) const {
  switch (state) {
    case DataSyncStart:
      return start_ack_timeout_;
    case DataSyncStop:
      return stop_ack_timeout_;
    case DataSyncPrepareStub:
      return prepare_stub_ack_timeout_;
    default:
      return 60;
  }
}

void VersionMastershipHandshakeClientV2::ScheduleDataSyncTimer(HandshakeState state) {
  const uint32_t seconds = AckTimeoutSeconds(state);
  ZYN_PROXY_LOG(LibraryLogLevel::INFO)
      .put("%s ScheduleDataSyncTimer with timeout: %d seconds", description_.c_str(), static_cast<int>(seconds));
  const std::weak_ptr<VersionMastershipHandshakeClientV2> weak = weak_from_this();
  // The timer takes nanoseconds. The widening comes before the multiplication because even 5
  // seconds, 5000000000 ns, does not fit in 32 bits. The callback remembers the state it was armed
  // for.
  ack_timer_ = timers_.Schedule(static_cast<int64_t>(seconds) * 1000000000LL, [weak, state] {
    if (auto self = weak.lock()) self->OnDataSyncTimer(state);
  });
}

void VersionMastershipHandshakeClientV2::OnDataSyncTimer(HandshakeState armed) {
  ZYN_PROXY_LOG(LibraryLogLevel::INFO).put("%s DataSyncTimer invoked", description_.c_str());
  // A timer that outlives its state is ignored. For example, one armed in DataSyncStart that fires
  // after START_ACK finds Active and does nothing.
  if (armed != state_) return;
  ZYN_PROXY_LOG(LibraryLogLevel::WARNING)
      .put("%s ACK is not received in %d seconds", description_.c_str(), static_cast<int>(AckTimeoutSeconds(armed)));
  switch (armed) {
    // Without these acknowledgements the stream is of no further use, so it is aborted and the
    // stub dropped. A lost PREPARE_STUB_ACK asks for another try on the same controller; a lost
    // STOP_ACK is a Failure.
    case DataSyncPrepareStub:
    case DataSyncStop:
      StopStopwatch();
      CancelStream(rpc::AppStatus::ABORTED(std::string("ACK timedout for ") + HandshakeStateToString(armed)));
      ResetStub();
      SetStatus(armed == DataSyncPrepareStub ? RetryOnSameCCP : Failure);
      break;
    // Here the stream, the stub and the state are all kept. Unless the owner acts on the status, a
    // late START_ACK is still accepted and makes the client Active.
    case DataSyncStart:
      SetStatus(StartAckTimedOut);
      break;
    default:
      break;
  }
}

void VersionMastershipHandshakeClientV2::HandleDataSyncResponse(const hs::DataSyncResponseMsg& response) {
  ZYN_PROXY_LOG(LibraryLogLevel::INFO)
      .put("%s Processing DataSyncResponse {%s}", description_.c_str(), zyn::proto::ToString(response).c_str());
  // The timer is cancelled before the response is handled. A PREPARE_STUB_ACK can lead the owner
  // to call Next within this call, which arms a timer for START; cancelling afterwards would
  // remove that new timer.
  if (ack_timer_) {
    ZYN_PROXY_LOG(LibraryLogLevel::DEBUG).put("%s HandleDataSyncResponse - cancelling timer", description_.c_str());
    ack_timer_->Cancel();
    ack_timer_.reset();
  }
  const auto type = response.response_type();
  switch (state_) {
    case DataSyncPrepareStub:
    case DataSyncStart: {
      const bool prepare = state_ == DataSyncPrepareStub;
      // Each request accepts exactly one answer. A START_ACK received in DataSyncPrepareStub, for
      // instance, counts as invalid: the stream is cancelled, the stub dropped and a retry on the
      // same controller requested.
      const auto expected = prepare ? hs::DataSyncResponseMsg::PREPARE_STUB_ACK : hs::DataSyncResponseMsg::START_ACK;
      if (type == expected) {
        const int64_t ms = StopStopwatch();
        ZYN_PROXY_LOG(LibraryLogLevel::INFO)
            .put(prepare ? "%s Time elapsed between PREPARE_STUB & PREPARE_STUB_ACK is %ld milliseconds"
                         : "%s Time elapsed between START & START_ACK is %ld milliseconds",
                 description_.c_str(), static_cast<long>(ms));
        ChangeState(prepare ? DataSyncPrepareStubDone : Active);
        return;
      }
      ZYN_PROXY_LOG(LibraryLogLevel::WARNING).put("%s received invalid status", description_.c_str());
      CancelStream(rpc::AppStatus::INVALID_ARGUMENT("Received invalid status"));
      ResetStub();
      SetStatus(RetryOnSameCCP);
      return;
    }
    case DataSyncStop:
      if (type == hs::DataSyncResponseMsg::STOP_ACK) {
        const int64_t ms = StopStopwatch();
        ZYN_PROXY_LOG(LibraryLogLevel::INFO)
            .put("%s Time elapsed between STOP & STOP_ACK is %ld milliseconds", description_.c_str(),
                 static_cast<long>(ms));
        // The stream is finished normally, not cancelled. Its number stays current, so the final
        // status still reaches OnCallStatus, which ignores SUCCESS.
        if (datasync_) datasync_->Done(rpc::Status(rpc::StatusCode::SUCCESS));
        ChangeState(DataSyncStopDone);
        return;
      }
      CancelStream(rpc::AppStatus::INVALID_ARGUMENT("Received invalid status"));
      ResetStub();
      SetStatus(Failure);
      return;
    case Active: {
      // Whether this uuid is empty decides the outcome below, so a value from an earlier response
      // must be removed first. Each rejected case clears it again and sets its own message and
      // status.
      new_master_uuid_.clear();
      std::string message;
      HandshakeStatus status = Unknown;
      if (type == hs::DataSyncResponseMsg::NEW_MASTER) {
        new_master_uuid_ = MsgToUuidText(response.uuid());
        std::string endpoint;
        if (new_master_uuid_ == ccp_uuid_) {
          ZYN_PROXY_LOG(LibraryLogLevel::INFO)
              .put("%s received new master UUID {%s} same as curent master {%s}", description_.c_str(),
                   new_master_uuid_.c_str(), ccp_uuid_.c_str());
          new_master_uuid_.clear();
          message = "Received master UUID is same as current master";
          status = RetryOnSameCCP;
        } else if (!config_->IsKnownCcpUuid(new_master_uuid_, endpoint)) {
          ZYN_PROXY_LOG(LibraryLogLevel::ERROR)
              .tag("PRX0501")
              .put("%s received Master UUID {%s} not in {%s}", description_.c_str(), new_master_uuid_.c_str(),
                   JoinedCcpUuids(*config_).c_str());
          new_master_uuid_.clear();
          message = "Received master UUID is not found in controller-info file";
          status = RetryOnSameCCPWithDelay;
        }
      } else {
        ZYN_PROXY_LOG(LibraryLogLevel::WARNING).put("%s received invalid status", description_.c_str());
        message = "Received invalid status";
        status = RetryOnSameCCP;
      }
      if (new_master_uuid_.empty()) {
        CancelStream(rpc::AppStatus::INVALID_ARGUMENT(message));
        ResetStub();
        SetStatus(status);
      } else {
        // Only a known controller other than this one gets here. The stream and stub stay open,
        // because STOP still has to go out on that stream once the owner calls Next.
        ChangeState(DataSyncStopRequest);
      }
      return;
    }
    // No request is outstanding in the remaining states, such as DataSyncPrepareStubDone, so any
    // response there breaks the protocol and ends the attempt.
    default:
      ZYN_PROXY_LOG(LibraryLogLevel::WARNING).put("%s invalid state", description_.c_str());
      CancelStream(rpc::Status(rpc::StatusCode::INVALID_ARGUMENT));
      ResetStub();
      SetStatus(Failure);
      return;
  }
}

void VersionMastershipHandshakeClientV2::OnCallStatus(const char* observer, const rpc::Status& status) {
  // A successful end carries no news: the answer itself has already been delivered through the
  // observer's Next.
  if (status.code == static_cast<int32_t>(rpc::StatusCode::SUCCESS)) return;
  if (status.code == static_cast<int32_t>(rpc::StatusCode::COMMUNICATION_ERROR)) {
    // The channel or stream ended, which may happen with the connection
    // still up: nothing else would move this client on. The manager tells
    // the two apart (a lost connection reaches it as a down event) and
    // retries after the delay while the controller stays connected.
    ZYN_PROXY_LOG(LibraryLogLevel::WARNING)
        .put("%s %s call ended with %s; the handshake stalls", description_.c_str(), observer,
             status.ToString().c_str());
    // Set before the status is reported, so the owner can check communication_lost() from inside
    // the callback. state_ is left unchanged until Init starts a new attempt.
    communication_lost_ = true;
    ReleaseStream();
    ResetStub();
    SetStatus(RetryOnSameCCPWithDelay);
    return;
  }
  ResetStub();
  SetStatus(Failure);
}

// A repeated call does no harm: the first one moves DataSyncPrepareStubDone to DataSyncStart and
// sends START, while a second finds DataSyncStart and only logs a warning.
void VersionMastershipHandshakeClientV2::Next() {
  ZYN_PROXY_LOG(LibraryLogLevel::TRACE).put("%s Next", description_.c_str());
  if (state_ == DataSyncPrepareStubDone) {
    ChangeState(DataSyncStart);
  } else if (state_ == DataSyncStopRequest) {
    ChangeState(DataSyncStop);
  } else {
    ZYN_PROXY_LOG(LibraryLogLevel::WARNING).put("Unexpected state %s", HandshakeStateToString(state_));
  }
}

}  // namespace zyn::ZynProxy
