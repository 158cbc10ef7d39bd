/*
 * Packs the 16 bytes of a uuid into two 64-bit halves and back, and checks uuid text before it is
 * parsed. Text goes through ParseUuid, then UuidToMsg; the way back goes through MsgToUuid. The
 * two byte loops mirror each other and must change together.
 */
#include "proto/util/uuid_msg.h"

#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace zyn {

quorix::zyn::UuidMsg UuidToMsg(const boost::uuids::uuid& uuid) {
  uint64_t high = 0;
  uint64_t low = 0;
  // Shifting before each OR makes the first byte the highest, whatever the host's byte order:
  // bytes 01 02 and six zeros give 0x0102000000000000.
  for (int i = 0; i < 8; ++i) {
    high = (high << 8) | uuid.data[i];
    low = (low << 8) | uuid.data[8 + i];
  }
  quorix::zyn::UuidMsg msg;
  msg.set_high(high);
  msg.set_low(low);
  return msg;
}

boost::uuids::uuid MsgToUuid(const quorix::zyn::UuidMsg& msg) {
  boost::uuids::uuid uuid{};
  for (int i = 0; i < 8; ++i) {
    // The shift runs from 56 for i = 0 down to 0 for i = 7; the cast keeps only the low byte.
    uuid.data[i] = static_cast<uint8_t>(msg.high() >> (56 - 8 * i));
    uuid.data[8 + i] = static_cast<uint8_t>(msg.low() >> (56 - 8 * i));
  }
  return uuid;
}

std::optional<boost::uuids::uuid> ParseUuid(std::string_view text) {
  // The generator also takes 32 bare hex digits; only the canonical form
  // (36 characters, or 38 with braces) is a uuid text here.
  std::string_view inner = text;
  if (inner.size() == 38 && inner.front() == '{' && inner.back() == '}') inner = inner.substr(1, 36);
  if (inner.size() != 36) return std::nullopt;
  for (size_t i = 0; i < inner.size(); ++i) {
    const char c = inner[i];
    const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    // Refuses both a dash out of place and another character where a dash belongs.
    if (dash_place != (c == '-')) return std::nullopt;
    if (!dash_place && !std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  try {
    return boost::uuids::string_generator()(std::string(inner));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<quorix::zyn::UuidMsg> UuidTextToMsg(std::string_view text) {
  auto uuid = ParseUuid(text);
  if (!uuid) return std::nullopt;
  return UuidToMsg(*uuid);
}

// Bad text and the text of the nil uuid give the same result, so callers that must tell them apart
// need UuidTextToMsg.
quorix::zyn::UuidMsg UuidTextToMsgOrNil(std::string_view text) {
  return UuidToMsg(ParseUuid(text).value_or(boost::uuids::uuid{}));
}

std::string MsgToUuidText(const quorix::zyn::UuidMsg& msg) { return boost::uuids::to_string(MsgToUuid(msg)); }

bool IsNilUuidMsg(const quorix::zyn::UuidMsg& msg) { return msg.high() == 0 && msg.low() == 0; }

}  // namespace zyn
