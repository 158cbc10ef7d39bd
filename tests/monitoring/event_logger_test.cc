// Event lines: the description template filled from the context, the level
// chosen by the severity word, and the gate of the process level alone.
#include "monitoring/event_logger.h"

#include <gtest/gtest.h>

#include "monitoring/log.h"
#include "tests/logging/capture_log.h"
#include "tests/monitoring/monitoring_harness.h"

namespace zyn::monitoring {
namespace {

using testing::MakeConfig;
using testing::Uuid;

const char* kEntity = "0a1b2c3d-0000-4000-8000-00000000abcd";

// The clear text is the description with a prefix, so a test can tell from the message which of
// the two templates was used.
ReportedEventPtr Event(const std::string& description, const std::string& context, bool status = true,
                       const std::string& severity = "error") {
  auto config = MakeConfig(1, 1, 100, true);
  config->description = description;
  config->description_on_clear = "cleared " + description;
  config->severity = severity;
  auto event = std::make_shared<ReportedEvent>();
  event->entity_id = Uuid(kEntity);
  event->config = config;
  event->status = status;
  event->feature_context = context;
  return event;
}

TEST(SyslogReporterTest, FillsTheTemplate) {
  struct Case {
    const char* name;
    std::string description;
    std::string context;
    bool ok;
    std::string message;
  };
  const std::string entity = kEntity;
  // Filling is a single pass: with a = {b} and b = B, the template {a} {b} gives {b} B, where a
  // second pass would give B B. A brace that is never closed is plain text, while a closed pair
  // without a matching member fails the whole template.
  const std::vector<Case> cases = {
      {"member and entity", "{disk} on {entity_id}", R"({"disk": "sda"})", true, "sda on " + entity},
      {"entity_id member wins", "{entity_id}", R"({"entity_id": "mine"})", true, "mine"},
      {"repeated placeholder", "{a}{a}", R"({"a": "x"})", true, "xx"},
      {"newline turned into a blank", "one\ntwo", "", true, "one two"},
      {"empty context", "{entity_id} down", "", true, entity + " down"},
      {"object member has empty text", "[{o}]", R"({"o": {"p": 1}})", true, "[]"},
      {"braces in a value keep the line", "{name} failed", R"({"name": "job {x}"})", true, "job {x} failed"},
      {"a value never fills later placeholders", "{a} {b}", R"({"a": "{b}", "b": "B"})", true, "{b} B"},
      {"unfilled placeholder", "{a} {missing}", R"({"a": "x"})", false, ""},
      {"braces around a placeholder", "{ {a} }", R"({"a": "x"})", false, ""},
      {"lone brace is text", "50{% done", "", true, "50{% done"},
      {"not JSON", "{a}", "{not json", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string message;
    EXPECT_EQ(SyslogReporter::FillTemplate(*Event(c.description, c.context), message), c.ok);
    // After a failure the message is not compared, so callers should use it only when the result
    // is true.
    if (c.ok) {
      EXPECT_EQ(message, c.message);
    }
  }
  std::string message;
  ASSERT_TRUE(SyslogReporter::FillTemplate(*Event("{a}", R"({"a": "x"})", false), message));
  EXPECT_EQ(message, "cleared x");
}

TEST(EventLoggerTest, SeverityChoosesTheLevel) {
  struct Case {
    const char* severity;
    bool known;
    const char* level;
  };
  // Severity words are matched exactly, including case: critical maps to FATAL, but Critical is
  // unknown and leads to a false result and no line.
  const std::vector<Case> cases = {
      {"critical", true, "FATAL"}, {"error", true, "ERROR"}, {"warning", true, "WARNING"},
      {"info", true, "INFO"},      {"notice", false, ""},    {"Critical", false, ""},
  };
  EventLogger logger;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.severity);
    bool result = false;
    // The event's own description is empty, so the text in the line comes from the message
    // argument. Its percent sign must come out unchanged, not be taken as a format.
    const std::string out = logging::testing::CaptureLogAt(
        4, [&] { result = logger.OutputEventReport(c.severity, "100% down", Event("", "", false, c.severity)); });
    EXPECT_EQ(result, c.known);
    if (!c.known) {
      EXPECT_EQ(out.find("100% down"), std::string::npos);
      continue;
    }
    EXPECT_NE(out.find(std::string("level=\"") + c.level + "\""), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("s2comp=\"zyn-monitoring\" entId=\"") + kEntity + "\""), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("eventState=\"Off\" eventFeatureName=\"testing\" eventSev=\"") + c.severity +
                       "\" eventType=\"test_event\"] 100% down"),
              std::string::npos)
        << out;
  }
}

TEST(EventLoggerTest, OnlyTheProcessLevelGatesEventLines) {
  EventLogger logger;
  // The library level is set to 1, below what a warning needs, while the process level is 3. The
  // warning must appear all the same, which shows that the library level has no say here.
  const int library = library_log_level.exchange(1);
  std::string out = logging::testing::CaptureLogAt(3, [&] {
    EXPECT_TRUE(logger.OutputEventReport("warning", "warned", Event("", "")));
    // The result is true although the line is held back at level 3: it tells that the severity
    // word is known, not that something was written.
    EXPECT_TRUE(logger.OutputEventReport("info", "informed", Event("", "")));
  });
  // The level is shared by the whole process, so it is put back before other tests can depend on
  // it.
  library_log_level = library;
  EXPECT_NE(out.find("warned"), std::string::npos) << out;
  EXPECT_EQ(out.find("informed"), std::string::npos) << out;
  out = logging::testing::CaptureLogAt(1, [&] { logger.OutputEventReport("critical", "fatal one", Event("", "")); });
  EXPECT_NE(out.find("fatal one"), std::string::npos) << out;
}

}  // namespace
}  // namespace zyn::monitoring
