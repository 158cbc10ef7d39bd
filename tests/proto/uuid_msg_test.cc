#include "proto/util/uuid_msg.h"

#include <gtest/gtest.h>

namespace zyn {
namespace {

TEST(UuidMsgTest, HalvesAreTheBytesMostSignificantFirst) {
  auto msg = UuidTextToMsg("00112233-4455-6677-8899-aabbccddeeff");
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->high(), 0x0011223344556677u);
  EXPECT_EQ(msg->low(), 0x8899aabbccddeeffu);
  EXPECT_EQ(MsgToUuidText(*msg), "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(MsgToUuid(UuidToMsg(MsgToUuid(*msg))), MsgToUuid(*msg));
  EXPECT_FALSE(IsNilUuidMsg(*msg));
  EXPECT_TRUE(IsNilUuidMsg(quorix::zyn::UuidMsg()));
}

TEST(UuidMsgTest, OnlyTheCanonicalFormParses) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"00112233-4455-6677-8899-AABBCCDDEEFF", true},   {"{00112233-4455-6677-8899-aabbccddeeff}", true},
      {"00000000-0000-0000-0000-000000000000", true},   {"", false},
      {"00112233445566778899aabbccddeeff", false},      {"00112233-4455-6677-8899-aabbccddeef", false},
      {"00112233-4455-6677-8899-aabbccddeeffa", false}, {"0011223-34455-6677-8899-aabbccddeeff", false},
      {"00112233-4455-6677-8899-aabbccddeefg", false},  {" 00112233-4455-6677-8899-aabbccddeef", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseUuid(c.text).has_value(), c.ok) << c.text;
}

}  // namespace
}  // namespace zyn
