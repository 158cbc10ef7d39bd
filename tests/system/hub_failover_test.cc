// Hub failover on the whole cast: local daemons call the management plane's
// echo through the daemon's forwarding port without pause while the hub of
// the master MP is killed. Every call is answered or fails with a status
// within its deadline; each caller is answered again through the other hub,
// which the daemon then finds holding the master; and the killed hub, once
// restarted, is connected again and carries calls.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/proxy/proxy_process.h"
#include "tests/rpc/peer/echo_client.h"
#include "tests/rpc/peer/peer_node.h"
#include "tests/support/wait.h"
#include "tests/system/cast.h"

namespace zyn::system::testing {
namespace {

using rpc::peer::EchoRecorder;
using Echo = quorix::zyn::test::Echo;

constexpr const char* kEcho = "service://quorix.zyn.test.Echo";

// One local daemon: its own RPC end with one connection to the daemon's
// forwarding port, calling Say back to back on one stream to the MP's echo
// and opening another stream whenever a call fails. A call that has not
// ended by the peer deadline counts as hung; its observer is left alive.
class Caller {
 public:
  explicit Caller(std::string name) : name_(std::move(name)) {}
  ~Caller() { Stop(); }

  void Start() {
    thread_ = std::thread([this] { Run(); });
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // From now on, answers count as answers after the fault.
  void Mark() { marked_ = true; }

  size_t answered() const { return answered_; }
  size_t answered_after_mark() const { return answered_after_mark_; }
  size_t failed() const { return failed_; }
  size_t hung() const { return hung_; }
  std::string last_failure() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_failure_;
  }
  // When the first answer after Mark() came.
  std::chrono::steady_clock::time_point back() {
    std::lock_guard<std::mutex> lock(mutex_);
    return back_;
  }

 private:
  void Run() {
    rpc::peer::PeerNode node(rpc::peer::PeerNode::Options{});
    std::shared_ptr<rpc::RpcConnection> connection;
    std::shared_ptr<rpc::RpcChannel> channel;
    std::unique_ptr<Echo::Stub> stub;
    while (!stop_) {
      std::string error;
      if (!connection || connection->state() == rpc::RpcConnection::CONNECTION_STATE_CLOSED) {
        channel.reset();
        connection = node.Connect(zyn::net::Endpoint("tcp://127.0.0.1:4096"), &error);
        if (!connection) {
          Fail("connect: " + error);
          continue;
        }
      }
      if (!channel) {
        channel = node.OpenChannel(connection, Echo::Stub::kFullName, &error, kEcho);
        if (!channel) {
          if (error == "stream acknowledgement timed out") {
            ++hung_;
          } else {
            Fail(error);
          }
          continue;
        }
        stub = std::make_unique<Echo::Stub>(name_, kEcho, rpc::ClientContext(), channel);
      }
      const bool after = marked_;
      observers_.push_back(std::make_unique<EchoRecorder>());
      EchoRecorder& observer = *observers_.back();
      if (!stub->Say(rpc::peer::EchoClient::Request(name_, 0), &observer)) {
        Fail("the call did not start");
        channel.reset();
        continue;
      }
      const rpc::peer::EchoOutcome outcome = observer.Wait(std::chrono::steady_clock::now() + rpc::peer::kPeerDeadline);
      if (!outcome.finished) {
        ++hung_;
        observers_.back().release();  // a late end must not reach freed memory
        observers_.pop_back();
        channel.reset();
        continue;
      }
      observers_.pop_back();
      if (outcome.status.ok() && outcome.responses.size() == 1 && outcome.responses[0].text() == name_) {
        ++answered_;
        if (after && answered_after_mark_++ == 0) {
          std::lock_guard<std::mutex> lock(mutex_);
          back_ = std::chrono::steady_clock::now();
        }
      } else {
        Fail(outcome.status.ToString());
        channel.reset();
      }
    }
    node.CloseAll(rpc::CloseReason::CLOSED_BY_USER);
  }

  void Fail(const std::string& why) {
    ++failed_;
    std::lock_guard<std::mutex> lock(mutex_);
    last_failure_ = why;
  }

  const std::string name_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> marked_{false};
  std::atomic<size_t> answered_{0}, answered_after_mark_{0}, failed_{0}, hung_{0};
  std::mutex mutex_;
  std::string last_failure_;
  std::chrono::steady_clock::time_point back_;
  // The observers of calls still running; each is the last thing its call
  // touches, so it outlives the node.
  std::vector<std::unique_ptr<EchoRecorder>> observers_;
  std::thread thread_;
};

TEST(HubFailoverTest, CallsGoOnThroughTheOtherHubAndTheRestartedHubIsTakenBack) {
  CastOptions options;
  Cast cast(options);
  std::string why;
  ASSERT_TRUE(cast.WaitAttached(&why)) << why;
  // Hub B answers for the management plane once hub A's MP is gone; its
  // heartbeats count only once it holds the master.
  auto& hub_b = cast.hub('b');
  const size_t loaded = hub_b.Count("scenario loaded");
  ASSERT_TRUE(hub_b.Send("scenario " + cast.HubScenario('b')));
  ASSERT_TRUE(hub_b.WaitForCount("scenario loaded", loaded + 1)) << hub_b.Stdout();
  ASSERT_TRUE(hub_b.Send(std::string("heartbeats 1000 ") + kConfigHash));

  constexpr int kCallers = 4;
  std::vector<std::unique_ptr<Caller>> callers;
  for (int i = 0; i < kCallers; ++i) callers.push_back(std::make_unique<Caller>("local-" + std::to_string(i)));
  for (auto& caller : callers) caller->Start();
  auto every = [&](auto done) {
    return zyn::testing::WaitUntil(
        [&] {
          for (auto& caller : callers) {
            if (!done(*caller)) return false;
          }
          return true;
        },
        kLong);
  };
  ASSERT_TRUE(every([](Caller& c) { return c.answered() > 0; }));

  auto& daemon = cast.daemon();
  const size_t recoveries = daemon.Count("ForwardingEngine: State transition 'RDY' -> 'RCVY'");
  const size_t ready = daemon.Count(kEngineReady);
  const auto killed = std::chrono::steady_clock::now();
  cast.Kill("hub-a");
  for (auto& caller : callers) caller->Mark();
  EXPECT_TRUE(every([](Caller& c) { return c.answered_after_mark() > 0; }));
  // The engine starts over and finds the master behind hub B.
  EXPECT_TRUE(daemon.WaitForCount("ForwardingEngine: State transition 'RDY' -> 'RCVY'", recoveries + 1))
      << daemon.Stdout();
  EXPECT_TRUE(daemon.WaitForCount(kEngineReady, ready + 1)) << daemon.Stdout();

  // Hub A back, answering as hub B does: connected again and forwarding.
  cast.Restart("hub-a");
  ASSERT_TRUE(cast.hub('a').Send("scenario " + cast.HubScenario('b')));
  std::string status;
  EXPECT_TRUE(cast.WaitHubsConnected(&status)) << status;
  EXPECT_TRUE(
      zyn::testing::WaitUntil([&] { return cast.LocalCall("back", std::string("zyn://") + kHubA).answered; }, kLong));
  for (auto& caller : callers) caller->Stop();

  std::chrono::milliseconds gap{0};
  size_t failed = 0;
  for (auto& caller : callers) {
    EXPECT_EQ(caller->hung(), 0u);
    ASSERT_GT(caller->answered_after_mark(), 0u)
        << "a caller was never answered again; last failure " << caller->last_failure();
    gap = std::max(gap, std::chrono::duration_cast<std::chrono::milliseconds>(caller->back() - killed));
    failed += caller->failed();
  }
  std::printf("hub failover: every caller answered again after %lld ms (%zu calls failed with a status)\n",
              static_cast<long long>(gap.count()), failed);
  // And the daemon stops cleanly after it all.
  EXPECT_EQ(cast.StopDaemon(), std::optional<int>(0)) << cast.daemon().Stderr();
}

}  // namespace
}  // namespace zyn::system::testing
