#include "rpc/connection/rpc_keepalive.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>
#include <boost/uuid/nil_generator.hpp>

#include "rpc/connection/keepalive_messages.h"
#include "tests/platform/runtime/manual_timer_factory.h"
#include "tests/rpc/connection/connection_doubles.h"
#include "tests/rpc/connection/scaled_time.h"

namespace zyn::rpc {
namespace {

using testing::kScaledSecondNs;
using testing::ScaledNowNs;
using State = RpcKeepAlive::RpcKAState;

TEST(KeepAliveMessagesTest, RequestCarriesIdAndTimestampOnTheNilStream) {
  const ZynRpcMessage request = MakeKeepAliveRequest(6, 123456789);
  EXPECT_EQ(request.stream_id(), boost::uuids::nil_uuid());
  ASSERT_TRUE(request.frame().has_keepalive_request());
  EXPECT_FALSE(request.frame().has_keepalive_response());
  EXPECT_TRUE(request.frame().keepalive_request().has_id());
  EXPECT_TRUE(request.frame().keepalive_request().has_timestamp());
  EXPECT_EQ(request.frame().keepalive_request().id(), 6u);
  EXPECT_EQ(request.frame().keepalive_request().timestamp(), 123456789u);
  EXPECT_EQ(kKeepAlivePriority, RPC_STREAM_PRIORITY_PELORIN);
}

TEST(KeepAliveMessagesTest, ResponseEchoesTheRequest) {
  struct Case {
    std::optional<uint64_t> id;
    std::optional<uint64_t> timestamp;
    bool answered;
    uint64_t want_timestamp;
  };
  const Case cases[] = {
      {4, 9, true, 9},              // keep-alive probe
      {5, 11, true, 11},            // ping request
      {2, std::nullopt, true, 0},   // no timestamp: 0, still set
      {std::nullopt, 9, false, 0},  // no id: no answer
  };
  for (const Case& c : cases) {
    KeepAliveRequestMsg request;
    if (c.id) request.set_id(*c.id);
    if (c.timestamp) request.set_timestamp(*c.timestamp);
    const std::optional<ZynRpcMessage> response = MakeKeepAliveResponse(request);
    ASSERT_EQ(response.has_value(), c.answered);
    if (!c.answered) continue;
    EXPECT_EQ(response->stream_id(), boost::uuids::nil_uuid());
    EXPECT_FALSE(response->frame().has_keepalive_request());
    const KeepAliveResponseMsg& r = response->frame().keepalive_response();
    EXPECT_TRUE(r.has_id());
    EXPECT_TRUE(r.has_timestamp());
    EXPECT_EQ(r.id(), *c.id);
    EXPECT_EQ(r.timestamp(), c.want_timestamp);
  }
  EXPECT_TRUE(IsPingId(1));
  EXPECT_TRUE(IsPingId(5));
  EXPECT_FALSE(IsPingId(2));
  EXPECT_FALSE(IsPingId(0));
}

// Counts what reaches its Send.
class CountingConnection : public testing::FakeConnection {
 public:
  Status Send(ZynRpcMessage&, RpcStreamPriority priority) override {
    ++sent;
    last_priority = priority;
    return Status(StatusCode::COMMUNICATION_ERROR);
  }
  int sent = 0;
  RpcStreamPriority last_priority = RPC_STREAM_PRIORITY_LOW;
};

TEST(KeepAliveMessagesTest, SendThroughHoldsTheConnectionWeakly) {
  auto connection = std::make_shared<CountingConnection>();
  const ControlSender send = SendThrough(connection);
  ZynRpcMessage message = MakeKeepAliveRequest(2, 1);
  EXPECT_TRUE(send(message, kKeepAlivePriority));  // a failed Send is still "connection there"
  EXPECT_EQ(connection->sent, 1);
  EXPECT_EQ(connection->last_priority, RPC_STREAM_PRIORITY_PELORIN);
  EXPECT_EQ(connection.use_count(), 1);
  connection.reset();
  EXPECT_FALSE(send(message, kKeepAlivePriority));
}

struct SentProbe {
  uint64_t id;
  uint64_t timestamp;
  int64_t at;  // scaled ns when it reached the sender
  RpcStreamPriority priority;
  bool well_formed;  // nil stream, a request with both fields, no response
};

struct StateChange {
  State state;
  int64_t at;
};

class RpcKeepAliveTest : public ::testing::Test, public testing::ScaledLoopFixture {
 protected:
  ~RpcKeepAliveTest() override { Reset(); }

  // Drops the keep-alive and the peer's reaction on the loop, lets the tasks
  // queued meanwhile run out, and clears the records.
  void Reset() {
    OnLoop([this] {
      feeder_.reset();
      keepalive_.reset();
      on_probe_ = nullptr;
    });
    OnLoop([] {});
    Record([this] {
      states_.clear();
      probes_.clear();
      results_.clear();
      states_after_response_.clear();
    });
    subject_timers_.ClearDelays();
  }

  // The peer's reaction to each probe, run on the loop after it was sent.
  void OnProbe(std::function<void(const KeepAliveRequestMsg&)> reaction) {
    OnLoop([&] { on_probe_ = std::move(reaction); });
  }

  static RpcKeepaliveOptions Options(int64_t idle, int64_t timeout, uint32_t retries) {
    RpcKeepaliveOptions options;
    options.max_idle_time = idle;
    options.probe_rsp_timeout = timeout;
    options.probe_max_retry = retries;
    return options;
  }

  // Creates and runs the keep-alive on the loop; `send` defaults to the
  // recording peer.
  void Start(const RpcKeepaliveOptions& options, ControlSender send = nullptr) {
    OnLoop([&] {
      keepalive_ = std::make_shared<RpcKeepAlive>(
          send ? send : PeerSender(), 9, subject_timers_, dispatcher_,
          [this](State s) { Record([&] {
                              states_.push_back({s, ScaledNowNs()});
                            }); }, options, "[9 to tcp://peer:1]",
          ScaledNowNs);
      started_at_ = ScaledNowNs();
      keepalive_->Run();
    });
  }

  // Records each probe and posts on_probe_ with it, as the peer's reaction.
  ControlSender PeerSender() {
    return [this](ZynRpcMessage& m, RpcStreamPriority priority) {
      const KeepAliveRequestMsg request = m.frame().keepalive_request();
      const bool well_formed = m.stream_id() == boost::uuids::nil_uuid() && request.has_id() &&
                               request.has_timestamp() && !m.frame().has_keepalive_response();
      Record([&] { probes_.push_back({request.id(), request.timestamp(), ScaledNowNs(), priority, well_formed}); });
      boost::asio::post(loop_.io(), [this, request] {
        if (on_probe_) on_probe_(request);
      });
      return true;
    };
  }

  // Answers `request` as the peer's connection does and hands the response
  // over as the dispatch does. On the loop.
  void Answer(const KeepAliveRequestMsg& request) {
    Deliver(MakeKeepAliveResponse(request)->frame().keepalive_response());
  }
  void Deliver(const KeepAliveResponseMsg& response) {
    if (!keepalive_) return;
    const bool ok = keepalive_->HandleKeepAliveResponse(response);
    const State after = keepalive_->state();
    Record([&] {
      results_.push_back(ok);
      states_after_response_.push_back(after);
    });
  }

  bool StateSeen(State s) {
    for (const StateChange& c : states_) {
      if (c.state == s) return true;
    }
    return false;
  }
  std::vector<State> States() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<State> out;
    for (const StateChange& c : states_) out.push_back(c.state);
    return out;
  }
  std::vector<uint64_t> ProbeIds() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint64_t> out;
    for (const SentProbe& p : probes_) out.push_back(p.id);
    return out;
  }

  std::shared_ptr<RpcKeepAlive> keepalive_;
  TimerHandle feeder_;
  std::function<void(const KeepAliveRequestMsg&)> on_probe_;  // runs on the loop
  int64_t started_at_ = 0;
  int feeds_ = 0;  // on the loop
  // Under mutex_:
  std::vector<StateChange> states_;
  std::vector<SentProbe> probes_;
  std::vector<bool> results_;
  std::vector<State> states_after_response_;
  int64_t last_feed_ = 0;
};

TEST_F(RpcKeepAliveTest, SilentPeerIsProbedThenTheCloseIsAskedFor) {
  struct Case {
    uint32_t retries;
    bool chatter;  // the peer sends other traffic while probes are outstanding
    size_t probes;
  };
  for (const Case& c : {Case{0, false, 1}, Case{2, false, 2}, Case{3, true, 3}}) {
    SCOPED_TRACE("probe_max_retry " + std::to_string(c.retries));
    Reset();
    if (c.chatter) {
      OnProbe([this](const KeepAliveRequestMsg&) {
        if (keepalive_) keepalive_->OnDataMsgReceived();
      });
    }
    Start(Options(3, 2, c.retries));
    ASSERT_TRUE(WaitUntil([this] { return StateSeen(RpcKeepAlive::CLOSE_CONNECTION); }));
    ASSERT_TRUE(LetTimePass(3));  // nothing follows the close request

    EXPECT_EQ(States(),
              (std::vector<State>{RpcKeepAlive::MONITOR, RpcKeepAlive::SEND_PROBE, RpcKeepAlive::CLOSE_CONNECTION}));
    // The idle check, then one response time-out per probe: the waits it
    // asked for, exactly, however late a loaded machine ran them.
    std::vector<int64_t> waits{3 * kScaledSecondNs};
    waits.insert(waits.end(), c.probes, 2 * kScaledSecondNs);
    EXPECT_EQ(subject_timers_.Delays(), waits);
    std::lock_guard<std::mutex> lock(mutex_);
    ASSERT_EQ(probes_.size(), c.probes);
    int64_t previous = started_at_;
    int64_t gap = 3;  // idle time before the first probe, then the response time-out
    for (size_t i = 0; i < probes_.size(); ++i) {
      const SentProbe& p = probes_[i];
      EXPECT_EQ(p.id, 2 * (i + 1));
      EXPECT_TRUE(p.well_formed);
      EXPECT_EQ(p.priority, RPC_STREAM_PRIORITY_PELORIN);
      const int64_t sent = static_cast<int64_t>(p.timestamp);
      EXPECT_LE(sent, p.at);
      EXPECT_GE(sent - previous, gap * kScaledSecondNs) << "probe " << i;
      previous = sent;
      gap = 2;
    }
    const int64_t closed = states_.back().at;
    EXPECT_GE(closed - previous, 2 * kScaledSecondNs);
  }
}

TEST_F(RpcKeepAliveTest, AnsweredProbeReturnsToMonitoringWithAFreshCountAndNewIds) {
  // The first two episodes are answered; the third must still get its full
  // two probes, so the count started again at each return to MONITOR.
  OnProbe([this](const KeepAliveRequestMsg& request) {
    if (request.id() <= 4) Answer(request);
  });
  Start(Options(2, 2, 2));
  ASSERT_TRUE(WaitUntil([this] { return StateSeen(RpcKeepAlive::CLOSE_CONNECTION); }));

  EXPECT_EQ(ProbeIds(), (std::vector<uint64_t>{2, 4, 6, 8}));
  EXPECT_EQ(States(), (std::vector<State>{RpcKeepAlive::MONITOR, RpcKeepAlive::SEND_PROBE, RpcKeepAlive::MONITOR,
                                          RpcKeepAlive::SEND_PROBE, RpcKeepAlive::MONITOR, RpcKeepAlive::SEND_PROBE,
                                          RpcKeepAlive::CLOSE_CONNECTION}));
  std::lock_guard<std::mutex> lock(mutex_);
  EXPECT_EQ(results_, (std::vector<bool>{true, true}));
  // Each new episode waits a whole idle time after the answer.
  EXPECT_GE(static_cast<int64_t>(probes_[1].timestamp) - probes_[0].at, 2 * kScaledSecondNs);
  EXPECT_GE(static_cast<int64_t>(probes_[2].timestamp) - probes_[1].at, 2 * kScaledSecondNs);
}

TEST_F(RpcKeepAliveTest, ReceivedMessagesPostponeIdleDetection) {
  constexpr int kFeeds = 6;
  Start(Options(4, 100, 2));
  OnLoop([this] {
    feeder_ = timers_.ScheduleRepeated(kScaledSecondNs, [this] {
      keepalive_->OnDataMsgReceived();
      Record([this] { last_feed_ = ScaledNowNs(); });
      if (++feeds_ == kFeeds) feeder_.reset();
    });
  });
  ASSERT_TRUE(WaitUntil([this] { return !probes_.empty(); }));

  EXPECT_EQ(OnLoop([this] { return feeds_; }), kFeeds);
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t last_feed = last_feed_;
  const int64_t sent = static_cast<int64_t>(probes_[0].timestamp);
  EXPECT_GE(sent - started_at_, (kFeeds + 4) * kScaledSecondNs);
  EXPECT_GE(sent - last_feed, 4 * kScaledSecondNs);
  // Each idle check waits out at most the rest of the idle time, so the probe
  // follows the last feed by the idle time (truncated seconds: up to one more).
  const std::vector<int64_t> waits = subject_timers_.Delays();
  ASSERT_GE(waits.size(), 2u);
  for (int64_t wait : waits) {
    if (wait == 100 * kScaledSecondNs) continue;  // the probe's response time-out
    EXPECT_GE(wait, kScaledSecondNs);
    EXPECT_LE(wait, 4 * kScaledSecondNs);
  }
}

TEST_F(RpcKeepAliveTest, ResponsesWhileProbingOnlyTheMatchingOneEndsIt) {
  struct Case {
    const char* what;
    bool earlier_id;
    enum { SAME, OTHER, ABSENT } timestamp;
    State after;
  };
  const Case cases[] = {
      {"late answer to the earlier probe", true, Case::SAME, RpcKeepAlive::SEND_PROBE},
      {"right id, another timestamp", false, Case::OTHER, RpcKeepAlive::SEND_PROBE},
      {"right id, no timestamp", false, Case::ABSENT, RpcKeepAlive::MONITOR},
      {"exact answer", false, Case::SAME, RpcKeepAlive::MONITOR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    // Probe 2 is left to time out; probe 4 gets the case's response.
    OnProbe([this, c](const KeepAliveRequestMsg& request) {
      if (request.id() != 4) return;
      uint64_t first_ts = 0;
      Record([&] { first_ts = probes_[0].timestamp; });
      KeepAliveResponseMsg response;
      response.set_id(c.earlier_id ? 2 : 4);
      const uint64_t ts = c.earlier_id ? first_ts : request.timestamp();
      if (c.timestamp == Case::SAME) response.set_timestamp(ts);
      if (c.timestamp == Case::OTHER) response.set_timestamp(ts + 1);
      Deliver(response);
    });
    Start(Options(1, 3, 5));
    ASSERT_TRUE(WaitUntil([this] { return !results_.empty(); }));
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_TRUE(results_[0]);
    EXPECT_EQ(states_after_response_[0], c.after);
  }
}

TEST_F(RpcKeepAliveTest, ResponseOutsideProbingStopsAndFails) {
  // In MONITOR, right after Run.
  Start(Options(100, 100, 2));
  OnLoop([this] { Answer(MakeKeepAliveRequest(2, 1).frame().keepalive_request()); });
  // In CLOSE_CONNECTION, after a silent peer.
  std::shared_ptr<RpcKeepAlive> first;
  OnLoop([&] { first = std::move(keepalive_); });
  Start(Options(1, 1, 0));
  ASSERT_TRUE(WaitUntil([this] { return StateSeen(RpcKeepAlive::CLOSE_CONNECTION); }));
  OnLoop([this] { Answer(MakeKeepAliveRequest(2, 1).frame().keepalive_request()); });

  {
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(results_, (std::vector<bool>{false, false}));
    EXPECT_EQ(states_after_response_, (std::vector<State>{RpcKeepAlive::STOP, RpcKeepAlive::STOP}));
  }
  // Both are stopped: destroying them calls nothing more.
  const size_t changes = States().size();
  EXPECT_EQ(States().back(), RpcKeepAlive::STOP);
  OnLoop([&] {
    first.reset();
    keepalive_.reset();
  });
  EXPECT_EQ(States().size(), changes);
}

TEST_F(RpcKeepAliveTest, LateAnswerBeforeTheRetryIsSentDoesNotProbeAgain) {
  // Probe 2 times out, so a retry is posted; the answer to probe 2 was
  // already queued ahead of it and returns the keep-alive to MONITOR. The
  // posted retry must not go out: its answer would then arrive in MONITOR and
  // close a healthy connection with "keepalive error".
  OnProbe([this](const KeepAliveRequestMsg& request) {
    if (request.id() == 2) {
      dispatcher_.InterposeBeforeNextPost([this, request] { Answer(request); });
    } else {
      Answer(request);  // from then on the peer answers at once
    }
  });
  Start(Options(1, 1, 3));
  ASSERT_TRUE(WaitUntil([this] { return results_.size() >= 2; }));
  ASSERT_TRUE(LetTimePass(1));

  std::lock_guard<std::mutex> lock(mutex_);
  for (bool ok : results_) EXPECT_TRUE(ok);
  for (const StateChange& s : states_) EXPECT_NE(s.state, RpcKeepAlive::STOP);
  ASSERT_GE(probes_.size(), 2u);
  EXPECT_EQ(probes_[1].id, 4u);
  // Probe 4 opens the next idle episode, a whole idle time after the answer.
  EXPECT_GE(static_cast<int64_t>(probes_[1].timestamp) - probes_[0].at, 2 * kScaledSecondNs);
  EXPECT_EQ(states_[0].state, RpcKeepAlive::MONITOR);
  EXPECT_EQ(states_[1].state, RpcKeepAlive::SEND_PROBE);
  EXPECT_EQ(states_[2].state, RpcKeepAlive::MONITOR);
  EXPECT_EQ(states_[3].state, RpcKeepAlive::SEND_PROBE);
}

TEST_F(RpcKeepAliveTest, DroppedKeepAliveFiresNothing) {
  enum When { IDLE_TIMER_PENDING, PROBE_TASK_POSTED, RESPONSE_TIMER_PENDING };
  struct Case {
    const char* what;
    When when;
    size_t probes;
    std::vector<State> states;
  };
  const Case cases[] = {
      {"idle timer pending", IDLE_TIMER_PENDING, 0, {RpcKeepAlive::MONITOR, RpcKeepAlive::STOP}},
      {"probe task posted",
       PROBE_TASK_POSTED,
       0,
       {RpcKeepAlive::MONITOR, RpcKeepAlive::SEND_PROBE, RpcKeepAlive::STOP}},
      {"response timer pending",
       RESPONSE_TIMER_PENDING,
       1,
       {RpcKeepAlive::MONITOR, RpcKeepAlive::SEND_PROBE, RpcKeepAlive::STOP}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    if (c.when == RESPONSE_TIMER_PENDING) {
      OnProbe([this](const KeepAliveRequestMsg&) { keepalive_.reset(); });
    }
    Start(Options(1, 1, 5));
    if (c.when == IDLE_TIMER_PENDING) OnLoop([this] { keepalive_.reset(); });
    if (c.when == PROBE_TASK_POSTED) {
      OnLoop([this] { dispatcher_.InterposeBeforeNextPost([this] { keepalive_.reset(); }); });
    }
    ASSERT_TRUE(WaitUntil([this] { return StateSeen(RpcKeepAlive::STOP); }));
    ASSERT_TRUE(LetTimePass(4));
    EXPECT_EQ(States(), c.states);
    EXPECT_EQ(ProbeIds().size(), c.probes);
  }
}

TEST_F(RpcKeepAliveTest, ConnectionGoneAtTheProbeStops) {
  auto connection = std::make_shared<CountingConnection>();
  Start(Options(1, 1, 2), SendThrough(connection));
  OnLoop([&] { connection.reset(); });
  ASSERT_TRUE(WaitUntil([this] { return StateSeen(RpcKeepAlive::STOP); }));
  ASSERT_TRUE(LetTimePass(2));  // the response time-out then finds STOP and only logs
  EXPECT_EQ(States(), (std::vector<State>{RpcKeepAlive::MONITOR, RpcKeepAlive::SEND_PROBE, RpcKeepAlive::STOP}));
}

TEST(RpcKeepAliveTextTest, NamesAndStateTexts) {
  zyn::testing::ManualDispatcher dispatcher;
  zyn::testing::ManualTimerFactory timers;
  RpcKeepAlive named(nullptr, 3, timers, dispatcher, nullptr, RpcKeepaliveOptions(), "[3 on tcp://x:1]");
  RpcKeepAlive unnamed(nullptr, 3, timers, dispatcher, nullptr, RpcKeepaliveOptions(), "");
  EXPECT_EQ(named.name(), "RpcKeepAlive[3 on tcp://x:1]");
  EXPECT_EQ(unnamed.name(), "RpcKeepAlive[3 ]");
  EXPECT_EQ(named.state(), RpcKeepAlive::INACTIVE);
  EXPECT_EQ(timers.armed(), 0u);
  EXPECT_EQ(dispatcher.pending(), 0u);
  EXPECT_STREQ(RpcKeepAlive::StateToCStr(RpcKeepAlive::CLOSE_CONNECTION), "CLOSE_CONNECTION");
  EXPECT_STREQ(RpcKeepAlive::StateToCStr(static_cast<State>(9)), "<RpcKeepAlive::RpcKAState::INVALID>");
}

}  // namespace
}  // namespace zyn::rpc
