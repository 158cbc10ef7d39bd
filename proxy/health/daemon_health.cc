/*
 * Gathers the health of one node's agents and runs the reporting cycle towards the current master.
 * A master announcement enters CONNECTING and posts a stub request; a good result stores the stub,
 * enters CONNECTED and arms a one-shot timer. Each timer run builds and sends a report, and its
 * answer either arms the next run or goes back to CONNECTING. Queued requests and stub results
 * recheck the state under mutex_, since a reset or another master may have come in between. A
 * separate repeating timer maintains db_status_.
 */
#include "proxy/health/daemon_health.h"

#include <cstdint>
#include <utility>

#include "platform/root/root_path.h"
#include "proto/util/message_text.h"
#include "proto/util/uuid_msg.h"
#include "proxy/ccp/cavedb_client.h"
#include "proxy/ccp/handshake_client.h"
#include "proxy/ccp/handshake_manager.h"
#include "proxy/health/daemon_health_monitor.h"
#include "proxy/health/log.h"
#include "proxy/health/threat_state_monitor.h"
#include "proxy/mpa/ua_connection.h"
#include "services/provider/asio_zyn_provider.h"

namespace zyn::ZynProxy {

namespace {

constexpr const char* kBareMetalNode = "zyn-bms";
// No connection has this id (ids count up from 1).
constexpr uint32_t kNoConnection = UINT32_MAX;
using quorix::zyn::daemon::AgentStatusReportMsg;
using quorix::zyn::daemon::AgentStatusResponseMsg;
using quorix::zyn::daemon::TnThreatMsg;
using quorix::zyn::daemon::TnThreatStateMsg;

}  // namespace

// shared_from_this needs a boost::shared_ptr that already owns the manager, so this cannot be used
// in the constructor. The callback locks the weak pointer for the length of the call and does
// nothing once the manager is gone.
template <class... A>
std::function<void(A...)> DaemonHealthManager::Weak(void (DaemonHealthManager::*method)(A...)) {
  boost::weak_ptr<DaemonHealthManager> weak = shared_from_this();
  return [weak, method](A... args) {
    if (boost::shared_ptr<DaemonHealthManager> self = weak.lock()) ((*self).*method)(std::forward<A>(args)...);
  };
}

DaemonHealthManager::DaemonHealthManager(std::string node_type, std::function<std::string()> transport_node_uuid,
                                         const HealthTimings& timings)
    : node_type_(std::move(node_type)),
      transport_node_uuid_(std::move(transport_node_uuid)),
      timings_(timings),
      report_stub_retry_policy_(timings.stub_retry.count()),
      db_status_(AGENT_DOWN) {
  // The report's descriptors (and protobuf's generated pool) are built here,
  // on the thread that makes the manager before the command thread and the
  // loop run, so that the command thread's first report, which names the
  // threat enums, does not build them while the loop logs messages.
  (void)AgentStatusReportMsg::descriptor();
  (void)TnThreatStateMsg::descriptor();
}

DaemonHealthManager::~DaemonHealthManager() {
  report_timer_.reset();
  report_stub_retry_timer_.reset();
  cavedb_timer_.reset();
  if (report_calls_) report_calls_->Clear();
}

void DaemonHealthManager::Stop() {
  Lock lock(mutex_);
  report_timer_.reset();
  report_stub_retry_timer_.reset();
  cavedb_timer_.reset();
  if (stub_) stub_->SetOnStreamDown({});
  DropStub();
  // With IDLE set, a stub request still queued or a stub result still on its way returns early.
  report_stub_state_ = IDLE;
  for (auto& entry : agent_table_) entry.second->Stop();
  if (threat_monitor_) threat_monitor_->Stop();
  handshake_client_.reset();
  handshake_manager_.reset();
  cavedb_.reset();
}

// The provider must be stored before the monitors are added, because AddMonitor dereferences it.
bool DaemonHealthManager::Init(AsioZynProvider* provider, boost::shared_ptr<VersionMastershipHandshakeClient> client,
                               boost::shared_ptr<VersionMastershipHandshakeManager> manager,
                               boost::shared_ptr<CavedbClient> cavedb) {
  {
    Lock lock(mutex_);
    provider_ = provider;
    handshake_client_ = std::move(client);
    handshake_manager_ = std::move(manager);
    cavedb_ = std::move(cavedb);
    cavedb_echo_ready_ = true;
    report_calls_ = std::make_shared<DeadlineCalls<AgentStatusResponseMsg>>(
        provider_->timers(), "DaemonHealthManager: received report response");
  }
  // The handshake client takes precedence: the handshake manager's callbacks are used only when
  // the client is null. With both null nothing is registered here, but reports can still be built
  // locally.
  if (handshake_client_) {
    handshake_client_->mastership_update_callbacks.push_back(Weak(&DaemonHealthManager::ProcessMasterShipUpdate));
    handshake_client_->reset_callbacks.push_back(Weak(&DaemonHealthManager::ResetMonitorReportStub));
  } else if (handshake_manager_) {
    handshake_manager_->mastership_update_callbacks.push_back(Weak(&DaemonHealthManager::ProcessMasterShipUpdate));
    handshake_manager_->stub_reset_callbacks.push_back(Weak(&DaemonHealthManager::ResetMonitorReportStub));
  }
  // A "zyn-kvm" node watches the agent daemon and opsd, a "zyn-kvo" node cfgd and opsd, and other
  // node types opsd alone.
  if (node_type_ == "zyn-kvm") AddMonitor(AGENT_DAEMON, "unix://" + RootPath(kAgentDaemonSocket), "zyn-agent");
  if (node_type_ == "zyn-kvo") AddMonitor(AGENT_CFGD, kCfgdEndpoint, "zyn-cfgd");
  AddMonitor(AGENT_OPSD, kOpsdEndpoint, "zyn-opsd");
  // The agent table of a bare-metal node has no AGENT_DAEMON entry from here;
  // BuildAgentStatusReport adds that entry from the threat monitor.
  if (node_type_ == kBareMetalNode) {
    auto monitor =
        std::make_shared<ThreatStateMonitor>("unix://" + RootPath(kThreatDetectorSocket), *provider_, timings_);
    monitor->Connect();
    Lock lock(mutex_);
    threat_monitor_ = std::move(monitor);
  }
  // Without a client no echo runs, and db_status_ keeps the DOWN given by the constructor.
  if (cavedb_) {
    cavedb_timer_ =
        provider_->timers().ScheduleRepeated(ToNs(timings_.tick), Weak(&DaemonHealthManager::CavedbMonitorTimerCB));
  }
  return true;
}

void DaemonHealthManager::FollowControllerConnections(mpa::UAconnection& connector) {
  {
    Lock lock(mutex_);
    // Set before the callbacks are registered. From now on a stub request names a connection id,
    // even while the map is still empty.
    follow_controllers_ = true;
  }
  boost::weak_ptr<DaemonHealthManager> weak = shared_from_this();
  connector.RegisterConnectionUpCallback(
      [weak](const std::string& uuid, const zyn::net::Endpoint&, uint32_t id) {
        if (auto self = weak.lock()) self->OnControllerUp(uuid, id);
      },
      mpa::ConnectionModule::CCP);
  connector.RegisterConnectionDownCallback(
      [weak](const std::string& uuid, const zyn::net::Endpoint&, uint32_t id, rpc::CloseReason) {
        if (auto self = weak.lock()) self->OnControllerDown(uuid, id);
      },
      mpa::ConnectionModule::CCP);
}

void DaemonHealthManager::OnControllerUp(const std::string& uuid, uint32_t connection_id) {
  Lock lock(mutex_);
  controller_connections_[uuid] = connection_id;
}

void DaemonHealthManager::OnControllerDown(const std::string& uuid, uint32_t connection_id) {
  Lock lock(mutex_);
  // A later connection of the same controller may have come up first.
  auto it = controller_connections_.find(uuid);
  // If connection 7 has replaced 5 for this uuid, the late down of 5 does not match and 7 stays in
  // the map.
  if (it != controller_connections_.end() && it->second == connection_id) controller_connections_.erase(it);
}

void DaemonHealthManager::AddMonitor(uint32_t agent_type, const std::string& endpoint, const std::string& name) {
  Lock lock(mutex_);
  // The first monitor of a type wins. Replacing it silently would drop a monitor that is already
  // connected.
  if (agent_table_.count(agent_type) != 0) {
    ZYN_HEALTH_LOG(LibraryLogLevel::WARNING).put("Duplicate Agent Type %d", static_cast<int>(agent_type));
    return;
  }
  auto monitor = std::make_shared<DaemonHealthMonitor>(endpoint, agent_type, name, *provider_, timings_);
  monitor->Connect();
  agent_table_.emplace(agent_type, std::move(monitor));
}

void DaemonHealthManager::ProcessMasterShipUpdate(const std::string& master_uuid) {
  ZYN_HEALTH_LOG(LibraryLogLevel::INFO).put("DaemonHealthManager::ProcessMasterShipUpdate %s", master_uuid.c_str());
  Lock lock(mutex_);
  // A repeat of the same master is ignored only while its stub is being requested. In CONNECTED or
  // IDLE the same uuid starts a fresh request.
  if (master_uuid == master_uuid_ && report_stub_state_ == CONNECTING) return;
  master_uuid_ = master_uuid;
  report_stub_state_ = CONNECTING;
  // The request runs later from the dispatcher, so the handshake callback returns without creating
  // a stub itself. Until then the previous stub stays in stub_.
  if (provider_) provider_->dispatcher().Post(Weak(&DaemonHealthManager::RequestReportStub));
}

void DaemonHealthManager::ResetMonitorReportStub() {
  ZYN_HEALTH_LOG(LibraryLogLevel::INFO).put("DaemonHealthManager::ResetMonitorReportStub");
  Lock lock(mutex_);
  DropStub();
  // The report timer may still be armed; its next run finds no stub and ends the cycle without
  // arming another. IDLE also turns away a request or result that is still pending.
  report_stub_state_ = IDLE;
}

DaemonHealthManager::ReportStubState DaemonHealthManager::report_stub_state() {
  Lock lock(mutex_);
  return report_stub_state_;
}

// Callers hold mutex_. The state is left alone, so each caller sets the one that fits.
void DaemonHealthManager::DropStub() {
  stub_.reset();
  if (report_calls_) report_calls_->Clear();
}

void DaemonHealthManager::RequestReportStub() {
  ZYN_HEALTH_LOG(LibraryLogLevel::DEBUG).put("DaemonHealthManager::RequestReportStub");
  Lock lock(mutex_);
  // This runs from the dispatcher and from the retry timer. A retry that fires after another
  // request has already succeeded sees CONNECTED and must not throw the good stub away.
  if (report_stub_state_ != CONNECTING) {
    ZYN_HEALTH_LOG(LibraryLogLevel::DEBUG).put("DaemonHealthManager: not connecting, ignore");
    return;
  }
  DropStub();
  ZYN_HEALTH_LOG(LibraryLogLevel::DEBUG).put("DaemonHealthManager::Create Stub");
  // The state alone cannot tell two requests apart. If request 1 for one master is pending when
  // another master is announced, request 2 starts while the state is still CONNECTING, and the
  // number lets OnReportStubOf discard result 1.
  const uint64_t request = ++stub_request_;
  const std::string client_name = transport_node_uuid_ ? transport_node_uuid_() : std::string();
  rpc::ClientContext context;
  context.set_client_id(client_name);
  if (follow_controllers_) {
    // Bound to the master's connection; while the connector reports none,
    // an id no connection has makes the request fail and be retried.
    auto it = controller_connections_.find(master_uuid_);
    context.set_connection_id(it != controller_connections_.end() ? it->second : kNoConnection);
  }
  boost::weak_ptr<DaemonHealthManager> weak = shared_from_this();
  provider_->stub_factory().CreateStub<Stub>(client_name, "zyn://" + master_uuid_, context,
                                             zyn::RetryPolicy(1, 1, 1.0, 0), -1,
                                             [weak, request](std::optional<Stub> stub, rpc::StubCreationStatus status) {
                                               if (auto self = weak.lock())
                                                 self->OnReportStubOf(request, std::move(stub), status);
                                             });
}

void DaemonHealthManager::OnReportStubOf(uint64_t request, std::optional<Stub> stub, rpc::StubCreationStatus status) {
  Lock lock(mutex_);
  if (request != stub_request_) {
    ZYN_HEALTH_LOG(LibraryLogLevel::DEBUG).put("DaemonHealthManager: dropping the stub result of an earlier request");
    return;
  }
  // OnReportStub takes mutex_ again, which works because the mutex is recursive; holding it here
  // keeps the number check and the state change together.
  OnReportStub(std::move(stub), status);
}

void DaemonHealthManager::OnReportStub(std::optional<Stub> stub, rpc::StubCreationStatus status) {
  Lock lock(mutex_);
  if (report_stub_state_ != CONNECTING) {
    ZYN_HEALTH_LOG(LibraryLogLevel::INFO)
        .put("DaemonHealthManager: not in CONNECTING state. Ignoring RequestReportStub callback");
    return;
  }
  // On failure the state stays CONNECTING, which is what lets the retried RequestReportStub pass
  // its own check.
  if (status != rpc::CREATED || !stub) {
    const int64_t delay = report_stub_retry_policy_.NextDelay();
    ZYN_HEALTH_LOG(LibraryLogLevel::INFO).put("DaemonHealthManager: failed to get stub");
    // The policy's delay is in milliseconds and the timer takes nanoseconds: a delay of 200
    // becomes 200000000.
    report_stub_retry_timer_ =
        provider_->timers().Schedule(delay * 1000000, Weak(&DaemonHealthManager::RequestReportStub));
    return;
  }
  stub_ = std::move(stub);
  report_stub_state_ = CONNECTED;
  ZYN_HEALTH_LOG(LibraryLogLevel::DEBUG).put("DaemonHealthManager: stub achieved");
  ArmReportTimer();
  ZYN_HEALTH_LOG(LibraryLogLevel::DEBUG).put("DaemonHealthManager: created stub successfully");
}

// One-shot on purpose of the cycle: the next run is armed after an answer or a skipped report, so
// a slow answer stretches the interval instead of letting reports pile up.
void DaemonHealthManager::ArmReportTimer() {
  report_timer_ = provider_->timers().Schedule(ToNs(timings_.tick), Weak(&DaemonHealthManager::ReportTimerCB));
}

void DaemonHealthManager::ReportTimerCB() {
  ZYN_HEALTH_LOG(LibraryLogLevel::DEBUG).put("DaemonHealthManager::ReportTimerCB");
  AgentStatusReportMsg report;
  // Built before mutex_ is taken here, and even without a stub, so the debug log shows the report
  // in either case.
  const bool complete = BuildAgentStatusReport(report);
  ZYN_HEALTH_LOG(LibraryLogLevel::DEBUG)
      .put("DaemonHealthManager: Agent Status Report %s", zyn::proto::ToString(report).c_str());
  Lock lock(mutex_);
  // Returning without arming the timer ends the cycle; OnReportStub starts it again when a new
  // stub arrives.
  if (!stub_) {
    ZYN_HEALTH_LOG(LibraryLogLevel::DEBUG).put("DaemonHealthManager: no valide stub");
    return;
  }
  if (!complete) {
    // Not sent without the node it is about; the cycle goes on, so the
    // report follows once the uuid is known.
    ZYN_HEALTH_LOG(LibraryLogLevel::WARNING)
        .put("DaemonHealthManager: transport node uuid is not a uuid, report skipped");
    ArmReportTimer();
    return;
  }
  const Stub stub = *stub_;
  // The lambda borrows report and stub from this stack frame, so it may only run while Call does.
  // The answer comes separately through the weak callback.
  const bool sent = report_calls_->Call(
      [&](rpc::CallObserver<AgentStatusResponseMsg>* observer) { return stub.Report(report, observer); },
      timings_.call_deadline, Weak(&DaemonHealthManager::ReportResponseCB));
  // A report that could not be sent takes the same path as a lost stream, so the stub is replaced.
  // Without this call nothing would arm the timer again and reporting would stop.
  if (!sent) {
    ReportResponseCB(AgentStatusResponseMsg(),
                     rpc::Status(rpc::StatusCode::COMMUNICATION_ERROR, "the report could not be sent"));
  }
}

void DaemonHealthManager::ReportResponseCB(const AgentStatusResponseMsg&, const rpc::Status& status) {
  Lock lock(mutex_);
  if (!status.ok()) {
    ZYN_HEALTH_LOG(LibraryLogLevel::WARNING)
        .put("DaemonHealthManager::ReportResponseCB: status %s", status.ToString().c_str());
  }
  // Success and errors other than a communication error keep the stub, and the next report follows
  // one tick later.
  if (status.code != static_cast<int32_t>(rpc::StatusCode::COMMUNICATION_ERROR)) {
    ArmReportTimer();
    return;
  }
  // The stub's stream is gone: a new stub for the same master, whose
  // creation restarts the cycle.
  if (report_stub_state_ != CONNECTED) return;
  DropStub();
  // Must be set before the request runs, since RequestReportStub ignores calls in any other state.
  // The master uuid is kept, so the new stub goes to the same master.
  report_stub_state_ = CONNECTING;
  provider_->dispatcher().Post(Weak(&DaemonHealthManager::RequestReportStub));
}

void DaemonHealthManager::CavedbMonitorTimerCB() {
  const int64_t now = SteadyNowNs();
  ZYN_HEALTH_LOG(LibraryLogLevel::DEBUG).put("DaemonHealthManager::CavedbMonitorTimerCB");
  // The status depends on the age of the last good echo, not on the latest attempt. With a window
  // of 30 s, an echo answered at 100 s still counts as UP at 130 s and as DOWN after that.
  if (now - last_cavedb_echo_ns_ <= ToNs(timings_.up_window)) {
    db_status_.store(AGENT_UP, std::memory_order_relaxed);
    ZYN_HEALTH_LOG(LibraryLogLevel::DEBUG).put("DaemonHealthManager: cavedb UP");
  } else {
    db_status_.store(AGENT_DOWN, std::memory_order_relaxed);
    ZYN_HEALTH_LOG(LibraryLogLevel::DEBUG).put("DaemonHealthManager: cavedb DOWN");
  }
  // At most one echo is outstanding. The status above is still refreshed on each tick, so an echo
  // that stays unanswered ends in DOWN once the window has passed.
  if (!cavedb_echo_ready_) return;
  // Cleared before the call, so that a callback arriving early is not overwritten by a later
  // assignment.
  cavedb_echo_ready_ = false;
  if (!cavedb_->Echo("ping", Weak(&DaemonHealthManager::CavedbEchoCallback))) {
    // A failed send is not waited for, so the flag is restored here to let the next tick try
    // again. DOWN replaces the verdict above at once, even inside the window.
    cavedb_echo_ready_ = true;
    db_status_.store(AGENT_DOWN, std::memory_order_relaxed);
    ZYN_HEALTH_LOG(LibraryLogLevel::DEBUG).put("DaemonHealthManager: cavedb DOWN");
  }
}

void DaemonHealthManager::CavedbEchoCallback(const std::string&, const rpc::Status& status) {
  // Set for failures too, otherwise one failed echo would end the probing. A failure leaves the
  // last echo time alone, and the next tick turns the result into a status.
  cavedb_echo_ready_ = true;
  if (status.ok()) {
    last_cavedb_echo_ns_ = SteadyNowNs();
  } else {
    ZYN_HEALTH_LOG(LibraryLogLevel::DEBUG)
        .put("DaemonHealthManager::CavedbEchoCallback: status %s", status.ToString().c_str());
  }
}

bool DaemonHealthManager::BuildAgentStatusReport(AgentStatusReportMsg& report) {
  // Read before mutex_ is taken, so the reader supplied at construction does not run under this
  // function's lock.
  const std::string tn_uuid = transport_node_uuid_ ? transport_node_uuid_() : std::string();
  const std::optional<quorix::zyn::UuidMsg> tn = zyn::UuidTextToMsg(tn_uuid);
  Lock lock(mutex_);
  if (tn) *report.mutable_transport_node() = *tn;
  // Loaded once, so the database entry and the threat state below rest on the same value even if
  // the timer changes it meanwhile.
  const uint32_t db_status = db_status_.load(std::memory_order_relaxed);
  auto* db = report.add_agent_statuses();
  db->set_agent_type(AGENT_CAVEDB);
  db->set_agent_status(db_status);
  // The database entry comes first; the order of these is that of an unordered map, so readers
  // should go by the type.
  for (const auto& [type, monitor] : agent_table_) {
    auto* entry = report.add_agent_statuses();
    entry->set_agent_type(type);
    entry->set_agent_status(monitor->status());
  }
  if (node_type_ == kBareMetalNode) {
    uint32_t status = AGENT_DOWN;
    quorix::zyn::sha::TnThreatStateMsg detected;
    if (threat_monitor_) {
      threat_monitor_->GetThreatState(status, detected);
    } else {
      detected.set_state(quorix::zyn::sha::TnThreatStateMsg::TN_STATE_1);
    }
    auto* entry = report.add_agent_statuses();
    entry->set_agent_type(AGENT_DAEMON);
    // Anything but UP or DOWN is reported as 0, which AgentStatusToString prints as its fallback.
    entry->set_agent_status(status == AGENT_UP || status == AGENT_DOWN ? status : 0);
    TnThreatStateMsg* state = report.mutable_threat_state();
    // Detected threats are passed on only while the database is UP; otherwise the report carries
    // TN_STATE_1 and no threats.
    if (db_status == AGENT_UP) {
      const int value = static_cast<int>(detected.state());
      // The detector's enum is a different type, so its number is checked before the cast: 3 stays
      // 3, while 7 becomes 0.
      state->set_state(static_cast<TnThreatStateMsg::TnState>(value >= 1 && value <= 4 ? value : 0));
      for (const auto& threat : detected.threats()) {
        TnThreatMsg* out = state->add_threats();
        const int entity = static_cast<int>(threat.entity_type());
        const int type = static_cast<int>(threat.threat_type());
        // An out-of-range field does not drop the threat: entity 2 with type 5 is reported as
        // entity 2 with type 0.
        out->set_entity_type(static_cast<TnThreatMsg::TnThreatEntityType>(entity >= 1 && entity <= 3 ? entity : 0));
        out->set_threat_type(static_cast<TnThreatMsg::TnThreatType>(type >= 1 && type <= 2 ? type : 0));
      }
    } else {
      state->set_state(TnThreatStateMsg::TN_STATE_1);
    }
  }
  return tn.has_value();
}

}  // namespace zyn::ZynProxy
