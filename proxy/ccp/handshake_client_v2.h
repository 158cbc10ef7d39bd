// zyn::ZynProxy::VersionMastershipHandshakeClientV2: the second-generation
// version and mastership handshake with one controller over one controller
// connection: a stub of "quorix.zyn.handshake.VersionMastershipHandshakeV2"
// at "zyn://<controller uuid>", the version exchange, the mastership query
// and, with the master, the DataSync stream (PREPARE_STUB, then START when
// the manager says so; NEW_MASTER while active; STOP when the manager says
// so), each request acknowledged within its own time-out.
//
// The client reports each state that waits for a decision through its
// state callback and each outcome through its status callback; it never
// connects, disconnects or writes the session itself.
//
// Ownership: the handshake manager holds it by shared pointer and may drop
// it at any time; every callback it hands out (stub result, observers,
// timer) holds it weakly.
//
// Threads: main loop only; no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "platform/runtime/timer.h"
#include "quorix/zyn/handshake/handshake.pb.h"
#include "quorix/zyn/handshake/handshake.zyn.h"
#include "rpc/wire/call_channel.h"

namespace zyn::rpc {
class AsioZynRpcProvider;
}

namespace zyn::ZynProxy {

class ControllerConfig;

using SupportedVersions = std::vector<std::pair<int32_t, int32_t>>;

// The version-exchange request of both handshake generations: the node's
// uuid, the protocol versions it speaks and the proxy's own product version.
quorix::zyn::handshake::VersionExchangeRequestMsg MakeVersionExchangeRequest(const std::string& tn_uuid,
                                                                             const SupportedVersions& versions);

class VersionMastershipHandshakeClientV2 : public std::enable_shared_from_this<VersionMastershipHandshakeClientV2> {
 public:
  enum HandshakeState : int {
    Starting = 0,
    RequestingStub = 1,
    CheckingVersion = 2,
    GettingMaster = 3,
    DataSyncPrepareStub = 4,
    DataSyncPrepareStubDone = 5,
    DataSyncStart = 6,
    DataSyncStopRequest = 7,
    DataSyncStop = 8,
    DataSyncStopDone = 9,
    Active = 10,
  };
  enum HandshakeStatus : int {
    Unknown = 0,
    Success = 1,
    Failure = 2,
    RetryOnSameCCP = 3,
    RetryOnSameCCPWithDelay = 4,
    NewMaster = 5,
    StartAckTimedOut = 6,
  };
  using StateCallback = std::function<void(const std::string& ccp_uuid, HandshakeState state)>;
  using StatusCallback = std::function<void(const std::string& ccp_uuid, HandshakeStatus status)>;
  using Stub = quorix::zyn::handshake::VersionMastershipHandshakeV2::Stub;

  VersionMastershipHandshakeClientV2(rpc::AsioZynRpcProvider& rpc, TimerFactory& timers,
                                     boost::shared_ptr<ControllerConfig> config, const std::string& ccp_uuid,
                                     const std::string& tn_uuid, const SupportedVersions& versions,
                                     uint32_t start_ack_timeout, uint32_t stop_ack_timeout,
                                     uint32_t prepare_stub_ack_timeout, StateCallback state_callback,
                                     StatusCallback status_callback);
  // Cancels the DataSync stream it still holds, so the controller sees the
  // stream end instead of a stream nobody reads.
  ~VersionMastershipHandshakeClientV2();

  VersionMastershipHandshakeClientV2(const VersionMastershipHandshakeClientV2&) = delete;
  VersionMastershipHandshakeClientV2& operator=(const VersionMastershipHandshakeClientV2&) = delete;

  // Starts (or restarts) the handshake for connection `connection_id`.
  void Init(uint32_t connection_id);
  // The manager's go-ahead in DataSyncPrepareStubDone (send START) and
  // DataSyncStopRequest (send STOP).
  void Next();

  void SetStateCallback(StateCallback callback) { state_callback_ = std::move(callback); }
  void SetStatusCallback(StatusCallback callback) { status_callback_ = std::move(callback); }
  const std::string& GetCcpUuid() const { return ccp_uuid_; }
  const std::string& GetShortId() const { return short_id_; }
  const std::string& GetNewMasterUuid() const { return new_master_uuid_; }
  void SetNewMasterUuid(const std::string& uuid) { new_master_uuid_ = uuid; }
  HandshakeState GetState() const { return state_; }
  // Whether a call or the DataSync stream of this client ended with
  // COMMUNICATION_ERROR: the client then waits for the manager's restart.
  bool communication_lost() const { return communication_lost_; }
  const std::string& ToString() const { return description_; }

  static const char* HandshakeStateToString(HandshakeState state);
  static const char* HandshakeStatusToString(HandshakeStatus status);

 private:
  class VersionObserverV2;
  class MastershipObserverV2;
  class DataSyncObserverV2;

  void ChangeState(HandshakeState state);
  void EnterState(HandshakeState state);
  void SetStatus(HandshakeStatus status);
  void ReportState(HandshakeState state);
  void ResetStub();
  // Lets go of a DataSync stream that has already ended.
  void ReleaseStream();
  void GetStub();
  void OnStub(const std::string& ccp_uuid, uint32_t connection_id, std::optional<Stub> stub, bool created);
  void ExchangeVersion();
  void GetMaster();
  void OnMasterResponse(const quorix::zyn::handshake::MastershipResponseMsg& response);
  void DataSyncPrepareStubRequest();
  void DataSyncStartRequest();
  void DataSyncStopRequestSend();
  void SendDataSync(quorix::zyn::handshake::DataSyncRequestMsg::RequestType type);
  void ScheduleDataSyncTimer(HandshakeState state);
  void OnDataSyncTimer(HandshakeState armed);
  void HandleDataSyncResponse(const quorix::zyn::handshake::DataSyncResponseMsg& response);
  void OnCallStatus(const char* observer, const rpc::Status& status);
  // Cancels the DataSync stream and lets go of it; the controller's side
  // ends with `why` (CANCELED when none is given).
  void CancelStream(const std::optional<rpc::Status>& why);
  uint32_t AckTimeoutSeconds(HandshakeState state) const;
  void RebuildDescription();
  rpc::ClientContext CallContext() const;
  void StartStopwatch();
  int64_t StopStopwatch();

  rpc::AsioZynRpcProvider& rpc_;
  TimerFactory& timers_;
  TimerHandle ack_timer_;
  const uint32_t start_ack_timeout_;
  const uint32_t stop_ack_timeout_;
  const uint32_t prepare_stub_ack_timeout_;
  std::optional<Stub> stub_;
  boost::shared_ptr<ControllerConfig> config_;
  const std::string ccp_uuid_;
  std::string short_id_;
  const std::string client_id_;
  const std::string tn_uuid_;
  uint32_t connection_id_ = 0;
  std::string new_master_uuid_;
  HandshakeState state_ = Starting;
  HandshakeStatus status_ = Unknown;
  bool communication_lost_ = false;
  rpc::CallChannel::CallHandle datasync_;
  // Numbers the DataSync streams; bumped when one is opened or cancelled.
  uint64_t datasync_seq_ = 0;
  const SupportedVersions& versions_;
  StateCallback state_callback_;
  StatusCallback status_callback_;
  std::string description_;
  int64_t stopwatch_accumulated_ns_ = 0;
  std::optional<std::chrono::steady_clock::time_point> stopwatch_start_;
};

}  // namespace zyn::ZynProxy
