// Event instances and event types: the raise/clear decision over the sample
// ring, interrupt-driven sampling, contexts, deletion and clearing, changes
// of settings. Reports go through a real ReportingMgr and its worker to
// recording reporters; destroying the manager delivers everything queued,
// so the tests count exactly what was reported.
#include "monitoring/event_type.h"

#include <gtest/gtest.h>

#include "tests/logging/capture_log.h"
#include "tests/monitoring/monitoring_harness.h"

namespace zyn::monitoring {
namespace {

using testing::Delivered;
using testing::MakeConfig;
using testing::Uuid;

// The last two digits tell the entities apart, and the clearing test matches both full texts in
// the log, so a new value here must be changed there too.
const boost::uuids::uuid kA = Uuid("00000000-0000-0000-0000-00000000000a");
const boost::uuids::uuid kB = Uuid("00000000-0000-0000-0000-00000000000b");

// One event type with its reporting manager; Finish() ends the manager and
// returns what each reporter saw.
class Harness {
 public:
  // The event type id is read in the initializer list, before the body moves config away; swapping
  // the two would read a null pointer. The manager is started before the type gets its settings,
  // so a report caused by them already has a worker and reporters.
  explicit Harness(std::shared_ptr<Config> config, ConfigCallback callback = nullptr)
      : callback_(std::move(callback)),
        provider_(std::make_shared<testing::RecordingReporter>()),
        others_(std::make_shared<testing::RecordingReporter>()),
        mgr_(std::make_unique<ReportingMgr>()),
        type_(std::make_unique<EventType>(config->event_type_id, callback_, *mgr_, logger_)) {
    ReportingMgr::Reporters reporters;
    // Two recorders split the traffic: a report marked provider-only shows up in provider_ but not
    // in others_, which is how the ReportAll test tells a resend from a first report.
    reporters.provider = provider_;
    reporters.snmp = others_;
    mgr_->Start("test_source", logger_, true, reporters);
    type_->UpdateEventConfig(std::move(config), false);
  }

  EventType& type() { return *type_; }
  void set_callback(ConfigCallback callback) { callback_ = std::move(callback); }

  // False covers two cases, an entity with no status to give and an instance that is not raised;
  // check instance_count() as well where the difference matters.
  bool Raised(const boost::uuids::uuid& entity) {
    bool raised = false;
    std::string context;
    return type_->GetEventInstanceStatus(entity, raised, context) && raised;
  }

  // Reports to the reporters other than the provider's (not provider-only).
  std::vector<Delivered> Finish() {
    // Call this last. type_ was built on *mgr_, so after the reset it must not be given samples or
    // settings. The recorders are shared pointers held here too, so they can still be read
    // afterwards.
    mgr_.reset();
    return others_->Seen();
  }
  std::vector<Delivered> ProviderSeen() { return provider_->Seen(); }

 private:
  // Members are destroyed in reverse order, so type_ goes before the manager and the logger it was
  // built on, and the manager before the recorders. Keep this order when adding fields.
  ConfigCallback callback_;
  EventLogger logger_;
  std::shared_ptr<testing::RecordingReporter> provider_;
  std::shared_ptr<testing::RecordingReporter> others_;
  std::unique_ptr<ReportingMgr> mgr_;
  std::unique_ptr<EventType> type_;
};

// Turns reports into a string in the order of delivery, so a raise followed by a clear reads "RC"
// and one comparison checks both number and order.
std::string Transitions(const std::vector<Delivered>& reports) {
  std::string out;
  for (const Delivered& d : reports) out += d.status ? 'R' : 'C';
  return out;
}

TEST(EventInstanceTest, RingKeepsTheLastSamples) {
  EventInstance ring(4);
  for (int i = 0; i < 4; ++i) ring.SetEventInstSample(true);
  EXPECT_EQ(ring.GetNumTrueBits(), 4);
  ring.SetEventInstSample(false);  // overwrites the first
  EXPECT_EQ(ring.GetNumTrueBits(), 3);
  EXPECT_FALSE(ring.GetLatestEventInstSample());
  EventInstance sixteen(16);
  // Forty samples go round the 16 slots twice and fill 8 more, so the count has to stop at the
  // ring size and not follow the number of samples.
  for (int i = 0; i < 40; ++i) sixteen.SetEventInstSample(true);
  EXPECT_EQ(sixteen.GetNumTrueBits(), 16);
  EXPECT_TRUE(sixteen.GetLatestEventInstSample());
}

// An instance raises once the set samples in its ring reach size times sensitivity / 100, and
// clears once they fall below it. With size 4 at 75% the limit is 3: TTT raises, TTTF still holds
// 3, and the next F overwrites the first T, leaves 2 and clears.
TEST(EventTypeTest, RaiseAndClearDecision) {
  struct Case {
    uint8_t size;
    uint8_t sensitivity;
    std::string samples;   // T or F, in order
    std::string expected;  // per sample: R raise, C clear, . nothing
  };
  const std::vector<Case> cases = {
      {3, 100, "TTTFFF", "..RC.."},
      {7, 33, "TTTFFFFFT", "..R..C..."},  // 2.31: three set samples needed
      {1, 100, "TFTFF", "RCRC."},
      {3, 0, "FFTFFF", "..R..C"},      // raises on one, clears on none
      {3, 0, "FFF", "..."},            // an empty ring never raises
      {4, 100, "TTTTFTF", "...RC.."},  // the fifth overwrites the first
      {4, 75, "TTTFF", "..R.C"},       // threshold exactly 3
      {5, 50, "TTFTT", "..R.."},       // 2.5
      {10, 30, "TTT", "..R"},          // exactly 3 in single precision
      {16, 100, std::string(16, 'T') + "F", std::string(15, '.') + "RC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " at " + std::to_string(c.sensitivity) + "%: " + c.samples);
    // A fresh harness for each row gives an empty ring and empty recorders. The type is poll
    // based, so each sample goes into the ring and is judged within the call, with no tick needed.
    Harness h(MakeConfig(1, c.size, c.sensitivity, true));
    std::string expected_reports;
    for (std::size_t i = 0; i < c.samples.size(); ++i) {
      ASSERT_EQ(h.type().SetEventInstanceSample(kA, c.samples[i] == 'T', ""), ES_SUCCESS);
      // Dots are dropped here, so "..RC.." is compared as "RC": the check covers the number and
      // order of reports, not the sample at which each one came.
      if (c.expected[i] != '.') expected_reports += c.expected[i];
    }
    EXPECT_EQ(Transitions(h.Finish()), expected_reports);
  }
}

TEST(EventTypeTest, InterruptDrivenTypeSamplesTheLatestValuePerTick) {
  Harness h(MakeConfig(1, 3, 100, false));
  ASSERT_EQ(h.type().SetEventInstanceSample(kA, true, ""), ES_SUCCESS);
  ASSERT_EQ(h.type().SetEventInstanceSample(kA, false, ""), ES_SUCCESS);
  // Setting a value already creates the instance, though the ring gets its samples from the ticks
  // below.
  EXPECT_EQ(h.type().instance_count(), 1u);
  EXPECT_FALSE(h.Raised(kA));
  h.type().UpdateEntitiesWithLastVal(true);  // only the false reaches the ring
  h.type().SetEventInstanceSample(kA, true, "");
  h.type().UpdateEntitiesWithLastVal(true);
  h.type().UpdateEntitiesWithLastVal(true);
  EXPECT_FALSE(h.Raised(kA));  // ring: F T T
  // The fourth tick overwrites the F in the ring of three. That leaves T T T, which meets the
  // limit of 3 at 100%.
  h.type().UpdateEntitiesWithLastVal(true);
  EXPECT_TRUE(h.Raised(kA));
  h.type().UpdateEntitiesWithLastVal(true);  // held value, no second raise
  EXPECT_EQ(Transitions(h.Finish()), "R");
}

TEST(EventTypeTest, ContextsAreKeptAndReused) {
  Harness h(MakeConfig(1, 1, 100, true));
  h.type().SetEventInstanceSample(kA, true, R"({"name": "first"})");
  h.type().SetEventInstanceSample(kA, false, "");  // empty: the stored one stays
  // kB never had a context, so its report carries an empty one: the stored context belongs to the
  // entity and is not shared across the type.
  h.type().SetEventInstanceSample(kB, true, "");
  const auto reports = h.Finish();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[1].context, R"({"name": "first"})");
  EXPECT_EQ(reports[2].context, "");
}

TEST(EventTypeTest, DisabledTypeTakesNoSampleButKeepsContextAndDeltaLine) {
  auto config = MakeConfig(1, 1, 100, true);
  config->is_disabled = true;
  // With this level set, a change of value is logged even while the type is disabled, which is why
  // the test can look for the line although no instance exists.
  config->interrupt_delta_log_level = "info";
  Harness h(config);
  std::string out = logging::testing::CaptureLogAt(
      6, [&] { EXPECT_EQ(h.type().SetEventInstanceSample(kA, true, R"({"name": "x"})"), ES_SUCCESS); });
  EXPECT_EQ(h.type().instance_count(), 0u);
  EXPECT_EQ(h.type().context_count(), 1u);
  EXPECT_NE(out.find(R"(eventState="On")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"(Context report: {"name": "x"})"), std::string::npos) << out;
  // The log line shows the context passed with this very sample. It prints an empty one as ""
  // although the call before stored a context, whereas a report would fall back to the stored one.
  out = logging::testing::CaptureLogAt(6, [&] { h.type().SetEventInstanceSample(kA, false, ""); });
  EXPECT_NE(out.find("Context report: \"\""), std::string::npos) << out;
  EXPECT_TRUE(h.Finish().empty());
}

TEST(EventTypeTest, DisablingClearsEveryInstanceAndKeepsRings) {
  Harness h(MakeConfig(1, 2, 50, true));
  h.type().SetEventInstanceSample(kA, true, "");   // raised
  h.type().SetEventInstanceSample(kB, false, "");  // not raised
  auto disabled = MakeConfig(1, 2, 50, true);
  disabled->is_disabled = true;
  // Disabling reports a clear for both instances, even for kB, which was never raised. The
  // instances stay, so their rings are still there when the type is enabled again.
  h.type().UpdateEventConfig(disabled, false);
  EXPECT_EQ(h.type().instance_count(), 2u);
  EXPECT_EQ(h.type().SetEventInstanceSample(kA, true, ""), ES_SUCCESS);  // ignored
  h.type().UpdateEventConfig(MakeConfig(1, 2, 50, true), false);
  h.type().SetEventInstanceSample(kB, false, "");  // ring F F: nothing
  // Size 2 at 50% needs one set sample. The T from before the disabling still counts and the
  // status was reset, so kA raises although its newest sample is false.
  h.type().SetEventInstanceSample(kA, false, "");  // ring T F: raise again
  const auto reports = h.Finish();
  ASSERT_EQ(Transitions(reports), "RCCR");
  EXPECT_EQ(reports[1].entity, kA);
  EXPECT_EQ(reports[2].entity, kB);
}

TEST(EventTypeTest, NewSampleSizeDropsInstancesSilently) {
  Harness h(MakeConfig(1, 1, 100, true));
  h.type().SetEventInstanceSample(kA, true, "x");
  // Going from size 1 to 2 drops the instances without a clear, so the raised kA leaves a lone "R"
  // in the reports. Contexts do not depend on the ring and survive.
  h.type().UpdateEventConfig(MakeConfig(1, 2, 100, true), false);
  EXPECT_EQ(h.type().instance_count(), 0u);
  EXPECT_EQ(h.type().context_count(), 1u);
  EXPECT_EQ(Transitions(h.Finish()), "R");
}

TEST(EventTypeTest, DeletedEntitiesClearFromTheBack) {
  Harness h(MakeConfig(1, 1, 100, true));
  h.type().SetEventInstanceSample(kA, true, "a");
  h.type().SetEventInstanceSample(kB, true, "b");
  // The unknown id in the middle must be taken off the queue without a report and without stopping
  // the walk, or kA would never be reached.
  std::deque<boost::uuids::uuid> gone = {kA, Uuid("00000000-0000-0000-0000-0000000000ff"), kB};
  h.type().UpdateDeletedEntities(gone);
  EXPECT_TRUE(gone.empty());
  EXPECT_EQ(h.type().instance_count(), 0u);
  EXPECT_EQ(h.type().context_count(), 0u);
  const auto reports = h.Finish();
  ASSERT_EQ(Transitions(reports), "RRCC");
  EXPECT_EQ(reports[2].entity, kB);
  // The clear still carries the stored context, so the context may be removed only after the
  // report has been made.
  EXPECT_EQ(reports[2].context, "b");
  EXPECT_EQ(reports[3].entity, kA);
}

TEST(EventTypeTest, ClearedEntitiesWriteAnInfoLineAndNoReport) {
  Harness h(MakeConfig(1, 1, 100, true));
  h.type().SetEventInstanceSample(kA, true, "a");
  h.type().SetEventInstanceSample(kB, false, "");
  std::deque<boost::uuids::uuid> forget = {kA, kB};
  // Unlike UpdateDeletedEntities, this forgets the raised kA with just a log line. kB gets its
  // line too, although it was never raised.
  const std::string out = logging::testing::CaptureLogAt(4, [&] { h.type().ClearEntities(forget); });
  EXPECT_EQ(h.type().instance_count(), 0u);
  EXPECT_NE(out.find("Clear entity: 00000000-0000-0000-0000-00000000000a"), std::string::npos) << out;
  EXPECT_NE(out.find("Clear entity: 00000000-0000-0000-0000-00000000000b"), std::string::npos) << out;
  EXPECT_NE(out.find(R"(eventSev="info")"), std::string::npos) << out;
  EXPECT_EQ(Transitions(h.Finish()), "R");
}

TEST(EventTypeTest, ReportAllResendsRaisedToTheProviderOnly) {
  Harness h(MakeConfig(1, 1, 100, true));
  h.type().SetEventInstanceSample(kA, true, "a");
  h.type().SetEventInstanceSample(kB, false, "");
  // Only kA is resent, because kB is not raised. ClearAll then drops both instances without adding
  // a clear for either recorder.
  h.type().ReportAll();
  h.type().ClearAll();
  EXPECT_EQ(h.type().instance_count(), 0u);
  EXPECT_EQ(Transitions(h.Finish()), "R");
  // Read this after Finish(), since the resend travels through the manager's queue and may not
  // have arrived earlier.
  const auto provider = h.ProviderSeen();
  ASSERT_EQ(Transitions(provider), "RR");
  EXPECT_EQ(provider[1].entity, kA);
  EXPECT_EQ(provider[1].context, "a");
}

TEST(EventTypeTest, ChangedSettingsGoToTheCallback) {
  // The two optionals are the settings given, the other fields the record expected from them. An
  // unset threshold becomes 0. With both set, the integer is still copied and is_floating_point is
  // 1, as in the row with 7 and 2.9.
  struct Case {
    std::optional<int32_t> threshold;
    std::optional<double> floating;
    int32_t record_threshold;
    uint8_t is_floating_point;
    double record_floating;
  };
  const std::vector<Case> cases = {
      {7, std::nullopt, 7, 0, 0.0},
      {std::nullopt, 2.9, 0, 1, 2.9},
      {7, 2.9, 7, 1, 2.9},
      {std::nullopt, std::nullopt, 0, 0, 0.0},
  };
  for (const Case& c : cases) {
    std::vector<EventTypeCfgSampleChg> records;
    Harness h(MakeConfig(4, 1, 100, true), [&records](const EventTypeCfgSampleChg* r, int n) {
      // Each call replaces the former records, so the size check below counts the records of the
      // last call, not the number of calls.
      records.assign(r, r + n);
      return 0;
    });
    auto config = MakeConfig(4, 1, 100, true);
    config->is_disabled = true;
    // Overwrites the 5 that MakeConfig puts in, so a row without an integer threshold really has
    // none.
    config->threshold = c.threshold;
    config->threshold_floating_point = c.floating;
    h.type().UpdateEventConfig(config, true);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].event_type_id, 4);
    EXPECT_EQ(records[0].is_disabled, 1);
    EXPECT_EQ(records[0].threshold, c.record_threshold);
    EXPECT_EQ(records[0].is_floating_point, c.is_floating_point);
    EXPECT_EQ(records[0].threshold_floating_point, c.record_floating);
    // Shared pointers compare by address, so this asks for the very object passed in and not an
    // equal copy. That is why config is passed above without a move.
    EXPECT_EQ(h.type().GetCurrentConfig(), config);
  }
}

}  // namespace
}  // namespace zyn::monitoring
