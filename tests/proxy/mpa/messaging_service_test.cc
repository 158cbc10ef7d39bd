// The management plane's calls to the node, judged by the connection they
// arrive on: every call kind against every kind of connection (the master's
// hub over TLS, another hub of the cluster, the master's hub over plain TCP,
// a local client of the stub-forwarding port, a verified TLS peer that is
// no hub, and a service whose engine is gone) ends with exactly one final
// status: the answer, or the refusal's code. Each call runs as a real
// server call on a channel that records what it sends.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "platform/net/x509_certificate.h"
#include "platform/runtime/run_and_wait.h"
#include "proxy/mpa/forwarding_engine.h"
#include "proxy/mpa/messaging_client_service.h"
#include "services/provider/asio_zyn_provider.h"
#include "tests/platform/net/net_harness.h"
#include "tests/rpc/wire/call_doubles.h"
#include "tests/support/temp_dir.h"

namespace zyn::mpa::testing {
namespace {

namespace msg = quorix::zyn::messaging;
using rpc::StatusCode;

constexpr const char* kMasterHub = "aaaaaaaa-0000-4000-8000-0000000000aa";
constexpr const char* kOtherHub = "bbbbbbbb-0000-4000-8000-0000000000bb";
constexpr const char* kTnUuid = "eeeeeeee-0000-4000-8000-0000000000ee";

// The connection ids the connector knows, and those it does not.
constexpr uint32_t kMasterTls = 1;
constexpr uint32_t kOtherTls = 2;
constexpr uint32_t kMasterPlain = 3;
constexpr uint32_t kLocalClient = 4;
constexpr uint32_t kStranger = 5;

// A hub connector whose connections are a fixed table; it does nothing else.
class TableConnector : public HubConnector {
 public:
  void APHInfoReload(const std::vector<AphInfo>&, const std::vector<AphInfo>&, uint64_t) override {}
  std::string GetHubUuidOfConnection(uint32_t connection_id) override {
    const auto it = hubs.find(connection_id);
    return it == hubs.end() ? std::string() : it->second;
  }
  std::map<uint32_t, std::string> hubs{{kMasterTls, kMasterHub}, {kOtherTls, kOtherHub}, {kMasterPlain, kMasterHub}};
};

// Answers every certificate update with success and counts them.
class CountingHandler : public SecurityContextUpdateHandler {
 public:
  bool Init() override { return true; }
  void HandleRequest(const Request&, const Reply& reply) override {
    ++requests;
    msg::FrameworkMpUnifiedMsg unified;
    unified.set_object_type("com.quorix.zyn.messaging.ClientSecurityCtxUpdateResponseMsg");
    unified.mutable_client_security_ctx_update_response()->set_success(true);
    msg::GenericUnifiedMsg generic;
    generic.set_payload(unified.SerializeAsString());
    reply(generic);
  }
  int requests = 0;
};

// What one call sent back: its final statuses and whether a reply message
// went with the last.
struct Outcome {
  int finals = 0;
  int32_t code = -1;
  bool payload = false;
};

class MessagingServiceTest : public ::testing::Test {
 protected:
  MessagingServiceTest() {
    ::setenv("ZYN_ROOT", dir_.path().c_str(), 1);
    auto cluster = boost::make_shared<AphAddressCluster>();
    cluster->AddMember(master_endpoint_, "127.0.0.1", "", "", "", {{EntityType::MP, AphEntity{"mp-a", 1}}}, kMasterHub,
                       true, "", false);
    cluster->AddMember(other_endpoint_, "127.0.0.2", "", "", "", {{EntityType::MP, AphEntity{"mp-b", 0}}}, kOtherHub,
                       true, "", false);
    for (const auto& endpoint : {master_endpoint_, other_endpoint_}) {
      AphInfo record;
      record.endpoint = endpoint;
      record.connection_state = AphConnectionState::CONNECTED;
      cluster->SetConnectionState(record);
    }
    config_->SetCluster(cluster);
    provider_.RunAsync();
    engine_ = boost::make_shared<ForwardingEngine>(kTnUuid, config_, provider_, connector_, FrontendProviderMap(),
                                                   "tcp://127.0.0.1:0", "", nullptr, 1, 255);
    live_ = std::make_unique<MessagingClientService>(engine_, provider_.timers(), &hash_, &node_info_, handler_);
    boost::shared_ptr<ForwardingEngine> gone = boost::make_shared<ForwardingEngine>(
        kTnUuid, config_, provider_, connector_, FrontendProviderMap(), "tcp://127.0.0.1:0", "", nullptr, 1, 255);
    orphan_ = std::make_unique<MessagingClientService>(gone, provider_.timers(), &hash_, &node_info_, handler_);
    gone.reset();
    // Heartbeats in the unified envelope are taken only while supervised.
    live_->StartHeartbeatMonitoring(3600 * 1000);
    orphan_->StartHeartbeatMonitoring(3600 * 1000);

    boost::system::error_code ec;
    const auto chain = zyn::net::X509Certificate::FromPemDataNew(
        zyn::net::testing::RunCommand("cat " + zyn::net::testing::TestPki::Get().server_cert), ec);
    EXPECT_FALSE(ec);
    EXPECT_FALSE(chain.empty());
    verified_ = zyn::net::PeerAuthentication(chain.empty() ? nullptr : chain.front());
  }
  ~MessagingServiceTest() override {
    live_->StopHeartbeatMonitoring();
    orphan_->StopHeartbeatMonitoring();
    live_.reset();
    orphan_.reset();
    engine_.reset();
    provider_.Shutdown();
    provider_.StopAndWait();
    ::unsetenv("ZYN_ROOT");
  }

  rpc::ServerContext Context(uint32_t connection) const {
    switch (connection) {
      case kMasterTls:
        return rpc::ServerContext(zyn::net::Endpoint("ssl://127.0.0.1:7001"), verified_, connection);
      case kOtherTls:
        return rpc::ServerContext(zyn::net::Endpoint("ssl://127.0.0.2:7001"), verified_, connection);
      case kMasterPlain:
        return rpc::ServerContext(zyn::net::Endpoint("tcp://127.0.0.1:7002"), zyn::net::PeerAuthentication(),
                                  connection);
      case kStranger:
        return rpc::ServerContext(zyn::net::Endpoint("ssl://127.0.0.9:7001"), verified_, connection);
      default:
        return rpc::ServerContext(zyn::net::Endpoint("tcp://127.0.0.1:51000"), zyn::net::PeerAuthentication(),
                                  connection);
    }
  }

  // Runs `invoke` with the responder of a fresh unary server call and
  // reports what the call sent. With `drop_queued`, the engine's queue is
  // emptied afterwards: an update it took is answered once processed, and
  // this engine never runs, so a dropped one ends as not applied.
  template <class Response>
  Outcome Call(const std::function<void(rpc::Responder<Response>)>& invoke, bool drop_queued = false) {
    rpc::RpcMethod method("", "", "", "M", "quorix.zyn.messaging.MessagingClientService/M", rpc::RMT_SIMPLE,
                          rpc::CallSide::SERVER);
    auto channel = std::make_shared<rpc::testing::FakeCallChannel>();
    rpc::RpcCallPtr call(new rpc::RpcCall(rpc::CallSide::SERVER, rpc::CALL_TYPE_UNARY, 1, channel, &method));
    rpc::ZynRpcMessage first;
    first.set_call_id(1);
    call->Accept(rpc::testing::AsReceived(first), std::make_shared<rpc::testing::RecordingConsumer>(),
                 rpc::ServerContext());
    call->Receive(rpc::testing::Incoming(1, "", 0));
    // On the main loop, as the service's handlers always run.
    EXPECT_TRUE(RunAndWait(
        provider_.dispatcher(), [&] { invoke(rpc::Responder<Response>(call)); },
        std::chrono::steady_clock::now() + std::chrono::seconds(30)));
    if (drop_queued) {
      EXPECT_TRUE(RunAndWait(
          provider_.dispatcher(), [&] { engine_->Shutdown(); },
          std::chrono::steady_clock::now() + std::chrono::seconds(30)));
    }
    channel->RunAll();
    Outcome outcome;
    for (const auto& sent : channel->sent()) {
      if (!sent.rpc_control().has_status()) continue;
      ++outcome.finals;
      outcome.code = sent.rpc_control().status().code();
      outcome.payload = sent.has_payload();
    }
    return outcome;
  }

  static msg::GenericUnifiedMsg Unified(const std::function<void(msg::FrameworkHostUnifiedMsg&)>& fill) {
    msg::FrameworkHostUnifiedMsg unified;
    fill(unified);
    msg::GenericUnifiedMsg generic;
    generic.set_payload(unified.SerializeAsString());
    return generic;
  }
  static msg::GenericUnifiedMsg CertUpdate(msg::ClientSecurityCtxUpdateRequestMsg::MsgType type) {
    return Unified([type](msg::FrameworkHostUnifiedMsg& u) {
      u.set_object_type("com.quorix.zyn.messaging.ClientSecurityCtxUpdateRequestMsg");
      auto* request = u.mutable_client_security_ctx_update_request();
      request->set_version(5);
      request->set_msg_type(type);
      request->set_certificate("-----BEGIN CERTIFICATE-----\n...\n-----END CERTIFICATE-----\n");
      request->set_private_key("-----BEGIN PRIVATE KEY-----\n...\n-----END PRIVATE KEY-----\n");
    });
  }

  zyn::testing::TempDir dir_{"messaging-service"};
  const zyn::net::Endpoint master_endpoint_{"ssl://127.0.0.1:7001"};
  const zyn::net::Endpoint other_endpoint_{"ssl://127.0.0.2:7001"};
  AsioZynProvider provider_{"main"};
  boost::shared_ptr<IntentCertCache> cache_ = boost::make_shared<IntentCertCache>();
  boost::shared_ptr<AphConfigManager> config_ =
      boost::make_shared<AphConfigManager>(cache_, dir_.File("appliance-info.xml"));
  boost::shared_ptr<TableConnector> connector_ = boost::make_shared<TableConnector>();
  boost::shared_ptr<CountingHandler> handler_ = boost::make_shared<CountingHandler>();
  boost::shared_ptr<ForwardingEngine> engine_;
  ConfigHashRecord hash_;
  MpaNodeInfo node_info_;
  std::unique_ptr<MessagingClientService> live_;
  std::unique_ptr<MessagingClientService> orphan_;
  zyn::net::PeerAuthentication verified_;
};

TEST_F(MessagingServiceTest, EveryCallEndsWithItsAnswerOrTheRefusalOfItsConnection) {
  // The columns: the five connections of the live service, then the
  // service whose engine is gone (on the master's TLS connection).
  const std::vector<uint32_t> connections = {kMasterTls, kOtherTls, kMasterPlain, kLocalClient, kStranger};
  constexpr int32_t OK = 0;
  constexpr auto PD = static_cast<int32_t>(StatusCode::PERMISSION_DENIED);
  constexpr auto UNAVAILABLE = static_cast<int32_t>(StatusCode::UNAVAILABLE);
  // An update the engine took but never processed (it does not run here).
  constexpr auto DROPPED = UNAVAILABLE;
  using Runner = std::function<Outcome(MessagingClientService&, const rpc::ServerContext&)>;
  struct Row {
    const char* call;
    Runner run;
    std::vector<int32_t> codes;  // per connection, then engine gone
    bool certificate = false;    // reaches the certificate handler when answered
  };
  const Row rows[] = {
      {"direct configuration update",
       [&](MessagingClientService& s, const rpc::ServerContext& c) {
         return Call<quorix::zyn::VoidMsg>(
             [&](auto responder) { s.MessagingConfigurationUpdated(c, msg::ConfigurationMsg(), responder); }, true);
       },
       {DROPPED, PD, DROPPED, PD, PD, OK}},
      {"unified configuration update",
       [&](MessagingClientService& s, const rpc::ServerContext& c) {
         const auto request = Unified([](auto& u) {
           u.set_object_type("com.quorix.zyn.messaging.ConfigurationMsg");
           u.mutable_configuration();
         });
         return Call<msg::GenericUnifiedMsg>([&](auto responder) { s.GenericUnifiedMsg(c, request, responder); }, true);
       },
       {DROPPED, PD, DROPPED, PD, PD, OK}},
      {"direct heartbeat",
       [&](MessagingClientService& s, const rpc::ServerContext& c) {
         return Call<msg::HeartbeatResponseMsg>(
             [&](auto responder) { s.Heartbeat(c, msg::HeartbeatMsg(), responder); });
       },
       {OK, PD, OK, PD, PD, OK}},
      {"unified heartbeat",
       [&](MessagingClientService& s, const rpc::ServerContext& c) {
         const auto request = Unified([](auto& u) {
           u.set_object_type("com.quorix.zyn.messaging.HeartbeatMsg");
           u.mutable_heartbeat()->set_heartbeat_id(7);
           u.mutable_heartbeat()->set_session_id("s");
           u.mutable_heartbeat()->set_configuration_hash("h");
         });
         return Call<msg::GenericUnifiedMsg>([&](auto responder) { s.GenericUnifiedMsg(c, request, responder); });
       },
       {OK, PD, OK, PD, PD, UNAVAILABLE}},
      {"direct hint",
       [&](MessagingClientService& s, const rpc::ServerContext& c) {
         return Call<quorix::zyn::VoidMsg>(
             [&](auto responder) { s.ReassignHint(c, msg::ReassignHintMsg(), responder); });
       },
       {OK, OK, OK, PD, PD, OK}},
      {"unified hint",
       [&](MessagingClientService& s, const rpc::ServerContext& c) {
         const auto request = Unified([](auto& u) {
           u.set_object_type("com.quorix.zyn.messaging.ReassignHintMsg");
           u.mutable_reassign_hint();
         });
         return Call<msg::GenericUnifiedMsg>([&](auto responder) { s.GenericUnifiedMsg(c, request, responder); });
       },
       {OK, OK, OK, PD, PD, OK}},
      {"certificate PREPARE",
       [&](MessagingClientService& s, const rpc::ServerContext& c) {
         const auto request = CertUpdate(msg::ClientSecurityCtxUpdateRequestMsg::CLIENT_PREPARE);
         return Call<msg::GenericUnifiedMsg>([&](auto responder) { s.GenericUnifiedMsg(c, request, responder); });
       },
       {OK, OK, PD, PD, PD, PD},
       true},
      {"certificate COMMIT",
       [&](MessagingClientService& s, const rpc::ServerContext& c) {
         const auto request = CertUpdate(msg::ClientSecurityCtxUpdateRequestMsg::CLIENT_COMMIT);
         return Call<msg::GenericUnifiedMsg>([&](auto responder) { s.GenericUnifiedMsg(c, request, responder); });
       },
       {OK, OK, PD, PD, PD, PD},
       true},
  };
  for (const Row& row : rows) {
    for (size_t i = 0; i <= connections.size(); ++i) {
      const bool gone = i == connections.size();
      const uint32_t connection = gone ? kMasterTls : connections[i];
      SCOPED_TRACE(std::string(row.call) + (gone ? ", engine gone" : ", connection " + std::to_string(connection)));
      const int handled = handler_->requests;
      const Outcome outcome = row.run(gone ? *orphan_ : *live_, Context(connection));
      EXPECT_EQ(outcome.finals, 1);
      EXPECT_EQ(outcome.code, row.codes[i]);
      EXPECT_EQ(outcome.payload, row.codes[i] == OK);
      if (row.certificate) {
        EXPECT_EQ(handler_->requests - handled, row.codes[i] == OK ? 1 : 0);
      }
    }
  }
}

TEST_F(MessagingServiceTest, MalformedOrUnsupervisedUnifiedCallsEndToo) {
  const auto heartbeat_without_ids = Unified([](auto& u) {
    u.set_object_type("com.quorix.zyn.messaging.HeartbeatMsg");
    u.mutable_heartbeat()->set_heartbeat_id(7);
  });
  const auto unknown = Unified([](auto& u) { u.set_object_type("com.quorix.zyn.messaging.Nothing"); });
  msg::GenericUnifiedMsg not_an_envelope;
  not_an_envelope.set_payload("\xff\xff\xff");
  struct Case {
    const char* name;
    const msg::GenericUnifiedMsg* request;
    bool supervised;
    StatusCode code;
  };
  const Case cases[] = {
      {"heartbeat without its ids", &heartbeat_without_ids, true, StatusCode::INVALID_ARGUMENT},
      {"unknown object type", &unknown, true, StatusCode::INVALID_ARGUMENT},
      {"payload that is no envelope", &not_an_envelope, true, StatusCode::INVALID_ARGUMENT},
      {"heartbeat while supervision is off", &heartbeat_without_ids, false, StatusCode::FAILED_PRECONDITION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.supervised) live_->StopHeartbeatMonitoring();
    const Outcome outcome = Call<msg::GenericUnifiedMsg>(
        [&](auto responder) { live_->GenericUnifiedMsg(Context(kMasterTls), *c.request, responder); });
    EXPECT_EQ(outcome.finals, 1);
    EXPECT_EQ(outcome.code, static_cast<int32_t>(c.code));
    EXPECT_FALSE(outcome.payload);
  }
}

}  // namespace
}  // namespace zyn::mpa::testing
