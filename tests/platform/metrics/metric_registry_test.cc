/*
 * Exercises the registry as a tree of keys, one level for each part of a path, with tagged
 * instances beside the plain key. A Metric handle finds or creates the key and its value, so
 * handles with the same path and tags work on one shared counter, and asking for another kind of
 * counter on that key throws. Values are then reached through the tree: Collect closes their
 * periods, by hand or from a repeated timer, and ForEach visits them in a fixed order. Each test
 * builds its own registry, so no metrics carry over between tests.
 */
#include "platform/metrics/metric_registry.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/logger.h"
#include "platform/metrics/frequency_counter.h"
#include "platform/metrics/historical_latency_counter.h"
#include "platform/metrics/latency_counter.h"
#include "platform/metrics/metric.h"
#include "platform/metrics/unit_counter.h"

namespace zyn::metrics {
namespace {

using ::testing::HasSubstr;

// Keys are compared as pointers, so equality means the very same node. Leading, doubled and
// trailing slashes add no level, and an empty name gives the key itself.
TEST(MetricKeyTest, PathsNameOneKeyWhateverTheSpelling) {
  MetricRegistry registry;
  MetricKeyPtr a = registry.key("/zyn/rpc/connection");
  EXPECT_EQ(a, registry.key("zyn/rpc/connection"));
  EXPECT_EQ(a, registry.key("//zyn/rpc//connection/"));
  EXPECT_EQ(a, registry.key("/zyn")->key("rpc")->key("connection"));
  EXPECT_EQ(a, a->key(""));
  EXPECT_EQ(a->path(), "/zyn/rpc/connection");
  EXPECT_EQ(a->name(), "connection");

  MetricKeyPtr rtt = a->key("rtt");
  EXPECT_EQ(rtt->path(), "/zyn/rpc/connection/rtt");
  EXPECT_NE(rtt, a->key("queue"));
}

TEST(MetricKeyTest, InstancesAreKeyedByTagText) {
  MetricRegistry registry;
  MetricKeyPtr rtt = registry.key("/zyn/rpc/connection/rtt");
  const tags ep1{{"ep", "tcp://10.0.0.1:443"}};
  const tags ep2{{"ep", "tcp://10.0.0.2:443"}};

  MetricKeyPtr i1 = rtt->instance(ep1.to_string());
  // A second tags object with equal content leads to the same instance, since only the text
  // counts.
  EXPECT_EQ(i1, rtt->instance(tags{{"ep", "tcp://10.0.0.1:443"}}.to_string()));
  EXPECT_NE(i1, rtt->instance(ep2.to_string()));
  // Empty tags give empty text, and the instance for empty text is the plain key.
  EXPECT_EQ(rtt, rtt->instance(tags().to_string()));
  EXPECT_EQ(i1->path(), "/zyn/rpc/connection/rtt{ep=tcp://10.0.0.1:443}");
  EXPECT_EQ(i1->name(), "rtt");
  EXPECT_EQ(i1->instance_text(), "ep=tcp://10.0.0.1:443");
}

TEST(TagsTest, TextFormEscapesSeparators) {
  struct Case {
    tags t;
    std::string text;
  };
  // The pairs keep the order they were given in, so a=1,b=2 and b=2,a=1 are different texts and
  // would name different instances. In the last row the C++ literal stands for x\{=\}\\, where
  // each special character has one backslash before it.
  const std::vector<Case> cases = {
      {tags(), ""},
      {tags{{"priority", "high"}}, "priority=high"},
      {tags{{"a", "1"}, {"b", "2"}}, "a=1,b=2"},
      {tags{{"b", "2"}, {"a", "1"}}, "b=2,a=1"},
      {tags{{"a", "1,b=2"}}, "a=1\\,b\\=2"},
      {tags{{"x{", "}\\"}}, "x\\{=\\}\\\\"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.t.to_string(), c.text);
  // Escaping keeps a one-pair set apart from the two-pair set it would spell.
  EXPECT_NE(cases[2].t.to_string(), cases[4].t.to_string());
}

TEST(MetricTest, SamePathAndTagsShareOneValue) {
  MetricRegistry registry;
  MetricKeyPtr conn = registry.key("/zyn/rpc/connection");
  const tags ep{{"ep", "ssl://10.0.0.1:443"}};

  Metric<HistoricalLatencyCounterT> a(*conn, "rtt", ep);
  Metric<HistoricalLatencyCounterT> b(registry, "zyn/rpc/connection/rtt", ep);
  Metric<HistoricalLatencyCounterT> other(*conn, "rtt", tags{{"ep", "ssl://10.0.0.2:443"}});
  Metric<HistoricalLatencyCounterT> untagged(*conn, "rtt");

  EXPECT_EQ(a.get(), b.get());
  EXPECT_NE(a.get(), other.get());
  EXPECT_NE(a.get(), untagged.get());
  // The handle's own key is the tagged instance, not the plain key it hangs from.
  EXPECT_EQ(&a.key(), conn->key("rtt")->instance(ep.to_string()).get());

  a->update(7);
  b->update(9);
  EXPECT_THAT(a->string(true), HasSubstr("s~num: 2,"));
  EXPECT_THAT(other->string(true), HasSubstr("s~num: 0,"));
  // Making a tagged metric always makes the untagged value beside it.
  EXPECT_EQ(conn->key("rtt")->value().get(), untagged.get());
}

TEST(MetricTest, ValuesOutliveHandlesAndHandlesOutliveTheRegistry) {
  MetricRegistry registry;
  {
    // The handle goes away at the end of this block, but the registry's key still holds the value,
    // so the next handle continues from 2.
    Metric<UnitCounterT<uint64_t>> rx(registry, "cli/msg/rx");
    ++*rx;
    ++*rx;
  }
  Metric<UnitCounterT<uint64_t>> again(registry, "cli/msg/rx");
  EXPECT_THAT(again->string(true), HasSubstr("v~last: 2,"));

  // A handle keeps its key and value alive after the registry is gone.
  std::unique_ptr<Metric<FrequencyCounter>> survivor;
  {
    MetricRegistry scoped;
    survivor = std::make_unique<Metric<FrequencyCounter>>(scoped, "/q/egress");
  }
  (*survivor)->update();
  EXPECT_EQ(survivor->key().path(), "/q/egress");
  EXPECT_THAT((*survivor)->string(true), HasSubstr("s~num: 1,"));
}

// A captured console echo of one statement's log line.
class WrongTypeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_console_ = Logger::outputToConsole.load();
    Logger::outputToConsole = true;
  }
  // Puts the shared console switch back even after a failed assertion, so later tests in this
  // process see it as it was.
  void TearDown() override { Logger::outputToConsole = saved_console_.load(); }

  std::atomic<bool> saved_console_{false};
};

TEST_F(WrongTypeTest, WrongKindThrowsLogsAndLeavesTheValue) {
  MetricRegistry registry;
  Metric<UnitCounterT<uint64_t>> existing(registry, "cli/msg/tx");
  ++*existing;

  // The message names the type code of the existing value first and the requested one second.
  const std::string expected_text = "Metric: wrong value type (" + std::to_string(UnitCounterT<uint64_t>::kTypeCode) +
                                    " != " + std::to_string(LatencyCounterT::kTypeCode) + ")";
  ::testing::internal::CaptureStdout();
  try {
    Metric<LatencyCounterT> wrong(registry, "cli/msg/tx");
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), expected_text);
  }
  // Ends the capture. It stands after the try block so that standard output comes back whether or
  // not the constructor threw.
  const std::string logged = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(logged, HasSubstr(expected_text));
  EXPECT_THAT(logged, HasSubstr("MXLIB200"));
  EXPECT_THAT(logged, HasSubstr("ERROR"));
  EXPECT_THAT(logged, HasSubstr("zyn-metrics"));

  // The key keeps its original value, untouched.
  EXPECT_EQ(registry.key("cli/msg/tx")->value().get(), existing.get());
  EXPECT_THAT(existing->string(true), HasSubstr("v~last: 1,"));
}

TEST_F(WrongTypeTest, WrongKindOnTheUntaggedKeyFailsBeforeTheInstance) {
  MetricRegistry registry;
  Metric<FrequencyCounter> plain(registry, "q/ingress");
  EXPECT_THROW(Metric<UnitCounterT<uint64_t>>(registry, "q/ingress", tags{{"priority", "low"}}), std::runtime_error);
  // The plain key is checked before the tagged one is made, so the refused call leaves no instance
  // behind.
  EXPECT_TRUE(registry.key("q/ingress")->instances().empty());

  // Counters of different widths are different kinds.
  Metric<UnitCounterT<uint32_t>> narrow(registry, "n");
  EXPECT_THROW(Metric<UnitCounterT<uint64_t>>(registry, "n"), std::runtime_error);

  // A factory that makes nothing is refused the same way.
  EXPECT_THROW(GetOrCreateValue<FrequencyCounter>(*registry.key("empty"), [] { return MetricValuePtr(); }),
               std::runtime_error);
}

// Eight threads update the same three counters while also closing periods, so a sample lost or
// counted twice at a period change would show in the v~ totals.
TEST(MetricTest, ConcurrentUpdatesGiveExactTotals) {
  MetricRegistry registry;
  constexpr int kThreads = 8;
  constexpr uint64_t kPerThread = 20000;

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&registry] {
      // Every thread makes its own handles, racing on key and value creation.
      Metric<FrequencyCounter> events(registry, "c/events", tags{{"ep", "same"}});
      Metric<UnitCounterT<uint64_t>> level(registry, "c/level");
      Metric<LatencyCounterT> latency(registry, "c/latency");
      for (uint64_t i = 1; i <= kPerThread; ++i) {
        events->update();
        ++*level;
        latency->update(i);
        // Comes round 20 times in each thread, while the others may be in the middle of an update.
        if (i % 1000 == 0) registry.Collect();
      }
    });
  }
  for (std::thread& t : threads) t.join();

  // 8 * 20000 = 160000. The level only rises, so its last value and maximum both equal this total,
  // while the largest latency is 20000 because each thread sends 1..20000.
  const uint64_t total = kThreads * kPerThread;
  Metric<FrequencyCounter> events(registry, "c/events", tags{{"ep", "same"}});
  Metric<UnitCounterT<uint64_t>> level(registry, "c/level");
  Metric<LatencyCounterT> latency(registry, "c/latency");
  const std::string n = std::to_string(total);
  EXPECT_THAT(events->string(true), HasSubstr("v~num: " + n));
  EXPECT_THAT(level->string(true), HasSubstr("v~last: " + n + ", v~num: " + n + ", v~min: 1, v~max: " + n));
  EXPECT_THAT(latency->string(true), HasSubstr("v~num: " + n + ", v~min: 1, v~max: " + std::to_string(kPerThread)));
}

// Records the repeated timer instead of running a loop.
class FakeTimers : public TimerFactory {
 public:
  struct FakeTimer : Timer {
    void Cancel() override { cancelled = true; }
    bool cancelled = false;
  };

  TimerHandle Schedule(int64_t, Callback, const TimerOptions&) override { return nullptr; }
  // Keeps the callback so that the test can fire a tick by hand. The timer is held here as well as
  // by the caller, so its cancelled flag can still be read after the registry has shut down.
  TimerHandle ScheduleRepeated(int64_t period_ns, Callback callback, const TimerOptions&) override {
    period_ns_ = period_ns;
    callback_ = std::move(callback);
    timer_ = std::make_shared<FakeTimer>();
    return timer_;
  }

  int64_t period_ns_ = 0;
  Callback callback_;
  std::shared_ptr<FakeTimer> timer_;
};

TEST(MetricRegistryTest, CollectionTimerCollectsEveryValueUntilShutdown) {
  MetricRegistry registry;
  Metric<UnitCounterT<uint64_t>> a(registry, "a");
  Metric<FrequencyCounter> b(registry, "b", tags{{"k", "v"}});
  ++*a;
  b->update(3);

  FakeTimers timers;
  registry.StartCollection(timers, MetricRegistry::Options{std::chrono::seconds(5)});
  EXPECT_EQ(timers.period_ns_, 5000000000);
  ASSERT_TRUE(timers.callback_);
  // One tick, run directly on the test's thread: the figures so far move to the finished period
  // and a new, empty one begins.
  timers.callback_();

  EXPECT_THAT(a->string(false), HasSubstr("s~num: 1,"));
  EXPECT_THAT(b->string(false), HasSubstr("s~num: 3,"));
  EXPECT_THAT(b->string(true), HasSubstr("s~num: 0,"));

  registry.Shutdown();
  EXPECT_TRUE(timers.timer_->cancelled);

  FakeTimers none;
  // With a period of zero no repeated timer is asked for, so the callback stays empty.
  registry.StartCollection(none, MetricRegistry::Options{std::chrono::seconds(0)});
  EXPECT_FALSE(none.callback_);
}

TEST(MetricRegistryTest, ForEachVisitsValuesDepthFirstInOrder) {
  MetricRegistry registry;
  Metric<UnitCounterT<uint64_t>> z(registry, "z");
  Metric<UnitCounterT<uint64_t>> b(registry, "a/b", tags{{"t", "2"}});
  Metric<UnitCounterT<uint64_t>> b1(registry, "a/b", tags{{"t", "1"}});
  Metric<UnitCounterT<uint64_t>> c(registry, "a/b/c");
  registry.key("no/value");

  std::vector<std::string> paths;
  registry.ForEach([&](const MetricKey& key, MetricValue&) { paths.push_back(key.path()); });
  // A key's own value comes first, then its instances by tag text, then its children by name,
  // whatever the order of creation. "/a/b" appears although only tagged metrics were made on it,
  // because these create the plain value too; "/a" and "/no/value" hold no value and are left out.
  EXPECT_EQ(paths, (std::vector<std::string>{"/a/b", "/a/b{t=1}", "/a/b{t=2}", "/a/b/c", "/z"}));
}

}  // namespace
}  // namespace zyn::metrics
