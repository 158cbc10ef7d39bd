/*
 * Checks the conversions between UUID text, the UUID value and a message of two 64-bit halves, and
 * the one-line text form of messages. Parsing either yields a value or reports failure, while the
 * OrNil variant turns failure into the nil UUID.
 */
#include "proto/util/uuid_msg.h"

#include <gtest/gtest.h>

#include "proto/util/message_text.h"

namespace zyn {
namespace {

TEST(UuidMsgTest, HalvesAreTheBytesMostSignificantFirst) {
  auto msg = UuidTextToMsg("00112233-4455-6677-8899-aabbccddeeff");
  ASSERT_TRUE(msg);
  // The first eight bytes, 00 to 77, form the high half and the last eight, 88 to ff, the low one.
  EXPECT_EQ(msg->high(), 0x0011223344556677u);
  EXPECT_EQ(msg->low(), 0x8899aabbccddeeffu);
  EXPECT_EQ(MsgToUuidText(*msg), "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(MsgToUuid(UuidToMsg(MsgToUuid(*msg))), MsgToUuid(*msg));
  EXPECT_FALSE(IsNilUuidMsg(*msg));
  // A message with neither half set counts as nil too.
  EXPECT_TRUE(IsNilUuidMsg(quorix::zyn::UuidMsg()));
}

TEST(UuidMsgTest, OnlyTheCanonicalFormParses) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Upper case and surrounding braces are accepted. Several refused texts have the right length of
  // 36, such as the one with a shifted hyphen and the one with a leading space, so a length check
  // alone would not do.
  const Case cases[] = {
      {"00112233-4455-6677-8899-AABBCCDDEEFF", true},   {"{00112233-4455-6677-8899-aabbccddeeff}", true},
      {"00000000-0000-0000-0000-000000000000", true},   {"", false},
      {"00112233445566778899aabbccddeeff", false},      {"00112233-4455-6677-8899-aabbccddeef", false},
      {"00112233-4455-6677-8899-aabbccddeeffa", false}, {"0011223-34455-6677-8899-aabbccddeeff", false},
      {"00112233-4455-6677-8899-aabbccddeefg", false},  {" 00112233-4455-6677-8899-aabbccddeef", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseUuid(c.text).has_value(), c.ok) << c.text;
}

TEST(UuidMsgTest, TextThatIsNoUuidTravelsAsTheNilUuidAndCaseDoesNotMatter) {
  const auto lower = UuidTextToMsgOrNil("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
  const auto upper = UuidTextToMsgOrNil("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
  EXPECT_EQ(lower.high(), upper.high());
  EXPECT_EQ(lower.low(), upper.low());
  EXPECT_EQ(MsgToUuidText(upper), "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
  // The last text has the digits used above but no hyphens, and still becomes nil.
  for (const char* text : {"", "not-a-uuid", "0a1b2c3d4e5f60718293a4b5c6d7e8f9"}) {
    const auto msg = UuidTextToMsgOrNil(text);
    EXPECT_TRUE(msg.has_high() && msg.has_low()) << text;  // both halves always set
    EXPECT_TRUE(IsNilUuidMsg(msg)) << text;
  }
}

TEST(MessageTextTest, OneLineWithTheSetFields) {
  quorix::zyn::ProductVersionMsg version;
  EXPECT_EQ(proto::ToString(version), "");
  version.set_major(4);
  version.set_suffix("a\nb");
  EXPECT_EQ(proto::ToString(version), "major: 4 suffix: \"a\\nb\"");  // the line break escaped
}

}  // namespace
}  // namespace zyn
