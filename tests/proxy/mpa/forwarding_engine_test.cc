// The forwarding engine: its bounded queue with a clock the test moves (the
// 256th producer, one removal waking one producer, a producer's limit,
// IDLE after the idle time, the consumer's own events past a full queue,
// the main loop never waiting), the state table, the state lock's BUSY,
// shut-down, and the engine against a real hub connector: a hub that
// cannot be reached takes it from PENDING back to INIT and START, a hub
// that comes up takes it through discovery (here a stand-in) to RDY with
// the master's frontend relaying to that hub.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>

#include "platform/runtime/run_and_wait.h"
#include "proxy/mpa/aph_connection_manager.h"
#include "proxy/mpa/forwarding_engine.h"
#include "services/provider/asio_zyn_provider.h"
#include "tests/proxy/mpa/hub_harness.h"
#include "tests/proxy/mpa/mp_scenario.h"
#include "tests/rpc/log_watch.h"

namespace zyn::mpa::testing {
namespace {

using Engine = ForwardingEngine;
using boost::chrono::seconds;

constexpr const char* kHubUuid = "aaaaaaaa-0000-4000-8000-0000000000aa";
constexpr const char* kMpUuid = "dddddddd-0000-4000-8000-0000000000dd";
constexpr const char* kTnUuid = "eeeeeeee-0000-4000-8000-0000000000ee";

// Time moves only when the test says so.
class TestClock : public Engine::QueueClock {
 public:
  Engine::Clock::time_point now() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
  }
  bool WaitUntil(boost::condition_variable_any& cv, Engine::QueueLock& lock,
                 Engine::Clock::time_point deadline) override {
    for (;;) {
      uint64_t generation;
      {
        std::lock_guard<std::mutex> guard(mutex_);
        if (now_ >= deadline) return true;
        generation = generation_;
      }
      cv.wait(lock);
      std::lock_guard<std::mutex> guard(mutex_);
      // Woken by a move of the clock: the same wait goes on.
      if (generation_ == generation) return now_ >= deadline;
    }
  }
  void Advance(Engine& engine, seconds by) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      now_ += by;
      ++generation_;
    }
    engine.WakeQueueWaiters();
  }

 private:
  std::mutex mutex_;
  Engine::Clock::time_point now_{};
  uint64_t generation_ = 0;
};

// The engine with its discovery and configuration hooks recorded.
class TestEngine : public Engine {
 public:
  using Engine::discovery_failed_;
  using Engine::Engine;
  using Engine::Init;
  using Engine::state_lock;
  std::atomic<bool> start_result{false};
  std::atomic<bool> discovery_result{false};
  std::atomic<bool> connected_result{true};
  std::atomic<int> starts{0}, discoveries{0}, configs{0};
  std::atomic<uint64_t> last_sequence{0};
  bool real_actions = false;
  bool real_discovery = false;

 protected:
  bool ActionStart() override {
    ++starts;
    return real_actions ? Engine::ActionStart() : start_result.load();
  }
  bool ActionDiscovery() override {
    ++discoveries;
    return real_discovery ? Engine::ActionDiscovery() : discovery_result.load();
  }
  bool ActionConnected() override { return real_actions ? Engine::ActionConnected() : connected_result.load(); }
  bool ProcessConfig(const quorix::zyn::messaging::ConfigurationMsg&, uint64_t sequence) override {
    ++configs;
    last_sequence = sequence;
    return true;
  }
};

AphEntityMap MasterMp() { return {{EntityType::MP, AphEntity{kMpUuid, 1}}}; }

class EngineTest : public ::testing::Test {
 protected:
  EngineTest()
      : cache_(boost::make_shared<IntentCertCache>()),
        config_(boost::make_shared<AphConfigManager>(cache_, dir_.File("appliance-info.xml"))),
        connector_(boost::make_shared<NullConnector>()),
        clock_(std::make_shared<TestClock>()) {
    provider_.RunAsync();
    SetHubs(1);
  }
  ~EngineTest() override {
    engine_.reset();
    provider_.Shutdown();
    provider_.StopAndWait();
  }

  void SetHubs(int count, const zyn::net::Endpoint& endpoint = zyn::net::Endpoint("tcp://127.0.0.1:9")) {
    auto cluster = boost::make_shared<AphAddressCluster>();
    for (int i = 0; i < count; ++i) {
      cluster->AddMember(endpoint, "127.0.0.1", "", "", "", MasterMp(), kHubUuid, false, "", false);
    }
    config_->SetCluster(cluster);
  }

  TestEngine& Make(uint64_t capacity = 255, boost::shared_ptr<HubConnector> connector = nullptr,
                   const FrontendProviderMap& frontends = FrontendProviderMap(),
                   const std::string& stub_forwarding = "") {
    Engine::Tuning tuning;
    tuning.clock = clock_;
    tuning.state_lock_limit = std::chrono::milliseconds(50);
    tuning.cfg_update_delay_s = 0;
    engine_ = boost::make_shared<TestEngine>(kTnUuid, config_, provider_, connector ? connector : connector_, frontends,
                                             "tcp://127.0.0.1:0", stub_forwarding, nullptr, 1, capacity, tuning);
    engine_->RegisterConnectionCallbacks();
    return *engine_;
  }

  void Fill(Engine& engine, size_t n) {
    for (size_t i = 0; i < n; ++i) ASSERT_TRUE(engine.SignalWithDefaultTimeout(Engine::IDLE, 180));
  }

  // Runs `fn` on the main loop and waits for it.
  void OnMainLoop(const std::function<void()>& fn) {
    ASSERT_TRUE(RunAndWait(provider_.dispatcher(), fn, std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  }

  zyn::testing::TempDir dir_;
  AsioZynProvider provider_{"main"};
  boost::shared_ptr<IntentCertCache> cache_;
  boost::shared_ptr<AphConfigManager> config_;
  boost::shared_ptr<NullConnector> connector_;
  std::shared_ptr<TestClock> clock_;
  boost::shared_ptr<TestEngine> engine_;
};

TEST_F(EngineTest, TheProducerPastTheCapacityWaitsAndOneRemovalWakesOne) {
  TestEngine& engine = Make();
  Fill(engine, 255);
  std::atomic<int> returned{0};
  std::vector<std::thread> producers;
  for (int i = 0; i < 2; ++i) {
    producers.emplace_back([&] {
      if (engine.SignalWithDefaultTimeout(Engine::START, 180)) ++returned;
    });
  }
  EXPECT_EQ(engine.GetNextEvent(180).first, Engine::IDLE);
  ASSERT_TRUE(zyn::testing::WaitUntil([&] { return returned.load() == 1; }));
  EXPECT_EQ(engine.queue_size(), 255u);
  EXPECT_EQ(engine.GetNextEvent(180).first, Engine::IDLE);
  ASSERT_TRUE(zyn::testing::WaitUntil([&] { return returned.load() == 2; }));
  for (auto& t : producers) t.join();
}

TEST_F(EngineTest, AProducerWhoseLimitPassesGivesUp) {
  TestEngine& engine = Make();
  Fill(engine, 255);
  std::promise<bool> result;
  std::thread producer([&] { result.set_value(engine.SignalWithDefaultTimeout(Engine::START, 180)); });
  auto future = result.get_future();
  clock_->Advance(engine, seconds(179));
  EXPECT_EQ(future.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // Moves until the producer has taken its deadline and seen it pass.
  while (future.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
    clock_->Advance(engine, seconds(2));
  EXPECT_FALSE(future.get());
  producer.join();
  EXPECT_EQ(engine.queue_size(), 255u);
}

TEST_F(EngineTest, AnEmptyQueueYieldsIdleAfterTheIdleTime) {
  TestEngine& engine = Make();
  std::promise<Engine::Event> got;
  std::thread consumer([&] { got.set_value(engine.GetNextEvent(180).first); });
  auto future = got.get_future();
  while (future.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    clock_->Advance(engine, seconds(60));
  }
  EXPECT_EQ(future.get(), Engine::IDLE);
  consumer.join();
}

TEST_F(EngineTest, TheConsumersOwnEventsGoPastAFullQueue) {
  TestEngine& engine = Make();
  engine.BindConsumerThread();
  Engine::State old_state;
  engine.SetState(Engine::RCVY, old_state);
  Fill(engine, 255);
  // CLEANUP queues START from the consumer itself: it must not wait (nobody
  // else would drain the queue) nor be lost.
  EXPECT_EQ(engine.HandleEvent({Engine::CLEANUP, nullptr}), Engine::INIT);
  EXPECT_EQ(engine.queue_size(), 256u);
}

TEST_F(EngineTest, TheMainLoopNeverWaitsAndCoalesces) {
  TestEngine& engine = Make();
  Fill(engine, 255);
  std::vector<bool> results;
  quorix::zyn::messaging::ConfigurationMsg configuration;
  OnMainLoop([&] {
    results.push_back(engine.SignalWithDefaultTimeout(Engine::DISCOVERY, 180));
    results.push_back(engine.SignalWithDefaultTimeout(Engine::DISCOVERY, 180));
    results.push_back(engine.SignalWithDefaultTimeout(Engine::RESET, 180));
    results.push_back(engine.SignalWithDefaultTimeout(Engine::CONNECTED, 180));
    engine.QueueConfigUpdate(configuration, 1);
    engine.QueueConfigUpdate(configuration, 2);
    results.push_back(engine.SignalWithDefaultTimeout(Engine::ERROR, 180));
  });
  EXPECT_EQ(results, (std::vector<bool>{true, true, true, true, false}));
  EXPECT_EQ(engine.queue_size(), 255u + 4u);
  std::vector<Engine::Event> tail;
  std::shared_ptr<Engine::EventContext> last;
  for (size_t i = 0; i < 255 + 4; ++i) {
    Engine::EventEntry entry = engine.GetNextEvent(180);
    if (i >= 255) tail.push_back(entry.first);
    if (entry.first == Engine::CONTROL_EVENT) last = entry.second;
  }
  EXPECT_EQ(tail,
            (std::vector<Engine::Event>{Engine::DISCOVERY, Engine::RESET, Engine::CONNECTED, Engine::CONTROL_EVENT}));
  auto control = std::dynamic_pointer_cast<Engine::ControlEventContext>(last);
  ASSERT_TRUE(control);
  auto update = std::dynamic_pointer_cast<Engine::ControlEventContext::CfgUpdateContext>(control->payload);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->sequence, 2u);
}

struct Transition {
  Engine::State from;
  Engine::Event event;
  bool action_result;
  Engine::State to;
  Engine::Event queued;  // INVALID: nothing queued
};

TEST_F(EngineTest, StateTable) {
  const Transition table[] = {
      {Engine::INIT, Engine::START, true, Engine::PENDING, Engine::DISCOVERY},
      {Engine::INIT, Engine::START, false, Engine::PENDING, Engine::INVALID},
      {Engine::INIT, Engine::IDLE, false, Engine::INIT, Engine::START},
      {Engine::INIT, Engine::ERROR, false, Engine::RCVY, Engine::CLEANUP},
      {Engine::INIT, Engine::RESET, false, Engine::INIT, Engine::INVALID},
      {Engine::INIT, Engine::TERM, false, Engine::FIN, Engine::INVALID},
      {Engine::PENDING, Engine::DISCOVERY, true, Engine::WAIT, Engine::CONNECTED},
      {Engine::PENDING, Engine::DISCOVERY, false, Engine::PENDING, Engine::INVALID},
      {Engine::PENDING, Engine::IDLE, false, Engine::PENDING, Engine::DISCOVERY},
      {Engine::PENDING, Engine::RESET, false, Engine::PENDING, Engine::INVALID},
      {Engine::PENDING, Engine::TERM, false, Engine::FIN, Engine::INVALID},
      {Engine::WAIT, Engine::CONNECTED, true, Engine::RDY, Engine::INVALID},
      {Engine::WAIT, Engine::CONNECTED, false, Engine::WAIT, Engine::INVALID},
      {Engine::WAIT, Engine::RESET, false, Engine::RCVY, Engine::CLEANUP},
      {Engine::WAIT, Engine::ERROR, false, Engine::RCVY, Engine::CLEANUP},
      {Engine::WAIT, Engine::IDLE, false, Engine::WAIT, Engine::INVALID},
      {Engine::WAIT, Engine::TERM, false, Engine::FIN, Engine::INVALID},
      // Stale events a hub's connection left behind a finished transition.
      {Engine::INIT, Engine::DISCOVERY, true, Engine::INIT, Engine::INVALID},
      {Engine::PENDING, Engine::CONNECTED, true, Engine::PENDING, Engine::INVALID},
      {Engine::WAIT, Engine::DISCOVERY, true, Engine::WAIT, Engine::INVALID},
      {Engine::RDY, Engine::DISCOVERY, true, Engine::RDY, Engine::INVALID},
      {Engine::RDY, Engine::CONNECTED, true, Engine::RDY, Engine::INVALID},
      {Engine::RDY, Engine::RESET, false, Engine::RCVY, Engine::CLEANUP},
      {Engine::RDY, Engine::ERROR, false, Engine::RCVY, Engine::CLEANUP},
      {Engine::RDY, Engine::IDLE, false, Engine::RDY, Engine::INVALID},
      {Engine::RDY, Engine::START, false, Engine::RDY, Engine::INVALID},
      {Engine::RDY, Engine::TERM, false, Engine::FIN, Engine::INVALID},
      {Engine::RCVY, Engine::CLEANUP, false, Engine::INIT, Engine::START},
      {Engine::RCVY, Engine::ERROR, false, Engine::RCVY, Engine::INVALID},
      {Engine::RCVY, Engine::RESET, false, Engine::RCVY, Engine::INVALID},
      {Engine::RCVY, Engine::TERM, false, Engine::FIN, Engine::INVALID},
      {Engine::FIN, Engine::START, false, Engine::FIN, Engine::INVALID},
  };
  for (const Transition& t : table) {
    SCOPED_TRACE(std::string(Engine::StateToString(t.from)) + " + " + Engine::EventToString(t.event));
    TestEngine& engine = Make();
    engine.BindConsumerThread();
    engine.start_result = t.action_result;
    engine.discovery_result = t.action_result;
    engine.connected_result = t.action_result;
    Engine::State old_state;
    engine.SetState(t.from, old_state);
    EXPECT_EQ(engine.HandleEvent({t.event, nullptr}), t.to);
    EXPECT_EQ(engine.LockState(10), t.to);
    if (t.queued == Engine::INVALID) {
      EXPECT_EQ(engine.queue_size(), 0u);
    } else {
      ASSERT_EQ(engine.queue_size(), 1u);
      EXPECT_EQ(engine.GetNextEvent(180).first, t.queued);
    }
  }
}

TEST_F(EngineTest, DiscoveryPathsOutOfPending) {
  // No hub at all: START in INIT stays in INIT.
  SetHubs(0);
  TestEngine& empty = Make();
  empty.BindConsumerThread();
  EXPECT_EQ(empty.HandleEvent({Engine::START, nullptr}), Engine::INIT);
  EXPECT_EQ(empty.starts.load(), 0);

  // Every hub failed to connect: back to INIT and START, no discovery.
  SetHubs(1);
  config_->ConnectionFailed(kHubUuid, zyn::net::Endpoint("tcp://127.0.0.1:9"));
  TestEngine& failed = Make();
  failed.BindConsumerThread();
  Engine::State old_state;
  failed.SetState(Engine::PENDING, old_state);
  EXPECT_EQ(failed.HandleEvent({Engine::DISCOVERY, nullptr}), Engine::INIT);
  EXPECT_EQ(failed.GetNextEvent(180).first, Engine::START);
  EXPECT_EQ(failed.discoveries.load(), 0);

  // A discovery sequence that gave up: WAIT and RESET.
  config_->ConnectionUp(kHubUuid, zyn::net::Endpoint("tcp://127.0.0.1:9"));
  TestEngine& gave_up = Make();
  gave_up.BindConsumerThread();
  gave_up.SetState(Engine::PENDING, old_state);
  gave_up.discovery_failed_ = true;
  EXPECT_EQ(gave_up.HandleEvent({Engine::DISCOVERY, nullptr}), Engine::WAIT);
  EXPECT_EQ(gave_up.GetNextEvent(180).first, Engine::RESET);
  EXPECT_FALSE(gave_up.discovery_failed_);
}

TEST_F(EngineTest, ControlEventsApplyInEveryStateAlsoWhenTheStateLockIsBusy) {
  TestEngine& engine = Make();
  engine.BindConsumerThread();
  Engine::State old_state;
  engine.SetState(Engine::RDY, old_state);
  quorix::zyn::messaging::ConfigurationMsg configuration;
  auto update = [&](uint64_t sequence) {
    return Engine::EventEntry(
        Engine::CONTROL_EVENT,
        Engine::ControlEventContext::Create(
            Engine::CFG_UPDATE, Engine::ControlEventContext::CfgUpdateContext::Create(configuration, sequence)));
  };
  EXPECT_EQ(engine.HandleEvent(update(7)), Engine::RDY);
  EXPECT_EQ(engine.last_sequence.load(), 7u);

  // Another thread holds the state lock: events meet BUSY and are dropped,
  // a configuration update is still applied.
  std::promise<void> held, release;
  std::thread holder([&] {
    boost::lock_guard<boost::recursive_timed_mutex> guard(engine.state_lock());
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  EXPECT_EQ(engine.HandleEvent({Engine::RESET, nullptr}), Engine::BUSY);
  EXPECT_EQ(engine.HandleEvent(update(8)), Engine::BUSY);
  EXPECT_EQ(engine.last_sequence.load(), 8u);
  release.set_value();
  holder.join();
  EXPECT_EQ(engine.LockState(10), Engine::RDY);
  EXPECT_EQ(engine.queue_size(), 0u);
  EXPECT_EQ(engine.configs.load(), 2);
}

TEST_F(EngineTest, ShutdownEmptiesAFullQueueAndDeliversTerm) {
  TestEngine& engine = Make();
  Fill(engine, 255);
  EXPECT_TRUE(engine.Shutdown());
  EXPECT_EQ(engine.queue_size(), 1u);
  engine.Dispatch();  // handles TERM only, then returns
  EXPECT_EQ(engine.LockState(10), Engine::FIN);
  EXPECT_EQ(engine.starts.load(), 0);
  engine.Dispatch();  // FIN is final
}

// A stub-forwarding endpoint that cannot be served fails the start, as the
// hub-information service's does: local daemons could not reach the hubs.
TEST_F(EngineTest, AStubForwardingListenerThatFailsEndsTheStart) {
  rpc::testing::LogWatch log;
  TestEngine& engine = Make(255, nullptr, FrontendProviderMap(), "unix:///nonexistent-dir-for-test/forwarding.sock");
  try {
    engine.Init();
    ADD_FAILURE() << "Init returned";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("unix:///nonexistent-dir-for-test/forwarding.sock"), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(log.Count("Build complete"), 0u);
}

// A hub whose uuid makes no "zyn://" endpoint (the file reader leaves such
// hubs out; the cluster here takes it directly) costs its frontend only: the
// hub callback on the main loop logs it and returns.
TEST_F(EngineTest, AHubUuidThatMakesNoEndpointCostsOnlyItsFrontend) {
  auto cluster = boost::make_shared<AphAddressCluster>();
  cluster->AddMember(zyn::net::Endpoint("tcp://127.0.0.1:9"), "127.0.0.1", "", "", "", MasterMp(), "a/b", false, "",
                     false);
  config_->SetCluster(cluster);
  auto frontend = std::make_shared<ForwardingFrontendProvider>(provider_, zyn::net::Endpoint("tcp://127.0.0.1:0"));
  FrontendProviderMap frontends;
  frontends.emplace(frontend, false);
  rpc::testing::LogWatch log;
  TestEngine& engine = Make(255, nullptr, frontends);
  OnMainLoop([&] { engine.ConnectionUp("a/b", zyn::net::Endpoint("tcp://127.0.0.1:9"), 1); });
  EXPECT_TRUE(log.WaitFor("ForwardingEngine: frontend towards a/b not started"));
  EXPECT_FALSE(frontend->running());
  EXPECT_EQ(engine.queue_size(), 1u);  // the DISCOVERY it raises all the same
}

// The engine on its own thread against the real hub connector.
class EngineWithHubsTest : public EngineTest {
 protected:
  ~EngineWithHubsTest() override { StopEngine(); }

  void RunEngine(TestEngine& engine) {
    engine.real_actions = true;
    thread_ = std::make_unique<boost::thread>([&engine] { engine.Run(); });
  }
  void StopEngine() {
    if (!thread_) return;
    engine_->Shutdown();
    thread_->join();
    thread_.reset();
    engine_.reset();
    if (manager_) {
      RunAndWait(
          provider_.dispatcher(), [this] { manager_.reset(); },
          std::chrono::steady_clock::now() + std::chrono::seconds(20));
    }
  }
  boost::shared_ptr<AphConnectionManager> MakeConnector() {
    manager_ = boost::make_shared<AphConnectionManager>(provider_, dir_.File("node-key.pem"),
                                                        dir_.File("node-cert.pem"), 5000, 1, config_);
    return manager_;
  }

  boost::shared_ptr<AphConnectionManager> manager_;
  std::unique_ptr<boost::thread> thread_;
};

TEST_F(EngineWithHubsTest, AnUnreachableHubTakesPendingBackToInitAndStart) {
  const uint16_t closed = zyn::net::testing::FreePort();
  SetHubs(1, zyn::net::Endpoint("tcp://127.0.0.1:" + std::to_string(closed)));
  TestEngine& engine = Make(255, MakeConnector());
  RunEngine(engine);
  // START, PENDING; the failed attempt marks the hub FAILED_TO_CONNECT and
  // queues DISCOVERY, which finds every hub failed: INIT and START again.
  ASSERT_TRUE(zyn::testing::WaitUntil([&] { return engine.starts.load() >= 3; }));
  EXPECT_EQ(engine.discoveries.load(), 0);
}

TEST_F(EngineWithHubsTest, AHubThatComesUpLeadsToRdyWithTheMastersFrontend) {
  // The hub answers discovery (the configuration itself is not applied).
  WriteScenario(dir_.File("scenario.cfg"), ScenarioConfiguration({{kHubUuid, 9, kMpUuid, true}}, "h1"));
  HubProcess hub(kHubUuid, {"--listen", "tcp://127.0.0.1:0", "--scenario", dir_.File("scenario.cfg")});
  SetHubs(1, hub.endpoint());
  auto frontend = std::make_shared<ForwardingFrontendProvider>(provider_, zyn::net::Endpoint("tcp://127.0.0.1:0"));
  FrontendProviderMap frontends;
  frontends.emplace(frontend, true);
  TestEngine& engine = Make(255, MakeConnector(), frontends);
  engine.real_discovery = true;
  RunEngine(engine);
  ASSERT_TRUE(zyn::testing::WaitUntil([&] { return engine.LockState(10) == Engine::RDY; }));
  EXPECT_EQ(frontend->backend(), std::string("zyn://") + kHubUuid);
  ASSERT_NE(frontend->port(), 0);
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), frontend->port()});
    boost::asio::write(socket, boost::asio::buffer(std::string("ping")));
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send);
    std::string echoed;
    boost::system::error_code ec;
    boost::asio::read(socket, boost::asio::dynamic_buffer(echoed), ec);
    EXPECT_EQ(echoed, "ping");
  }

  // Start took version 1; the discovery answer was processed under 2.
  EXPECT_EQ(engine.last_sequence.load(), 2u);
  EXPECT_EQ(engine.config_version(), 2u);

  // The hub's connection goes: RESET, RCVY, CLEANUP stops the frontend,
  // START again; the keeper reconnects and the engine gets back to RDY.
  const int before = engine.starts.load();
  hub.CloseAll();
  ASSERT_TRUE(zyn::testing::WaitUntil([&] { return engine.starts.load() > before; }));
  ASSERT_TRUE(zyn::testing::WaitUntil([&] { return engine.LockState(10) == Engine::RDY; }));
  EXPECT_TRUE(frontend->running());
}

}  // namespace
}  // namespace zyn::mpa::testing
