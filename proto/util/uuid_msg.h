// Conversions between uuids and `quorix::zyn::UuidMsg`, the form in which
// every package carries a uuid: two 64-bit halves, `high` holding bytes 0-7
// and `low` bytes 8-15 of the uuid, each read most significant byte first.
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/uuid/uuid.hpp>

#include "quorix/zyn/common.pb.h"

namespace zyn {

quorix::zyn::UuidMsg UuidToMsg(const boost::uuids::uuid& uuid);
boost::uuids::uuid MsgToUuid(const quorix::zyn::UuidMsg& msg);

// The uuid that `text` spells in the canonical 8-4-4-4-12 form (either case,
// braces allowed); nullopt for anything else, the empty text included.
std::optional<boost::uuids::uuid> ParseUuid(std::string_view text);

// `text` as a message; nullopt when it is not a uuid.
std::optional<quorix::zyn::UuidMsg> UuidTextToMsg(std::string_view text);

// `text` as a message, the all-zero uuid when it is not a uuid: the form in
// which a uuid of the configuration is sent whatever it holds.
quorix::zyn::UuidMsg UuidTextToMsgOrNil(std::string_view text);

// The canonical lower-case text of the message's uuid (an unset half reads 0).
std::string MsgToUuidText(const quorix::zyn::UuidMsg& msg);

// Whether both halves are zero (or unset): the nil uuid.
bool IsNilUuidMsg(const quorix::zyn::UuidMsg& msg);

}  // namespace zyn
