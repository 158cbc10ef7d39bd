// The controller-cluster connector and the first-generation handshake in
// process, with the configuration manager and two test controller
// processes: redirect to the master, a master that is not listed (the
// handshake starts over on the same controller), and a controller whose
// stubs cannot be made (it announces another id) (the next one in round-robin order is taken).
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include "platform/runtime/run_and_wait.h"
#include "proxy/ccp/ccp.h"
#include "rpc/transport/asio_zyn_rpc_provider.h"
#include "tests/proxy/ccp/ccp_harness.h"
#include "tests/proxy/controller_info_harness.h"
#include "tests/support/wait.h"

namespace zyn::ZynProxy::testing {
namespace {

class MessageTextEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { PrepareMessageTexts(); }
};
const auto* const kMessageTexts = ::testing::AddGlobalTestEnvironment(new MessageTextEnvironment);

std::chrono::steady_clock::time_point Deadline() {
  return std::chrono::steady_clock::now() + zyn::net::testing::kDeadline;
}

class CcpClusterTest : public ControllerInfoFixture {
 protected:
  // `a_options`: further options of controller A.
  explicit CcpClusterTest(const std::vector<std::string>& a_options = {}) : a_(kUuidA, "tcp://127.0.0.1:0", a_options) {
    provider_.RunAsync();
    config().RegisterProvider(&provider_);
    shared_config_ = boost::shared_ptr<ConfigManager>(&config(), [](ConfigManager*) {});
    WriteControllerInfo(ControllerEntry(kUuidA, a_.endpoint()) + ControllerEntry(kUuidB, b_.endpoint()));
    EXPECT_TRUE(config().LoadControllerInfo(info_path()));
  }
  ~CcpClusterTest() override {
    RunAndWait(
        provider_.dispatcher(),
        [this] {
          if (connector_) connector_->Stop();
          client_.reset();
          connector_.reset();
          alarm_.reset();
        },
        Deadline());
    config().RegisterProvider(nullptr);
    provider_.StopAndWait();
  }
  // Builds the connector and the client with short waits and connects to
  // `first` (instead of the round-robin choice of Start).
  void Run(const std::string& first) {
    VersionMastershipHandshakeClient::Timings timings;
    timings.stub_retries = 3;
    timings.stub_retry_ms = 20;
    timings.stub_timeout_ms = 200;
    timings.delayed_start_ms = 50;
    RunAndWait(
        provider_.dispatcher(),
        [this, first, timings] {
          alarm_ = std::make_unique<CcpLcpAlarmReporter>(provider_.timers(), shared_config_);
          connector_ = boost::make_shared<CcpConnection>(provider_.rpc(), shared_config_, *alarm_);
          client_ = boost::make_shared<VersionMastershipHandshakeClient>(provider_.rpc(), provider_.timers(),
                                                                         connector_, nullptr, shared_config_, kTnUuid,
                                                                         kTnUuid, nullptr, timings);
          client_->mastership_update_callbacks.push_back([this](const std::string& master) {
            std::lock_guard<std::mutex> lock(mutex_);
            masters_.push_back(master);
          });
          client_->Init();
          client_->Start();
          connector_->Connect(first);
        },
        Deadline());
  }
  std::vector<std::string> Masters() {
    std::lock_guard<std::mutex> lock(mutex_);
    return masters_;
  }
  // Waits until the client is Active with `uuid`, reported once.
  bool WaitActive(const std::string& uuid) {
    return zyn::testing::WaitUntil([&] {
      int state = -1;
      RunAndWait(
          provider_.dispatcher(), [&] { state = client_->GetState(); }, Deadline());
      return state == VersionMastershipHandshakeClientV2::Active &&
             connector_->GetVersionMastershipClientMasterCCPUuid() == uuid &&
             Masters() == std::vector<std::string>{uuid};
    });
  }

  TestController a_;
  TestController b_{kUuidB};
  AsioZynProvider provider_{"ccp-cluster-test"};
  boost::shared_ptr<ConfigManager> shared_config_;
  std::unique_ptr<CcpLcpAlarmReporter> alarm_;
  boost::shared_ptr<CcpConnection> connector_;
  boost::shared_ptr<VersionMastershipHandshakeClient> client_;
  std::mutex mutex_;
  std::vector<std::string> masters_;
};

TEST_F(CcpClusterTest, RedirectsToTheMasterAndLetsTheFirstControllerGo) {
  ASSERT_TRUE(a_.Command("master " + std::string(kUuidB)));
  ASSERT_TRUE(b_.Command("master " + std::string(kUuidB)));
  Run(kUuidA);
  ASSERT_TRUE(a_.WaitFor("recv v1 version " + kTnUuid));
  ASSERT_TRUE(a_.WaitFor("recv v1 master " + kTnUuid));
  EXPECT_TRUE(a_.WaitFor("connection down"));
  ASSERT_TRUE(b_.WaitFor("recv v1 master " + kTnUuid));
  EXPECT_TRUE(WaitActive(kUuidB)) << client_->GetState();
  EXPECT_EQ(connector_->GetVersionMastershipClientConnectionState(), mpa::CONNECTED);
}

TEST_F(CcpClusterTest, UnlistedMasterStartsOverOnTheSameController) {
  ASSERT_TRUE(a_.Command("master " + std::string(kUuidC)));
  Run(kUuidA);
  ASSERT_TRUE(a_.WaitFor("recv v1 master " + kTnUuid));
  // The delayed start asks the same controller again.
  ASSERT_TRUE(a_.WaitFor("recv v1 master " + kTnUuid));
  EXPECT_TRUE(Masters().empty());
  ASSERT_TRUE(a_.Command("master " + std::string(kUuidA)));
  EXPECT_TRUE(WaitActive(kUuidA));
}

class CcpClusterStubFailureTest : public CcpClusterTest {
 protected:
  // A does not answer to its uuid, so no stub for it can be made.
  CcpClusterStubFailureTest() : CcpClusterTest({"--endpoint-id", kUuidC}) {}
};

TEST_F(CcpClusterStubFailureTest, ExhaustedStubRetriesMoveToTheNextController) {
  ASSERT_TRUE(b_.Command("master " + std::string(kUuidB)));
  Run(kUuidA);
  ASSERT_TRUE(a_.WaitFor("connection up"));
  EXPECT_TRUE(a_.WaitFor("connection down"));
  ASSERT_TRUE(b_.WaitFor("recv v1 master " + kTnUuid));
  EXPECT_TRUE(WaitActive(kUuidB));
}

}  // namespace
}  // namespace zyn::ZynProxy::testing
