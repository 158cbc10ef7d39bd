// The events catalogue and the customisation file, read by ConfigMgr from
// real files in a temp dir; the repeating check on a real loop.
#include "monitoring/config_mgr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <stdexcept>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>
#include <boost/property_tree/json_parser.hpp>

#include "monitoring/event_logger.h"
#include "platform/runtime/timer.h"
#include "tests/logging/logging_harness.h"
#include "tests/monitoring/monitoring_harness.h"
#include "tests/platform/runtime/loop_harness.h"

namespace zyn::monitoring {
namespace {

using testing::CatalogEntry;
using testing::CustomEntry;
using testing::JsonObject;

// Feature id of the managers built by Make; catalogue entries under another id, such as the 4 used
// below, stay out of GetAllConfigs.
constexpr uint16_t kFeature = 9;

// GoogleTest builds a new fixture for each TEST_F, so files and recorded calls do not carry over.
// The manager is a local of the test and goes away before the listener and timer factory it was
// given.
class ConfigMgrTest : public ::testing::Test {
 protected:
  ConfigMgrTest() : timers_(loop_.io()) {
    catalog_ = dir_.path() + "/events.json";
    custom_ = dir_.path() + "/event_customizations.json";
  }

  // Construction does not need the files; Init reads them. The catalogue must be written before
  // Init, or Init throws as in MissingCatalogueThrows.
  std::unique_ptr<ConfigMgr> Make(uint32_t period_ms = ConfigMgr::kDefaultPeriodMs) {
    return std::make_unique<ConfigMgr>(kFeature, "test_source", listener_, timers_, period_ms, catalog_, custom_);
  }

  void WriteCatalog(const std::vector<std::string>& members) { dir_.Write("events.json", JsonObject(members)); }
  void WriteCustom(const std::vector<std::string>& members) {
    dir_.Write("event_customizations.json", JsonObject(members));
  }
  // Sets the customisation file's write time exactly.
  void SetCustomTime(time_t sec, long nsec) {
    // utimensat takes the access time first and the modification time second. The nanosecond part
    // lets two edits within one second carry different times.
    const timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, custom_.c_str(), times, 0), 0);
  }

  static std::map<std::string, ConfigPtr> ByKey(const ConfigMgr& mgr) {
    // The map keeps the Config pointers it found, so it is a snapshot that later checks do not
    // alter. Indexing it with an absent key yields an empty pointer.
    std::map<std::string, ConfigPtr> out;
    for (const ConfigPtr& c : mgr.GetAllConfigs()) out[c->config_key] = c;
    return out;
  }

  zyn::testing::LoopThread loop_;
  AsioTimerFactory timers_;
  logging::testing::TempDir dir_;
  testing::RecordingListener listener_;
  std::string catalog_;
  std::string custom_;
};

TEST_F(ConfigMgrTest, CatalogueEntries) {
  struct Case {
    const char* name;
    std::vector<std::string> members;
    bool ok;
    std::set<std::string> keys;
  };
  // Entries are read in order and reading ends at the first bad one: with a good, b lacking
  // feature_id and c good, Init returns false and just a is kept. 300 cut to eight bits would be
  // 44, so its refusal shows that the range is checked before narrowing.
  const std::vector<Case> cases = {
      {"other features are skipped without their keys",
       {CatalogEntry("a", kFeature, 1), "\"b\": {\"feature_id\": 4}", CatalogEntry("c", kFeature, 2)},
       true,
       {"a", "c"}},
      {"no feature_id stops at that entry",
       {CatalogEntry("a", kFeature, 1), CatalogEntry("b", kFeature, 2, {{"feature_id", ""}}),
        CatalogEntry("c", kFeature, 3)},
       false,
       {"a"}},
      {"a missing required key", {CatalogEntry("a", kFeature, 1, {{"severity", ""}})}, false, {}},
      {"sample_size 300 does not wrap", {CatalogEntry("a", kFeature, 1, {{"sample_size", "300"}})}, false, {}},
      {"negative unsigned", {CatalogEntry("a", kFeature, 1, {{"sampling_interval", "-1"}})}, false, {}},
      {"booleans as 1 and 0 or strings",
       {CatalogEntry("a", kFeature, 1, {{"is_disabled", "\"1\""}, {"cluster_event", "0"}})},
       true,
       {"a"}},
      {"a word that is no boolean", {CatalogEntry("a", kFeature, 1, {{"is_disabled", "\"yes\""}})}, false, {}},
      {"not JSON", {"\"a\": {"}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteCatalog(c.members);
    // A new manager per case keeps the keys of one case out of the next. No customisation file
    // exists in this test, and Init still succeeds for the good catalogues.
    auto mgr = Make();
    EXPECT_EQ(mgr->Init(), c.ok);
    std::set<std::string> keys;
    for (const auto& [key, config] : ByKey(*mgr)) keys.insert(key);
    EXPECT_EQ(keys, c.keys);
  }
}

TEST_F(ConfigMgrTest, CatalogueValues) {
  // A required key that is missing fails Init, but threshold is optional: b leaves it out and c
  // gives 2.5, which is no integer, and both entries load with an empty threshold.
  WriteCatalog({CatalogEntry("a", kFeature, 1, {{"is_disabled", "\"1\""}, {"interrupt_delta_log_level", "\"info\""}}),
                CatalogEntry("b", kFeature, 2, {{"threshold", ""}, {"threshold_floating_point", "2.5"}}),
                CatalogEntry("c", kFeature, 3, {{"threshold", "2.5"}})});
  auto mgr = Make();
  ASSERT_TRUE(mgr->Init());
  auto configs = ByKey(*mgr);
  ASSERT_EQ(configs.size(), 3u);
  const Config& a = *configs["a"];
  EXPECT_EQ(a.feature_id, kFeature);
  EXPECT_EQ(a.source_id, "test_source");
  EXPECT_EQ(a.event_type_id, 1);
  EXPECT_TRUE(a.is_disabled);
  EXPECT_EQ(a.interrupt_delta_log_level, std::optional<std::string>("info"));
  EXPECT_EQ(a.sample_size, 3);
  EXPECT_EQ(a.threshold, std::optional<int32_t>(60));
  EXPECT_EQ(a.description, "{name} is down");
  EXPECT_FALSE(configs["b"]->threshold);
  EXPECT_FALSE(configs["b"]->threshold_floating_point);  // not read from the catalogue
  EXPECT_FALSE(configs["b"]->interrupt_delta_log_level);
  EXPECT_FALSE(configs["c"]->threshold);  // not an integer

  // The JSON text keeps a dotted key as one member.
  Config dotted = a;
  // A dot is the default path separator in a property tree, so storing this key as a path would
  // nest y under x, and the first member would be called x.
  dotted.config_key = "x.y";
  boost::property_tree::ptree tree;
  std::istringstream in(dotted.ToJsonString());
  boost::property_tree::read_json(in, tree);
  ASSERT_EQ(tree.size(), 1u);
  EXPECT_EQ(tree.begin()->first, "x.y");
  // The leading blank shows that the number is written as quoted text: blanks before a bare JSON
  // number would be skipped and give 60 without it.
  EXPECT_EQ(tree.begin()->second.get<std::string>("threshold"), " 60");
  EXPECT_EQ(tree.begin()->second.get<std::string>("is_disabled"), "true");
}

TEST_F(ConfigMgrTest, MissingCatalogueThrows) {
  auto mgr = Make();
  try {
    // An absent catalogue is reported by an exception, whereas one that is present but malformed
    // makes Init return false. Callers have to handle both.
    mgr->Init();
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "events.json is not mapped or does not exist");
  }
}

TEST_F(ConfigMgrTest, CustomisationAtInitIsAppliedWithoutCallingTheSource) {
  WriteCatalog({CatalogEntry("a", kFeature, 1), CatalogEntry("b", kFeature, 2)});
  // The entry called unknown has no counterpart in the catalogue; it must neither fail Init nor
  // keep a from being applied.
  WriteCustom(
      {CustomEntry("a", true, 30, 50, "\"threshold_floating_point\": 2.9"), CustomEntry("unknown", true, 1, 1)});
  auto mgr = Make();
  ASSERT_TRUE(mgr->Init());
  auto configs = ByKey(*mgr);
  EXPECT_TRUE(configs["a"]->is_disabled);
  EXPECT_EQ(configs["a"]->sampling_interval, 30u);
  EXPECT_EQ(configs["a"]->sensitivity, 50);
  EXPECT_FALSE(configs["a"]->threshold);  // omitted: removed
  EXPECT_EQ(configs["a"]->threshold_floating_point, std::optional<double>(2.9));
  EXPECT_FALSE(configs["b"]->is_disabled);
  EXPECT_TRUE(listener_.Seen().empty());
}

TEST_F(ConfigMgrTest, EditsReachTheSourceOnce) {
  WriteCatalog({CatalogEntry("a", kFeature, 1), CatalogEntry("b", kFeature, 2)});
  // Start is not called here, so each ConfigMonitor call below is exactly one check and no timer
  // can add calls in between.
  auto mgr = Make();
  ASSERT_TRUE(mgr->Init());
  const ConfigPtr old_a = ByKey(*mgr)["a"];

  WriteCustom(
      {CustomEntry("a", false, 20, 100, "\"threshold\": 60"), CustomEntry("b", false, 10, 100, "\"threshold\": 60")});
  SetCustomTime(1700000000, 100);
  mgr->ConfigMonitor();
  auto seen = listener_.Seen();
  ASSERT_EQ(seen.size(), 1u);  // b equals its catalogue settings
  EXPECT_EQ(seen[0]->config_key, "a");
  EXPECT_EQ(seen[0]->sampling_interval, 20u);
  // Pointer equality: the listener gets the very object that the manager now stores. A change
  // replaces the Config instead of editing it, which is why old_a below still reads 10.
  EXPECT_EQ(ByKey(*mgr)["a"], seen[0]);
  EXPECT_EQ(old_a->sampling_interval, 10u);  // the old Config is untouched

  // Touched, same content: re-read, nothing differs, nothing called.
  SetCustomTime(1700000001, 0);
  mgr->ConfigMonitor();
  EXPECT_EQ(listener_.Seen().size(), 1u);

  // A second edit in the same second, same size.
  WriteCustom(
      {CustomEntry("a", false, 30, 100, "\"threshold\": 60"), CustomEntry("b", false, 10, 100, "\"threshold\": 60")});
  // The stamp moves from 1700000001 s to 1700000001 s and 500 ns, and 20 became 30 without
  // changing the file's length. Comparing whole seconds or sizes would miss this edit.
  SetCustomTime(1700000001, 500);
  mgr->ConfigMonitor();
  seen = listener_.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1]->sampling_interval, 30u);

  // Deleted: nothing changes; recreated with a new time: read again.
  ASSERT_EQ(unlink(custom_.c_str()), 0);
  // A missing file does not mean a return to the catalogue: the interval stays at the customised
  // 30 and does not fall back to 10.
  mgr->ConfigMonitor();
  EXPECT_EQ(ByKey(*mgr)["a"]->sampling_interval, 30u);
  WriteCustom({CustomEntry("a", true, 30, 100, "\"threshold\": 60")});
  SetCustomTime(1700000002, 0);
  mgr->ConfigMonitor();
  seen = listener_.Seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[2]->is_disabled);
}

TEST_F(ConfigMgrTest, BadCustomEntryStopsAtThatEntry) {
  struct Case {
    const char* name;
    std::string bad;
  };
  // The bad entry sits between a and c, so a must be applied, b must keep all its settings and c
  // must not be reached. 300 would become 44 in eight bits and pass the limit of 100, so it has to
  // be refused before narrowing.
  const std::vector<Case> cases = {
      {"only is_disabled", "\"b\": {\"is_disabled\": true}"},
      {"sensitivity above 100", CustomEntry("b", false, 10, 150)},
      {"sensitivity beyond 8 bits", CustomEntry("b", false, 10, 300)},
      {"floating threshold beyond 32 bits", CustomEntry("b", false, 10, 100, "\"threshold_floating_point\": 1e12")},
      {"floating threshold not finite", CustomEntry("b", false, 10, 100, "\"threshold_floating_point\": \"nan\"")},
      {"floating threshold overflowing", CustomEntry("b", false, 10, 100, "\"threshold_floating_point\": 1e999")},
  };
  // The cases share one file, and from the second case on Init finds the previous case's
  // customisation, bad entry included, and must still return true. The growing stamp makes the new
  // text count as a change.
  long nsec = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteCatalog({CatalogEntry("a", kFeature, 1), CatalogEntry("b", kFeature, 2), CatalogEntry("c", kFeature, 3)});
    auto mgr = Make();
    ASSERT_TRUE(mgr->Init());
    WriteCustom({CustomEntry("a", true, 10, 100), c.bad, CustomEntry("c", true, 10, 100)});
    SetCustomTime(1700000000, nsec++);
    mgr->ConfigMonitor();
    auto configs = ByKey(*mgr);
    EXPECT_TRUE(configs["a"]->is_disabled);
    EXPECT_FALSE(configs["b"]->is_disabled);
    EXPECT_EQ(configs["b"]->sensitivity, 100);
    EXPECT_FALSE(configs["c"]->is_disabled);
  }
  // The largest values that truncate into 32 bits are accepted.
  WriteCatalog({CatalogEntry("a", kFeature, 1)});
  auto mgr = Make();
  ASSERT_TRUE(mgr->Init());
  // Truncated towards zero this is -2147483648, the smallest 32-bit integer, so it passes although
  // the value itself lies below that. The stored double keeps its fraction.
  WriteCustom({CustomEntry("a", false, 10, 100, "\"threshold_floating_point\": -2147483648.9")});
  SetCustomTime(1700000000, 999);
  mgr->ConfigMonitor();
  EXPECT_EQ(ByKey(*mgr)["a"]->threshold_floating_point, std::optional<double>(-2147483648.9));
}

TEST_F(ConfigMgrTest, StartedCheckRunsOnTheLoop) {
  WriteCatalog({CatalogEntry("a", kFeature, 1)});
  auto mgr = Make(10);
  ASSERT_TRUE(mgr->Init());
  mgr->Start();
  // The file did not exist at Init, so its appearance is the change, and no explicit time is
  // needed.
  WriteCustom({CustomEntry("a", true, 10, 100, "\"threshold\": 60")});
  auto seen = listener_.WaitFor(1);
  mgr->Stop();
  // A check already running finishes on the loop before the manager goes:
  // a task posted behind it runs after it.
  zyn::testing::Latch idle;
  boost::asio::post(loop_.io(), [&idle] { idle.CountDown(); });
  ASSERT_TRUE(idle.Wait());
  // Checked after Stop and the latch because a failed ASSERT returns at once, which would destroy
  // the manager while a check might still be running.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0]->is_disabled);
}

// The catalogue that ships with the daemon: every entry its three alarm
// sources use, with the values the sources rely on, and templates that the
// sources' contexts fill completely.
TEST(ShippedCatalogueTest, EntriesOfTheDaemonsSources) {
  struct Feature {
    uint16_t id;
    std::set<uint16_t> types;
    std::string context;
  };
  const std::vector<Feature> features = {
      {35,
       {7, 9, 13, 25},
       R"({"entity_id": "e", "appliance_address": "a", "timeout_in_minutes": "3", )"
       R"("manager_node_id": "m", "transport_node_id": "t"})"},
      {3, {17, 19, 21}, R"({"entity_id": "e"})"},
  };
  zyn::testing::LoopThread loop;
  AsioTimerFactory timers(loop.io());
  testing::RecordingListener listener;
  for (const Feature& f : features) {
    SCOPED_TRACE(f.id);
    // The customisation path leads nowhere, so the values checked below come from the catalogue
    // alone.
    ConfigMgr mgr(f.id, "source", listener, timers, ConfigMgr::kDefaultPeriodMs, ZYN_EVENTS_CATALOG, "/nonexistent");
    ASSERT_TRUE(mgr.Init());
    std::set<uint16_t> types;
    std::set<std::string> keys;
    for (const ConfigPtr& c : mgr.GetAllConfigs()) {
      SCOPED_TRACE(c->config_key);
      types.insert(c->event_type_id);
      keys.insert(c->config_key);
      EXPECT_TRUE(c->threshold.has_value());
      // These are the same limits that creating an EventSource enforces: sample_size 1 to 16,
      // sensitivity up to 100 and a sampling_interval above 0.
      EXPECT_GE(c->sample_size, 1);
      EXPECT_LE(c->sample_size, 16);
      EXPECT_LE(c->sensitivity, 100);
      EXPECT_GT(c->sampling_interval, 0u);
      EXPECT_FALSE(c->feature_name.empty());
      EXPECT_TRUE(c->severity == "critical" || c->severity == "error" || c->severity == "warning" ||
                  c->severity == "info");
      EXPECT_NE(c->event_true_snmp_oid.find(".0."), std::string::npos);
      EXPECT_NE(c->event_false_snmp_oid.find(".0."), std::string::npos);
      EXPECT_EQ(c->is_poll_based, f.id == 3);
      // A raised event uses description and a cleared one description_on_clear, so both templates
      // have to be filled from the one context.
      for (bool status : {true, false}) {
        ReportedEvent event;
        event.config = c;
        event.status = status;
        event.feature_context = f.context;
        std::string message;
        EXPECT_TRUE(SyslogReporter::FillTemplate(event, message)) << message;
      }
    }
    EXPECT_EQ(types, f.types);
    // Two keys with the same event type would leave the set of types unchanged, but give one key
    // more than there are types.
    EXPECT_EQ(keys.size(), f.types.size());
  }
}

}  // namespace
}  // namespace zyn::monitoring
