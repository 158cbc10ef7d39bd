/*
 * Runs RpcPing against a simulated peer on an event loop with scaled time and checks which
 * requests it sends, when it sends them and what it makes of the answers. The ping and the peer's
 * reactions live on the loop: a sender records each request and posts the reaction, and Deliver()
 * hands an answer back and records the outcome. The test thread waits for enough records and then
 * checks them under mutex_. The last test needs no loop and uses manual timers and a manual
 * dispatcher.
 */
#include "rpc/connection/rpc_ping.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>
#include <boost/uuid/nil_generator.hpp>

#include "rpc/connection/keepalive_messages.h"
#include "rpc/connection/rpc_keepalive.h"
#include "tests/platform/runtime/manual_timer_factory.h"
#include "tests/rpc/connection/connection_doubles.h"
#include "tests/rpc/connection/scaled_time.h"

namespace zyn::rpc {
namespace {

using testing::kScaledSecondNs;
using testing::ScaledNowNs;
using State = RpcPing::RpcPingState;

// One scaled second in the unit of rtts_, which is microseconds. Timestamps and waits are in
// nanoseconds, hence the factor of 1000 where the two are compared.
constexpr int64_t kScaledSecondUs = 1000000;

struct SentRequest {
  uint64_t id;
  uint64_t timestamp;
  RpcStreamPriority priority;
  bool well_formed;      // nil stream, a request with both fields
  size_t timers_before;  // timers the ping had asked for when it sent this
};

class RpcPingTest : public ::testing::Test, public testing::ScaledLoopFixture {
 protected:
  ~RpcPingTest() override {
    // The objects on the loop are released there, so none of them is destroyed while one of its
    // own tasks is running.
    OnLoop([this] {
      ping_.reset();
      keepalive_.reset();
      answers_.clear();
      on_request_ = nullptr;
    });
    // An empty task run after the release lets tasks already queued finish first; they capture
    // this and would otherwise touch members that are gone.
    OnLoop([] {});
  }

  // The frequency is the period in scaled seconds, not a rate: Options(3) leads to waits of 3 *
  // kScaledSecondNs.
  static RpcPingOptions Options(int64_t frequency) {
    RpcPingOptions options;
    options.enabled = true;
    options.frequency = frequency;
    return options;
  }

  // Without a sender the recording PeerSender() is used. The ping gets subject_timers_, while
  // delayed answers are scheduled on timers_, so subject_timers_.Delays() lists the ping's waits
  // and nothing of the peer's.
  void Start(const RpcPingOptions& options, ControlSender send = nullptr) {
    OnLoop([&] {
      ping_ = std::make_shared<RpcPing>(
          send ? send : PeerSender(), 4, subject_timers_, dispatcher_,
          [this](const std::chrono::microseconds& rtt) { Record([&] { rtts_.push_back(rtt.count()); }); }, options,
          "[4 on tcp://peer:2]", ScaledNowNs);
      ping_->Run();
    });
  }

  // The peer's reaction to each request, run on the loop after it was sent.
  void OnRequest(std::function<void(const KeepAliveRequestMsg&)> reaction) {
    OnLoop([&] { on_request_ = std::move(reaction); });
  }

  ControlSender PeerSender() {
    return [this](ZynRpcMessage& m, RpcStreamPriority priority) {
      // A copy, because the reaction runs later, when the message may no longer exist.
      const KeepAliveRequestMsg request = m.frame().keepalive_request();
      const bool well_formed = m.stream_id() == boost::uuids::nil_uuid() && request.has_id() && request.has_timestamp();
      // Read during the send, so it tells how many waits came before this request; the wait that
      // belongs to the request itself is armed afterwards.
      const size_t timers_before = subject_timers_.Delays().size();
      Record([&] { requests_.push_back({request.id(), request.timestamp(), priority, well_formed, timers_before}); });
      // Posted and not called directly, so an answer never reaches the ping while it is still
      // inside its own send.
      boost::asio::post(loop_.io(), [this, request] {
        if (on_request_) on_request_(request);
      });
      return true;
    };
  }

  // Answers `request` as the peer's connection does, `delay_s` scaled
  // seconds later. On the loop.
  void AnswerAfter(const KeepAliveRequestMsg& request, int64_t delay_s) {
    // The handle stays in answers_ until the fixture is torn down, where it is released on the
    // loop.
    answers_.push_back(timers_.Schedule(delay_s * kScaledSecondNs, [this, request] { Answer(request); }));
  }
  void Answer(const KeepAliveRequestMsg& request) {
    Deliver(MakeKeepAliveResponse(request)->frame().keepalive_response());
  }
  void Deliver(const KeepAliveResponseMsg& response) {
    // A delayed or posted answer can arrive after the test has dropped the ping.
    if (!ping_) return;
    const State before = ping_->state();
    const bool ok = ping_->HandlePingResponse(response);
    const State after = ping_->state();
    const uint64_t next_id = ping_->next_id();
    // All five vectors grow in one step, so the same index means the same answer in each of them.
    // rtts_ is filled earlier, by the callback inside HandlePingResponse(), and only for accepted
    // answers.
    Record([&] {
      results_.push_back(ok);
      states_before_.push_back(before);
      states_after_.push_back(after);
      next_ids_.push_back(next_id);
      answered_at_.push_back(ScaledNowNs());
    });
  }

  // Reads the state on the loop, where it changes. Call it without holding mutex_: a loop task
  // waiting to record would block the loop, and this call with it.
  State PingState() {
    return OnLoop([this] { return ping_->state(); });
  }

  std::shared_ptr<RpcPing> ping_;
  std::shared_ptr<RpcKeepAlive> keepalive_;
  std::vector<TimerHandle> answers_;                            // on the loop
  std::function<void(const KeepAliveRequestMsg&)> on_request_;  // on the loop
  // Under mutex_:
  std::vector<SentRequest> requests_;
  std::vector<int64_t> rtts_;
  std::vector<bool> results_;
  std::vector<State> states_before_;
  std::vector<State> states_after_;
  std::vector<uint64_t> next_ids_;
  std::vector<int64_t> answered_at_;
};

TEST_F(RpcPingTest, AnsweringPeerIsPingedOncePerPeriodWithOddIdsAndItsRoundTripReported) {
  OnRequest([this](const KeepAliveRequestMsg& request) { AnswerAfter(request, 1); });
  Start(Options(3));
  // The loop keeps running after this, so there may be more than three records; the checks below
  // go by the sizes they find.
  ASSERT_TRUE(WaitUntil([this] { return answered_at_.size() >= 3; }));

  std::lock_guard<std::mutex> lock(mutex_);
  ASSERT_GE(requests_.size(), 3u);
  for (size_t i = 0; i < requests_.size(); ++i) {
    // Ids go 1, 3, 5 and so on; the even ones are left to the keepalive on the same connection.
    EXPECT_EQ(requests_[i].id, 2 * i + 1);
    EXPECT_TRUE(requests_[i].well_formed);
    EXPECT_EQ(requests_[i].priority, RPC_STREAM_PRIORITY_PELORIN);
    if (i == 0) continue;
    const int64_t period = static_cast<int64_t>(requests_[i].timestamp - requests_[i - 1].timestamp);
    EXPECT_GE(period, 3 * kScaledSecondNs);
  }
  // One wait of a period per request sent, and nothing else.
  for (int64_t wait : subject_timers_.Delays()) EXPECT_EQ(wait, 3 * kScaledSecondNs);
  // An answer's round trip is reported before its hand-over is recorded.
  for (size_t i = 0; i < std::min(rtts_.size(), answered_at_.size()); ++i) {
    EXPECT_GE(rtts_[i], kScaledSecondUs);
    // Measured between the send and the answer's hand-over, no longer.
    EXPECT_LE(rtts_[i] * 1000, answered_at_[i] - static_cast<int64_t>(requests_[i].timestamp));
  }
  for (size_t i = 0; i < results_.size(); ++i) {
    // The answer takes 1 of the 3 seconds, so it finds the ping still waiting within the period,
    // and the next request is left to the timer.
    EXPECT_TRUE(results_[i]);
    EXPECT_EQ(states_before_[i], RpcPing::SEND_REQUEST);
    EXPECT_EQ(states_after_[i], RpcPing::RECEIVED_RESPONSE);
  }
}

TEST_F(RpcPingTest, LateAnswerIsMeasuredAndStartsTheNextRequestAtOnce) {
  OnRequest([this](const KeepAliveRequestMsg& request) {
    if (request.id() == 1) {
      // The timer fires at 2 and finds no answer, the answer comes at 3 and request 3 follows at
      // once; request 5 is due at about 5.
      AnswerAfter(request, 3);  // the period is 2
    } else {
      Answer(request);
    }
  });
  Start(Options(2));
  ASSERT_TRUE(WaitUntil([this] { return requests_.size() >= 3; }));

  std::lock_guard<std::mutex> lock(mutex_);
  EXPECT_EQ(states_before_[0], RpcPing::RESPONSE_DELAYED);
  // The late answer moves the ping straight to sending, where an answer in time would leave it in
  // RECEIVED_RESPONSE until the period ends.
  EXPECT_EQ(states_after_[0], RpcPing::SEND_REQUEST);
  EXPECT_TRUE(results_[0]);
  EXPECT_GE(rtts_[0], 3 * kScaledSecondUs);
  EXPECT_LE(rtts_[0] * 1000, answered_at_[0] - static_cast<int64_t>(requests_[0].timestamp));
  // Request 3 goes out on the late answer, with no wait of its own after the
  // first period's; request 5 one period after it.
  EXPECT_EQ(requests_[1].id, 3u);
  // answered_at_ is taken after HandlePingResponse() has returned, so this also shows that the
  // request goes out in a later task and not from within the handler.
  EXPECT_GE(static_cast<int64_t>(requests_[1].timestamp), answered_at_[0]);
  EXPECT_EQ(requests_[1].timers_before, 1u);
  EXPECT_EQ(requests_[2].id, 5u);
  EXPECT_EQ(requests_[2].timers_before, 2u);
  const int64_t period = static_cast<int64_t>(requests_[2].timestamp - requests_[1].timestamp);
  EXPECT_GE(period, 2 * kScaledSecondNs);
  const std::vector<int64_t> waits = subject_timers_.Delays();
  ASSERT_GE(waits.size(), 2u);
  EXPECT_EQ(waits[0], 2 * kScaledSecondNs);
  EXPECT_EQ(waits[1], 2 * kScaledSecondNs);
}

TEST_F(RpcPingTest, SilentPeerLeavesThePingWaitingWithoutFurtherRequests) {
  Start(Options(1));
  // Four periods pass. The first expiry marks the answer as delayed and no new request goes out,
  // so at most one is ever outstanding.
  ASSERT_TRUE(LetTimePass(4));
  EXPECT_EQ(PingState(), RpcPing::RESPONSE_DELAYED);
  std::lock_guard<std::mutex> lock(mutex_);
  EXPECT_EQ(requests_.size(), 1u);
  EXPECT_TRUE(rtts_.empty());
}

TEST_F(RpcPingTest, AnswersThatDoNotMatchTheRequestFail) {
  struct Case {
    const char* what;
    std::vector<KeepAliveResponseMsg> (*responses)(const KeepAliveRequestMsg&);
    std::vector<bool> results;
    size_t rtts;
    State after;
    uint64_t next_id;
  };
  // Static, so that the lambdas in the table can use it without a capture; one with a capture
  // would not convert to the plain function pointer in Case.
  static auto make = [](uint64_t id, const uint64_t* ts) {
    KeepAliveResponseMsg r;
    r.set_id(id);
    if (ts != nullptr) r.set_timestamp(*ts);
    return r;
  };
  // next_id() is the id of the open request until an answer carries that id, and then moves on by
  // 2. A foreign id thus leaves it at 1. The right id with a wrong timestamp uses the id up,
  // giving 3, but is still refused and reports no round trip. A second copy fails because 1 is no
  // longer the expected id. An answer with no timestamp is accepted and still measured.
  const Case cases[] = {
      {"second copy of an accepted answer",
       [](const KeepAliveRequestMsg& q) {
         const uint64_t ts = q.timestamp();
         return std::vector<KeepAliveResponseMsg>{make(q.id(), &ts), make(q.id(), &ts)};
       },
       {true, false},
       1,
       RpcPing::RECEIVED_RESPONSE,
       3},
      {"another id",
       [](const KeepAliveRequestMsg& q) {
         const uint64_t ts = q.timestamp();
         return std::vector<KeepAliveResponseMsg>{make(q.id() + 2, &ts)};
       },
       {false},
       0,
       RpcPing::SEND_REQUEST,
       1},
      {"right id, another timestamp",
       [](const KeepAliveRequestMsg& q) {
         const uint64_t ts = q.timestamp() + 1;
         return std::vector<KeepAliveResponseMsg>{make(q.id(), &ts)};
       },
       {false},
       0,
       RpcPing::SEND_REQUEST,
       3},
      {"right id, no timestamp",
       [](const KeepAliveRequestMsg& q) { return std::vector<KeepAliveResponseMsg>{make(q.id(), nullptr)}; },
       {true},
       1,
       RpcPing::RECEIVED_RESPONSE,
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous ping goes before the records are cleared, so it cannot add to those of the next
    // case.
    OnLoop([this] {
      ping_.reset();
      on_request_ = nullptr;
    });
    Record([this] {
      requests_.clear();
      rtts_.clear();
      results_.clear();
      states_after_.clear();
      next_ids_.clear();
    });
    OnRequest([this, c](const KeepAliveRequestMsg& request) {
      for (const KeepAliveResponseMsg& r : c.responses(request)) Deliver(r);
    });
    // A period this long keeps a second request out of the case, so all results belong to request
    // 1.
    Start(Options(100));
    ASSERT_TRUE(WaitUntil([this, &c] { return results_.size() == c.results.size(); }));
    // Held to the end of this pass only; the next one records again and needs the mutex free.
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(results_, c.results);
    EXPECT_EQ(rtts_.size(), c.rtts);
    EXPECT_EQ(states_after_.back(), c.after);
    EXPECT_EQ(next_ids_.back(), c.next_id);
  }
}

TEST_F(RpcPingTest, PingAndKeepAliveShareAConnectionWithoutCollidingIds) {
  // The peer answers every request, and the answers are routed on the id's
  // parity, as the connection's dispatch does.
  std::vector<uint64_t> ping_ids, keepalive_ids;
  std::vector<bool> keepalive_results;
  std::vector<RpcKeepAlive::RpcKAState> keepalive_states;
  const ControlSender shared = [&](ZynRpcMessage& m, RpcStreamPriority) {
    const KeepAliveRequestMsg request = m.frame().keepalive_request();
    // Both senders are this one function, so the id alone tells which of the two sent a request.
    Record([&] { (IsPingId(request.id()) ? ping_ids : keepalive_ids).push_back(request.id()); });
    boost::asio::post(loop_.io(), [&, request] {
      const KeepAliveResponseMsg response = MakeKeepAliveResponse(request)->frame().keepalive_response();
      if (IsPingId(response.id())) {
        Deliver(response);
      } else if (keepalive_) {
        const bool ok = keepalive_->HandleKeepAliveResponse(response);
        Record([&] { keepalive_results.push_back(ok); });
      }
    });
    return true;
  };
  RpcKeepaliveOptions keepalive_options;
  // Both limits are as short as the ping's period, so probes and pings interleave on the shared
  // sender.
  keepalive_options.max_idle_time = 1;
  keepalive_options.probe_rsp_timeout = 1;
  Start(Options(1), shared);
  OnLoop([&] {
    keepalive_ = std::make_shared<RpcKeepAlive>(
        shared, 4, timers_, dispatcher_,
        [&](RpcKeepAlive::RpcKAState s) { Record([&] { keepalive_states.push_back(s); }); }, keepalive_options,
        "[4 on tcp://peer:2]", ScaledNowNs);
    keepalive_->Run();
  });
  ASSERT_TRUE(WaitUntil([&] { return keepalive_results.size() >= 3 && rtts_.size() >= 3; }));
  // Both are dropped first so that no further requests are posted; the empty task after that then
  // has a finite queue to wait for.
  OnLoop([this] {
    ping_.reset();
    keepalive_.reset();
  });
  OnLoop([] {});  // the answers still queued capture this test's locals

  std::lock_guard<std::mutex> lock(mutex_);
  for (bool ok : results_) EXPECT_TRUE(ok);
  for (bool ok : keepalive_results) EXPECT_TRUE(ok);
  // Each side must count without gaps, 1, 3, 5 for the ping and 2, 4, 6 for the keepalive,
  // whatever the order in which they were sent.
  for (size_t i = 0; i < ping_ids.size(); ++i) EXPECT_EQ(ping_ids[i], 2 * i + 1);
  for (size_t i = 0; i < keepalive_ids.size(); ++i) EXPECT_EQ(keepalive_ids[i], 2 * i + 2);
  ASSERT_FALSE(keepalive_states.empty());
  keepalive_states.pop_back();  // STOP on destruction
  // An answer routed to the wrong side would leave a probe unanswered and push the keepalive out
  // of these two states.
  for (RpcKeepAlive::RpcKAState s : keepalive_states) {
    EXPECT_TRUE(s == RpcKeepAlive::MONITOR || s == RpcKeepAlive::SEND_PROBE) << RpcKeepAlive::StateToCStr(s);
  }
}

TEST_F(RpcPingTest, DroppedPingSendsNothingMore) {
  struct Case {
    const char* what;
    bool drop_before_first_request;
    size_t requests;
  };
  for (const Case& c : {Case{"request task posted", true, 0}, Case{"frequency timer pending", false, 1}}) {
    SCOPED_TRACE(c.what);
    OnLoop([this] { ping_.reset(); });
    Record([this] { requests_.clear(); });
    OnLoop([&] {
      ping_ = std::make_shared<RpcPing>(PeerSender(), 4, timers_, dispatcher_, nullptr, Options(1), "", ScaledNowNs);
      ping_->Run();
      // Run() has only posted the request task. Dropping the ping within the same loop task means
      // it is gone before that task gets its turn, so nothing is sent.
      if (c.drop_before_first_request) ping_.reset();
    });
    if (!c.drop_before_first_request) {
      ASSERT_TRUE(WaitUntil([this] { return !requests_.empty(); }));
      // Here the first request is already out and the wait of one period is pending; the time that
      // passes below takes the timer beyond its expiry with no ping left.
      OnLoop([this] { ping_.reset(); });
    }
    ASSERT_TRUE(LetTimePass(3));
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(requests_.size(), c.requests);
  }
}

TEST_F(RpcPingTest, ConnectionGoneAtTheRequestStops) {
  auto connection = std::make_shared<testing::FakeConnection>();
  std::weak_ptr<Connection> weak = connection;
  // Leaves the weak pointer expired before the ping starts, so its very first send finds no
  // connection.
  connection.reset();
  Start(Options(1), SendThrough(weak));
  ASSERT_TRUE(LetTimePass(2));  // the frequency timer then finds STOP and only logs
  EXPECT_EQ(PingState(), RpcPing::STOP);
}

TEST(RpcPingTextTest, NamesAndStateTexts) {
  zyn::testing::ManualDispatcher dispatcher;
  // These two stand in for the loop and its timers. They show below that construction alone arms
  // no timer and posts no task; that is left to Run().
  zyn::testing::ManualTimerFactory timers;
  RpcPing named(nullptr, 8, timers, dispatcher, nullptr, RpcPingOptions(), "[8 to tcp://y:3]");
  RpcPing unnamed(nullptr, 8, timers, dispatcher, nullptr, RpcPingOptions(), "");
  EXPECT_EQ(named.name(), "RpcPing[8 to tcp://y:3]");
  // With no name given, the text falls back to the connection id in brackets.
  EXPECT_EQ(unnamed.name(), "RpcPing[8 ]");
  EXPECT_EQ(named.state(), RpcPing::INACTIVE);
  EXPECT_EQ(named.next_id(), 1u);
  EXPECT_EQ(timers.armed(), 0u);
  EXPECT_EQ(dispatcher.pending(), 0u);
  EXPECT_STREQ(RpcPing::StateToCStr(RpcPing::RESPONSE_DELAYED), "RESPONSE_DELAYED");
  // A value outside the enum gets a fixed text, so logging an unexpected state still has a string
  // to print.
  EXPECT_STREQ(RpcPing::StateToCStr(static_cast<State>(7)), "<RpcPing::RpcPingState::INVALID>");
}

}  // namespace
}  // namespace zyn::rpc
