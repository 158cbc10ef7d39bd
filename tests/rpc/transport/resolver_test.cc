// The name resolvers: mapping stacks, defaults, waiting requests and their
// deadlines, shut-down, and the rule that a name held by a peer of some
// standing (dialled by this process, verified) is not taken over by one of
// lower standing. Answers run on a real event loop.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/asio_event_loop.h"
#include "rpc/transport/resolver.h"
#include "rpc/wire/status.h"
#include "tests/platform/runtime/manual_timer_factory.h"

namespace zyn::rpc {
namespace {

using std::chrono::milliseconds;
using zyn::net::Endpoint;

constexpr auto kDeadline = std::chrono::seconds(10);

const Endpoint kA("tcp://10.0.0.1:1001");
const Endpoint kB("tcp://10.0.0.2:1002");
const Endpoint kC("tcp://10.0.0.3:1003");
const Endpoint kGateway("ssl://10.0.0.9:443");

struct Answer {
  int tag;
  std::string key;
  std::optional<Endpoint> value;
  boost::system::error_code error;
};

// Records answers; each callback carries a tag to tell requests apart.
class Answers {
 public:
  ResolveCallback Make(int tag) {
    return [this, tag](const std::string& key, const std::optional<Endpoint>& value,
                       const boost::system::error_code& error) {
      // Notified under the lock: the waiting test may destroy this object
      // as soon as it can take the lock.
      std::lock_guard<std::mutex> lock(mutex_);
      answers_.push_back(Answer{tag, key, value, error});
      cv_.notify_all();
    };
  }
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kDeadline, [&] { return answers_.size() >= count; });
  }
  std::vector<Answer> Get() {
    std::lock_guard<std::mutex> lock(mutex_);
    return answers_;
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return answers_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Answer> answers_;
};

class ResolverTest : public ::testing::Test {
 protected:
  ResolverTest() { provider_.RunAsync(); }
  ~ResolverTest() override {
    resolver_.reset();
    provider_.StopAndWait();
  }

  // Runs a task on the loop and waits for it: every answer posted before
  // has run by then.
  void Flush() {
    std::promise<void> done;
    provider_.dispatcher().Post([&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(kDeadline), std::future_status::ready);
  }
  // Waits until a timer of `delay` scheduled now has fired.
  void WaitTimer(milliseconds delay) {
    std::promise<void> done;
    TimerHandle timer = provider_.timers().Schedule(std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count(),
                                                    [&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(kDeadline), std::future_status::ready);
  }

  EndpointResolver& r() { return *resolver_; }

  zyn::AsioEventLoop provider_{zyn::AsioEventLoop::Options{}, "resolver-test"};
  std::unique_ptr<RpcEndpointResolver> resolver_ =
      std::make_unique<RpcEndpointResolver>(3, provider_.dispatcher(), provider_.timers());
  Answers answers_;
};

TEST_F(ResolverTest, WaitingRequestsAreAnsweredOnceInArrivalOrderWhenTheNameIsAnnounced) {
  EXPECT_EQ(resolver_->name(), "RpcEndpointResolver[3]");
  r().Resolve("hub", answers_.Make(1));
  r().Resolve("hub", answers_.Make(2));
  r().Resolve("other", answers_.Make(3));
  Flush();
  EXPECT_EQ(answers_.size(), 0u);
  EXPECT_EQ(r().TryGet("hub"), std::nullopt);  // waiting, not resolved

  EXPECT_TRUE(r().Add("hub", kA, PeerStanding::NONE));
  ASSERT_TRUE(answers_.WaitFor(2));
  Flush();
  const auto got = answers_.Get();
  ASSERT_EQ(got.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(got[i].tag, i + 1);
    EXPECT_EQ(got[i].key, "hub");
    EXPECT_EQ(got[i].value, kA);
    EXPECT_FALSE(got[i].error);
  }
  EXPECT_EQ(r().TryGet("hub"), kA);
}

TEST_F(ResolverTest, AnAnswerKnownAtOnceIsStillPostedAfterResolveReturns) {
  r().Add("hub", kA, PeerStanding::NONE);
  std::promise<size_t> seen_inside;
  provider_.dispatcher().Post([&] {
    r().Resolve("hub", answers_.Make(1));
    seen_inside.set_value(answers_.size());
  });
  auto f = seen_inside.get_future();
  ASSERT_EQ(f.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(f.get(), 0u);
  ASSERT_TRUE(answers_.WaitFor(1));
  EXPECT_EQ(answers_.Get()[0].value, kA);
}

TEST_F(ResolverTest, MappingsStackNewestFirstAndTheLastRemovalForgetsTheName) {
  r().Add("k", kA, PeerStanding::NONE);
  r().Add("k", kB, PeerStanding::NONE);
  EXPECT_EQ(r().TryGet("k"), kB);
  r().Remove("k", kC);  // not held: nothing changes
  EXPECT_EQ(r().TryGet("k"), kB);
  r().Remove("k", kB);
  EXPECT_EQ(r().TryGet("k"), kA);
  r().Remove("k", kA);
  EXPECT_EQ(r().TryGet("k"), std::nullopt);
  r().Resolve("k", answers_.Make(1));  // waits again
  Flush();
  EXPECT_EQ(answers_.size(), 0u);

  r().Add("j", kA, PeerStanding::NONE);
  r().Add("j", kB, PeerStanding::NONE);
  r().Remove("j", kA);  // an older value goes silently
  EXPECT_EQ(r().TryGet("j"), kB);
  r().Add("j", kB, PeerStanding::NONE);  // stored twice
  r().Remove("j", kB);
  EXPECT_EQ(r().TryGet("j"), kB);
}

TEST_F(ResolverTest, TheDefaultAnswersUnknownNamesAndWaitingRequests) {
  r().Resolve("waiting", answers_.Make(1));
  r().SetDefault(kGateway);
  ASSERT_TRUE(answers_.WaitFor(1));
  EXPECT_EQ(answers_.Get()[0].value, kGateway);

  // No entry is made for a name answered by the default.
  r().Resolve("fresh", answers_.Make(2));
  ASSERT_TRUE(answers_.WaitFor(2));
  EXPECT_EQ(answers_.Get()[1].value, kGateway);
  EXPECT_EQ(r().TryGet("fresh"), kGateway);
  r().Add("fresh", kA, PeerStanding::NONE);
  EXPECT_EQ(r().TryGet("fresh"), kA);

  // Removing the default withdraws what it resolved, nothing else.
  r().SetDefault(std::nullopt);
  EXPECT_EQ(r().TryGet("waiting"), std::nullopt);
  EXPECT_EQ(r().TryGet("fresh"), kA);
  r().Resolve("waiting", answers_.Make(3));
  Flush();
  EXPECT_EQ(answers_.size(), 2u);
}

TEST_F(ResolverTest, RemovingTheDefaultKeepsANameAPeerAnnouncedSince) {
  r().Resolve("k", answers_.Make(1));
  r().SetDefault(kGateway);
  ASSERT_TRUE(answers_.WaitFor(1));
  r().Add("k", kA, PeerStanding::NONE);
  EXPECT_EQ(r().TryGet("k"), kA);
  r().SetDefault(std::nullopt);
  EXPECT_EQ(r().TryGet("k"), kA);
  r().Remove("k", kA);  // no fallback to the departed gateway
  EXPECT_EQ(r().TryGet("k"), std::nullopt);
}

TEST_F(ResolverTest, ShutdownAnswersWaitingRequestsAndRefusesEverythingAfter) {
  r().Resolve("k", answers_.Make(1));
  r().Add("known", kA, PeerStanding::NONE);
  r().Shutdown();
  r().Shutdown();  // only logged
  r().Resolve("known", answers_.Make(2));
  ASSERT_TRUE(answers_.WaitFor(2));
  const boost::system::error_code shut_down = error::make_error_code(error::shut_down);
  EXPECT_EQ(shut_down.message(), "Shut down");
  for (const Answer& a : answers_.Get()) {
    EXPECT_EQ(a.value, std::nullopt);
    EXPECT_EQ(a.error, shut_down);
  }
  EXPECT_FALSE(r().Add("k", kA, PeerStanding::VERIFIED));
  EXPECT_EQ(r().TryGet("known"), std::nullopt);
  r().SetDefault(kGateway);  // ignored
  EXPECT_EQ(r().TryGet("unknown"), std::nullopt);
}

TEST_F(ResolverTest, AWaitingRequestTimesOutAloneAndLeavesNoEntry) {
  r().Resolve("k", answers_.Make(1), milliseconds(30));
  r().Resolve("k", answers_.Make(2), milliseconds(10000));
  ASSERT_TRUE(answers_.WaitFor(1));
  Answer first = answers_.Get()[0];
  EXPECT_EQ(first.tag, 1);
  EXPECT_EQ(first.value, std::nullopt);
  EXPECT_EQ(first.error, error::make_error_code(error::timed_out));
  // The other request still waits and is answered once.
  r().Add("k", kA, PeerStanding::NONE);
  ASSERT_TRUE(answers_.WaitFor(2));
  EXPECT_EQ(answers_.Get()[1].tag, 2);
  EXPECT_EQ(answers_.Get()[1].value, kA);

  // A name nobody announced is forgotten once its last request timed out:
  // a default set afterwards answers at once.
  r().Resolve("lonely", answers_.Make(3), milliseconds(20));
  ASSERT_TRUE(answers_.WaitFor(3));
  r().SetDefault(kGateway);
  r().Resolve("lonely", answers_.Make(4), milliseconds(10000));
  ASSERT_TRUE(answers_.WaitFor(4));
  EXPECT_EQ(answers_.Get()[3].value, kGateway);
  Flush();
  EXPECT_EQ(answers_.size(), 4u);
}

TEST_F(ResolverTest, ADeadlineAfterTheResolverIsGoneDoesNothing) {
  r().Resolve("k", answers_.Make(1), milliseconds(20));
  resolver_.reset();
  WaitTimer(milliseconds(100));
  Flush();
  EXPECT_EQ(answers_.size(), 0u);
}

TEST_F(ResolverTest, ANameIsNotTakenOverByAPeerOfLowerStanding) {
  const auto V = PeerStanding::VERIFIED;
  const auto D = PeerStanding::DIALLED;
  const auto N = PeerStanding::NONE;
  struct Case {
    PeerStanding holder;
    PeerStanding newcomer;
    bool taken;
  };
  const Case cases[] = {
      {V, N, false}, {V, D, false}, {V, V, true},  //
      {D, N, false}, {D, D, true},  {D, V, true},  //
      {N, N, true},  {N, D, true},  {N, V, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string key = "name-" + std::to_string(n++);
    SCOPED_TRACE(key + " " + PeerStandingToCStr(c.holder) + " then " + PeerStandingToCStr(c.newcomer));
    EXPECT_TRUE(r().Add(key, kA, c.holder));
    EXPECT_EQ(r().Add(key, kB, c.newcomer), c.taken);
    EXPECT_EQ(r().TryGet(key), c.taken ? kB : kA);
    r().Remove(key, kA);
    // A refused announcement is not kept as a fallback.
    EXPECT_EQ(r().TryGet(key), c.taken ? std::optional<Endpoint>(kB) : std::nullopt);
  }

  // Once a peer of some standing has held a name, peers of lower standing
  // never answer for it while the entry lives: not when they announced it
  // first, not when the holder's connection goes. Peers of one standing keep
  // the newest-first order among themselves.
  struct Step {
    bool add;  // else remove
    Endpoint ep;
    PeerStanding cert;
    bool answers;  // Add's result
    std::optional<Endpoint> want;
  };
  const std::optional<Endpoint> none;
  struct Sequence {
    const char* name;
    std::vector<Step> steps;
  };
  const Sequence sequences[] = {
      {"unverified first, then the hub, which goes",
       {{true, kA, N, true, kA},
        {true, kB, V, true, kB},
        {true, kC, N, false, kB},
        {false, kB, N, false, none},
        {false, kC, N, false, none},
        {false, kA, N, false, none},
        // Forgotten with its last mapping: a new entry remembers nothing.
        {true, kC, N, true, kC}}},
      {"the hub first, an unverified peer after",
       {{true, kB, V, true, kB}, {true, kA, N, false, kB}, {false, kB, N, false, none}, {false, kA, N, false, none}}},
      {"verified peers keep their order",
       {{true, kA, V, true, kA}, {true, kB, V, true, kB}, {false, kB, N, false, kA}, {false, kA, N, false, none}}},
      {"a verified peer takes the name back",
       {{true, kA, N, true, kA}, {true, kB, V, true, kB}, {false, kB, N, false, none}, {true, kC, V, true, kC}}},
      // A plain hub the process dialled and a local process claiming its
      // uuid: the claim never answers, while the hub is up, down or back.
      {"a dialled hub, a local claimant, the hub down and back",
       {{true, kA, D, true, kA},
        {true, kB, N, false, kA},
        {false, kA, N, false, none},
        {true, kC, D, true, kC},
        {false, kC, N, false, none},
        {false, kB, N, false, none},
        {true, kB, N, true, kB}}},
      {"a local claimant first, then the dialled hub",
       {{true, kB, N, true, kB}, {true, kA, D, true, kA}, {false, kA, N, false, none}, {true, kA, D, true, kA}}},
      {"a verified peer over a dialled one",
       {{true, kA, D, true, kA}, {true, kB, V, true, kB}, {true, kC, D, false, kB}, {false, kB, N, false, none}}},
  };
  for (const Sequence& seq : sequences) {
    const std::string key = std::string("seq-") + seq.name;
    int i = 0;
    for (const Step& step : seq.steps) {
      SCOPED_TRACE(std::string(seq.name) + " step " + std::to_string(i++));
      if (step.add) {
        EXPECT_EQ(r().Add(key, step.ep, step.cert), step.answers);
      } else {
        r().Remove(key, step.ep);
      }
      EXPECT_EQ(r().TryGet(key), step.want);
    }
  }

  // A request made while only an unverified peer is left waits for a
  // verified one.
  r().Add("hub", kA, N);
  r().Add("hub", kB, V);
  r().Remove("hub", kB);
  r().Resolve("hub", answers_.Make(1));
  Flush();
  EXPECT_EQ(answers_.size(), 0u);
  r().Add("hub", kC, V);
  ASSERT_TRUE(answers_.WaitFor(1));
  EXPECT_EQ(answers_.Get()[0].value, kC);
  // With a default route the default answers such a name, as a name nobody
  // announced, and leaves it to a verified peer that comes back.
  r().SetDefault(kGateway);
  r().Remove("hub", kC);
  EXPECT_EQ(r().TryGet("hub"), kGateway);
  r().Add("hub", kB, V);
  EXPECT_EQ(r().TryGet("hub"), kB);
  r().SetDefault(std::nullopt);
  r().Remove("hub", kB);
  EXPECT_EQ(r().TryGet("hub"), std::nullopt);
}

TEST(ResolverDeadline, OnlyTheCallersDeadlineEndsAWaitingRequest) {
  struct Case {
    const char* name;
    std::optional<milliseconds> deadline;
    int64_t armed_ns;  // -1: no timer
  };
  const Case cases[] = {
      {"no deadline", std::nullopt, -1},
      {"a deadline", milliseconds(90000), 90000LL * 1000000},
      {"a deadline already passed", milliseconds(-5), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zyn::testing::ManualTimerFactory timers;
    Resolver resolver("Deadline", boost::system::error_code(ECANCELED, boost::system::generic_category()), nullptr,
                      timers);
    std::vector<boost::system::error_code> errors;
    resolver.Resolve(
        "k",
        [&](const std::string&, const std::optional<Endpoint>&, const boost::system::error_code& error) {
          errors.push_back(error);
        },
        c.deadline);
    if (c.armed_ns < 0) {
      EXPECT_EQ(timers.armed(), 0u);
      resolver.Add("k", kA, PeerStanding::NONE);
      EXPECT_EQ(errors, std::vector<boost::system::error_code>{boost::system::error_code()});
      continue;
    }
    ASSERT_EQ(timers.armed(), 1u);
    EXPECT_EQ(timers.last_delay_ns(), c.armed_ns);
    EXPECT_TRUE(errors.empty());
    timers.FireAll();
    EXPECT_EQ(errors, std::vector<boost::system::error_code>{error::make_error_code(error::timed_out)});
  }
}

TEST(ResolverInline, CallbacksRunOutsideTheLockAndMayCallBack) {
  zyn::AsioEventLoop provider{zyn::AsioEventLoop::Options{}, "resolver-inline"};
  Resolver resolver("Inline", boost::system::error_code(ECANCELED, boost::system::generic_category()), nullptr,
                    provider.timers());
  std::optional<Endpoint> seen;
  resolver.Resolve("k", [&](const std::string& key, const std::optional<Endpoint>&, const boost::system::error_code&) {
    seen = resolver.TryGet(key);
  });
  resolver.Add("k", kA, PeerStanding::NONE);
  EXPECT_EQ(seen, kA);

  EXPECT_STREQ(Resolver::Entry::ResolverEntryStateToCStr(static_cast<Resolver::Entry::State>(7)),
               "<Resolver::Entry::State::INVALID>");
}

TEST(ServiceResolver, IsNamedForItsProviderAndAnswersOnTheDispatcher) {
  zyn::AsioEventLoop provider{zyn::AsioEventLoop::Options{}, "service-resolver"};
  provider.RunAsync();
  {
    RpcServiceResolver resolver(5, provider.dispatcher(), provider.timers());
    EXPECT_EQ(resolver.name(), "RpcServiceResolver[5]");
    Answers answers;
    ServiceResolver& r = resolver;
    r.Resolve("quorix.zyn.messaging.DiscoveryService", answers.Make(1));
    r.Add("quorix.zyn.messaging.DiscoveryService", kA, PeerStanding::VERIFIED);
    ASSERT_TRUE(answers.WaitFor(1));
    EXPECT_EQ(answers.Get()[0].value, kA);
  }
  provider.StopAndWait();
}

}  // namespace
}  // namespace zyn::rpc
