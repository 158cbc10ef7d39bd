// The controller connector in process, with the configuration manager and
// two test controller processes: the controller-info reload that removes
// the connected controller, changes its endpoint or changes the
// transport-node uuid.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include "platform/runtime/run_and_wait.h"
#include "proxy/ccp/ccp.h"
#include "rpc/transport/asio_zyn_rpc_provider.h"
#include "rpc/transport/rpc_transport.h"
#include "tests/proxy/ccp/ccp_harness.h"
#include "tests/proxy/controller_info_harness.h"
#include "tests/support/wait.h"

namespace zyn::ZynProxy::testing {
namespace {

// What the connector reported, in order: "up A", "down A 5", "tn X", ...
class Events {
 public:
  // Called from the connector's callbacks while the test thread may be blocked in WaitFor, hence
  // the lock and the wake-up.
  void Add(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    cv_.notify_all();
  }
  // Waits until `event` has been reported since the last wait that found
  // one, and consumes everything up to it.
  bool WaitFor(const std::string& event) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, zyn::net::testing::kDeadline, [&] {
      // The search starts after the last match, so a repeated text needs a new event. With "up A;
      // down A 5; up A", a wait for "down A 5" sets next_ to 2, and a following wait for "up A"
      // can match only the last entry. A wait that times out leaves next_ where it was.
      for (size_t i = next_; i < events_.size(); ++i) {
        if (events_[i] == event) {
          next_ = i + 1;
          return true;
        }
      }
      return false;
    });
  }
  // Gives the whole history, including what WaitFor has consumed, so it serves both failure
  // messages and checks that something was not reported.
  std::string Text() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    for (const auto& event : events_) text += event + "; ";
    return text;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  // Index of the first event not yet consumed. Events are only appended, so it stays valid.
  size_t next_ = 0;
};

class MessageTextEnvironment : public ::testing::Environment {
 public:
  // Runs before the first test, and so before a fixture has started its loop.
  void SetUp() override { PrepareMessageTexts(); }
};
// GoogleTest takes ownership of the environment. The variable exists so that the registration
// happens during static initialisation, ahead of the test run.
const auto* const kMessageTexts = ::testing::AddGlobalTestEnvironment(new MessageTextEnvironment);

// Counted from the moment of the call, so each RunAndWait gets the full time.
std::chrono::steady_clock::time_point Deadline() {
  return std::chrono::steady_clock::now() + zyn::net::testing::kDeadline;
}

// The connector is created, started, stopped and released on the provider's loop. Its callbacks
// add to events_, and the test thread waits there for what the loop has done.
class CcpConnectionV2Test : public ControllerInfoFixture {
 protected:
  CcpConnectionV2Test() {
    // The loop must be running before the RunAndWait below, which waits for work handed to it.
    provider_.RunAsync();
    config().RegisterProvider(&provider_);
    // The deleter does nothing: the object behind config() is not this pointer's to destroy.
    shared_config_ = boost::shared_ptr<ConfigManager>(&config(), [](ConfigManager*) {});
    WriteControllerInfo(ControllerEntry(kUuidA, a_.endpoint()));
    EXPECT_TRUE(config().LoadControllerInfo(info_path()));
    // Start-up's own announcement, and the agent's, of the same id.
    provider_.rpc().transport().AddLocalEndpointId(kTnUuid);
    provider_.rpc().transport().AddLocalEndpointId(kTnUuid);
    RunAndWait(
        provider_.dispatcher(),
        [this] {
          alarm_ = std::make_unique<CcpLcpAlarmReporter>(provider_.timers(), shared_config_);
          connector_ = CcpConnectionV2::Create(provider_.rpc(), shared_config_, *alarm_);
          connector_->RegisterConnectionUpCallback(
              [this](const std::string& uuid, const zyn::net::Endpoint&, uint32_t) { events_.Add("up " + uuid); },
              mpa::ConnectionModule::CCP);
          connector_->RegisterConnectionDownCallback(
              [this](const std::string& uuid, const zyn::net::Endpoint&, uint32_t, rpc::CloseReason reason) {
                // The reason is recorded as its number, which is why the tests wait for texts
                // ending in " 5".
                events_.Add("down " + uuid + " " + std::to_string(static_cast<int>(reason)));
              },
              mpa::ConnectionModule::CCP);
          connector_->RegisterSetTnUuidCallback([this](const std::string& uuid) { events_.Add("tn " + uuid); });
          connector_->RegisterResendCcpSessionCallback(
              [this](bool resend) { events_.Add(resend ? "resend" : "no resend"); });
          // Started after the callbacks are registered, so that the first "up" is recorded too.
          connector_->Start();
        },
        Deadline());
  }
  ~CcpConnectionV2Test() override {
    RunAndWait(
        provider_.dispatcher(),
        [this] {
          // The callbacks hold `this`, and events_ is the first member to be destroyed, so the
          // connector has to go here. It goes before alarm_, which it was given at creation.
          connector_->Stop();
          connector_.reset();
          alarm_.reset();
        },
        Deadline());
    // config() holds a pointer to provider_, which is withdrawn before the provider stops and is
    // destroyed.
    config().RegisterProvider(nullptr);
    provider_.StopAndWait();
  }
  void Reload(const std::string& children, bool transport_node = true) {
    WriteControllerInfo(children, transport_node);
    // A failed assertion leaves only this helper: ConfigReplay is then skipped, but the calling
    // test goes on.
    ASSERT_TRUE(config().LoadControllerInfo(info_path()));
    config().ConfigReplay(true);
  }
  bool HasLocalId(const std::string& id) {
    // The cast is to a reference, so a transport of another type throws std::bad_cast rather than
    // giving a null pointer.
    return dynamic_cast<rpc::RpcTransport&>(provider_.rpc().transport()).HasLocalEndpoint(id);
  }

  // Both processes are listening before the constructor body runs, which needs A's endpoint for
  // the file. B stays unlisted until a test names it.
  TestController a_{kUuidA};
  TestController b_{kUuidB};
  AsioZynProvider provider_{"ccp-connection-test"};
  boost::shared_ptr<ConfigManager> shared_config_;
  std::unique_ptr<CcpLcpAlarmReporter> alarm_;
  boost::shared_ptr<CcpConnectionV2> connector_;
  Events events_;
};

TEST_F(CcpConnectionV2Test, ReloadWithoutChangeKeepsTheConnectionAndAsksForTheSession) {
  ASSERT_TRUE(events_.WaitFor("up " + std::string(kUuidA))) << events_.Text();
  Reload(ControllerEntry(kUuidA, a_.endpoint()));
  // Events are compared whole, so a callback with false, recorded as "no resend", does not satisfy
  // this.
  EXPECT_TRUE(events_.WaitFor("resend")) << events_.Text();
  EXPECT_TRUE(connector_->IsConnectedToCcp(kUuidA));
}

TEST_F(CcpConnectionV2Test, ReloadThatRemovesTheConnectedControllerMovesToTheNextOne) {
  ASSERT_TRUE(events_.WaitFor("up " + std::string(kUuidA))) << events_.Text();
  // A watches the connection for its end from here on.
  ASSERT_TRUE(a_.WaitFor("connection up"));
  Reload(ControllerEntry(kUuidB, b_.endpoint()));
  // Waits consume in order: had B come up before A went down, this wait would skip B's event and
  // the next one would fail.
  EXPECT_TRUE(events_.WaitFor("down " + std::string(kUuidA) + " 5")) << events_.Text();
  EXPECT_TRUE(events_.WaitFor("up " + std::string(kUuidB))) << events_.Text();
  EXPECT_TRUE(a_.WaitFor("connection down"));
}

TEST_F(CcpConnectionV2Test, ReloadThatMovesTheControllerReconnectsToItsNewEndpoint) {
  ASSERT_TRUE(events_.WaitFor("up " + std::string(kUuidA))) << events_.Text();
  // A's uuid now at B's process.
  Reload(ControllerEntry(kUuidA, b_.endpoint()));
  EXPECT_TRUE(events_.WaitFor("down " + std::string(kUuidA) + " 5")) << events_.Text();
  // The same text as the first event, which is already consumed, so this needs a second "up" after
  // the "down".
  EXPECT_TRUE(events_.WaitFor("up " + std::string(kUuidA))) << events_.Text();
  // The event carries only A's uuid; B's own record shows which process was reached.
  EXPECT_TRUE(b_.WaitFor("connection up"));
  std::string uuid;
  zyn::net::Endpoint endpoint;
  connector_->GetCcpInfo(uuid, endpoint);
  EXPECT_EQ(uuid, kUuidA);
  EXPECT_EQ(endpoint.uri(), b_.endpoint().uri());
}

TEST_F(CcpConnectionV2Test, NewTransportNodeUuidSwapsTheLocalIdAndKeepsOtherHoldersIds) {
  ASSERT_TRUE(events_.WaitFor("up " + std::string(kUuidA))) << events_.Text();
  const std::string next = "11111111-2222-4333-8444-555555555555";
  {
    // Reload takes no transport-node uuid, so the file is written here. The inner scope closes the
    // stream, which flushes the text before it is loaded.
    std::ofstream out(info_path());
    out << ControllerInfo({ControllerEntry(kUuidA, a_.endpoint())}, next);
  }
  ASSERT_TRUE(config().LoadControllerInfo(info_path()));
  config().ConfigReplay(true);
  // The controller's entry is unchanged, so the new uuid alone causes this. The three waits also
  // fix the order: down, new uuid, up again.
  EXPECT_TRUE(events_.WaitFor("down " + std::string(kUuidA) + " 5")) << events_.Text();
  EXPECT_TRUE(events_.WaitFor("tn " + next)) << events_.Text();
  EXPECT_TRUE(events_.WaitFor("up " + std::string(kUuidA))) << events_.Text();
  EXPECT_TRUE(HasLocalId(next));
  // Start-up's holder of the old id went with the swap; the agent's stays.
  EXPECT_TRUE(HasLocalId(kTnUuid));
  // The constructor added the old id twice and the swap took one, so this single removal takes the
  // last.
  provider_.rpc().transport().RemoveLocalEndpointId(kTnUuid);
  EXPECT_FALSE(HasLocalId(kTnUuid));
}

TEST_F(CcpConnectionV2Test, StateQueriesReportTheConnectedController) {
  ASSERT_TRUE(events_.WaitFor("up " + std::string(kUuidA))) << events_.Text();
  mpa::CcpConnectionStates states;
  connector_->GetCcpConnectionStates(states);
  // Compared as a whole, so an entry for the unlisted B would fail it.
  EXPECT_EQ(states, (mpa::CcpConnectionStates{{kUuidA, mpa::CONNECTED}}));
  EXPECT_EQ(connector_->GetVersionMastershipClientConnectionState(), mpa::CONNECTED);
  EXPECT_EQ(connector_->GetVersionMastershipClientMasterCCPUuid(), kUuidA);
  EXPECT_FALSE(connector_->IsConnectedToCcp(kUuidB));
}

// The controller-cluster connector under the same reloads: one connection
// only, whose session record an unchanged reload rewrites.
class CcpConnectionReloadTest : public ControllerInfoFixture {
 protected:
  // Differs from the fixture above in adding no local ids and registering only the up and down
  // callbacks; session rewrites are counted in cavedb() instead.
  CcpConnectionReloadTest() {
    provider_.RunAsync();
    config().RegisterProvider(&provider_);
    shared_config_ = boost::shared_ptr<ConfigManager>(&config(), [](ConfigManager*) {});
    WriteControllerInfo(ControllerEntry(kUuidA, a_.endpoint()));
    EXPECT_TRUE(config().LoadControllerInfo(info_path()));
    RunAndWait(
        provider_.dispatcher(),
        [this] {
          alarm_ = std::make_unique<CcpLcpAlarmReporter>(provider_.timers(), shared_config_);
          connector_ = boost::make_shared<CcpConnection>(provider_.rpc(), shared_config_, *alarm_);
          connector_->RegisterConnectionUpCallback(
              [this](const std::string& uuid, const zyn::net::Endpoint&, uint32_t) { events_.Add("up " + uuid); },
              mpa::ConnectionModule::CCP);
          connector_->RegisterConnectionDownCallback(
              [this](const std::string& uuid, const zyn::net::Endpoint&, uint32_t, rpc::CloseReason) {
                events_.Add("down " + uuid);
              },
              mpa::ConnectionModule::CCP);
          connector_->Start();
        },
        Deadline());
  }
  ~CcpConnectionReloadTest() override {
    RunAndWait(
        provider_.dispatcher(),
        [this] {
          // The same order as in the fixture above: the connector goes before the alarm it was
          // given, and both before the loop stops.
          connector_->Stop();
          connector_.reset();
          alarm_.reset();
        },
        Deadline());
    config().RegisterProvider(nullptr);
    provider_.StopAndWait();
  }
  void Reload(const std::string& children) {
    WriteControllerInfo(children);
    ASSERT_TRUE(config().LoadControllerInfo(info_path()));
    config().ConfigReplay(true);
  }
  // The session writes so far, read on the loop that makes them.
  int SessionWrites() {
    // Stays at -1 until the loop has run the read.
    int writes = -1;
    RunAndWait(
        provider_.dispatcher(), [this, &writes] { writes = cavedb().session_writes; }, Deadline());
    return writes;
  }

  TestController a_{kUuidA};
  TestController b_{kUuidB};
  AsioZynProvider provider_{"ccp-cluster-reload-test"};
  boost::shared_ptr<ConfigManager> shared_config_;
  std::unique_ptr<CcpLcpAlarmReporter> alarm_;
  boost::shared_ptr<CcpConnection> connector_;
  Events events_;
};

TEST_F(CcpConnectionReloadTest, ReloadWithoutChangeRewritesTheSessionOnceAndKeepsTheConnection) {
  ASSERT_TRUE(events_.WaitFor("up " + std::string(kUuidA))) << events_.Text();
  ASSERT_TRUE(a_.WaitFor("connection up"));
  // Writes made while connecting are part of this baseline, so the checks below count only those
  // after the reloads.
  const int before = SessionWrites();
  Reload(ControllerEntry(kUuidA, a_.endpoint()));
  EXPECT_TRUE(zyn::testing::WaitUntil([&] { return SessionWrites() == before + 1; }));
  EXPECT_TRUE(connector_->IsConnectedToCcp(kUuidA));
  // A second reload is one more write and still no reconnection.
  Reload(ControllerEntry(kUuidA, a_.endpoint()));
  EXPECT_TRUE(zyn::testing::WaitUntil([&] { return SessionWrites() == before + 2; }));
  // Searches the full history, so a "down" at any point since the start would be found.
  EXPECT_EQ(events_.Text().find("down "), std::string::npos) << events_.Text();
}

TEST_F(CcpConnectionReloadTest, ReloadThatRemovesTheConnectedControllerMovesToTheNextOne) {
  ASSERT_TRUE(events_.WaitFor("up " + std::string(kUuidA))) << events_.Text();
  ASSERT_TRUE(a_.WaitFor("connection up"));
  Reload(ControllerEntry(kUuidB, b_.endpoint()));
  // B was not in the first file, so this can come only from the reloaded list.
  EXPECT_TRUE(events_.WaitFor("up " + std::string(kUuidB))) << events_.Text();
  EXPECT_TRUE(a_.WaitFor("connection down"));
  EXPECT_EQ(connector_->GetVersionMastershipClientMasterCCPUuid(), kUuidB);
}

}  // namespace
}  // namespace zyn::ZynProxy::testing
