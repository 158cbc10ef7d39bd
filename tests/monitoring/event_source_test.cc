// The event source through its facade and its C functions: results of every
// operation by state, creation failures, node kinds, the records of the
// config callback, both schedulers on the source's own loop, customisation
// changes, and one run from samples to event lines and trap files.
#include "monitoring/event_source_api.h"

#include <unistd.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/root/root_path.h"
#include "tests/logging/capture_log.h"
#include "tests/monitoring/monitoring_harness.h"

namespace zyn::monitoring {
namespace {

using testing::CatalogEntry;
using testing::CustomEntry;
using testing::JsonObject;
using testing::MonitoringRoot;
using testing::Uuid;

// The ids of this feature run from 1 to 4 without a gap, so in the config records, which come in
// id order, the record at index i belongs to type i + 1.
constexpr uint16_t kFeature = 40;
constexpr uint16_t kIntr = 1;
constexpr uint16_t kPoll = 2;
constexpr uint16_t kPollSlow = 3;
constexpr uint16_t kIntrToo = 4;
const boost::uuids::uuid kA = Uuid("00000000-0000-0000-0000-00000000000a");
const boost::uuids::uuid kB = Uuid("00000000-0000-0000-0000-00000000000b");
const boost::uuids::uuid kC = Uuid("00000000-0000-0000-0000-00000000000c");

// The overrides reach intr_type alone; the other entries stay valid, so a failure can be put down
// to the one value that a test changed. An empty override drops the key from the entry, as with
// threshold in MissingThresholdFailsStartAfterReporting.
std::string DefaultCatalog(const std::map<std::string, std::string>& intr_overrides = {}) {
  std::map<std::string, std::string> intr = {{"is_poll_based", "false"},
                                             {"sampling_interval", "1"},
                                             {"event_true_snmp_oid", "\"1.3.6.1.4.1.32473.120.0.11\""},
                                             {"event_false_snmp_oid", "\"1.3.6.1.4.1.32473.120.0.12\""}};
  // Assignment replaces a default of the same name, so an override of sampling_interval with 0
  // wins over the 1 above; insert would keep the 1.
  for (const auto& o : intr_overrides) intr[o.first] = o.second;
  return JsonObject({
      CatalogEntry("intr_type", kFeature, kIntr, intr),
      CatalogEntry("poll_type", kFeature, kPoll, {{"sampling_interval", "1"}, {"sample_size", "2"}}),
      CatalogEntry("poll_slow", kFeature, kPollSlow,
                   {{"sampling_interval", "2"}, {"cluster_event", "true"}, {"is_disabled", "true"}}),
      CatalogEntry("intr_too", kFeature, kIntrToo, {{"is_poll_based", "false"}, {"sampling_interval", "1"}}),
      CatalogEntry("other_feature", kFeature + 1, 9),
  });
}

// Fast timers: one interval unit is 5 ms, the customisation check every 5 ms.
EventSource::Options FastOptions() {
  EventSource::Options options;
  // 5000000 ns are 5 ms, so a sampling_interval of 2 means a tick every 10 ms.
  options.interval_unit_ns = 5000000;
  options.monitoring_period_ms = 5;
  return options;
}

// Records what the config callback is handed; tests wait for a count.
class CallbackLog {
 public:
  ConfigCallback Callback() {
    return [this](const EventTypeCfgSampleChg* records, int count) {
      // The callback and the waiting test can be on different threads, so the records are copied
      // under the lock. Keeping one vector per call lets tests count calls as well as records.
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.emplace_back(records, records + count);
      cv_.notify_all();
      return 0;
    };
  }
  // The count covers all calls since the log was made: after the call from Start, the first change
  // is number 2. When ten seconds pass without enough calls, what has arrived is returned, so a
  // test that needs the number checks the size itself.
  std::vector<std::vector<EventTypeCfgSampleChg>> WaitFor(std::size_t calls) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_.size() >= calls; });
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::vector<EventTypeCfgSampleChg>> calls_;
};

// Runs `fn` on the source's loop after everything the loop had queued when
// the call started, and what that queued in turn (two hops), and returns its
// result.
template <class Fn>
auto OnLoop(EventSource& source, Fn fn) -> decltype(fn()) {
  // The promise lives on this stack and is captured by reference, which holds because get() blocks
  // until it is set. Calling this from the loop's own thread would therefore wait forever. The
  // function has to return a value, hence the return 0 in callers that want nothing back.
  std::promise<decltype(fn())> done;
  // The outer task runs behind what is queued now. Anything those tasks post themselves is queued
  // before the inner task, so that has run too when fn is called.
  source.provider().dispatcher().Post([&] { source.provider().dispatcher().Post([&] { done.set_value(fn()); }); });
  return done.get_future().get();
}

class EventSourceTest : public ::testing::Test {
 protected:
  EventSourceTest() { root_.Catalog(DefaultCatalog()); }

  // A failed creation returns whatever api_ already held, so a non-null result proves success only
  // when the handle was empty before.
  std::shared_ptr<EventSource> Create(const std::string& source_id = "test_source") {
    SourceIdentity identity{source_id, kFeature};
    return api_.CreateEx(&identity, FastOptions());
  }

  MonitoringRoot root_;
  EventSourceAPI api_;
  CallbackLog callbacks_;
};

TEST_F(EventSourceTest, ResultsByState) {
  ASSERT_TRUE(Create());
  const unsigned short poll_ids[] = {kPoll};
  // One good id and one unknown id: the whole call must be refused, not carried out for the good
  // half.
  const unsigned short missing[] = {kPoll, 99};
  const unsigned short intr_ids[] = {kIntr};
  // Without a config callback Start refuses with ES_INVALID_CONFIG. The source stays usable: once
  // the callback is set below, the same source starts.
  EXPECT_EQ(api_.Start(), ES_INVALID_CONFIG);
  EXPECT_EQ(api_.SetEventInstanceSample(kIntr, kA, true, nullptr), ES_WRONG_STATE);
  EXPECT_EQ(api_.SetClusterEventLeader(true, nullptr, 0), ES_FAILURE);
  EXPECT_EQ(api_.SetPollCallback([](const unsigned short*, int) {}, missing, 2), ES_BAD_EVENT_TYPE);
  EXPECT_EQ(api_.SetPollCallback([](const unsigned short*, int) {}, intr_ids, 1), ES_FAILURE);
  EXPECT_TRUE(api_.source()->poll_scheduler().ContextCounts().empty());  // nothing of a refused call stays
  EXPECT_EQ(api_.SetPollCallback([](const unsigned short*, int) {}, poll_ids, 1), ES_SUCCESS);
  EXPECT_EQ(api_.SetConfigCallback(callbacks_.Callback()), ES_SUCCESS);

  EXPECT_EQ(api_.Start(), ES_SUCCESS);
  EXPECT_EQ(api_.Start(), ES_SUCCESS);
  const auto calls = callbacks_.WaitFor(1);
  ASSERT_EQ(calls.size(), 1u);  // the second Start called nothing
  // The catalogue has five entries, but the one of feature 41 belongs to another source and gets
  // no record.
  ASSERT_EQ(calls[0].size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(calls[0][i].event_type_id, i + 1);
    EXPECT_EQ(calls[0][i].threshold, 60);
    EXPECT_EQ(calls[0][i].is_floating_point, 0);
  }
  // A type disabled in the catalogue is still reported at Start, with its flag set, so the client
  // learns of it.
  EXPECT_EQ(calls[0][2].is_disabled, 1);

  EXPECT_EQ(api_.SetConfigCallback(callbacks_.Callback()), ES_WRONG_STATE);
  EXPECT_EQ(api_.SetPollCallback([](const unsigned short*, int) {}, poll_ids, 1), ES_WRONG_STATE);
  EXPECT_EQ(api_.SetEventInstanceSample(99, kA, true, nullptr), ES_BAD_EVENT_TYPE);
  EXPECT_EQ(api_.SetEventInstanceSample(9, kA, true, nullptr), ES_BAD_EVENT_TYPE);  // another feature's
  EXPECT_EQ(api_.SetEventInstanceSample(kIntr, kA, false, "{}"), ES_SUCCESS);

  const unsigned short cluster[] = {kPollSlow};
  // The interrupt type exists but is no cluster event, and gets the same answer as an id that does
  // not exist.
  EXPECT_EQ(api_.SetClusterEventLeader(false, intr_ids, 1), ES_BAD_EVENT_TYPE);
  EXPECT_EQ(api_.SetClusterEventLeader(false, missing, 2), ES_BAD_EVENT_TYPE);
  EXPECT_EQ(api_.SetClusterEventLeader(false, cluster, 1), ES_SUCCESS);
  EXPECT_EQ(api_.SetClusterEventLeader(true, cluster, 1), ES_SUCCESS);  // no provider: nothing to ask
  EXPECT_EQ(api_.SetClusterEventLeader(false, nullptr, 0), ES_SUCCESS);

  api_.Destroy();
  EXPECT_FALSE(api_.source());
  // An empty handle answers without touching anything.
  EXPECT_EQ(api_.Start(), ES_FAILURE);
  EXPECT_EQ(api_.SetEventInstanceSample(kIntr, kA, true, "x"), ES_FAILURE);
  api_.ClearEntities(kIntr, &kA, 1);
  api_.Destroy();
}

TEST_F(EventSourceTest, InvalidCatalogueEntriesFailCreation) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> overrides;
    bool created;
  };
  // 17 and 0 are readable numbers that the catalogue reader accepts in principle; creation refuses
  // them for being outside 1 to 16. The two cases at the limits themselves must still be created.
  const Case cases[] = {
      {"sample size 17", {{"sample_size", "17"}}, false},   {"sample size 0", {{"sample_size", "0"}}, false},
      {"sensitivity 101", {{"sensitivity", "101"}}, false}, {"interval 0", {{"sampling_interval", "0"}}, false},
      {"not a number", {{"sample_size", "\"x\""}}, false},  {"sample size 1", {{"sample_size", "1"}}, true},
      {"sample size 16", {{"sample_size", "16"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root_.Catalog(DefaultCatalog(c.overrides));
    // A new handle for each case: on one that already held a source, a failed creation would
    // return the old source and look like success.
    EventSourceAPI api;
    SourceIdentity identity{"s", kFeature};
    const std::string log = logging::testing::CaptureLogAt(
        5, [&] { EXPECT_EQ(static_cast<bool>(api.CreateEx(&identity, FastOptions())), c.created); });
    EXPECT_EQ(log.find("Error while creating EventSource for sourceId = s") != std::string::npos, !c.created);
  }
  // A missing catalogue, through both ways in; the handle keeps what it held.
  root_.Catalog(DefaultCatalog());
  auto held = Create();
  ASSERT_TRUE(held);
  unlink(RootPath(kEventsCatalogPath).c_str());
  // The source that was created earlier does not need the catalogue any more, so the handle goes
  // on holding it. The C functions have no such handle and answer a failure with a null pointer.
  EXPECT_EQ(Create(), held);
  EXPECT_EQ(EventSource_Create(kFeature), nullptr);
  EventSourceIdentityC identity{"c_source", kFeature};
  EXPECT_EQ(EventSource_CreateEx(&identity), nullptr);
  EXPECT_EQ(EventSource_CreateEx(nullptr), nullptr);
  EXPECT_EQ(api_.CreateEx(nullptr), held);
}

TEST_F(EventSourceTest, DuplicateIdsAndEmptyFeature) {
  // Two keys claim event type 1. Creation must survive that and offer the type; which of the two
  // entries is used is not laid down here.
  root_.Catalog(JsonObject({CatalogEntry("first", kFeature, kIntr), CatalogEntry("second", kFeature, kIntr),
                            CatalogEntry("other", kFeature + 1, 9)}));
  auto source = Create();
  ASSERT_TRUE(source);
  EXPECT_TRUE(source->GetEventType(kIntr));

  SourceIdentity identity{"", 77};  // no entries of this feature
  EventSourceAPI empty;
  auto none = empty.CreateEx(&identity, FastOptions());
  ASSERT_TRUE(none);
  // An empty source id is replaced by a generated one of 36 characters, the length of a UUID in
  // text form. The next check makes a second source to see that the ids differ.
  EXPECT_EQ(none->source_id().size(), 36u);
  EXPECT_NE(none->source_id(), Create("")->source_id());
  EXPECT_EQ(empty.SetConfigCallback(callbacks_.Callback()), ES_SUCCESS);
  EXPECT_EQ(empty.Start(), ES_SUCCESS);
  // Even a source without types calls the config callback once at Start, with a count of zero, so
  // a callback has to cope with an empty list.
  const auto calls = callbacks_.WaitFor(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].empty());
}

TEST_F(EventSourceTest, NodeKinds) {
  const unsigned short cluster[] = {kPollSlow};
  {
    root_.Write(kIssueFilePath, "version = 1\n");  // no node-type line
    ASSERT_TRUE(Create());
    api_.SetConfigCallback(callbacks_.Callback());
    EXPECT_EQ(api_.Start(), ES_FAILURE);
    EXPECT_FALSE(api_.source()->started());
  }
  root_.Write(kIssueFilePath, "node-type = zyn-standalone-edge\n");
  // The source is neither rebuilt nor given its callback again. Start has to look at the node type
  // afresh, and a failed Start has to leave the callback in place.
  EXPECT_EQ(api_.Start(), ES_SUCCESS);  // retried once the node type is known
  EXPECT_EQ(api_.SetClusterEventLeader(true, cluster, 1), ES_SUCCESS);
  EXPECT_EQ(api_.SetClusterEventLeader(false, nullptr, 0), ES_SUCCESS);
}

TEST_F(EventSourceTest, ThresholdRecordsAtStart) {
  // The customisation sets the thresholds it names and unsets the others.
  root_.Customisation(JsonObject({CustomEntry("intr_type", false, 1, 100, "\"threshold_floating_point\": 2.9"),
                                  CustomEntry("intr_too", false, 1, 100, "\"threshold_floating_point\": -2.9")}));
  ASSERT_TRUE(Create());
  api_.SetConfigCallback(callbacks_.Callback());
  ASSERT_EQ(api_.Start(), ES_SUCCESS);
  const auto calls = callbacks_.WaitFor(1);
  ASSERT_EQ(calls.size(), 1u);
  // The conversion to the integer field truncates towards zero: 2.9 gives 2 and -2.9 gives -2,
  // where rounding down would give -3. The flag marks the floating origin, and the floating field
  // itself stays 0.
  EXPECT_EQ(calls[0][0].is_floating_point, 1);
  EXPECT_EQ(calls[0][0].threshold, 2);
  EXPECT_EQ(calls[0][0].threshold_floating_point, 0.0);
  EXPECT_EQ(calls[0][3].threshold, -2);
  EXPECT_EQ(calls[0][1].is_floating_point, 0);
  EXPECT_EQ(calls[0][1].threshold, 60);
}

TEST_F(EventSourceTest, MissingThresholdFailsStartAfterReporting) {
  // Creation accepts an absent threshold because the key is optional; it is Start that cannot go
  // on without one.
  root_.Catalog(DefaultCatalog({{"threshold", ""}}));
  ASSERT_TRUE(Create());
  api_.SetConfigCallback(callbacks_.Callback());
  // Retried: the reporters made by the first attempt stay in place.
  const std::string log = logging::testing::CaptureLogAt(5, [&] {
    EXPECT_EQ(api_.Start(), ES_FAILURE);
    EXPECT_EQ(api_.Start(), ES_FAILURE);
  });
  EXPECT_FALSE(api_.source()->started());
  EXPECT_EQ(api_.SetEventInstanceSample(kIntr, kA, true, nullptr), ES_WRONG_STATE);
  std::size_t made = 0;
  // Counts the matches by searching on from one character behind the last hit. Two failed Starts
  // must leave one creation line: a second would mean that the retry built the reporter again.
  for (std::size_t at = log.find("SNMP reporter created"); at != std::string::npos;
       at = log.find("SNMP reporter created", at + 1)) {
    ++made;
  }
  EXPECT_EQ(made, 1u) << log;
  EXPECT_EQ(log.find("SNMP reporter destroyed"), std::string::npos) << log;
}

TEST_F(EventSourceTest, PollCallbacksGetEnabledIdsInOrder) {
  root_.Catalog(JsonObject({
      CatalogEntry("p5", kFeature, 5, {{"sampling_interval", "1"}}),
      CatalogEntry("p2", kFeature, 2, {{"sampling_interval", "1"}, {"is_disabled", "true"}}),
      CatalogEntry("p7", kFeature, 7, {{"sampling_interval", "1"}}),
  }));
  ASSERT_TRUE(Create());
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::vector<unsigned short>> first_calls;
  std::atomic<int> second_calls{0};
  // Given out of order on purpose: the callback must receive them ascending, as 2, 5, 7.
  const unsigned short ids[] = {7, 5, 2};
  ASSERT_EQ(api_.SetPollCallback(
                [&](const unsigned short* got, int count) {
                  std::lock_guard<std::mutex> lock(mutex);
                  first_calls.emplace_back(got, got + count);
                  cv.notify_all();
                },
                ids, 3),
            ES_SUCCESS);
  // The same type registered again: the first callback's wrapper now lives
  // only in its context, whose timer must still find it.
  const unsigned short again[] = {5};
  ASSERT_EQ(api_.SetPollCallback(
                [&](const unsigned short*, int) {
                  second_calls++;
                  cv.notify_all();
                },
                again, 1),
            ES_SUCCESS);
  // The map goes from interval to number of contexts. Both registrations use interval 1 and the
  // second does not replace the first, so there are two.
  EXPECT_EQ(api_.source()->poll_scheduler().ContextCounts(), (std::map<uint32_t, std::size_t>{{1, 2}}));
  api_.SetConfigCallback(callbacks_.Callback());
  ASSERT_EQ(api_.Start(), ES_SUCCESS);
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return first_calls.size() >= 2 && second_calls >= 2; }));
    // The catalogue's own disabled type is still asked for.
    EXPECT_EQ(first_calls[0], (std::vector<unsigned short>{2, 5, 7}));
  }

  // Disabled at run time: left out; all of a context disabled: not called.
  // (p2 changes only its threshold, so it stays in the first callback's ids.)
  root_.Customisation(
      JsonObject({CustomEntry("p5", true, 1, 100), CustomEntry("p7", true, 1, 100), CustomEntry("p2", true, 1, 100)}));
  // One call from Start plus one for each of the three changed types makes four. p2 was disabled
  // already, but its new entry names no threshold and so removes the 60, which counts as a change.
  callbacks_.WaitFor(4);
  // Polls made before the change was handled whole may still carry the old ids. Counting on the
  // loop draws the line: calls beyond this number must show the new ids.
  const std::size_t seen = OnLoop(*api_.source(), [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return first_calls.size();
  });
  const int second_before = second_calls.load();
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return first_calls.size() > seen; }));
    EXPECT_EQ(first_calls.back(), (std::vector<unsigned short>{2}));
  }
  // Enabling p7 again puts it back into the first callback's ids.
  root_.Customisation(
      JsonObject({CustomEntry("p5", true, 1, 100), CustomEntry("p7", false, 1, 100), CustomEntry("p2", true, 1, 100)}));
  // p5 and p2 are the same as in the previous file, so p7 adds a single call to the four before.
  callbacks_.WaitFor(5);
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] {
      // The first poll after the change may still be on its way, so the test waits for the ids to
      // appear instead of looking at one fixed call.
      return first_calls.back() == std::vector<unsigned short>{2, 7};
    }));
  }
  EXPECT_EQ(second_calls.load(), second_before);  // its only type is disabled
}

TEST_F(EventSourceTest, PollIntervalChangeMovesTheContext) {
  ASSERT_TRUE(Create());
  const unsigned short ids[] = {kPoll};
  std::atomic<int> calls{0};
  ASSERT_EQ(api_.SetPollCallback([&](const unsigned short*, int) { calls++; }, ids, 1), ES_SUCCESS);
  api_.SetConfigCallback(callbacks_.Callback());
  ASSERT_EQ(api_.Start(), ES_SUCCESS);
  root_.Customisation(JsonObject({CustomEntry("poll_type", false, 3, 100)}));
  // The interval goes from 1 to 3. The callback's count alone does not show that the scheduler is
  // done, so the contexts are read through OnLoop. Interval 1 must vanish from the map, not stay
  // with a count of 0.
  callbacks_.WaitFor(2);
  EXPECT_EQ(OnLoop(*api_.source(), [&] { return api_.source()->poll_scheduler().ContextCounts(); }),
            (std::map<uint32_t, std::size_t>{{3, 1}}));
  // A type without a poll callback: not registered, nothing changes.
  const std::string log = logging::testing::CaptureLogAt(5, [&] {
    // poll_type repeats its settings, so the third call is due to poll_slow. The client hears of
    // the change although no poll callback exists for the type; the scheduler logs it and keeps
    // its contexts.
    root_.Customisation(JsonObject({CustomEntry("poll_type", false, 3, 100), CustomEntry("poll_slow", false, 4, 100)}));
    callbacks_.WaitFor(3);
    OnLoop(*api_.source(), [] { return 0; });  // the change has been handled whole
  });
  EXPECT_NE(log.find("featureId 40 eventTypeId 3 is not registered"), std::string::npos) << log;
  EXPECT_EQ(OnLoop(*api_.source(), [&] { return api_.source()->poll_scheduler().ContextCounts(); }),
            (std::map<uint32_t, std::size_t>{{3, 1}}));
}

TEST_F(EventSourceTest, InterruptGroupsFollowTheCustomisation) {
  ASSERT_TRUE(Create());
  api_.SetConfigCallback(callbacks_.Callback());
  ASSERT_EQ(api_.Start(), ES_SUCCESS);
  auto groups = [&] {
    // The groups are read on the loop, behind any change still being handled there, so the map
    // shows one finished state.
    return OnLoop(*api_.source(), [&] {
      std::map<uint32_t, std::set<uint16_t>> out;
      IntrEventScheduler& s = api_.source()->intr_scheduler();
      for (const uint32_t interval : s.Intervals()) {
        const auto ids = s.IdsOf(interval);
        out[interval] = std::set<uint16_t>(ids.begin(), ids.end());
      }
      return out;
    });
  };
  using Groups = std::map<uint32_t, std::set<uint16_t>>;
  EXPECT_EQ(groups(), (Groups{{1, {kIntr, kIntrToo}}}));
  root_.Customisation(JsonObject({CustomEntry("intr_too", false, 2, 100)}));
  callbacks_.WaitFor(2);
  EXPECT_EQ(groups(), (Groups{{1, {kIntr}}, {2, {kIntrToo}}}));
  // Disabled with a new interval in the same change: out of every group.
  root_.Customisation(JsonObject({CustomEntry("intr_too", true, 3, 100)}));
  callbacks_.WaitFor(3);
  EXPECT_EQ(groups(), (Groups{{1, {kIntr}}}));
  root_.Customisation(JsonObject({CustomEntry("intr_too", false, 1, 100)}));
  callbacks_.WaitFor(4);
  EXPECT_EQ(groups(), (Groups{{1, {kIntr, kIntrToo}}}));

  // An interval of 0 is refused with an error; the type keeps its settings.
  const std::string log = logging::testing::CaptureLogAt(5, [&] {
    // The refused entry comes first, yet intr_type behind it is still applied, so the count rises
    // by one to five. This differs from an entry that ConfigMgr cannot read, which ends the
    // reading of the file.
    root_.Customisation(JsonObject({CustomEntry("intr_too", false, 0, 100), CustomEntry("intr_type", true, 1, 100)}));
    callbacks_.WaitFor(5);
    OnLoop(*api_.source(), [] { return 0; });
  });
  EXPECT_NE(log.find("Refusing customisation of intr_too: sampling_interval 0"), std::string::npos) << log;
  EXPECT_EQ(api_.source()->GetEventType(kIntrToo)->GetCurrentConfig()->sampling_interval, 1u);
  EXPECT_EQ(groups(), (Groups{{1, {kIntrToo}}}));
}

TEST_F(EventSourceTest, SamplesToEventLinesAndTraps) {
  root_.Varbinds("{\"APPLIANCE_ADDRESS_OID\": \"1.3.6.1.4.1.32473.120.1.1.10\"}");
  testing::AgentSocket agent(RootPath(kSnmpControlSocket));
  // Written by the test and read in the poll callback on the loop, hence atomic.
  std::atomic<bool> feed_b{true};
  std::string log = logging::testing::CaptureLogAt(4, [&] {
    ASSERT_TRUE(Create("e2e_source"));
    EventSource& source = *api_.source();
    source.GetNodeInfoHelper().SetNodeUuid("11111111-2222-3333-4444-555555555555");
    const unsigned short ids[] = {kPoll};
    ASSERT_EQ(api_.SetPollCallback(
                  [&](const unsigned short*, int) {
                    // The sample is handed in from inside the poll callback, so
                    // SetEventInstanceSample has to work while the source is calling its client.
                    if (feed_b) api_.SetEventInstanceSample(kPoll, kB, true, "{\"name\": \"b\"}");
                  },
                  ids, 1),
              ES_SUCCESS);
    ASSERT_EQ(api_.SetConfigCallback(callbacks_.Callback()), ES_SUCCESS);
    ASSERT_EQ(api_.Start(), ES_SUCCESS);

    // The interrupt-driven type, fed once from another thread; the ticks
    // fill its ring. A line feed in the context reaches nobody.
    std::thread client([&] {
      EXPECT_EQ(
          api_.SetEventInstanceSample(kIntr, kA, true, "{\"name\": \"a\",\n \"appliance_address\": \"10.0.0.1\"}"),
          ES_SUCCESS);
    });
    client.join();
    // The agent's count is cumulative. Waiting for each total before the next step fixes the
    // order: both raises come first, then the clear of A, then the clear of B.
    ASSERT_TRUE(agent.WaitFor(2));  // A and B raised

    // The customisation disables the interrupt-driven type: A is cleared.
    root_.Customisation(JsonObject({CustomEntry("intr_type", true, 1, 100)}));
    ASSERT_TRUE(agent.WaitFor(3));

    // B deleted: cleared and forgotten. C cleared: forgotten without a report.
    feed_b = false;
    // A callback that read feed_b as true before the switch could still add a sample for B after
    // its deletion and bring it back, so it is waited out first.
    OnLoop(source, [] { return 0; });  // a poll callback under way has finished
    api_.UpdateDeletedEntities(kPoll, &kB, 1);
    ASSERT_TRUE(agent.WaitFor(4));
    // C gets a single raised sample and is then cleared. No trap may come of it, so the total
    // checked at the end stays at 4.
    EXPECT_EQ(api_.SetEventInstanceSample(kPoll, kC, true, nullptr), ES_SUCCESS);
    api_.ClearEntities(kPoll, &kC, 1);
    EXPECT_EQ(source.GetEventType(kPoll)->instance_count(), 0u);
    // Has to happen inside the capture: lines that are delivered only while the source shuts down
    // would otherwise be missing from the log.
    api_.Destroy();  // delivers everything queued
  });
  EXPECT_EQ(agent.count(), 4u);
  const auto traps = root_.Traps();
  ASSERT_EQ(traps.size(), 4u);
  int raises = 0, clears = 0;
  for (const auto& trap : traps) {
    const std::string text = MonitoringRoot::Read(trap);
    EXPECT_NE(trap.find("_32473_e2e_source_.trp"), std::string::npos) << trap;
    // The number in the file name is the last part of the trap's OID: 11 raises and 12 clears the
    // interrupt type, 1 and 2 do so for the poll type. The closing underscore keeps _6_1_ from
    // matching _6_11_.
    if (trap.find("_6_11_") != std::string::npos) {
      ++raises;
      // The address comes from the member appliance_address of the sample's context, under the OID
      // that the varbind file names for it.
      EXPECT_NE(text.find(".1.3.6.1.4.1.32473.120.1.1.10|4|10.0.0.1\n"), std::string::npos) << text;
      EXPECT_NE(text.find("|4|00000000-0000-0000-0000-00000000000a\n"), std::string::npos);
    } else if (trap.find("_6_12_") != std::string::npos) {
      ++clears;
    } else if (trap.find("_6_1_") != std::string::npos) {
      ++raises;
      EXPECT_NE(text.find("|4|00000000-0000-0000-0000-00000000000b\n"), std::string::npos);
    } else if (trap.find("_6_2_") != std::string::npos) {
      ++clears;
    }
  }
  EXPECT_EQ(raises, 2);
  EXPECT_EQ(clears, 2);
  for (const char* line : {"a is down", "a is up", "b is down", "b is up"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

TEST_F(EventSourceTest, CFunctions) {
  EventSourceIdentityC identity{"c_source", kFeature};
  EventSourceHandle* source = EventSource_CreateEx(&identity);
  ASSERT_NE(source, nullptr);
  // A lambda turns into a plain C function pointer only if it captures nothing; a static variable
  // can be used without a capture.
  static std::atomic<int> config_calls{0};
  EXPECT_EQ(EventSource_Start(source), ES_INVALID_CONFIG);
  EXPECT_EQ(EventSource_SetConfigCallback(source, nullptr), ES_SUCCESS);
  EXPECT_EQ(EventSource_Start(source), ES_INVALID_CONFIG);  // an empty callback is stored as one
  EXPECT_EQ(EventSource_SetConfigCallback(source,
                                          [](const EventTypeCfgSampleChg*, int count) {
                                            config_calls += count;
                                            return 0;
                                          }),
            ES_SUCCESS);
  const unsigned short ids[] = {kPoll};
  EXPECT_EQ(EventSource_SetPollCallback(
                source, [](const unsigned short*, int) {}, ids, 1),
            ES_SUCCESS);
  EXPECT_EQ(EventSource_Start(source), ES_SUCCESS);
  // The callback adds up record counts, so one call for four types gives 4. It is read without
  // waiting: Start must have finished the callback before it returns.
  EXPECT_EQ(config_calls.load(), 4);
  EXPECT_EQ(EventSource_SetEventInstanceSample(source, kPoll, kA, true, "{\"name\":\n\"a\"}"), ES_SUCCESS);
  bool raised = false;
  std::string context;
  source->GetEventType(kPoll)->GetEventInstanceStatus(kA, raised, context);
  // The line feed has become a blank and the rest of the text is kept, so the stored context fits
  // on one line.
  EXPECT_EQ(context, "{\"name\": \"a\"}");
  const unsigned short cluster[] = {kPollSlow};
  EXPECT_EQ(EventSource_SetClusterEventLeader(source, false, cluster, 1), ES_SUCCESS);
  EventSource_ClearEntities(source, kPoll, &kA, 0);  // a count below 1 passes no entity
  // The pointer is valid but the count is 0, so the instance of the sample above must still be
  // there.
  EXPECT_EQ(source->GetEventType(kPoll)->instance_count(), 1u);
  EventSource_UpdateDeletedEntities(source, kPoll, &kA, 1);
  EXPECT_EQ(source->GetEventType(kPoll)->instance_count(), 0u);
  EventSource_Destroy(source);
  // Destroying a null handle is allowed and does nothing, so callers need no check of their own.
  EventSource_Destroy(nullptr);
  EXPECT_EQ(EventSource_Start(nullptr), ES_FAILURE);
}

}  // namespace
}  // namespace zyn::monitoring
