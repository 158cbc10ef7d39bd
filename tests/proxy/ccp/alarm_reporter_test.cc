// The alarm-reporter pattern and the controller connection alarm's feature
// context: escaping, member order, thresholds and disabled types from the
// config callback.
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "proxy/ccp/ccp_lcp_alarm_reporter.h"
#include "proxy/mpa/util/alarm_reporter.h"

namespace zyn::util {
namespace {

// FeatureContext is checked in two ways: its text is compared with exact strings, then parsed back
// with Boost.JSON, which covers both layout and escaping. ConfigCallBack is called directly with
// hand-filled records, and its effect is read back through Threshold on the same reporter. The
// last test repeats the text check for CcpLcpAlarmReporter, whose seconds come out as minutes.
TEST(AlarmReporterTest, FeatureContextIsOneEscapedLine) {
  EXPECT_EQ(AlarmReporter::FeatureContext({{"a", "x"}, {"b", ""}}), "{\"a\": \"x\", \"b\": \"\"}");
  // A value cannot end its string or add members.
  EXPECT_EQ(AlarmReporter::FeatureContext({{"a", "x\", \"evil\": \"1"}}), "{\"a\": \"x\\\", \\\"evil\\\": \\\"1\"}");
  const std::string text = AlarmReporter::FeatureContext({{"a", "line\nbreak\\"}});
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  // The escaped newline has one backslash before its n, so two in a row can only come from the
  // value's final backslash.
  EXPECT_NE(text.find("\\\\"), std::string::npos) << text;
}

TEST(AlarmReporterTest, FeatureContextEscapesWhatJsonNeedsAndCopiesTheRest) {
  // `out` is the text expected between the value's quotes. The nul case passes its length, 5,
  // because a string made from the bare literal would stop at "nul".
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"10.0.0.1", "10.0.0.1"},
      {"a\"b", "a\\\"b"},
      {"back\\slash", "back\\\\slash"},
      {"line\nbreak\r\ttab", "line\\nbreak\\r\\ttab"},
      {std::string("nul\0x", 5), "nul\\u0000x"},
      {"\x01\x1f", "\\u0001\\u001f"},
      {"\b\f", "\\b\\f"},
      {"h\xc3\xa9llo", "h\xc3\xa9llo"},  // UTF-8 copied
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AlarmReporter::FeatureContext({{"v", c.in}}), "{\"v\": \"" + c.out + "\"}") << c.in;
  }
  // A hostile value parses back as itself, the one member.
  const std::string hostile = "x\", \"injected\": \"1\n\\";
  const boost::json::value parsed = boost::json::parse(AlarmReporter::FeatureContext({{"name", hostile}}));
  ASSERT_TRUE(parsed.is_object());
  EXPECT_EQ(parsed.as_object().size(), 1u);
  EXPECT_EQ(parsed.as_object().at("name").as_string(), hostile);
}

TEST(AlarmReporterTest, ConfigCallbackSetsThresholdsAndDisabledTypesOfItsOwnIdsOnly) {
  AlarmReporter reporter("Test", {}, {{7, "connection_down", 180, true}, {9, "connection_down_for_long", 900, true}});
  monitoring::EventTypeCfgSampleChg records[3] = {};
  records[0].event_type_id = 7;
  records[0].threshold = 60;
  records[1].event_type_id = 9;
  records[1].threshold = 120;
  records[1].is_disabled = 1;
  records[2].event_type_id = 11;
  records[2].threshold = 5;
  // A null array leaves the thresholds alone despite the count of 3, so id 7 still has its 180.
  EXPECT_EQ(reporter.ConfigCallBack(nullptr, 3), 0);
  EXPECT_EQ(reporter.Threshold(7), 180);
  EXPECT_EQ(reporter.ConfigCallBack(records, 3), 0);
  EXPECT_EQ(reporter.Threshold(7), 60);
  // Disabling id 9 in the same record does not keep its threshold from changing.
  EXPECT_EQ(reporter.Threshold(9), 120);
  // The reporter was not built with id 11, so the 5 in its record is dropped.
  EXPECT_EQ(reporter.Threshold(11), 0);
  // No event source was created: nothing is reported.
  EXPECT_FALSE(reporter.Report(7, true, "6f1d2c3b-4a59-4e68-8f7a-0b1c2d3e4f50", {}));
}

}  // namespace
}  // namespace zyn::util

namespace zyn::ZynProxy {
namespace {

TEST(CcpLcpAlarmReporterTest, FeatureContextNamesNodeAddressAndWholeMinutes) {
  // 90 / 60 drops the remainder and gives 1; 900 / 60 below gives 15.
  EXPECT_EQ(CcpLcpAlarmReporter::FeatureContext("tn", "10.0.0.1", 90),
            "{\"entity_id\": \"tn\", \"appliance_address\": \"10.0.0.1\", \"timeout_in_minutes\": \"1\"}");
  EXPECT_EQ(CcpLcpAlarmReporter::FeatureContext("tn", "a\"b", 900),
            "{\"entity_id\": \"tn\", \"appliance_address\": \"a\\\"b\", \"timeout_in_minutes\": \"15\"}");
}

}  // namespace
}  // namespace zyn::ZynProxy
