// The reporting worker and its queue: delivery order and targets, the DPU-id
// substitution, reporters that throw, the bounded queue, and destruction.
#include "monitoring/reporting_mgr.h"

#include <map>
#include <stdexcept>
#include <tuple>

#include <gtest/gtest.h>

#include "tests/monitoring/monitoring_harness.h"
#include "tests/platform/runtime/loop_harness.h"

namespace zyn::monitoring {
namespace {

using testing::MakeConfig;
using testing::RecordingReporter;
using testing::Uuid;

// Sends reports through a real ReportingMgr to recording, throwing or self-destroying reporters,
// then drives a bare ReportQueue by hand. The worker delivers what ReportEvent hands in, so a test
// either destroys the manager or waits before it reads what a recorder has seen. The queue tests
// run no worker, which fixes the order of their pushes and pops.
const boost::uuids::uuid kA = Uuid("00000000-0000-0000-0000-00000000000a");
const boost::uuids::uuid kB = Uuid("00000000-0000-0000-0000-00000000000b");

class ThrowingReporter : public Reporter {
 public:
  bool Report(ReportedEventPtr&) override { throw std::runtime_error("reporter failed"); }
};

TEST(ReportingMgrTest, ProviderOnlyReportsSkipTheOthersAndNeedAProvider) {
  auto provider = std::make_shared<RecordingReporter>();
  auto snmp = std::make_shared<RecordingReporter>();
  EventLogger logger;
  {
    ReportingMgr mgr;
    ASSERT_TRUE(mgr.Start("src", logger, false, {provider, snmp}));  // not managed
    // The raise is provider-only and the clear is not, so the one status SNMP sees tells which got
    // through. The provider of an unmanaged manager gets neither.
    mgr.ReportEvent(kA, MakeConfig(1, 1, 100, true), true, "", true);
    mgr.ReportEvent(kA, MakeConfig(1, 1, 100, true), false, "", false);
  }
  EXPECT_TRUE(provider->Seen().empty());
  ASSERT_EQ(snmp->Seen().size(), 1u);
  EXPECT_FALSE(snmp->Seen()[0].status);
}

TEST(ReportingMgrTest, DpuIdIsWrittenIntoContextsThatAskForIt) {
  struct Case {
    const char* name;
    std::string context;
    std::string delivered;  // empty: unchanged
  };
  // Only the first context parses and has the member itself. It is written out again as a whole,
  // so the number 5 comes back as the string "5"; the others must arrive byte for byte.
  const std::vector<Case> cases = {
      {"top-level member", R"({"dpu_id": "", "n": 5})", "{\n    \"dpu_id\": \"dpu-7\",\n    \"n\": \"5\"\n}\n"},
      {"not JSON", R"(dpu_id {)", ""},
      {"only inside a value", R"({"name": "dpu_id-1"})", ""},
      {"no mention", R"({"n": 5})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto provider = std::make_shared<RecordingReporter>();
    provider->dpu_id = "dpu-7";
    auto snmp = std::make_shared<RecordingReporter>();
    EventLogger logger;
    {
      // Leaving this block destroys the manager, which must deliver what is still queued: Seen()
      // is read right after, without waiting.
      ReportingMgr mgr;
      ASSERT_TRUE(mgr.Start("src", logger, true, {provider, snmp}));
      mgr.ReportEvent(kA, MakeConfig(1, 1, 100, true), true, c.context, false);
    }
    const std::string expected = c.delivered.empty() ? c.context : c.delivered;
    ASSERT_EQ(provider->Seen().size(), 1u);
    EXPECT_EQ(provider->Seen()[0].context, expected);
    ASSERT_EQ(snmp->Seen().size(), 1u);
    EXPECT_EQ(snmp->Seen()[0].context, expected);
  }
}

// Fails in the id lookup as well as in the delivery. RequestSourceSync returns false because a
// manager without a provider returns true, so the answer shows who was asked.
struct ThrowingProvider : ProviderReporterInterface {
  bool Report(ReportedEventPtr&) override { throw std::runtime_error("provider failed"); }
  std::string GetDpuId() override { throw std::runtime_error("no dpu id"); }
  bool RequestSourceSync() override { return false; }
};

TEST(ReportingMgrTest, AThrowingReporterStopsNothing) {
  EventLogger logger;
  auto snmp = std::make_shared<RecordingReporter>();
  ReportingMgr mgr;
  ASSERT_TRUE(mgr.Start("src", logger, true, {std::make_shared<ThrowingProvider>(), snmp}));
  for (int i = 0; i < 3; ++i) {
    mgr.ReportEvent(kA, MakeConfig(1, 1, 100, true), i % 2 == 0, R"({"dpu_id": ""})", false);
  }
  const auto seen = snmp->WaitFor(3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[0].status);
  EXPECT_FALSE(seen[1].status);
  EXPECT_FALSE(mgr.RequestSourceSync());
}

TEST(ReportingMgrTest, RequestSourceSyncWithoutProviderAsksNothing) {
  EventLogger logger;
  ReportingMgr mgr;
  ASSERT_TRUE(mgr.Start("src", logger, false));
  EXPECT_TRUE(mgr.RequestSourceSync());
}

TEST(ReportingMgrTest, DestroyedFromItsOwnWorker) {
  EventLogger logger;
  auto* mgr = new ReportingMgr();
  zyn::testing::Latch done;
  struct Destroyer : Reporter {
    ReportingMgr*& mgr;
    zyn::testing::Latch& done;
    Destroyer(ReportingMgr*& m, zyn::testing::Latch& d) : mgr(m), done(d) {}
    bool Report(ReportedEventPtr&) override {
      // Runs on the worker thread, so the destructor cannot wait for that thread to end before it
      // returns.
      delete mgr;
      mgr = nullptr;
      done.CountDown();
      return true;
    }
  };
  ReportingMgr::Reporters reporters;
  // The test's own reporters keep this object alive: Report still uses its members after the
  // manager is deleted.
  reporters.snmp = std::make_shared<Destroyer>(mgr, done);
  ASSERT_TRUE(mgr->Start("src", logger, false, reporters));
  mgr->ReportEvent(kA, MakeConfig(1, 1, 100, true), true, "", false);
  EXPECT_TRUE(done.Wait());
  EXPECT_EQ(mgr, nullptr);
}

WrappedEventPtr Entry(const boost::uuids::uuid& entity, uint16_t type, bool status, bool provider_only = false) {
  auto entry = std::make_shared<WrappedEvent>();
  entry->provider_only = provider_only;
  entry->event = std::make_shared<ReportedEvent>();
  entry->event->entity_id = entity;
  entry->event->config = MakeConfig(type, 1, 100, true);
  entry->event->status = status;
  return entry;
}

TEST(ReportQueueTest, FullQueueKeepsTheLatestReportOfEachAlarm) {
  ReportQueue queue(4);
  queue.Push(Entry(kA, 1, true));
  queue.Push(Entry(kA, 1, false));
  queue.Push(Entry(kB, 1, true));
  queue.Push(Entry(kA, 1, true, true));  // provider-only: a key of its own
  // The four slots are taken. Compaction drops kA's first raise, which its later clear replaces,
  // and keeps the other three in order, so this entry fits and dropped() is 1.
  queue.Push(Entry(kA, 2, true));        // full: compacted first
  EXPECT_EQ(queue.dropped(), 1u);
  ASSERT_EQ(queue.size(), 4u);
  std::vector<std::tuple<boost::uuids::uuid, uint16_t, bool, bool>> popped;
  for (int i = 0; i < 4; ++i) {
    auto e = queue.Pop();
    popped.emplace_back(e->event->entity_id, e->event->config->event_type_id, e->event->status, e->provider_only);
  }
  const std::vector<std::tuple<boost::uuids::uuid, uint16_t, bool, bool>> expected = {
      {kA, 1, false, false}, {kB, 1, true, false}, {kA, 1, true, true}, {kA, 2, true, false}};
  EXPECT_EQ(popped, expected);
}

TEST(ReportQueueTest, EveryAlarmEndsInItsLatestState) {
  ReportQueue queue(8);
  // Makes 600 pushes for 100 alarms into a queue of 8, so the queue has to grow past its limit
  // rather than lose an alarm's last state.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 100; ++i) {
      boost::uuids::uuid id{};
      id.data[15] = static_cast<uint8_t>(i);
      queue.Push(Entry(id, 1, true));
      // False in rounds 0 and 1; in round 2 true where i is divisible by 3. Alarm 3 ends raised,
      // alarm 4 cleared.
      queue.Push(Entry(id, 1, i % 3 != 0 || round < 2 ? false : true));
    }
  }
  EXPECT_GT(queue.dropped(), 0u);
  EXPECT_LE(queue.size(), 2u * 100u);  // bounded by the alarms, not the reports
  // After Stop, Pop still hands out what is queued and then returns null, which ends the loop;
  // later entries overwrite earlier ones in the map.
  queue.Stop();
  std::map<int, bool> last;
  while (auto e = queue.Pop()) last[e->event->entity_id.data[15]] = e->event->status;
  ASSERT_EQ(last.size(), 100u);
  for (const auto& [i, status] : last) EXPECT_EQ(status, i % 3 == 0) << i;
}

}  // namespace
}  // namespace zyn::monitoring
